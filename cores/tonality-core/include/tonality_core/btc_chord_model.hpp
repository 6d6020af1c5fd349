// BtcChordModel: the two inference sessions of the BTC chord model, the
// front end ("btc-170-cqt.onnx", audio to a log-magnitude constant-Q
// spectrogram) and the chord model ("btc-170-log-cqt.onnx", spectrogram
// frames to 170 class scores), opened together and released together.
//
// btc_model_identity opens them only after checking each file's byte size
// and SHA-256 digest against the identity fixed with the model release (a
// build setting). Each file is read once: the identity is taken from the
// bytes read and the session is made from those same bytes, so the file
// checked is the file loaded. Holds both models in memory while opening;
// each session runs with min(hardware threads, 8) intra-op threads. One
// caller at a time may use a model; opening runs on the caller's thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "onnx_core/runtime_expectation.hpp"
#include "onnx_core/session.hpp"
#include "tonality_core/chord_analysis_error.hpp"

namespace tonality_core {

// Where the engine finds the model files: this directory under the
// resources directory, holding both files.
inline constexpr std::string_view kBtcModelDirectory = "models/btc-170";
inline constexpr std::string_view kBtcFrontEndFileName = "btc-170-cqt.onnx";
inline constexpr std::string_view kBtcChordModelFileName = "btc-170-log-cqt.onnx";

class BtcChordModel {
public:
    BtcChordModel(BtcChordModel&&) noexcept = default;
    BtcChordModel& operator=(BtcChordModel&&) noexcept = default;
    BtcChordModel(const BtcChordModel&) = delete;
    BtcChordModel& operator=(const BtcChordModel&) = delete;

    const onnx_core::Session& front_end() const { return front_end_; }
    const onnx_core::Session& chord_model() const { return chord_model_; }

private:
    friend struct BtcChordModelAccess;
    BtcChordModel(onnx_core::Session front_end, onnx_core::Session chord_model)
        : front_end_(std::move(front_end)), chord_model_(std::move(chord_model)) {}

    onnx_core::Session front_end_;
    onnx_core::Session chord_model_;
};

// Checks the chord model at `chord_model_path`, then "btc-170-cqt.onnx" in
// the same directory (the current one for a bare file name), binds the
// runtime library that `runtime` describes and opens both sessions. Every
// failure is a Model error beginning "BTC chord inference: ": "model size
// mismatch: {path}", "model SHA-256 mismatch: {path}", or the text of the
// failed read, binding, session options or session load. The size is
// compared before the digest, and the front end is not read when the chord
// model fails.
[[nodiscard]] std::expected<BtcChordModel, ChordAnalysisError> btc_model_identity(
    const std::filesystem::path& chord_model_path, const onnx_core::RuntimeExpectation& runtime);

}  // namespace tonality_core
