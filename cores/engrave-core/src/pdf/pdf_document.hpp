// An in-memory PDF document: numbered objects (values or streams), a
// trailer dictionary and a version, serialised in object-number order with
// a classic cross-reference table. Nothing in the output depends on the
// time or on chance: one build always gives the same bytes.
// One document belongs to one caller; no locks.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "pdf/pdf_object.hpp"

namespace engrave_core::pdf {

struct Stream {
    Dict dict;  // "Length" (and "Filter" after compression) are added by the writer
    std::vector<std::uint8_t> data;
};

// The Flate level of every stream, in libdeflate's scale. Compression is
// most of the time an export takes. On engraved pages libdeflate's level 1
// runs 3.5 times as fast as zlib's level 4 on note-dense scores (files about
// 4 % larger) and 3 times as fast on pages of long ties, whose runs of
// nearly equal outlines it finds less of (files up to twice as large).
inline constexpr int flate_level = 1;

// Flate compression (a zlib stream, as FlateDecode reads it) of the data at
// flate_level, in one pass over the whole; none when the compressor cannot
// be had. Allocates the result and a scratch area about the data's size.
std::optional<std::vector<std::uint8_t>> flate_compress(std::span<const std::uint8_t> data);

// When the Flate form of `plain` plus the 19 bytes of "/Filter
// /FlateDecode" is shorter than `plain`, makes it the stream's data with
// that entry and gives true; otherwise (also when compression fails)
// changes nothing and gives false. `plain` may be the stream's own data.
bool flate_when_shorter(Stream& stream, std::span<const std::uint8_t> plain);

class Document {
public:
    explicit Document(std::string version) : version_(std::move(version)) {}

    // A number for an object written later with set().
    Ref reserve();
    Ref add(Object object);
    Ref add_stream(Stream stream);
    void set(Ref ref, Object object);
    Dict& trailer() { return trailer_; }

    // Replaces each stream's data by its Flate form when the compressed
    // length plus 19 bytes (the filter entry) is below the plain length.
    void compress_streams();

    // The file: header, objects, cross-reference table, trailer. Fails when
    // a reserved number was never set. The consuming form frees each
    // stream's data once it is copied, so that the file and the streams are
    // not held twice over.
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> serialize() const&;
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> serialize() &&;

private:
    template <typename Self>
    static std::expected<std::vector<std::uint8_t>, std::string> serialize_objects(Self& self, bool release);

    using Slot = std::variant<std::monostate, Object, Stream>;
    std::string version_;
    std::vector<Slot> objects_;  // object n at index n - 1
    Dict trailer_;
};

}  // namespace engrave_core::pdf
