// Binds the shipped runtime library once per test process.
#pragma once

#include <gtest/gtest.h>

#include "onnx_core/runtime_binding.hpp"
#include "onnx_core/session.hpp"
#include "test_support.hpp"

namespace onnx_core::testing {

// Base fixture that measures the shipped runtime library, binds it before a test runs, and offers
// a helper that turns a model path into a session.
class BoundRuntime : public ::testing::Test {
protected:
    void SetUp() override {
        auto expectation = identify_runtime_library(shipped_runtime());
        ASSERT_TRUE(expectation) << to_string(expectation.error());
        // SetUp runs before each test, so binding the same library again in one process has to
        // succeed.
        auto bound = bind_verified_onnx_runtime(*expectation);
        ASSERT_TRUE(bound) << to_string(bound.error());
    }

    static Session open(const std::filesystem::path& path, unsigned threads = 1) {
        auto options = new_session_builder(threads);
        EXPECT_TRUE(options) << to_string(options.error());
        auto session = load_onnx_session(std::move(*options), path);
        EXPECT_TRUE(session) << to_string(session.error());
        return std::move(*session);
    }
};

}  // namespace onnx_core::testing
