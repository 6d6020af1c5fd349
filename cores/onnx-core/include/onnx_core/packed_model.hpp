// The packed model container ("LVMP"): a 46-byte header and a zstd payload.
//
//   offset size field
//   0      4    magic    "LVMP"
//   4      1    version  1
//   5      1    stride   1, 2 or 4: element width of the stored byte layout
//   6      8    length   model bytes after zstd decoding (unsigned, little-endian)
//   14     32   sha256   SHA-256 of the restored model bytes, raw
//   46     ...  payload  one or more complete zstd frames
//
// The layout is stored in files and is never to be renumbered.
// Format versions: 1, the first and only one.
//
// Byte planes: with n model bytes, stride s, q = n / s and r = n % s, the
// decoded data holds s planes of q bytes (plane j, byte k = model byte
// k*s + j) followed by the last r model bytes unchanged. Stride 1 is the
// model itself. Grouping byte j of every float or half-float weight together
// makes the payload compress far better.
//
// Pure functions on memory; allocate their results; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace onnx_core {

inline constexpr std::array<std::byte, 4> packed_model_magic = {std::byte{'L'}, std::byte{'V'}, std::byte{'M'},
                                                                 std::byte{'P'}};
inline constexpr std::uint8_t packed_model_version = 1;
inline constexpr std::size_t packed_model_header_bytes = 46;

// True when the bytes begin with the magic and version 1.
bool has_packed_model_signature(std::span<const std::byte> bytes);

// Whether `stride` is one the container allows (1, 2, 4).
bool is_packed_model_stride(std::uint8_t stride);

// The byte planes of a model (the layout stored before compression) and the
// model restored from them; exact inverses. Precondition: a valid stride.
std::vector<std::byte> split_byte_planes(std::span<const std::byte> model, std::uint8_t stride);
std::vector<std::byte> restore_byte_planes(std::span<const std::byte> planes, std::uint8_t stride);

// The restored model bytes of a container, or one of the texts:
// "invalid packed-model header", "invalid packed-model stride: {}",
// "packed-model zstd decode failed: {}", "packed-model length mismatch:
// expected {}, decoded {}", "packed-model SHA-256 verification failed".
// Decoding stops at the header's length plus one byte, so a small container
// cannot expand without bound; the "decoded" figure is then length + 1 (at
// least that many bytes were there).
[[nodiscard]] std::expected<std::vector<std::byte>, std::string> unpack_packed_model(
    std::span<const std::byte> container);

}  // namespace onnx_core
