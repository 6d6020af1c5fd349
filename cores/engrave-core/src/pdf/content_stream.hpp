// ContentStream: the content stream of one page, written as the page is
// drawn: each operand followed by a space, each operator ending its line
// ("0.52 w\n38 741.89 m\n"). The page holds its text until it ends, and
// the text is then compressed in one pass (Flate at flate_level) when that
// pays (see finish); a page of the densest scores holds some 17 MB of text
// for that time.
//
// One stream belongs to one page on the engraving thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pdf/pdf_document.hpp"

namespace engrave_core::pdf {

class ContentStream {
public:
    void real(float value);
    void integer(std::int64_t value);
    void name(std::string_view value);                 // "/F1 "
    void hex_string(std::span<const std::uint8_t> bytes);  // "<0003258A> "
    void op(std::string_view op);                      // "m\n"

    // The text written so far.
    const std::string& pending_text() const { return text_; }
    std::uint64_t text_bytes() const { return text_.size(); }

    // The page's stream: its text compressed with a "Filter" entry, or the
    // plain text when the Flate form plus the 19 bytes of that entry would
    // not be shorter or cannot be made (as Document::compress_streams
    // decides).
    [[nodiscard]] Stream finish() &&;

private:
    std::string text_;
};

}  // namespace engrave_core::pdf
