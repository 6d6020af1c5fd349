// The XML text escaper of the MusicXML writer: appends a UTF-8 text as XML
// character data or attribute value. The five characters & < > " ' become
// the predefined entities; characters that XML 1.0 cannot carry (C0
// controls other than tab, line feed and carriage return, and U+FFFE and
// U+FFFF) are dropped; every other byte is copied unchanged.
#pragma once

#include <string>
#include <string_view>

namespace score_core {

void append_escaped(std::string& out, std::string_view text);

}  // namespace score_core
