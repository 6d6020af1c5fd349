// An in-memory PDF document: numbered objects (values or streams), a
// trailer dictionary and a version, serialised in object-number order with
// a classic cross-reference table. Nothing in the output depends on the
// time or on chance: one build always gives the same bytes.
// One document belongs to one caller; no locks.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pdf/pdf_object.hpp"

namespace engrave_core::pdf {

struct Stream {
    Dict dict;  // "Length" (and "Filter" after compression) are added by the writer
    std::vector<std::uint8_t> data;
};

// The Flate level of every stream. Compression is most of the time an
// export takes; on engraved pages level 4 runs 1.5 to 3 times as fast as
// level 6 (and level 6 twice as fast as level 9) for files 5 to 20 % larger.
inline constexpr int flate_level = 4;

// Flate (zlib) compression of the data at flate_level; none on a zlib
// failure.
std::optional<std::vector<std::uint8_t>> flate_compress(const std::vector<std::uint8_t>& data);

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
