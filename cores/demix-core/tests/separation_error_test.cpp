/*
 * Builds error values by hand and compares the text that to_string gives for them with literal
 * strings. The first test covers the variants of SeparationError directly. The other two push
 * errors of the codec, resampler and model runtime layers through the from_ functions and compare
 * the result with the source layer's own text, so a mapping that drops or rewrites a message shows
 * up here. The tests share no state and touch no files, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "codec_core/audio_error.hpp"
#include "demix_core/separation_error.hpp"
#include "onnx_core/model_runtime_error.hpp"
#include "resample_core/resample_error.hpp"

namespace demix_core {
namespace {

using S = SeparationError;

TEST(SeparationErrorText, EveryVariantDisplaysItsText) {
    const std::string digest_a(64, 'a');
    const std::string digest_b(64, 'b');
    // A row is an error and its full text. The u128 row casts before it shifts, because 1 << 70
    // does not fit a 64-bit integer; the expected figure is 2 to the power of 70 in decimal.
    const struct {
        SeparationError error;
        std::string text;
    } rows[] = {
        {{S::Cancelled{}}, "operation cancelled"},
        {{S::Io{"No such file or directory"}}, "io error: No such file or directory"},
        {{S::Decode{"x"}}, "decode failed: x"},
        {{S::Encode{"x"}}, "encode failed: x"},
        {{S::UnsupportedFormat{"x"}}, "unsupported format: x"},
        {{S::UnsupportedSampleRate{22050}}, "unsupported sample rate: 22050"},
        {{S::UnsupportedChannelLayout{"x"}}, "unsupported channel layout: x"},
        {{S::InvalidInput{"x"}}, "invalid input: x"},
        {{S::ResampleFailed{"x"}}, "resample failed: x"},
        {{S::AllocationFailed{"stem buffer", static_cast<u128>(1) << 70}},
         "audio allocation failed for stem buffer (1180591620717411303424 bytes requested)"},
        {{S::InsufficientScratch{"/tmp/x", 100, 50}}, "insufficient scratch storage at /tmp/x: 100 bytes required, 50 available"},
        {{S::ModelNotFound{"x"}}, "model not found: x"},
        {{S::IntegrityMismatch{digest_a, digest_b}},
         "model integrity check failed, expected " + digest_a + ", actual " + digest_b},
        {{S::BackendUnavailable{"x"}}, "backend unavailable: x"},
        {{S::InferenceFailed{"x"}}, "inference failed: x"},
        {{S::StemNotFound{"x"}}, "stem not found: x"},
        // Paths and messages are shown as text: control characters escaped,
        // bytes that are not UTF-8 replaced.
        {{S::Io{"failed to create stem file /t/\x1b[31m\xff.wav: denied"}},
         "io error: failed to create stem file /t/\\x1b[31m\xEF\xBF\xBD.wav: denied"},
        {{S::InsufficientScratch{"/t/a\nb", 100, 50}},
         "insufficient scratch storage at /t/a\\x0ab: 100 bytes required, 50 available"},
    };
    for (const auto& row : rows) {
        // The expected text names the row in a failure message, since the rows have no name of
        // their own.
        SCOPED_TRACE(row.text);
        EXPECT_EQ(to_string(row.error), row.text);
    }
}

TEST(SeparationErrorConversion, AudioErrorsKeepTheirTextsAndLimitsBecomeInvalidInput) {
    using A = codec_core::AudioError;
    // These variants must read the same before and after the conversion, so the expected side is
    // computed by codec_core and no literal can go stale.
    const struct {
        const char* name;
        A audio;
    } rows[] = {
        {"io", {A::Io{"Permission denied"}}},
        {"decode", {A::Decode{"bad packet"}}},
        {"encode", {A::Encode{"disk full"}}},
        {"layout", {A::UnsupportedChannelLayout{"7.1"}}},
        {"input", {A::InvalidInput{"empty"}}},
        {"allocation", {A::AllocationFailed{"decoded samples", 12345}}},
        {"backend", {A::BackendUnavailable{"no codec"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(to_string(S::from_audio_error(row.audio)), codec_core::to_string(row.audio));
    }
    // A limit error changes its variant on the way: it becomes InvalidInput, and the prefix
    // "invalid input: " goes in front of the complete codec text.
    const A limit = codec_core::limit_exceeded("decoded frame count", 10, 5);
    const S mapped = S::from_audio_error(limit);
    ASSERT_TRUE(mapped.is<S::InvalidInput>());
    EXPECT_EQ(to_string(mapped), "invalid input: " + codec_core::to_string(limit));
}

TEST(SeparationErrorConversion, ResampleAndRuntimeErrors) {
    using R = resample_core::ResampleError;
    // The rows come from resample_core's own factory functions where it has them, apart from
    // BackendUnavailable, which is built in place.
    const R rows[] = {resample_core::unsupported_sample_rate(0), resample_core::unsupported_channel_layout("Multi(3)"),
                      resample_core::resample_failed("x"), resample_core::allocation_failed("left channel", 99),
                      R{R::BackendUnavailable{"y"}}};
    for (const R& row : rows) {
        SCOPED_TRACE(resample_core::to_string(row));
        EXPECT_EQ(to_string(S::from_resample_error(row)), resample_core::to_string(row));
    }
    const S runtime = S::from_runtime_error(onnx_core::unavailable("no library"));
    ASSERT_TRUE(runtime.is<S::BackendUnavailable>());
    // Two prefixes stack up here: the outer one from BackendUnavailable and the inner one from the
    // runtime error's own text.
    EXPECT_EQ(to_string(runtime), "backend unavailable: model runtime unavailable: no library");
}

}  // namespace
}  // namespace demix_core
