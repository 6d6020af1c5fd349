/*
 * Keeps numbered objects and streams in one vector of slots and writes them out as a PDF file. A
 * Ref is a slot's position plus one, so slots must never be removed or reordered, and a reserved
 * slot must be filled by set() before serialize(). Writing is one forward pass that notes where
 * each object starts; the cross-reference table is built from those offsets. Compression is a
 * separate step, which serialize() does not take by itself.
 */
#include "pdf/pdf_document.hpp"

#include <libdeflate.h>

#include <fmt/format.h>

#include <memory>
#include <string_view>
#include <type_traits>

namespace engrave_core::pdf {

std::optional<std::vector<std::uint8_t>> flate_compress(std::span<const std::uint8_t> data) {
    struct FreeCompressor {
        void operator()(libdeflate_compressor* compressor) const { libdeflate_free_compressor(compressor); }
    };
    const std::unique_ptr<libdeflate_compressor, FreeCompressor> compressor(libdeflate_alloc_compressor(flate_level));
    if (!compressor) {
        return std::nullopt;
    }
    // The bound holds any input, so the compression cannot run out of room.
    // The scratch is left uninitialised: only the pages the output reaches
    // are ever touched, and the result is copied out at its size.
    const std::size_t bound = libdeflate_zlib_compress_bound(compressor.get(), data.size());
    const auto scratch = std::make_unique_for_overwrite<std::uint8_t[]>(bound);
    const std::size_t size =
        libdeflate_zlib_compress(compressor.get(), data.data(), data.size(), scratch.get(), bound);
    if (size == 0) {
        return std::nullopt;
    }
    return std::vector<std::uint8_t>(scratch.get(), scratch.get() + size);
}

bool flate_when_shorter(Stream& stream, std::span<const std::uint8_t> plain) {
    constexpr std::size_t filter_entry_bytes = 19;
    auto compressed = flate_compress(plain);
    // With 100 plain bytes, 80 compressed ones give 99 and are kept; 81 give 100 and are refused,
    // as a tie gains nothing.
    if (!compressed || compressed->size() + filter_entry_bytes >= plain.size()) {
        return false;
    }
    // `plain` may view this same vector, so the data is replaced only after the last read of
    // `plain`.
    stream.data = std::move(*compressed);
    stream.dict.set("Filter", name("FlateDecode"));
    return true;
}

// The empty slot holds std::monostate, which serialising reports as an error until set() replaces
// it.
Ref Document::reserve() {
    objects_.emplace_back();
    return Ref{static_cast<std::uint32_t>(objects_.size())};
}

Ref Document::add(Object object) {
    objects_.emplace_back(std::move(object));
    return Ref{static_cast<std::uint32_t>(objects_.size())};
}

Ref Document::add_stream(Stream stream) {
    objects_.emplace_back(std::move(stream));
    return Ref{static_cast<std::uint32_t>(objects_.size())};
}

// A number past the end throws std::out_of_range; so does 0, whose unsigned subtraction wraps to a
// huge index.
void Document::set(Ref ref, Object object) { objects_.at(ref.number - 1) = std::move(object); }

void Document::compress_streams() {
    for (Slot& slot : objects_) {
        auto* stream = std::get_if<Stream>(&slot);
        // Skipping streams that already have a filter keeps a second call, or a page compressed
        // earlier, from being compressed twice.
        if (stream != nullptr && stream->dict.find("Filter") == nullptr) {
            flate_when_shorter(*stream, stream->data);
        }
    }
}

namespace {

void append(std::vector<std::uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

}  // namespace

template <typename Self>
std::expected<std::vector<std::uint8_t>, std::string> Document::serialize_objects(Self& self, bool release) {
    std::size_t stream_bytes = 0;
    for (const Slot& slot : self.objects_) {
        if (const auto* stream = std::get_if<Stream>(&slot)) stream_bytes += stream->data.size();
    }
    std::vector<std::uint8_t> out;
    // The streams, and about a hundred bytes for each object's text.
    out.reserve(stream_bytes + 128 * (self.objects_.size() + 4));
    // The comment line of four bytes above 0x7F marks the file as binary for tools that would
    // otherwise treat it as text.
    append(out, fmt::format("%PDF-{}\n%\xE2\xE3\xCF\xD3\n", self.version_));
    std::vector<std::size_t> offsets;
    offsets.reserve(self.objects_.size());
    std::string text;
    for (std::size_t i = 0; i < self.objects_.size(); ++i) {
        const std::size_t number = i + 1;
        // Taken before the object's text is appended, since the table must point at its "n 0 obj"
        // line. With version "1.7" the header is 15 bytes, so object 1 starts at 15.
        offsets.push_back(out.size());
        text = fmt::format("{} 0 obj\n", number);
        if (const auto* object = std::get_if<Object>(&self.objects_[i])) {
            write_object(text, *object);
            text += "\nendobj\n";
            append(out, text);
        } else if (auto* stream = std::get_if<Stream>(&self.objects_[i])) {
            // Works on a copy, so the document's own dictionary gains no "Length"; a value set by
            // the caller is overwritten with the real size.
            Dict dict = stream->dict;
            dict.set("Length", static_cast<std::int64_t>(stream->data.size()));
            write_object(text, dict);
            text += "\nstream\n";
            append(out, text);
            out.insert(out.end(), stream->data.begin(), stream->data.end());
            if constexpr (!std::is_const_v<Self>) {
                // Swapping with an empty vector gives the memory back, where clear() would keep
                // the capacity.
                if (release) std::vector<std::uint8_t>().swap(stream->data);
            }
            append(out, "\nendstream\nendobj\n");
        } else {
            return std::unexpected(fmt::format("PDF object {} was reserved but never written", number));
        }
    }
    const std::size_t xref_offset = out.size();
    // Entry 0 heads the list of free objects, hence one entry more than there are objects. Each
    // entry must be exactly 20 bytes, so the space before the newline matters.
    text = fmt::format("xref\n0 {}\n0000000000 65535 f \n", self.objects_.size() + 1);
    for (const std::size_t offset : offsets) {
        text += fmt::format("{:010} 00000 n \n", offset);
    }
    Dict trailer;
    trailer.set("Size", static_cast<std::int64_t>(self.objects_.size() + 1));
    // Entries keep their order after "Size"; a caller's own "Size" would replace the computed one.
    for (const auto& [key, value] : self.trailer_.entries) {
        trailer.set(key, value);
    }
    text += "trailer\n";
    write_object(text, trailer);
    text += fmt::format("\nstartxref\n{}\n%%EOF\n", xref_offset);
    append(out, text);
    return out;
}

std::expected<std::vector<std::uint8_t>, std::string> Document::serialize() const& {
    return serialize_objects(*this, false);
}

// Stream data is emptied along the way, even when a later unset slot makes the call fail, so the
// document must not be serialised again.
std::expected<std::vector<std::uint8_t>, std::string> Document::serialize() && {
    return serialize_objects(*this, true);
}

}  // namespace engrave_core::pdf
