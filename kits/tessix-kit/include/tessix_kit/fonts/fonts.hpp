// The kit's fonts: Inter at three weights, two named families for
// emphasised text and button labels (with copies of the toolkit's default
// faces behind Inter), and the CJK fallback last in every family. The shell
// registers them once, before the first frame; the CJK fallback, a file of
// many megabytes, may be looked up on a thread of its own (`CjkFontLoad`)
// and registered when it is there. UI thread, but for `CjkFontLoad`.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "tessix_ui/style.hpp"
#include "tessix_ui/text/fonts.hpp"
#include "tessix_ui/ui.hpp"

namespace tessix_kit {

inline constexpr std::string_view kEmphasisFamily = "tessix-emphasis";
inline constexpr std::string_view kButtonFamily = "tessix-button";

// The embedded Inter variable font at a weight ("wght"), "opsz" 14.
tessix_ui::FontData inter_instance(float weight);
// The CJK fallback face (`cjk_face_index` of the bytes); no bytes when the
// lookup found no font. The first borrows the process-wide bytes of the
// lookup, the second keeps its own copy.
tessix_ui::FontData cjk_font_instance();
tessix_ui::FontData cjk_font_instance(std::span<const std::uint8_t> bytes);
// The face of a font file to use for CJK text: 0 for a single font; in a
// collection the face whose name table calls it the Simplified Chinese face
// (a family ending in " SC", as "Noto Sans CJK SC"), else the first face
// that draws Chinese, Japanese and Korean test characters, else 0.
std::uint32_t cjk_face_index(std::span<const std::uint8_t> bytes);

// The lookup of `cjk_font_instance` (or of the given lookup) on a thread of
// its own, started by `start`, or, for a load made by `deferred`, by the
// first `begin` or `wait`; the face is taken when it is there or waited for
// (a lookup that throws found no font); dropping the last holder waits for
// the thread, except on the lookup's own thread. Any thread.
class CjkFontLoad {
 public:
  CjkFontLoad(const CjkFontLoad&) = delete;
  CjkFontLoad& operator=(const CjkFontLoad&) = delete;
  ~CjkFontLoad();
  static std::shared_ptr<CjkFontLoad> start();
  static std::shared_ptr<CjkFontLoad> start(std::function<tessix_ui::FontData()> lookup);
  // A load whose lookup has not started: on a machine of one core a lookup
  // of many megabytes takes the processor from whatever else starts.
  static std::shared_ptr<CjkFontLoad> deferred();
  static std::shared_ptr<CjkFontLoad> deferred(std::function<tessix_ui::FontData()> lookup);
  // Starts the lookup unless it has started. When no thread can be made,
  // the lookup runs here.
  void begin();
  // Whether the lookup has been started (by `start`, `begin` or `wait`).
  bool begun() const;
  // Whether the lookup has ended (without waiting or starting it).
  bool ready() const;
  // The face (no bytes when the lookup found no font), once the lookup has
  // ended; starts it first unless it has started.
  tessix_ui::FontData wait();
  // `ended` runs once the lookup has ended, on the lookup's thread right
  // after `ready` turns true (so a window idle since its last frame can be
  // woken to register the face), or here when it has already ended. One
  // callback; a later one replaces it.
  void notify_when_ready(std::function<void()> ended);

 private:
  CjkFontLoad() = default;
  void finish(tessix_ui::FontData face);
  mutable std::mutex mutex_;
  std::condition_variable done_;
  std::optional<tessix_ui::FontData> face_;
  bool started_ = false;
  std::function<tessix_ui::FontData()> lookup_;
  std::function<void()> ended_;
  std::thread thread_;
};

// The button text style in "tessix-button", the heading in
// "tessix-emphasis"; sizes and the other text styles are kept.
void set_kit_text_style_families(tessix_ui::Style& style);

// The kit's fonts added to a set of definitions (steps 1 to 4 and the CJK
// step of the registration); a CJK face without bytes adds no CJK entry.
void add_kit_fonts(tessix_ui::FontDefinitions& definitions, const tessix_ui::FontData& cjk);
void add_cjk_font(tessix_ui::FontDefinitions& definitions, const tessix_ui::FontData& cjk);

// The whole registration on the context's fonts (shaped fonts are made when
// it has none) and both of its styles; returns the fonts that could not be
// used. The overloads with a face take the CJK font from the caller.
[[nodiscard]] std::vector<tessix_ui::FontLoadError> register_kit_fonts(const tessix_ui::Context& ctx);
[[nodiscard]] std::vector<tessix_ui::FontLoadError> register_kit_fonts(const tessix_ui::Context& ctx,
                                                                       const tessix_ui::FontData& cjk);
[[nodiscard]] std::vector<tessix_ui::FontLoadError> register_cjk_font(const tessix_ui::Context& ctx);
[[nodiscard]] std::vector<tessix_ui::FontLoadError> register_cjk_font(const tessix_ui::Context& ctx,
                                                                      const tessix_ui::FontData& cjk);

// Changes the context's font definitions (shaped fonts over them are made
// when it has none) and applies them; the fonts that could not be used.
[[nodiscard]] std::vector<tessix_ui::FontLoadError> update_font_definitions(
    const tessix_ui::Context& ctx, const std::function<void(tessix_ui::FontDefinitions&)>& change);

// A font at the size in the family of the region's override font when it
// has one, else of its heading text style.
tessix_ui::FontId emphasis_font(const tessix_ui::Ui& ui, float size);
// The font names of a family, if the definitions have it.
std::optional<std::vector<std::string>> font_family_list(const tessix_ui::FontDefinitions& definitions,
                                                         const tessix_ui::FontFamily& family);

}  // namespace tessix_kit
