// ContentStream: the content stream of one page, written as the page is
// drawn: each operand followed by a space, each operator ending its line
// ("0.52 w\n38 741.89 m\n"). Once the text passes 64 KiB it is compressed
// as it grows (Flate at flate_level), so a page holds its compressed bytes and at
// most 64 KiB of text, never the text of the whole page; a shorter page is
// compressed when it ends, and only when that pays (see finish).
//
// One stream belongs to one page on the engraving thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pdf/pdf_document.hpp"

namespace engrave_core::pdf {

class ContentStream {
public:
    ContentStream();
    ContentStream(ContentStream&& other) noexcept;
    ContentStream& operator=(ContentStream&& other) noexcept;
    ~ContentStream();

    void real(float value);
    void integer(std::int64_t value);
    void name(std::string_view value);                 // "/F1 "
    void hex_string(std::span<const std::uint8_t> bytes);  // "<0003258A> "
    void op(std::string_view op);                      // "m\n"

    // The text not compressed yet: all of it while the page is below 64 KiB.
    const std::string& pending_text() const { return text_; }
    // Bytes of text written so far, compressed or not.
    std::uint64_t text_bytes() const { return written_ + text_.size(); }

    // The page's stream: its data compressed with a "Filter" entry, or the
    // plain text when the Flate form plus the 19 bytes of that entry would
    // not be shorter (as Document::compress_streams decides). A zlib
    // failure keeps the plain text when there is one; with the text already
    // passed on to the compressor it is an error.
    [[nodiscard]] std::expected<Stream, std::string> finish() &&;

private:
    struct Deflater;
    [[nodiscard]] bool compress_pending(bool last);

    std::string text_;
    std::uint64_t written_ = 0;  // text already handed to the compressor
    std::unique_ptr<Deflater> deflater_;
    bool failed_ = false;
};

}  // namespace engrave_core::pdf
