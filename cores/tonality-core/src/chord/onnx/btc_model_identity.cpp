#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "chord/onnx/btc_chord_model_access.hpp"
#include "chord/onnx/btc_error.hpp"
#include "chord/onnx/btc_release.hpp"
#include "onnx_core/runtime_binding.hpp"
#include "onnx_core/session_options.hpp"
#include "onnx_core/verified_model.hpp"
#include "tonality_core/btc_chord_model.hpp"

namespace tonality_core {

namespace {

// The file's bytes, read once; its identity is measured on exactly these
// bytes, and the session is later made from them.
std::expected<std::vector<std::byte>, ChordAnalysisError> read_checked_model(const std::filesystem::path& path,
                                                                            const detail::BtcFileIdentity& expected) {
    auto model = onnx_core::read_verified_model_bytes(path);
    if (!model) {
        // Without a cancellation token the read cannot be cancelled.
        const auto& error = std::get<onnx_core::ModelRuntimeError>(model.error());
        return std::unexpected(detail::btc_error(error.message()));
    }
    if (model->identity.bytes != expected.bytes) {
        return std::unexpected(detail::btc_error(fmt::format("model size mismatch: {}", path.string())));
    }
    if (model->identity.sha256 != expected.sha256) {
        return std::unexpected(detail::btc_error(fmt::format("model SHA-256 mismatch: {}", path.string())));
    }
    return std::move(model->bytes);
}

unsigned intra_op_threads() {
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware == 0 ? 1U : std::min(hardware, 8U);
}

std::expected<onnx_core::Session, ChordAnalysisError> open_session(std::span<const std::byte> bytes) {
    auto options = onnx_core::new_session_builder(intra_op_threads());
    if (!options) {
        return std::unexpected(detail::btc_error(options.error().message()));
    }
    auto session = onnx_core::load_onnx_session_from_bytes(std::move(*options), bytes);
    if (!session) {
        return std::unexpected(detail::btc_error(session.error().message()));
    }
    return std::move(*session);
}

}  // namespace

std::expected<BtcChordModel, ChordAnalysisError> btc_model_identity(const std::filesystem::path& chord_model_path,
                                                                     const onnx_core::RuntimeExpectation& runtime) {
    // A bare file name has an empty parent: the front end is then looked
    // up relative to the current directory, as the chord model is.
    const std::filesystem::path front_end_path = chord_model_path.parent_path() / kBtcFrontEndFileName;

    // A build that ships no chord model accepts no file, whatever its
    // digest.
    const detail::BtcRelease& release = detail::btc_release();
    if (release.chord_model.sha256.empty() || release.front_end.sha256.empty()) {
        return std::unexpected(detail::btc_error("chord model is not part of this build"));
    }
    auto chord_bytes = read_checked_model(chord_model_path, release.chord_model);
    if (!chord_bytes) {
        return std::unexpected(std::move(chord_bytes.error()));
    }
    auto front_end_bytes = read_checked_model(front_end_path, release.front_end);
    if (!front_end_bytes) {
        return std::unexpected(std::move(front_end_bytes.error()));
    }
    if (auto bound = onnx_core::bind_verified_onnx_runtime(runtime); !bound) {
        return std::unexpected(detail::btc_error(bound.error().message()));
    }
    auto front_end = open_session(*front_end_bytes);
    if (!front_end) {
        return std::unexpected(std::move(front_end.error()));
    }
    front_end_bytes->clear();
    front_end_bytes->shrink_to_fit();
    auto chord_model = open_session(*chord_bytes);
    if (!chord_model) {
        return std::unexpected(std::move(chord_model.error()));
    }
    return BtcChordModelAccess::make(std::move(*front_end), std::move(*chord_model));
}

}  // namespace tonality_core
