#include "pdf/pdf_document.hpp"

#include <zlib.h>

#include <fmt/format.h>

namespace engrave_core::pdf {

std::vector<std::uint8_t> encode_operations(const std::vector<Operation>& operations) {
    std::string text;
    for (const Operation& operation : operations) {
        for (const Object& operand : operation.operands) {
            write_object(text, operand);
            text += ' ';
        }
        text += operation.op;
        text += '\n';
    }
    return {text.begin(), text.end()};
}

std::optional<std::vector<std::uint8_t>> flate_compress(const std::vector<std::uint8_t>& data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::vector<std::uint8_t> out(size);
    if (compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), 9) != Z_OK) {
        return std::nullopt;
    }
    out.resize(size);
    return out;
}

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

void Document::set(Ref ref, Object object) { objects_.at(ref.number - 1) = std::move(object); }

void Document::compress_streams() {
    // "/Filter /FlateDecode" and its separator add this many bytes.
    constexpr std::size_t filter_entry_bytes = 19;
    for (Slot& slot : objects_) {
        auto* stream = std::get_if<Stream>(&slot);
        if (stream == nullptr || stream->dict.find("Filter") != nullptr) {
            continue;
        }
        if (auto compressed = flate_compress(stream->data);
            compressed && compressed->size() + filter_entry_bytes < stream->data.size()) {
            stream->data = std::move(*compressed);
            stream->dict.set("Filter", name("FlateDecode"));
        }
    }
}

std::expected<std::vector<std::uint8_t>, std::string> Document::serialize() const {
    std::string out = fmt::format("%PDF-{}\n%\xE2\xE3\xCF\xD3\n", version_);
    std::vector<std::size_t> offsets;
    offsets.reserve(objects_.size());
    for (std::size_t i = 0; i < objects_.size(); ++i) {
        const std::size_t number = i + 1;
        offsets.push_back(out.size());
        out += fmt::format("{} 0 obj\n", number);
        if (const auto* object = std::get_if<Object>(&objects_[i])) {
            write_object(out, *object);
            out += '\n';
        } else if (const auto* stream = std::get_if<Stream>(&objects_[i])) {
            Dict dict = stream->dict;
            dict.set("Length", static_cast<std::int64_t>(stream->data.size()));
            write_object(out, dict);
            out += "\nstream\n";
            out.append(stream->data.begin(), stream->data.end());
            out += "\nendstream\n";
        } else {
            return std::unexpected(fmt::format("PDF object {} was reserved but never written", number));
        }
        out += "endobj\n";
    }
    const std::size_t xref_offset = out.size();
    out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects_.size() + 1);
    for (const std::size_t offset : offsets) {
        out += fmt::format("{:010} 00000 n \n", offset);
    }
    Dict trailer;
    trailer.set("Size", static_cast<std::int64_t>(objects_.size() + 1));
    for (const auto& [key, value] : trailer_.entries) {
        trailer.set(key, value);
    }
    out += "trailer\n";
    write_object(out, trailer);
    out += fmt::format("\nstartxref\n{}\n%%EOF\n", xref_offset);
    return std::vector<std::uint8_t>(out.begin(), out.end());
}

}  // namespace engrave_core::pdf
