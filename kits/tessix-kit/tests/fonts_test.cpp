/*
 * Checks how the kit's fonts reach a UI context: which faces a family lists and in what order, how
 * a CJK face is picked from a font collection, and how a lookup on another thread hands over its
 * result. Tests that draw text build a Harness with real fonts, register the kit's fonts, then
 * read family lists, per-character faces and widths back from the context. Two tests read the
 * installed Noto collection and skip when it is absent. The CjkFontLoad tests share atomic
 * counters with the lookup's thread and poll them for a bounded time, since callbacks may run
 * slightly after a wait returns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "font_core/cjk_font.hpp"
#include "font_core/embedded_fonts.hpp"
#include "tessix_kit/fonts/fonts.hpp"
#include "tessix_ui_harness/harness.hpp"

namespace tessix_kit {
namespace {

using namespace tessix_ui;
using tessix_ui_harness::Harness;
using tessix_ui_harness::HarnessOptions;
using tessix_ui_harness::TextMode;
using Names = std::vector<std::string>;

constexpr const char* kNotoCjk = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";

HarnessOptions real_fonts() {
  HarnessOptions o;
  o.text = TextMode::RealFonts;
  return o;
}

// A missing family becomes a one-entry marker list that no expected list contains, so it fails as
// a readable mismatch instead of reading an empty optional.
Names family(const Context& ctx, const FontFamily& f) {
  return font_family_list(ctx.fonts()->definitions(), f).value_or(Names{"<no such family>"});
}

TEST(KitFonts, WithoutCjkBytesTheFamiliesHoldInterAndTheDefaultCopies) {
  Harness h(real_fonts());
  // Empty FontData stands for "no CJK face". That is an accepted input: registration must report
  // no error and simply leave the face out.
  const auto errors = register_kit_fonts(h.ctx(), FontData{});
  EXPECT_TRUE(errors.empty());
  const FontDefinitions defs = h.ctx().fonts()->definitions();
  EXPECT_EQ(family(h.ctx(), FontFamily::proportional()), (Names{"tessix-inter-regular", "dejavu-sans"}));
  EXPECT_EQ(family(h.ctx(), FontFamily::monospace()), (Names{"dejavu-sans-mono"}));
  // The named families end in a copy of the default face under a separate name, while the
  // proportional family lists "dejavu-sans" itself.
  EXPECT_EQ(family(h.ctx(), FontFamily::named("tessix-emphasis")),
            (Names{"tessix-inter-emphasis", "tessix-ui-fallback-dejavu-sans"}));
  EXPECT_EQ(family(h.ctx(), FontFamily::named("tessix-button")),
            (Names{"tessix-inter-button", "tessix-ui-fallback-dejavu-sans"}));
  EXPECT_FALSE(defs.font_data.contains("tessix-cjk"));
  EXPECT_FALSE(font_family_list(defs, FontFamily::named("nothing")).has_value());
  // The copy is the default face's data; Inter's instances carry their axes.
  EXPECT_EQ(defs.font_data.at("tessix-ui-fallback-dejavu-sans"), FontDefinitions::defaults().font_data.at("dejavu-sans"));
  EXPECT_EQ(defs.font_data.at("tessix-inter-button").variations,
            (std::vector<FontVariation>{{"wght", 500}, {"opsz", 14}}));

  // Both styles: button and heading in the kit's families, sizes kept.
  for (const Style& s : h.ctx().read([](const ContextState& st) { return std::vector<Style>{*st.dark_style, *st.light_style}; })) {
    EXPECT_EQ(s.text_style(TextStyle::Button), (FontSelection{"tessix-button", 13}));
    EXPECT_EQ(s.text_style(TextStyle::Heading), (FontSelection{"tessix-emphasis", 18}));
    EXPECT_EQ(s.text_style(TextStyle::Body), (FontSelection{"proportional", 13}));
    EXPECT_EQ(s.text_style(TextStyle::Monospace), (FontSelection{"monospace", 12}));
  }
  FontId font;
  // emphasis_font needs a Ui, which the frame callback supplies, so the result is carried out by
  // reference and compared after the step.
  h.step([&](Ui& ui) { font = emphasis_font(ui, 21); });
  EXPECT_EQ(font, (FontId{21, FontFamily::named("tessix-emphasis")}));

  // Weights show in the widths: 400 < 500 < 600.
  Fonts& fonts = *h.ctx().fonts();
  // Text and size are the same in all three calls, so a difference in width comes from the face
  // alone. The comparisons below are strict: if the weight settings were ignored, the widths would
  // be equal and the test would fail.
  const float regular = fonts.text_width("Lorvane Settings", FontId::proportional(20));
  const float button = fonts.text_width("Lorvane Settings", FontId{20, FontFamily::named("tessix-button")});
  const float heading = fonts.text_width("Lorvane Settings", FontId{20, FontFamily::named("tessix-emphasis")});
  EXPECT_LT(regular, button);
  EXPECT_LT(button, heading);
}

TEST(KitFonts, TheCjkFaceComesLastInEveryFamily) {
  if (!std::filesystem::exists(kNotoCjk)) GTEST_SKIP() << "fonts-noto-cjk is not installed";
  ASSERT_EQ(setenv("QUILLFEN_CJK_FONT_PATH", kNotoCjk, 1), 0);
  // The variable steers this one load. It is removed before the next assertion, so a failed load
  // cannot leave it set for tests that run later in the process.
  const std::vector<std::uint8_t> bytes = font_core::load_cjk_font();
  unsetenv("QUILLFEN_CJK_FONT_PATH");
  ASSERT_FALSE(bytes.empty());
  const FontData cjk = cjk_font_instance(bytes);
  EXPECT_EQ(cjk.face_index, 2u);
  EXPECT_TRUE(cjk.variations.empty());

  Harness h(real_fonts());
  ASSERT_TRUE(register_kit_fonts(h.ctx(), cjk).empty());
  EXPECT_EQ(family(h.ctx(), FontFamily::proportional()), (Names{"tessix-inter-regular", "dejavu-sans", "tessix-cjk"}));
  EXPECT_EQ(family(h.ctx(), FontFamily::monospace()), (Names{"dejavu-sans-mono", "tessix-cjk"}));
  EXPECT_EQ(family(h.ctx(), FontFamily::named("tessix-emphasis")),
            (Names{"tessix-inter-emphasis", "tessix-ui-fallback-dejavu-sans", "tessix-cjk"}));
  EXPECT_EQ(family(h.ctx(), FontFamily::named("tessix-button")),
            (Names{"tessix-inter-button", "tessix-ui-fallback-dejavu-sans", "tessix-cjk"}));

  Fonts& fonts = *h.ctx().fonts();
  EXPECT_EQ(fonts.font_for_char(U'\u4e2d', FontFamily::proportional()), "tessix-cjk");
  EXPECT_EQ(fonts.font_for_char(U'\u4e2d', FontFamily::monospace()), "tessix-cjk");
  // "Lorvane 中文" as a heading: Latin from Inter 600, the Chinese from the CJK face.
  const FontFamily heading = FontFamily::named("tessix-emphasis");
  for (char32_t c : std::u32string_view(U"Lorvane")) EXPECT_EQ(fonts.font_for_char(c, heading), "tessix-inter-emphasis");
  EXPECT_EQ(fonts.font_for_char(U'\u4e2d', heading), "tessix-cjk");
  EXPECT_EQ(fonts.font_for_char(U'\u6587', heading), "tessix-cjk");
  const GalleyRef mixed = fonts.layout_no_wrap("Lorvane \u4e2d\u6587", FontId{18, heading});
  // Two ideographs at size 18 should take about one em each, 36 in all. The factor 0.9 lowers the
  // bound to 32.4, which leaves room for rounding but still fails if the characters add little or
  // no width.
  EXPECT_GT(mixed->width, fonts.text_width("Lorvane ", FontId{18, heading}) + 2 * 18 * 0.9f);

  // Registering the CJK step alone again keeps one entry, last.
  ASSERT_TRUE(register_cjk_font(h.ctx(), cjk).empty());
  // The last entry alone would not reveal a duplicate. The size does: Inter, the default face and
  // the CJK face make 3, and a second copy would make 4.
  EXPECT_EQ(family(h.ctx(), FontFamily::proportional()).back(), "tessix-cjk");
  EXPECT_EQ(family(h.ctx(), FontFamily::proportional()).size(), 3u);
}

// The collection's header rewritten to hold only the given faces of it, in
// that order (their tables stay where they are).
std::vector<std::uint8_t> collection_of(std::vector<std::uint8_t> bytes, std::initializer_list<std::uint32_t> faces) {
  // Numbers in the header are big-endian: the face count sits at byte 8 and the table of 32-bit
  // face offsets starts at byte 12. The bytes arrive by value, so the caller's collection stays as
  // it was. Each given face must exist in the collection, because the index goes into the byte
  // position unchecked.
  const auto read32 = [&](std::size_t at) {
    // Each byte is widened before the shift; otherwise it would be promoted to a signed int, and a
    // high first byte would be shifted into the sign bit.
    return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 | std::uint32_t{bytes[at + 2]} << 8 |
           std::uint32_t{bytes[at + 3]};
  };
  const auto write32 = [&](std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) bytes[at + k] = static_cast<std::uint8_t>(v >> (24 - 8 * k));
  };
  std::vector<std::uint32_t> offsets;
  // Every offset is read before the first one is written. With faces {1, 0}, writing slot 0 early
  // would destroy the value needed for the second entry. Face 2, for example, is read from byte 12
  // + 4 * 2 = 20.
  for (const std::uint32_t face : faces) offsets.push_back(read32(12 + 4 * face));
  // Lowering the count is what hides the remaining faces: slots past it keep their old values but
  // no longer belong to the collection.
  write32(8, static_cast<std::uint32_t>(offsets.size()));
  for (std::size_t i = 0; i < offsets.size(); ++i) write32(12 + 4 * i, offsets[i]);
  return bytes;
}

TEST(KitFonts, TheCjkFaceIsChosenByNameThenByCoverage) {
  if (!std::filesystem::exists(kNotoCjk)) GTEST_SKIP() << "fonts-noto-cjk is not installed";
  ASSERT_EQ(setenv("QUILLFEN_CJK_FONT_PATH", kNotoCjk, 1), 0);
  const std::vector<std::uint8_t> bytes = font_core::load_cjk_font();
  unsetenv("QUILLFEN_CJK_FONT_PATH");
  ASSERT_FALSE(bytes.empty());
  // The system collection holds JP, KR, SC, TC and HK in this order.
  EXPECT_EQ(cjk_font_instance(bytes).face_index, 2u);

  struct Row {
    const char* name;
    std::vector<std::uint8_t> bytes;
    // Counted within the rewritten collection, not the original. Faces {1, 2} put KR at 0 and SC
    // at 1, so the SC row expects 1.
    std::uint32_t face;
    bool draws_chinese;
  };
  // A plain font without a collection header, where index 0 is the one possible answer. It also
  // cannot be relied on for Chinese, hence the flag in its row.
  const std::span<const std::uint8_t> inter = font_core::inter_font_data();
  const Row rows[] = {
      {"SC second of two", collection_of(bytes, {1, 2}), 1, true},
      {"no SC face: the first that draws all three scripts", collection_of(bytes, {0, 1}), 0, true},
      {"a single font", std::vector<std::uint8_t>(inter.begin(), inter.end()), 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const FontData cjk = cjk_font_instance(row.bytes);
    EXPECT_EQ(cjk.face_index, row.face);
    // A collection of fewer faces keeps its fallback.
    Harness h(real_fonts());
    // Registration has to succeed for the Inter row too: lacking Chinese characters is not an
    // error. The harness is new for each row, so no face from the previous row can answer the
    // check below.
    ASSERT_TRUE(register_kit_fonts(h.ctx(), cjk).empty());
    if (row.draws_chinese) {
      EXPECT_EQ(h.ctx().fonts()->font_for_char(U'\u4e2d', FontFamily::proportional()), "tessix-cjk");
    }
  }
}

// A deferred lookup does not start until it is begun or waited for, starts
// once, and tells of its end once, on its thread or at once when it has
// already ended.
TEST(KitFonts, ADeferredCjkLookupStartsAtItsBeginOrWaitOnceAndTellsOfItsEnd) {
  for (const bool begun : {true, false}) {
    SCOPED_TRACE(begun ? "begun" : "waited for");
    // The counters are shared and captured by value, so they stay valid for the lookup's thread
    // even if an iteration ends before that thread is done with them.
    const auto calls = std::make_shared<std::atomic<int>>(0);
    const auto told = std::make_shared<std::atomic<int>>(0);
    const auto ready_when_told = std::make_shared<std::atomic<bool>>(false);
    const std::shared_ptr<CjkFontLoad> load = CjkFontLoad::deferred([calls] {
      ++*calls;
      return FontData{};
    });
    // A raw pointer keeps the callback from owning the load that stores it. It stays usable
    // because the local shared_ptr holds the load while the callback is awaited below.
    load->notify_when_ready([told, ready_when_told, raw = load.get()] {
      // The state is recorded before the counter goes up, so a test that sees told at 1 also sees
      // the final recorded value.
      ready_when_told->store(raw->ready());
      ++*told;
    });
    EXPECT_FALSE(load->ready());
    // Adding a callback must not start the lookup by itself; both flags and the call counter still
    // show an untouched load.
    EXPECT_FALSE(load->begun());
    EXPECT_EQ(calls->load(), 0);
    if (begun) {
      // The loop below polls up to 1000 times with 5 ms pauses, so at least 5 seconds pass before
      // it gives up. A lookup that never ends then fails the checks instead of polling forever.
      load->begin();
      // Ends on its own: nothing waits for it.
      for (int i = 0; i < 1000 && told->load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_TRUE(load->ready());
    }
    (void)load->wait();
    // A begin and a wait after the end must be harmless. In the "waited for" round the first wait
    // started the lookup; in both rounds the call counter has to stay at 1.
    load->begin();
    (void)load->wait();
    EXPECT_TRUE(load->ready());
    EXPECT_TRUE(load->begun());
    EXPECT_EQ(calls->load(), 1);
    // The lookup's thread tells after the face is there, maybe just after
    // wait returned.
    for (int i = 0; i < 1000 && told->load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(told->load(), 1);
    EXPECT_TRUE(ready_when_told->load());
    // Asked again after the end: told at once, here.
    int later = 0;
    // Capturing a local by reference works here because the load has already ended, so the
    // callback runs inside this call and not on another thread.
    load->notify_when_ready([&later] { ++later; });
    EXPECT_EQ(later, 1);
  }
  // Dropped before it started: nothing to wait for.
  const auto calls = std::make_shared<std::atomic<int>>(0);
  (void)CjkFontLoad::deferred([calls] {
    ++*calls;
    return FontData{};
  });
  // The discarded pointer was the load's last holder, so the load was destroyed at the end of the
  // previous statement. Destroying it must not run the lookup either.
  EXPECT_EQ(calls->load(), 0);
}

// A lookup that throws found no font; a load whose last holder is its own
// end callback ends on the lookup's thread.
TEST(KitFonts, AFailedCjkLookupGivesNoFaceAndALoadMayEndOnItsThread) {
  const std::shared_ptr<CjkFontLoad> failing = CjkFontLoad::deferred([]() -> FontData { throw std::bad_alloc(); });
  // The exception stays inside the load: wait returns empty data instead of rethrowing, and the
  // load still counts as ready.
  EXPECT_TRUE(failing->wait().bytes.empty());
  EXPECT_TRUE(failing->ready());

  std::shared_ptr<CjkFontLoad> load = CjkFontLoad::deferred([] { return FontData{}; });
  const std::weak_ptr<CjkFontLoad> watched = load;
  // The callback holds the load, and the reset below drops the test's own reference. The weak_ptr
  // watches without extending the lifetime, so it expires once the load has released its callback.
  // Destruction can thus happen on the lookup's thread, where waiting for that same thread would
  // never finish.
  load->notify_when_ready([kept = load] {});
  load->begin();
  load.reset();
  for (int i = 0; i < 1000 && !watched.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(watched.expired());
}

// The lookup on its own thread ends with the process's face, and a later
// registration puts it behind the kit's fonts as the whole one does.
TEST(KitFonts, TheCjkLookupOnItsThreadGivesTheSameFace) {
  const std::shared_ptr<CjkFontLoad> load = CjkFontLoad::start();
  const FontData late = load->wait();
  EXPECT_TRUE(load->ready());
  const FontData now = cjk_font_instance();
  EXPECT_EQ(late.face_index, now.face_index);
  // Compares addresses, not contents: both results must refer to the same bytes in memory, so the
  // large font is not held twice.
  EXPECT_EQ(late.bytes.span().data(), now.bytes.span().data());
  EXPECT_EQ(late.bytes.span().size(), now.bytes.span().size());
  // Without a CJK font on the machine both results are empty and already agree, and the
  // registration checks below have nothing to register.
  if (now.bytes.empty()) return;
  Harness whole(real_fonts());
  ASSERT_TRUE(register_kit_fonts(whole.ctx(), now).empty());
  Harness later(real_fonts());
  ASSERT_TRUE(register_kit_fonts(later.ctx(), FontData{}).empty());
  // Before the late step no face in the family has the character, which shows that the lists
  // compared below owe their CJK entry to register_cjk_font.
  EXPECT_EQ(later.ctx().fonts()->font_for_char(U'\u4e2d', FontFamily::proportional()), "");
  ASSERT_TRUE(register_cjk_font(later.ctx(), late).empty());
  for (const FontFamily& f : {FontFamily::proportional(), FontFamily::monospace(),
                              FontFamily::named(std::string(kButtonFamily)),
                              FontFamily::named(std::string(kEmphasisFamily))}) {
    EXPECT_EQ(family(later.ctx(), f), family(whole.ctx(), f));
  }
}

TEST(KitFonts, EmphasisFontFollowsTheOverrideFont) {
  Harness h(real_fonts());
  ASSERT_TRUE(register_kit_fonts(h.ctx(), FontData{}).empty());
  FontId plain;
  FontId overridden;
  h.step([&](Ui& ui) {
    plain = emphasis_font(ui, 15);
    Style style = ui.style();
    // Size 9 must not come through: the override gives its family, while the size stays the 15
    // passed to emphasis_font.
    style.override_font = FontSelection{"monospace", 9};
    ui.set_style(style);
    overridden = emphasis_font(ui, 15);
  });
  EXPECT_EQ(plain, (FontId{15, FontFamily::named("tessix-emphasis")}));
  EXPECT_EQ(overridden, FontId::monospace(15));
}

TEST(KitFonts, TextStyleFamiliesChangeOnlyButtonAndHeading) {
  Style s = Style::light();
  // An unusual heading size is set first, so a function that replaced the whole text style instead
  // of its family would lose the 24 and fail the comparison.
  s.text_styles[static_cast<int>(TextStyle::Heading)].size = 24;
  Style expected = s;
  expected.text_styles[static_cast<int>(TextStyle::Button)].family = "tessix-button";
  expected.text_styles[static_cast<int>(TextStyle::Heading)].family = "tessix-emphasis";
  set_kit_text_style_families(s);
  EXPECT_EQ(s, expected);
  // A second call must change nothing, so applying the families again to a style that already has
  // them does no harm.
  set_kit_text_style_families(s);
  EXPECT_EQ(s, expected);
}

}  // namespace
}  // namespace tessix_kit
