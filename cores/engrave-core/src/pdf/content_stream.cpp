#include "pdf/content_stream.hpp"

#include <zlib.h>

#include <charconv>
#include <utility>

namespace engrave_core::pdf {

namespace {

// Text is handed to the compressor in pieces of this size.
constexpr std::size_t compress_threshold = 64 * 1024;

}  // namespace

struct ContentStream::Deflater {
    z_stream stream{};
    std::vector<std::uint8_t> out;
    Deflater() { ok = deflateInit(&stream, flate_level) == Z_OK; }
    ~Deflater() {
        if (ok) deflateEnd(&stream);
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    bool ok = false;
};

ContentStream::ContentStream() = default;
ContentStream::ContentStream(ContentStream&& other) noexcept = default;
ContentStream& ContentStream::operator=(ContentStream&& other) noexcept = default;
ContentStream::~ContentStream() = default;

void ContentStream::real(float value) {
    char text[max_real_chars + 1];
    const std::size_t length = format_real(text, value);
    text[length] = ' ';
    text_.append(text, length + 1);
}

void ContentStream::integer(std::int64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    text_.append(digits, end);
    text_ += ' ';
}

void ContentStream::name(std::string_view value) {
    write_object(text_, Object(Name{std::string(value)}));
    text_ += ' ';
}

void ContentStream::hex_string(std::span<const std::uint8_t> bytes) {
    constexpr char hex[] = "0123456789ABCDEF";
    text_ += '<';
    for (const std::uint8_t b : bytes) {
        text_ += hex[b >> 4];
        text_ += hex[b & 0xF];
    }
    text_ += "> ";
}

void ContentStream::op(std::string_view op) {
    text_ += op;
    text_ += '\n';
    if (text_.size() >= compress_threshold && !failed_) {
        failed_ = !compress_pending(false);
    }
}

bool ContentStream::compress_pending(bool last) {
    if (!deflater_) {
        deflater_ = std::make_unique<Deflater>();
        if (!deflater_->ok) return false;
    }
    z_stream& z = deflater_->stream;
    z.next_in = reinterpret_cast<Bytef*>(text_.data());
    z.avail_in = static_cast<uInt>(text_.size());
    std::vector<std::uint8_t>& out = deflater_->out;
    for (;;) {
        const std::size_t used = out.size();
        out.resize(used + deflateBound(&z, z.avail_in) + 64);
        z.next_out = out.data() + used;
        z.avail_out = static_cast<uInt>(out.size() - used);
        const int result = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
        out.resize(out.size() - z.avail_out);
        if (result == Z_STREAM_ERROR) return false;
        if (last ? result == Z_STREAM_END : z.avail_in == 0) break;
    }
    written_ += text_.size();
    text_.clear();
    return true;
}

std::expected<Stream, std::string> ContentStream::finish() && {
    Stream stream;
    if (!deflater_) {
        stream.data.assign(text_.begin(), text_.end());
        // "/Filter /FlateDecode" and its separator add this many bytes.
        constexpr std::size_t filter_entry_bytes = 19;
        if (auto compressed = flate_compress(stream.data);
            compressed && compressed->size() + filter_entry_bytes < stream.data.size()) {
            stream.data = std::move(*compressed);
            stream.dict.set("Filter", pdf::name("FlateDecode"));
        }
        return stream;
    }
    if (failed_ || !compress_pending(true)) {
        return std::unexpected(std::string("The page content could not be compressed."));
    }
    stream.data = std::move(deflater_->out);
    stream.data.shrink_to_fit();
    stream.dict.set("Filter", pdf::name("FlateDecode"));
    return stream;
}

}  // namespace engrave_core::pdf
