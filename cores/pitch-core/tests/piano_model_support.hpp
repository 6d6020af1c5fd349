// Shared pieces of the piano model tests: the runtime library of the test
// build, the generated tiny models and recordings at the models' rate.
#pragma once

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "onnx_core/runtime_expectation.hpp"
#include "pcm_core/audio_buffer.hpp"

namespace pitch_core::testing {

inline onnx_core::RuntimeExpectation shipped_runtime() {
    const auto path =
        std::filesystem::path(LORVANE_SOURCE_DIR) / "third-party/onnxruntime/linux-x64/libonnxruntime.so.1.26.0";
    auto expectation = onnx_core::identify_runtime_library(path);
    EXPECT_TRUE(expectation.has_value()) << to_string(expectation.error());
    return expectation.value_or(onnx_core::RuntimeExpectation{});
}

// A library that does not exist: a run that tries to bind it fails.
inline onnx_core::RuntimeExpectation absent_runtime() {
    return {"/nonexistent/libonnxruntime.so", std::string(64, '0'), 1};
}

inline std::vector<std::byte> read_test_model(std::string_view name) {
    std::ifstream in(std::filesystem::path(PIANO_TEST_MODELS_DIR) / name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    const std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::byte> bytes(chars.size());
    std::memcpy(bytes.data(), chars.data(), chars.size());
    return bytes;
}

inline pcm_core::AudioBuffer mono_16k(std::vector<float> samples) {
    return {pcm_core::PcmLayout::mono(), std::move(samples), 16000, false};
}

}  // namespace pitch_core::testing
