/*
 * Builds the container in one growing byte vector: first the fixed header, then the zstd frames
 * appended one after another. The length and digest are taken from the model as given, while the
 * compressor sees the model after its bytes are split into planes. The first error ends the call
 * and returns its text in place of a container.
 */
#include "lvmp_pack/pack_model.hpp"

#include <zstd.h>

#include <algorithm>

#include <fmt/format.h>
#include <onnx_core/packed_model.hpp>
#include <digest_core/sha256.hpp>

namespace lvmp_pack {

std::expected<std::vector<std::byte>, std::string> pack_model(std::span<const std::byte> model,
                                                              const PackOptions& options) {
    if (!onnx_core::is_packed_model_stride(options.stride)) {
        return std::unexpected(fmt::format("invalid packed-model stride: {}", options.stride));
    }
    std::vector<std::byte> container(onnx_core::packed_model_header_bytes);
    std::copy(onnx_core::packed_model_magic.begin(), onnx_core::packed_model_magic.end(), container.begin());
    container[4] = std::byte{onnx_core::packed_model_version};
    container[5] = std::byte{options.stride};
    const std::uint64_t length = model.size();
    // Little-endian, lowest byte first, in bytes 6 to 13: a length of 258 is stored as 2, 1 and
    // six zeros. The digest follows from byte 14.
    for (std::size_t i = 0; i < 8; ++i) {
        container[6 + i] = static_cast<std::byte>((length >> (8 * i)) & 0xFF);
    }
    const digest_core::Sha256Digest digest = digest_core::sha256(model);
    std::transform(digest.begin(), digest.end(), container.begin() + 14, [](std::uint8_t b) { return std::byte{b}; });

    const std::vector<std::byte> planes = onnx_core::split_byte_planes(model, options.stride);
    // At least 1, so the size is never zero even for an empty model.
    const std::size_t frame = options.frame_bytes == 0 ? std::max<std::size_t>(planes.size(), 1) : options.frame_bytes;
    std::size_t at = 0;
    // The body runs once before the test, so an empty model still gets one (empty) frame. Ten
    // bytes with frame_bytes 4 give pieces of 4, 4 and 2.
    do {
        const std::size_t piece = std::min(frame, planes.size() - at);
        const std::size_t bound = ZSTD_compressBound(piece);
        const std::size_t start = container.size();
        // Grown to zstd's worst case first, then cut back to the bytes written so the next frame
        // starts right behind this one.
        container.resize(start + bound);
        const std::size_t written =
            ZSTD_compress(container.data() + start, bound, planes.data() + at, piece, options.level);
        if (ZSTD_isError(written)) {
            return std::unexpected(std::string(ZSTD_getErrorName(written)));
        }
        container.resize(start + written);
        at += piece;
    } while (at < planes.size());
    return container;
}

}  // namespace lvmp_pack
