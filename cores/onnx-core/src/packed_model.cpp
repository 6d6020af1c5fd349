/*
 * Recovers a model's bytes from a packed container and provides the byte-plane shuffle with its
 * inverse. unpack_packed_model checks signature and stride, decodes the zstd payload under a bound
 * taken from the header's length, undoes the shuffle and only then compares SHA-256, so the digest
 * covers the restored model and not the shuffled bytes. Bad container content comes back as an
 * error text, whereas a bad stride handed directly to either shuffle function breaks a
 * precondition.
 */
#include "onnx_core/packed_model.hpp"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <pcm_core/precondition.hpp>

#include "digest_core/sha256.hpp"

namespace onnx_core {

namespace {

// Header layout as read below: signature in bytes 0 to 4, stride in byte 5, little-endian length
// in bytes 6 to 13, digest from byte 14.
constexpr std::size_t stride_offset = 5;
constexpr std::size_t length_offset = 6;
constexpr std::size_t digest_offset = 14;
constexpr std::size_t first_output_bytes = 65536;

struct DecoderDeleter {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// Needs at least eight bytes, since span indexing is unchecked. The first byte is the least
// significant: 00 01 followed by six zeros gives 256.
std::uint64_t read_le64(std::span<const std::byte> bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    }
    return value;
}

// Decodes the zstd frames of `payload`, stopping once `limit` bytes have come
// out. Gives the bytes produced (at most `limit`) or the decoder's text.
std::expected<std::vector<std::byte>, std::string> decode_payload(std::span<const std::byte> payload,
                                                                  std::uint64_t limit) {
    std::unique_ptr<ZSTD_DCtx, DecoderDeleter> decoder(ZSTD_createDCtx());
    pcm_core::require(decoder != nullptr, "zstd decoder could not be created");
    std::vector<std::byte> out;
    std::size_t produced = 0;
    ZSTD_inBuffer in{payload.data(), payload.size(), 0};
    bool frame_complete = false;
    while (produced < limit) {
        // Grow only when the buffer is full. A 100-byte payload starts with 65536 bytes of room,
        // then 131072 and so on, capped at `limit`. As `produced` is still below `limit` here, the
        // resize always adds room, so the decoder is never called with none.
        if (produced == out.size()) {
            const std::uint64_t wanted =
                out.empty() ? std::max<std::uint64_t>(first_output_bytes, 2 * std::uint64_t{payload.size()})
                            : 2 * std::uint64_t{out.size()};
            out.resize(static_cast<std::size_t>(std::min(limit, wanted)));
        }
        ZSTD_outBuffer ob{out.data() + produced, out.size() - produced, 0};
        const std::size_t result = ZSTD_decompressStream(decoder.get(), &ob, &in);
        if (ZSTD_isError(result)) {
            return std::unexpected(std::string(ZSTD_getErrorName(result)));
        }
        produced += ob.pos;
        // Zero means a frame was fully decoded and flushed. If input is left, the loop goes on, so
        // consecutive frames are joined into one output.
        frame_complete = result == 0;
        if (in.pos == in.size && (frame_complete || ob.pos < ob.size)) {
            // All input taken, and either the last frame ended or the decoder
            // stopped for want of input rather than of room.
            break;
        }
    }
    // Reaching `limit` in mid-frame is not an error here; the caller sees the byte count and
    // judges it against the header.
    if (produced < limit && !frame_complete) {
        return std::unexpected(std::string("incomplete frame"));
    }
    out.resize(produced);
    return out;
}

}  // namespace

bool has_packed_model_signature(std::span<const std::byte> bytes) {
    // The size test comes first so that neither the comparison nor bytes[4] reads past a short
    // input.
    return bytes.size() >= 5 && std::equal(packed_model_magic.begin(), packed_model_magic.end(), bytes.begin()) &&
           bytes[4] == std::byte{packed_model_version};
}

bool is_packed_model_stride(std::uint8_t stride) { return stride == 1 || stride == 2 || stride == 4; }

// Groups the first byte of each element, then the second, and so on. With stride 2, the bytes a0
// a1 b0 b1 c give q = 2 and the planes a0 b0 a1 b1 c.
std::vector<std::byte> split_byte_planes(std::span<const std::byte> model, std::uint8_t stride) {
    pcm_core::require(is_packed_model_stride(stride), "packed-model stride is 1, 2 or 4");
    const std::size_t n = model.size();
    const std::size_t q = n / stride;
    std::vector<std::byte> planes(n);
    for (std::size_t j = 0; j < stride; ++j) {
        for (std::size_t k = 0; k < q; ++k) {
            planes[j * q + k] = model[k * stride + j];
        }
    }
    // The last n % stride bytes fill no whole element, so they keep their position; without this
    // copy they would be left as zeros.
    std::copy(model.begin() + static_cast<std::ptrdiff_t>(q * stride), model.end(),
              planes.begin() + static_cast<std::ptrdiff_t>(q * stride));
    return planes;
}

// Undoes split_byte_planes when given the same stride: the two index expressions simply change
// sides, and the tail again stays in place.
std::vector<std::byte> restore_byte_planes(std::span<const std::byte> planes, std::uint8_t stride) {
    pcm_core::require(is_packed_model_stride(stride), "packed-model stride is 1, 2 or 4");
    const std::size_t n = planes.size();
    const std::size_t q = n / stride;
    std::vector<std::byte> model(n);
    for (std::size_t j = 0; j < stride; ++j) {
        for (std::size_t k = 0; k < q; ++k) {
            model[k * stride + j] = planes[j * q + k];
        }
    }
    std::copy(planes.begin() + static_cast<std::ptrdiff_t>(q * stride), planes.end(),
              model.begin() + static_cast<std::ptrdiff_t>(q * stride));
    return model;
}

std::expected<std::vector<std::byte>, std::string> unpack_packed_model(std::span<const std::byte> container) {
    if (container.size() < packed_model_header_bytes || !has_packed_model_signature(container)) {
        return std::unexpected(std::string("invalid packed-model header"));
    }
    const auto stride = static_cast<std::uint8_t>(container[stride_offset]);
    // Rejecting the stride here turns bad input into an error before restore_byte_planes would
    // treat it as a broken precondition.
    if (!is_packed_model_stride(stride)) {
        return std::unexpected(fmt::format("invalid packed-model stride: {}", stride));
    }
    const std::uint64_t length = read_le64(container.subspan(length_offset, 8));
    // One byte past the claimed length is enough to tell that the payload is
    // too long; nothing beyond it is ever decoded. A length beyond what this
    // process can address cannot be decoded whole either.
    const std::uint64_t addressable = std::numeric_limits<std::size_t>::max() / 2;
    // The cap leaves room for the + 1: a claimed length of 2^64 - 1 would otherwise wrap to a
    // limit of 0.
    const std::uint64_t limit = std::min(length, addressable) + 1;
    auto decoded = decode_payload(container.subspan(packed_model_header_bytes), limit);
    if (!decoded) {
        return std::unexpected(fmt::format("packed-model zstd decode failed: {}", decoded.error()));
    }
    // Catches both directions: a claimed length of 10 sets the limit to 11, so a longer payload
    // shows up as 11 decoded bytes and a shorter one as fewer than 10.
    if (decoded->size() != length) {
        return std::unexpected(
            fmt::format("packed-model length mismatch: expected {}, decoded {}", length, decoded->size()));
    }
    // With stride 1 the shuffle changes nothing, so the decoded buffer is moved instead of copied.
    auto model = stride == 1 ? std::move(*decoded) : restore_byte_planes(*decoded, stride);
    const digest_core::Sha256Digest digest = digest_core::sha256(model);
    if (std::memcmp(digest.data(), container.data() + digest_offset, digest.size()) != 0) {
        return std::unexpected(std::string("packed-model SHA-256 verification failed"));
    }
    return model;
}

}  // namespace onnx_core
