// Writes packed model containers ("LVMP", version 1): the exact inverse of
// onnx_core::unpack_packed_model. The model bytes are split into byte planes
// of the chosen stride, compressed with zstd (as one frame, or as several of
// at most `frame_bytes` decoded bytes each) behind the 46-byte header, whose
// length and SHA-256 describe the model bytes themselves. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace lvmp_pack {

struct PackOptions {
    std::uint8_t stride = 1;     // 1, 2 or 4 (use 2 for half-float weights, 4 for float)
    int level = 19;              // zstd compression level
    std::size_t frame_bytes = 0; // decoded bytes per zstd frame; 0 for a single frame
};

// The container, or "invalid packed-model stride: {}" or the compressor's
// error text.
[[nodiscard]] std::expected<std::vector<std::byte>, std::string> pack_model(std::span<const std::byte> model,
                                                                            const PackOptions& options = {});

}  // namespace lvmp_pack
