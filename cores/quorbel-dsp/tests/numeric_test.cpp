/*
 * Checks the small numeric helpers used by the analysis, the texts made from floats, errors and
 * keys, and the gate in front of the log sink. Results are compared exactly, without tolerances,
 * because ties, NaN and overflow have one fixed answer each. The logging tests change the maximum
 * level and the sink, which outlive a single test, so both are put back before the test ends. The
 * formatter specialisation has to stand outside the project namespace and ahead of the log calls
 * that use it, which is why the namespaces close and reopen midway.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "lib/log.hpp"
#include "lib/numeric.hpp"
#include "quorbel_dsp/analysis_error.hpp"
#include "quorbel_dsp/key.hpp"
#include "quorbel_dsp/logging.hpp"
#include "test_support/non_finite.hpp"

namespace quorbel {
namespace {

using test_support::kNaNf;
using test_support::kInff;

TEST(Numeric, RoundingHalvesAwayFromZero) {
    struct Row {
        float x;
        float rounded;
    };
    // The ties 0.5 and 2.5 separate this rule from rounding half to even, which would give 0 and
    // 2. The float just below 2.5 must still go down to 2.
    for (const Row row : {Row{0.5f, 1.0f}, Row{1.5f, 2.0f}, Row{2.5f, 3.0f}, Row{-0.5f, -1.0f}, Row{-2.5f, -3.0f},
                          Row{2.4999998f, 2.0f}, Row{0.0f, 0.0f}}) {
        SCOPED_TRACE(row.x);
        EXPECT_EQ(detail::round_half_away(row.x), row.rounded);
    }
}

TEST(Numeric, CountConversionSaturates) {
    struct Row {
        const char* name;
        float x;
        std::size_t count;
    };
    const std::size_t max = std::numeric_limits<std::size_t>::max();
    // Casting a NaN or an out-of-range float to an integer is undefined in C++, so these cases
    // must be settled before the cast. 2^63 is exactly representable and fits a 64-bit count, but
    // would overflow a detour through a signed type.
    for (const Row row : {Row{"fraction dropped", 3.99f, 3}, Row{"negative", -5.0f, 0}, Row{"NaN", kNaNf, 0},
                          Row{"minus infinity", -kInff, 0}, Row{"infinity", kInff, max}, Row{"beyond 2^64", 1e30f, max},
                          Row{"2^63 exact", 9223372036854775808.0f, std::size_t{1} << 63}}) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(detail::saturating_count(row.x), row.count);
    }
    // 5e9 is above 4294967295, the largest 32-bit value, so it saturates instead of wrapping.
    EXPECT_EQ(detail::saturating_u32(5e9f), std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(detail::saturating_u32(kNaNf), 0u);
}

TEST(Numeric, MaximumIgnoresNaNAndFoldsFromZero) {
    EXPECT_EQ(detail::fold_max(std::vector<float>{kNaNf, 2.0f, kNaNf, 1.0f}), 2.0f);
    // The fold starts at 0, so negative input yields 0 and not its real maximum -1. Callers can't
    // tell that apart from empty or all-NaN input.
    EXPECT_EQ(detail::fold_max(std::vector<float>{-3.0f, -1.0f}), 0.0f);
    EXPECT_EQ(detail::fold_max(std::vector<float>{}), 0.0f);
    EXPECT_EQ(detail::fold_max(std::vector<float>{kNaNf}), 0.0f);
}

TEST(Numeric, MediansInTotalOrder) {
    std::vector<float> odd = {5.0f, 1.0f, 3.0f};
    EXPECT_EQ(detail::median_total(odd), 3.0f);
    std::vector<float> even = {4.0f, 1.0f, 3.0f, 2.0f};
    // With an even count the two middle values are averaged: sorted 1, 2, 3, 4 gives (2 + 3) / 2 =
    // 2.5.
    EXPECT_EQ(detail::median_total(even), 2.5f);
    // NaN sorts after +inf, so it sits at the top end.
    std::vector<float> with_nan = {kNaNf, 1.0f, 2.0f};
    EXPECT_EQ(detail::median_total(with_nan), 2.0f);
    std::vector<float> long_window(25);
    // 7 and 25 share no factor, so the products modulo 25 visit 0 to 24 once each in shuffled
    // order. The middle of the 25 values is therefore 12.
    for (std::size_t i = 0; i < long_window.size(); ++i) {
        long_window[i] = static_cast<float>((i * 7) % 25);
    }
    EXPECT_EQ(detail::median_total(long_window), 12.0f);
    // Plain < calls the two zeros equal and is false for NaN, which is no valid ordering for a
    // sort. The total order also ranks by sign, placing negative NaN below minus infinity.
    EXPECT_TRUE(detail::total_less(-0.0f, 0.0f));
    EXPECT_TRUE(detail::total_less(kInff, kNaNf));
    EXPECT_TRUE(detail::total_less(-kNaNf, -kInff));
}

TEST(Numeric, BestFirstSortIsStableAndPutsNaNLast) {
    struct Item {
        float value;
        int order;
    };
    // Values 3.0 and 1.0 each occur twice, so the expected order 2, 4, 0, 3 holds only if equal
    // items keep their input order. The NaN starts second and must move to the end.
    std::vector<Item> items = {{1.0f, 0}, {kNaNf, 1}, {3.0f, 2}, {1.0f, 3}, {3.0f, 4}};
    detail::stable_sort_best_first(items, [](const Item& i) { return i.value; });
    std::vector<int> order;
    for (const Item& i : items) {
        order.push_back(i.order);
    }
    EXPECT_EQ(order, (std::vector<int>{2, 4, 0, 3, 1}));
}

TEST(Formatting, FloatsPrintAsTheAnalysisTextsWriteThem) {
    struct Row {
        std::string text;
        std::string expected;
    };
    using detail::F32;
    // Without a precision the shortest digits that identify the float are printed, never with an
    // exponent, and whole numbers carry no decimal point. The optional form differs: it keeps
    // ".0", so 128 becomes "Some(128.0)".
    for (const Row& row : {
             Row{fmt::format("{}", F32{0.8f}), "0.8"},
             Row{fmt::format("{}", F32{44100.0f}), "44100"},
             Row{fmt::format("{}", F32{1.5f}), "1.5"},
             Row{fmt::format("{}", F32{-0.1f}), "-0.1"},
             Row{fmt::format("{}", F32{1e20f}), "100000000000000000000"},
             Row{fmt::format("{}", F32{1e-7f}), "0.0000001"},
             Row{fmt::format("{}", F32{0.0f}), "0"},
             Row{fmt::format("{}", F32{120.18605f}), "120.18605"},
             Row{fmt::format("{:.2}", F32{0.891f}), "0.89"},
             Row{fmt::format("{:.1}", F32{240.0f}), "240.0"},
             Row{fmt::format("{:.1}", F32{kNaNf}), "NaN"},
             Row{fmt::format("{:.1}", F32{-kInff}), "-inf"},
             Row{detail::debug_optional_f32(128.0f), "Some(128.0)"},
             Row{detail::debug_optional_f32(120.5f), "Some(120.5)"},
             Row{detail::debug_optional_f32(std::nullopt), "None"},
         }) {
        EXPECT_EQ(row.text, row.expected);
    }
}

TEST(AnalysisError, DisplayForms) {
    using Kind = AnalysisError::Kind;
    struct Row {
        Kind kind;
        const char* text;
    };
    for (const Row row :
         {Row{Kind::InvalidInput, "Invalid input: x"}, Row{Kind::DecodingError, "Decoding error: x"},
          Row{Kind::ProcessingError, "Processing error: x"}, Row{Kind::NotImplemented, "Not implemented: x"},
          Row{Kind::NumericalError, "Numerical error: x"}}) {
        EXPECT_EQ(to_string(AnalysisError{row.kind, "x"}), row.text);
    }
}

TEST(Key, DebugAndDisplayTexts) {
    EXPECT_EQ(debug_text(Key{}), "Major(0)");
    EXPECT_EQ(debug_text(Key::minor(9)), "Minor(9)");
    EXPECT_EQ(display_text(Key::major(0)), "C");
    EXPECT_EQ(display_text(Key::minor(1)), "C#m");
    // Index 22 lies past the twelve note names and wraps: 22 - 12 = 10, which is A#.
    EXPECT_EQ(display_text(Key::major(22)), "A#");
    EXPECT_EQ(static_cast<int>(Key::Mode::Minor), 1);
}

// Counts how often it is formatted.
struct Counted {
    // Points at the test's own counter, because the formatter receives its argument by value and
    // an int stored here would count only in the copy.
    int* count;
};

}  // namespace
}  // namespace quorbel

// Inheriting from the int formatter supplies the parsing of "{}", so only the output step is
// written here.
template <>
struct fmt::formatter<quorbel::Counted> : fmt::formatter<int> {
    template <class Context>
    auto format(quorbel::Counted c, Context& ctx) const {
        ++*c.count;
        return fmt::format_to(ctx.out(), "counted");
    }
};

namespace quorbel {
namespace {

TEST(Logging, LevelIsTestedBeforeFormatting) {
    int formatted = 0;
    {
        LogCapture capture(LevelFilter::Info);
        // Debug is more verbose than the Info limit, so the call must return before its argument
        // is formatted; the counter staying at 0 proves it.
        detail::log(LogLevel::Debug, "quorbel_dsp", "value {}", Counted{&formatted});
        EXPECT_EQ(formatted, 0);
        EXPECT_TRUE(capture.records().empty());
        detail::log(LogLevel::Warn, "quorbel_dsp::x", "value {}", Counted{&formatted});
        EXPECT_EQ(formatted, 1);
        const auto records = capture.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, LogLevel::Warn);
        EXPECT_EQ(records[0].target, "quorbel_dsp::x");
        EXPECT_EQ(records[0].message, "value counted");
        EXPECT_EQ(capture.messages(LogLevel::Warn), std::vector<std::string>{"value counted"});
    }
    // The capture put the default (off, no sink) back.
    EXPECT_EQ(max_log_level(), LevelFilter::Off);
    // With the filter off even an error is dropped unformatted, so the counter stays at 1.
    detail::log(LogLevel::Error, "quorbel_dsp", "value {}", Counted{&formatted});
    EXPECT_EQ(formatted, 1);
}

TEST(Logging, SinkReceivesEveryLevelUpToTheMaximum) {
    std::vector<LogLevel> seen;
    // The sink refers to the local vector, so it must be replaced before the test returns.
    const LogSink previous = set_log_sink([&](const LogRecord& r) { seen.push_back(r.level); });
    set_max_log_level(LevelFilter::Trace);
    for (const LogLevel level : {LogLevel::Error, LogLevel::Warn, LogLevel::Info, LogLevel::Debug, LogLevel::Trace}) {
        detail::log(level, "t", "m");
    }
    // Lowering the limit must take effect at once: the Info message sent next may not appear among
    // the five recorded levels.
    set_max_log_level(LevelFilter::Warn);
    detail::log(LogLevel::Info, "t", "m");
    set_max_log_level(LevelFilter::Off);
    set_log_sink(previous);
    EXPECT_EQ(seen, (std::vector<LogLevel>{LogLevel::Error, LogLevel::Warn, LogLevel::Info, LogLevel::Debug,
                                           LogLevel::Trace}));
}

}  // namespace
}  // namespace quorbel
