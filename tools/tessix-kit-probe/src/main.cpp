// tessix-kit-probe: the kit's language resolution, themes and texts from the
// command line.
//
//   tessix-kit-probe language [--stored TAG]
//   tessix-kit-probe theme --mode system|light|dark --accent indigo|lagoon|ember|slate [--compact] [--reduce-motion]
//   tessix-kit-probe text KEY [--lang TAG] [--arg NAME=VALUE]...
#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessix_kit/i18n/catalog.hpp"
#include "tessix_kit/i18n/kit_catalog.hpp"
#include "tessix_kit/i18n/locale.hpp"
#include "tessix_kit/theme/theme.hpp"
#include "tessix_ui/context.hpp"

namespace {

using namespace tessix_kit;

constexpr std::string_view kUsage =
    "usage: tessix-kit-probe language [--stored TAG]\n"
    "       tessix-kit-probe theme --mode system|light|dark --accent indigo|lagoon|ember|slate [--compact] "
    "[--reduce-motion]\n"
    "       tessix-kit-probe text KEY [--lang TAG] [--arg NAME=VALUE]...\n";

// Writes to stderr so that stdout carries results alone, and returns 2, which the commands pass on
// as the exit status.
int usage(std::string_view problem) {
  fmt::print(stderr, "tessix-kit-probe: {}\n{}", problem, kUsage);
  return 2;
}

// The language the environment resolves to, after a stored selection.
UiLanguage resolved_language(const std::optional<std::string>& stored) {
  // A context made for this one call. The stored tag has to be in its data before
  // resolve_active_language reads it; without a tag nothing is written.
  const tessix_ui::Context ctx;
  if (stored) {
    ctx.write([&](tessix_ui::ContextState& s) { s.data.insert_persisted<std::string>(kLanguageSelectionId, *stored); });
  }
  return resolve_active_language(ctx);
}

int language_command(const std::vector<std::string_view>& args) {
  std::optional<std::string> stored;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The bounds check sends a trailing --stored without a value to the error branch. When the
    // option is repeated, the last value wins.
    if (args[i] == "--stored" && i + 1 < args.size()) {
      stored = std::string(args[++i]);
    } else {
      return usage(fmt::format("unexpected argument \"{}\"", args[i]));
    }
  }
  fmt::print("{}\n", language_tag(resolved_language(stored)));
  return 0;
}

// Turns a name into the enum value with the same number as its place in the list, so each list has
// to follow the order of its enum: "dark", at index 2 of modes, becomes the ThemeMode of value 2.
// Unknown text gives nullopt.
template <class T, std::size_t N>
std::optional<T> choice(std::string_view text, const std::string_view (&names)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<T>(i);
  }
  return std::nullopt;
}

int theme_command(const std::vector<std::string_view>& args) {
  static constexpr std::string_view modes[] = {"system", "light", "dark"};
  static constexpr std::string_view accents[] = {"indigo", "lagoon", "ember", "slate"};
  // Optional, so that an option left out can be told from one that was given; both are required
  // after the loop.
  std::optional<ThemeMode> mode;
  std::optional<AccentColor> accent;
  bool compact = false;
  bool reduce_motion = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--mode" && i + 1 < args.size()) {
      mode = choice<ThemeMode>(args[++i], modes);
      // The index has already moved on to the value, so the message names the bad value and not
      // the option.
      if (!mode) return usage(fmt::format("unknown mode \"{}\"", args[i]));
    } else if (args[i] == "--accent" && i + 1 < args.size()) {
      accent = choice<AccentColor>(args[++i], accents);
      if (!accent) return usage(fmt::format("unknown accent \"{}\"", args[i]));
    } else if (args[i] == "--compact") {
      compact = true;
    } else if (args[i] == "--reduce-motion") {
      reduce_motion = true;
    } else {
      return usage(fmt::format("unexpected argument \"{}\"", args[i]));
    }
  }
  if (!mode || !accent) return usage("theme needs --mode and --accent");
  // A context without a window: the desktop reports nothing, so System is light.
  const tessix_ui::Context ctx;
  // pack takes the comfortable setting, the opposite of the flag, hence the negation: --compact
  // passes false.
  const KitTheme t = theme_from_appearance(AppearancePrefs::pack(*mode, *accent, !compact, reduce_motion), ctx);
  const std::pair<std::string_view, tessix_ui::Color32> colours[] = {
      {"background", t.background}, {"surface", t.surface},   {"raised", t.raised},
      {"text", t.text},             {"text_muted", t.text_muted}, {"border", t.border},
      {"accent", t.accent},         {"accent_strong", t.accent_strong}, {"on_accent", t.on_accent},
      {"accent_tint", t.accent_tint}, {"hover", t.hover},     {"danger", t.danger},
      {"success", t.success},       {"warning", t.warning},
  };
  // Two hex digits per channel with a leading zero, so 255, 128, 0 prints as #FF8000; alpha is
  // left out.
  for (const auto& [name, c] : colours) fmt::print("{} #{:02X}{:02X}{:02X}\n", name, c.r, c.g, c.b);
  fmt::print("reduce_motion {}\ndark {}\ncomfortable {}\n", t.reduce_motion ? "on" : "off", t.dark ? "on" : "off",
             t.comfortable ? "on" : "off");
  return 0;
}

// Accepts the key and the options in any order. The first bare word is the key; a second one, or a
// word with "--" that matches no option or lacks its value, ends in the usage message.
int text_command(const std::vector<std::string_view>& args) {
  std::optional<std::string_view> key;
  std::optional<UiLanguage> language;
  std::vector<TextArg> pairs;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--lang" && i + 1 < args.size()) {
      // An unsupported tag gives English, as the application's override does.
      language = language_or_english(parse_language_tag(args[++i]));
    } else if (args[i] == "--arg" && i + 1 < args.size()) {
      const std::string_view pair = args[++i];
      // The first equals sign divides the pair, so a value may contain more of them: "name=a=b"
      // gives the name "name" and the value "a=b".
      const std::size_t equals = pair.find('=');
      if (equals == std::string_view::npos) return usage(fmt::format("--arg \"{}\" is not NAME=VALUE", pair));
      pairs.push_back({pair.substr(0, equals), pair.substr(equals + 1)});
    } else if (!key && !args[i].starts_with("--")) {
      key = args[i];
    } else {
      return usage(fmt::format("unexpected argument \"{}\"", args[i]));
    }
  }
  if (!key) return usage("text needs a KEY");
  // The environment is asked only when --lang is absent, so a given tag makes the output
  // independent of it.
  const UiLanguage lang = language ? *language : resolved_language(std::nullopt);
  fmt::print("{}\n", catalog_text_format(kit_catalog_for_language(lang), *key, pairs));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("no command");
  const std::string_view command = argv[1];
  // The views point at the argv strings, which outlast the commands. The argc check above keeps
  // argv + 2 within bounds; with a command alone the list is empty.
  const std::vector<std::string_view> args(argv + 2, argv + argc);
  if (command == "language") return language_command(args);
  if (command == "theme") return theme_command(args);
  if (command == "text") return text_command(args);
  // Reached only when no command matched, as each branch above returns.
  return usage(fmt::format("unknown command \"{}\"", command));
}
