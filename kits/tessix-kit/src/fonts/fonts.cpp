#include "tessix_kit/fonts/fonts.hpp"

#include <cstring>
#include <string_view>
#include <vector>

#include "font_core/cjk_font.hpp"
#include "font_core/embedded_fonts.hpp"
#include "tessix_ui/text/fonts.hpp"

namespace tessix_kit {

using tessix_ui::FontData;
using tessix_ui::FontDefinitions;
using tessix_ui::FontFamily;

namespace {

constexpr std::string_view kFallbackPrefix = "tessix-ui-fallback-";
// What the catalogs of Chinese, Japanese and Korean need of the face.
constexpr std::u32string_view kCjkTestCharacters = U"\u4e2d\u6587\u65e5\u672c\u8a9e\u3042\u30a2\ud55c\uad6d\uc5b4";

FontFamily emphasis_family() { return FontFamily::named(std::string(kEmphasisFamily)); }
FontFamily button_family() { return FontFamily::named(std::string(kButtonFamily)); }

std::vector<tessix_ui::FontLoadError> apply(const tessix_ui::Context& ctx, FontDefinitions definitions) {
  const std::shared_ptr<tessix_ui::Fonts> fonts = ctx.fonts();
  if (!fonts) {
    std::shared_ptr<tessix_ui::Fonts> made = tessix_ui::Fonts::shaped(std::move(definitions));
    std::vector<tessix_ui::FontLoadError> errors = made->load_errors();
    ctx.set_fonts(std::move(made));
    return errors;
  }
  return fonts->set_definitions(std::move(definitions));
}

FontDefinitions current_definitions(const tessix_ui::Context& ctx) {
  const auto fonts = ctx.fonts();
  return fonts ? fonts->definitions() : FontDefinitions::defaults();
}

}  // namespace

FontData inter_instance(float weight) {
  FontData data;
  data.bytes = tessix_ui::FontBytes::borrowed(font_core::inter_font_data());
  data.variations = {{"wght", weight}, {"opsz", 14.0f}};
  return data;
}

namespace {

// A family name whose last word is "SC": the Simplified Chinese face of a
// CJK collection ("Noto Sans CJK SC").
bool names_simplified_chinese(std::string_view family) {
  return family.size() > 3 && family.ends_with(" SC");
}

FontData cjk_face(tessix_ui::FontBytes bytes) {
  FontData data;
  data.face_index = cjk_face_index(bytes.span());
  data.bytes = std::move(bytes);
  return data;
}

}  // namespace

std::uint32_t cjk_face_index(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4 || std::memcmp(bytes.data(), "ttcf", 4) != 0) return 0;
  // A collection's faces differ by language: the one its name table calls
  // the Simplified Chinese face, else the first that draws all three
  // scripts, else the first.
  const std::vector<tessix_ui::FontFaceSummary> faces = tessix_ui::summarize_font_faces(bytes, kCjkTestCharacters);
  for (std::size_t i = 0; i < faces.size(); ++i) {
    if (names_simplified_chinese(faces[i].family)) return static_cast<std::uint32_t>(i);
  }
  for (std::size_t i = 0; i < faces.size(); ++i) {
    if (faces[i].covers) return static_cast<std::uint32_t>(i);
  }
  return 0;
}

FontData cjk_font_instance(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  return cjk_face(tessix_ui::FontBytes::owned({bytes.begin(), bytes.end()}));
}

FontData cjk_font_instance() {
  const auto bytes = font_core::cjk_font_data();
  return bytes.empty() ? FontData{} : cjk_face(tessix_ui::FontBytes::borrowed(bytes));
}

std::shared_ptr<CjkFontLoad> CjkFontLoad::start() {
  return start([] { return cjk_font_instance(); });
}

std::shared_ptr<CjkFontLoad> CjkFontLoad::start(std::function<tessix_ui::FontData()> lookup) {
  std::shared_ptr<CjkFontLoad> load = deferred(std::move(lookup));
  load->begin();
  return load;
}

std::shared_ptr<CjkFontLoad> CjkFontLoad::deferred() {
  return deferred([] { return cjk_font_instance(); });
}

std::shared_ptr<CjkFontLoad> CjkFontLoad::deferred(std::function<tessix_ui::FontData()> lookup) {
  std::shared_ptr<CjkFontLoad> load(new CjkFontLoad());
  load->lookup_ = lookup ? std::move(lookup) : [] { return FontData{}; };
  return load;
}

namespace {

// A lookup that fails (a font that cannot be read or decoded, no memory
// for it) found no font.
FontData run_lookup(const std::function<FontData()>& lookup) noexcept {
  try {
    return lookup();
  } catch (...) {
    return FontData{};
  }
}

}  // namespace

void CjkFontLoad::begin() {
  {
    const std::lock_guard lock(mutex_);
    if (started_) return;
    started_ = true;
    // From here only the one that runs the lookup touches `lookup_`. The
    // load owns the thread and outlives it (the destructor joins).
    try {
      thread_ = std::thread([this] { finish(run_lookup(lookup_)); });
      return;
    } catch (...) {
      // No thread to be had: the face is still wanted.
    }
  }
  finish(run_lookup(lookup_));
}

void CjkFontLoad::finish(FontData face) {
  std::function<void()> ended;
  {
    const std::lock_guard lock(mutex_);
    face_ = std::move(face);
    ended = std::move(ended_);
    ended_ = nullptr;
  }
  done_.notify_all();
  if (ended) ended();
}

CjkFontLoad::~CjkFontLoad() {
  if (!thread_.joinable()) return;
  // Dropped on the lookup's own thread by the end callback's last holder,
  // after which the thread touches the load no more.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

bool CjkFontLoad::begun() const {
  const std::lock_guard lock(mutex_);
  return started_;
}

bool CjkFontLoad::ready() const {
  const std::lock_guard lock(mutex_);
  return face_.has_value();
}

tessix_ui::FontData CjkFontLoad::wait() {
  begin();
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return face_.has_value(); });
  return *face_;
}

void CjkFontLoad::notify_when_ready(std::function<void()> ended) {
  {
    const std::lock_guard lock(mutex_);
    if (!face_) {
      ended_ = std::move(ended);
      return;
    }
  }
  if (ended) ended();
}

void set_kit_text_style_families(tessix_ui::Style& style) {
  style.text_styles[static_cast<int>(tessix_ui::TextStyle::Button)].family = std::string(kButtonFamily);
  style.text_styles[static_cast<int>(tessix_ui::TextStyle::Heading)].family = std::string(kEmphasisFamily);
}

void add_cjk_font(FontDefinitions& definitions, const FontData& cjk) {
  // Without CJK bytes there is no entry at all: an empty one would fail to
  // load and be reported.
  if (cjk.bytes.empty()) return;
  definitions.add_last("tessix-cjk", cjk, FontFamily::proportional());
  for (const FontFamily& f : {FontFamily::monospace(), button_family(), emphasis_family()})
    definitions.join_last("tessix-cjk", f);
}

void add_kit_fonts(FontDefinitions& definitions, const FontData& cjk) {
  definitions.add_first("tessix-inter-regular", inter_instance(400), FontFamily::proportional());
  definitions.add_first("tessix-inter-emphasis", inter_instance(600), emphasis_family());
  definitions.add_first("tessix-inter-button", inter_instance(500), button_family());
  const FontDefinitions defaults = FontDefinitions::defaults();
  const auto proportional = defaults.families.find(FontFamily::proportional());
  if (proportional != defaults.families.end()) {
    for (const std::string& name : proportional->second) {
      const auto data = defaults.font_data.find(name);
      if (data == defaults.font_data.end()) continue;
      const std::string copy = std::string(kFallbackPrefix) + name;
      definitions.add_last(copy, data->second, button_family());
      definitions.join_last(copy, emphasis_family());
    }
  }
  add_cjk_font(definitions, cjk);
}

std::vector<tessix_ui::FontLoadError> register_kit_fonts(const tessix_ui::Context& ctx, const FontData& cjk) {
  FontDefinitions definitions = current_definitions(ctx);
  add_kit_fonts(definitions, cjk);
  std::vector<tessix_ui::FontLoadError> errors = apply(ctx, std::move(definitions));
  ctx.write([](tessix_ui::ContextState& s) {
    set_kit_text_style_families(s.style_mut(true));
    set_kit_text_style_families(s.style_mut(false));
  });
  return errors;
}

std::vector<tessix_ui::FontLoadError> register_kit_fonts(const tessix_ui::Context& ctx) {
  return register_kit_fonts(ctx, cjk_font_instance());
}

std::vector<tessix_ui::FontLoadError> register_cjk_font(const tessix_ui::Context& ctx, const FontData& cjk) {
  return update_font_definitions(ctx, [&](FontDefinitions& definitions) { add_cjk_font(definitions, cjk); });
}

std::vector<tessix_ui::FontLoadError> register_cjk_font(const tessix_ui::Context& ctx) {
  return register_cjk_font(ctx, cjk_font_instance());
}

std::vector<tessix_ui::FontLoadError> update_font_definitions(
    const tessix_ui::Context& ctx, const std::function<void(tessix_ui::FontDefinitions&)>& change) {
  FontDefinitions definitions = current_definitions(ctx);
  change(definitions);
  return apply(ctx, std::move(definitions));
}

tessix_ui::FontId emphasis_font(const tessix_ui::Ui& ui, float size) {
  // The region's override font wins. Without one: the toolkit's styles carry
  // every text style, so the heading's family is always there (the body's
  // and the proportional family would stand behind it).
  const tessix_ui::Style& style = ui.style();
  tessix_ui::FontId font =
      tessix_ui::font_of(style.override_font ? *style.override_font : style.text_style(tessix_ui::TextStyle::Heading));
  font.size = size;
  return font;
}

std::optional<std::vector<std::string>> font_family_list(const FontDefinitions& definitions, const FontFamily& family) {
  const auto it = definitions.families.find(family);
  if (it == definitions.families.end()) return std::nullopt;
  return it->second;
}

}  // namespace tessix_kit
