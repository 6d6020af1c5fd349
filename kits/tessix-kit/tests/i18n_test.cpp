/*
 * Checks the kit's texts and languages: parsing tags and locale variables, filling templates,
 * looking up catalog and dialog texts, keeping the chosen language in a context, and formatting
 * numbers. Most tests walk a table of cases and name the current one with SCOPED_TRACE.
 * Translations are compared with English entry by entry through placeholder_names, a small parser
 * kept apart from the formatter so that the two do not share mistakes. The language state tests
 * follow a choice from storing it, through lookups, to a save and a reload in a new context.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "tessix_kit/i18n/catalog.hpp"
#include "tessix_kit/i18n/dialog_texts.hpp"
#include "tessix_kit/i18n/kit_catalog.hpp"
#include "tessix_kit/i18n/locale.hpp"
#include "tessix_kit/i18n/number_text.hpp"
#include "tessix_ui_harness/harness.hpp"

namespace tessix_kit {
namespace {

using tessix_ui_harness::Harness;

// The placeholder names of a template, found independently of the formatter:
// a name is what lies between "{" and the next "}" when it is a valid name
// and the brace is not doubled.
std::multiset<std::string> placeholder_names(std::string_view text) {
  // A multiset keeps repeats, so a translation that uses {count} twice does not match an English
  // text that uses it once.
  std::multiset<std::string> out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, 2) == "{{" || text.substr(i, 2) == "}}") {
      // Together with the loop's own step this passes both braces, so the second one cannot open a
      // placeholder: "{{count}}" yields no name.
      ++i;
      continue;
    }
    if (text[i] != '{') continue;
    // The search stops at either kind of brace. In "{a{b}" the first brace meets another opening
    // one, is dropped as plain text, and the scan goes on to find b.
    const std::size_t close = text.find_first_of("{}", i + 1);
    if (close == std::string_view::npos || text[close] != '}') continue;
    const std::string name(text.substr(i + 1, close - i - 1));
    // A name starts with a letter or underscore and goes on with letters, digits or underscores,
    // so "{1a}" and "{ count }" hold none. The casts matter because the character functions are
    // undefined for negative values, which bytes of multibyte text can have.
    const bool valid = !name.empty() && (std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_') &&
                       std::all_of(name.begin(), name.end(),
                                   [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
    if (valid) out.insert(name);
    // Jumping to the closing brace skips nothing of interest, valid name or not, since no other
    // brace lies in between.
    i = close;
  }
  return out;
}

TEST(ParseLanguageTag, TagsLocalesAndRefusals) {
  struct Case {
    const char* text;
    UiLanguage expected;
  };
  // An encoding after "." and a modifier after "@" are ignored, and letter case does not matter.
  // For Chinese a script outranks the region: "zh-Hans-HK" is simplified although "zh-yue-HK" is
  // traditional, and without a script TW, HK and MO mean traditional. Malformed tags, such as
  // "en--US" with its empty part, and well-formed but unsupported ones, such as "sv_SE", give the
  // same kNoLanguage.
  const Case cases[] = {
      {"de_DE.UTF-8", UiLanguage::De}, {"pt_BR@euro", UiLanguage::Pt},  {"C", UiLanguage::En},
      {"c.UTF-8", UiLanguage::En},     {"posix", UiLanguage::En},       {"zh_TW", UiLanguage::ZhHant},
      {"zh-Hant", UiLanguage::ZhHant}, {"zh-yue-HK", UiLanguage::ZhHant}, {"zh-Hans-HK", UiLanguage::ZhCn},
      {"zh-SG", UiLanguage::ZhCn},     {"zh", UiLanguage::ZhCn},        {"zh-Latn", kNoLanguage},
      {"eng", kNoLanguage},            {"en--US", kNoLanguage},         {"en-abcdefghi", kNoLanguage},
      {"", kNoLanguage},               {" fr ", UiLanguage::Fr},        {"ja_JP.eucJP", UiLanguage::Ja},
      {"KO-kr", UiLanguage::Ko},       {"ru", UiLanguage::Ru},          {"es-419", UiLanguage::Es},
      {"zh-cmn-Hans-CN", UiLanguage::ZhCn}, {"zh-a1b2", UiLanguage::ZhCn}, {"zh-MO", UiLanguage::ZhHant},
      {"zh-Hant-x", UiLanguage::ZhHant}, {"sv_SE", kNoLanguage},        {"de_DE!", kNoLanguage},
      {"1e", kNoLanguage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("\"{}\"", c.text));
    EXPECT_EQ(parse_language_tag(c.text), c.expected);
  }
}

TEST(SystemLocaleCandidates, OrderNormalisationAndRepeats) {
  LocaleEnvironment env;
  // This variable holds a colon-separated list, and its entries come before the one from lang.
  // Underscores become hyphens and the encoding is cut, so "fr_FR.UTF-8" ends up as "fr-FR".
  env.language = "sv:de_AT:de";
  env.lang = "fr_FR.UTF-8";
  env.lc_messages = "";  // set but empty: not added
  const std::vector<std::string> expected = {"sv", "de-AT", "de", "fr-FR"};
  EXPECT_EQ(system_locale_candidates(env), expected);
  // The first candidate, "sv", is not supported and is passed over; "de-AT" is the first that maps
  // to a language.
  EXPECT_EQ(pick_supported_locale(system_locale_candidates(env)), UiLanguage::De);

  LocaleEnvironment repeats;
  // "C.UTF-8" and "C" become equal once the encoding is cut, so they give one entry. Repeats are
  // therefore judged after normalisation, not on the raw values.
  repeats.lc_all = "C.UTF-8";
  repeats.lc_messages = "C";
  repeats.lang = "ja_JP@x";
  EXPECT_EQ(system_locale_candidates(repeats), (std::vector<std::string>{"C", "ja-JP"}));

  LocaleEnvironment invalid;
  invalid.language = "\xff\xfe:de";  // not valid text: skipped whole
  invalid.lang = "ko_KR";
  // The "de" behind the colon is lost as well: one invalid byte discards the whole list, not just
  // the entry that contains it.
  EXPECT_EQ(system_locale_candidates(invalid), (std::vector<std::string>{"ko-KR"}));

  EXPECT_TRUE(system_locale_candidates(LocaleEnvironment{}).empty());
  EXPECT_EQ(pick_supported_locale({}), kNoLanguage);
  const std::vector<std::string> unsupported = {"sv", "nb-NO", "zh-Latn"};
  // With no match the result is kNoLanguage, not English, so a caller can still tell "nothing
  // found" from a real choice of English.
  EXPECT_EQ(pick_supported_locale(unsupported), kNoLanguage);
}

TEST(FormatTemplate, PlaceholdersBracesAndLiterals) {
  const TextArg count[] = {{"count", "3"}};
  // The value of a looks like a placeholder for b, and a appears twice. Filling "{a}" must give
  // "{b}": "B" would mean that values are expanded again, "second" that a later pair wins.
  const TextArg tricky[] = {{"a", "{b}"}, {"b", "B"}, {"a", "second"}};
  struct Case {
    const char* name;
    std::string_view text;
    std::span<const TextArg> args;
    std::string_view expected;
  };
  // Whatever is not a valid, known placeholder stays in the output as written. In "{a{b}" the
  // first brace is plain text and {b} is still filled, which gives "{aB".
  const Case cases[] = {
      {"a placeholder", "{count} results", count, "3 results"},
      {"doubled braces", "{{count}}", count, "{count}"},
      {"no such pair", "{missing}", count, "{missing}"},
      {"a name starting with a digit", "{1a}", count, "{1a}"},
      {"empty braces", "{}", count, "{}"},
      {"a lone closing brace", "a } b", count, "a } b"},
      {"an opening brace meeting another", "{a{b}", tricky, "{aB"},
      {"an unclosed brace", "left {x", count, "left {x"},
      {"a value is not expanded; the first pair wins", "{a}", tricky, "{b}"},
      {"a space in the braces", "{ count }", count, "{ count }"},
      {"text around and repeats", "x{count}y{count}{{", count, "x3y3{"},
      {"multibyte text", "“{count}” – ok", count, "“3” – ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_template(c.text, c.args), c.expected);
  }
}

TEST(CatalogLookup, ActiveLanguageThenEnglishThenTheKey) {
  static constexpr CatalogEntry english[] = {{"a.only_english", "English only"}, {"a.both", "Both"}};
  static constexpr CatalogEntry russian[] = {{"a.both", "Оба"}};
  // This second Russian table has the key that the first one lacks. A lookup that went on to it
  // would return "never read" instead of falling back to English.
  static constexpr CatalogEntry russian_second[] = {{"a.only_english", "never read"}};
  static constexpr LanguageTable languages[] = {{UiLanguage::Ru, russian}, {UiLanguage::Ru, russian_second}};
  const TextCatalog ru{english, languages, UiLanguage::Ru};
  EXPECT_EQ(catalog_lookup(ru, "a.both"), "Оба");
  EXPECT_EQ(catalog_lookup(ru, "a.only_english"), "English only") << "only the first Russian table counts";
  EXPECT_EQ(catalog_lookup(ru, "a.missing"), "a.missing");
  // No language, and a language without a table (German here), both end at the default table.
  EXPECT_EQ(catalog_lookup(TextCatalog{english, languages, kNoLanguage}, "a.both"), "Both");
  EXPECT_EQ(catalog_lookup(TextCatalog{english, languages, UiLanguage::De}, "a.both"), "Both");

  const TextArg n[] = {{"count", "3"}};
  EXPECT_EQ(catalog_text_format(kit_catalog_for_language(UiLanguage::En), "search.result.other", n), "3 results");
  EXPECT_EQ(kit_catalog_lookup(UiLanguage::Ru, "no.such.key"), "no.such.key");
}

TEST(KitCatalog, TenLanguagesOfTheSameKeysFilledWithTheEnglishPlaceholders) {
  const TextCatalog catalog = kit_catalog_for_language(UiLanguage::En);
  // The sizes are asserted, not merely expected, because the loops below index the English table
  // with positions from the others. Adding a key means extending all ten tables and both of these
  // counts.
  ASSERT_EQ(catalog.default_table.size(), 121u);
  ASSERT_EQ(catalog.languages.size(), 9u);
  std::set<std::string_view> keys;
  for (const CatalogEntry& e : catalog.default_table) {
    // insert reports false for a key already in the set, which exposes duplicates in the English
    // table.
    EXPECT_TRUE(keys.insert(e.key).second) << e.key;
    EXPECT_FALSE(e.text.empty()) << e.key;
  }
  for (std::size_t l = 0; l < catalog.languages.size(); ++l) {
    const LanguageTable& table = catalog.languages[l];
    SCOPED_TRACE(language_tag(table.language));
    // Tables follow the order of the enum, shifted by one because English lives in the default
    // table: German, with value 5, sits at index 4.
    EXPECT_EQ(static_cast<std::size_t>(table.language), l + 1);
    ASSERT_EQ(table.entries.size(), 121u);
    for (std::size_t i = 0; i < table.entries.size(); ++i) {
      const CatalogEntry& e = table.entries[i];
      // Keys must match position by position, not just as a set. This is also what makes taking
      // the English text by the same index i valid two lines below.
      EXPECT_EQ(e.key, catalog.default_table[i].key);
      EXPECT_FALSE(e.text.empty()) << e.key;
      EXPECT_EQ(placeholder_names(e.text), placeholder_names(catalog.default_table[i].text)) << e.key;
      // The public lookup must return this very text, so an entry that is present but not found,
      // with English or the key returned in its place, shows up here.
      EXPECT_EQ(kit_catalog_lookup(table.language, e.key), e.text);
    }
  }
  EXPECT_EQ(kit_catalog_lookup(UiLanguage::En, "select.prompt"), "Select\u2026");
  EXPECT_EQ(kit_catalog_lookup(UiLanguage::En, "page.summary"), "{start}\u2013{end} of {total}");
  EXPECT_EQ(placeholder_names(kit_catalog_lookup(UiLanguage::Ja, "settings.remembered")),
            std::multiset<std::string>{"product"});
}

TEST(DialogTexts, TenRecordsOfSixtyNineFilledEntries) {
  static_assert(DialogTexts::kEntryCount == 69);
  const DialogTexts& en = dialog_texts_for_language(UiLanguage::En);
  EXPECT_EQ(DialogTexts::kEntryNames.front(), "close");
  EXPECT_EQ(DialogTexts::kEntryNames.back(), "copy_diagnostics");
  EXPECT_EQ(en.dont_ask_again, "Don\u2019t ask again");
  EXPECT_EQ(en.about_title, "About {product}");
  // Comparing with English alone would miss a placeholder absent from every language, English
  // included. These entries are therefore also checked against a fixed name.
  const std::pair<std::string_view DialogTexts::*, const char*> placed[] = {
      {&DialogTexts::about_title, "product"},          {&DialogTexts::unsaved_before_close, "product"},
      {&DialogTexts::unsaved_before_switch, "target"}, {&DialogTexts::shortcuts_none, "query"},
      {&DialogTexts::name_too_long, "max"},            {&DialogTexts::type_to_confirm, "token"},
  };
  std::set<std::string_view> owner_lines;
  for (int l = 0; l < kUiLanguageCount; ++l) {
    const auto language = static_cast<UiLanguage>(l);
    SCOPED_TRACE(language_tag(language));
    const DialogTexts& texts = dialog_texts_for_language(language);
    for (std::size_t i = 0; i < DialogTexts::kEntryCount; ++i) {
      // kEntries holds pointers to members and kEntryNames their names at the same index, so a
      // single loop covers all the fields and can still report which one failed.
      const std::string_view text = texts.*DialogTexts::kEntries[i];
      EXPECT_FALSE(text.empty()) << DialogTexts::kEntryNames[i];
      EXPECT_EQ(placeholder_names(text), placeholder_names(en.*DialogTexts::kEntries[i])) << DialogTexts::kEntryNames[i];
    }
    for (const auto& [entry, name] : placed) EXPECT_EQ(placeholder_names(texts.*entry), std::multiset<std::string>{name});
    owner_lines.insert(texts.owner_line);
  }
  EXPECT_EQ(owner_lines.size(), 1u) << "the owner line is the same in every language";
  // Compares addresses: without a language the English record itself is returned, not a copy of
  // it.
  EXPECT_EQ(&dialog_texts_for_language(kNoLanguage), &en);
}

TEST(LanguageState, EnglishUntilChosenThenTheChoiceEverywhere) {
  Harness h;
  // The raw value keeps "nothing chosen yet" apart from English, while active_language replaces it
  // with English for display.
  EXPECT_EQ(active_language_raw(h.ctx()), kNoLanguage);
  EXPECT_EQ(active_language(h.ctx()), UiLanguage::En);
  EXPECT_EQ(&dialog_texts(h.ctx()), &dialog_texts_for_language(UiLanguage::En));
  EXPECT_EQ(kit_catalog_text(h.ctx(), "window.close"), "Close");

  h.step([](tessix_ui::Ui&) {});
  h.step([](tessix_ui::Ui& ui) { store_language_selection(ui.ctx(), UiLanguage::De); });
  EXPECT_EQ(h.repaint_delay(), 0.0) << "the next frame draws in the new language";
  EXPECT_EQ(active_language_raw(h.ctx()), UiLanguage::De);
  // Pins the number behind the enum value. Reordering the languages would fail here, and the
  // catalog's tables depend on the same order.
  EXPECT_EQ(static_cast<int>(active_language_raw(h.ctx())), 5);
  EXPECT_EQ(&dialog_texts(h.ctx()), &dialog_texts_for_language(UiLanguage::De));
  EXPECT_EQ(kit_catalog_text(h.ctx(), "window.close"), kit_catalog_lookup(UiLanguage::De, "window.close"));
  EXPECT_EQ(kit_catalog(h.ctx()).active, UiLanguage::De);

  // The tag is persisted, the byte is not.
  h.save();
  tessix_ui::Context restarted;
  restarted.load_memory(h.storage());
  // Reads both values before anything resolves the language: the tag came back from storage and
  // the active value did not. The German result further down must therefore have been derived from
  // the tag.
  const auto [selection, active] = restarted.write([](tessix_ui::ContextState& s) {
    return std::pair{s.data.get<std::string>(kLanguageSelectionId), s.data.get<UiLanguage>(kActiveLanguageId)};
  });
  EXPECT_EQ(selection, "de");
  EXPECT_FALSE(active.has_value());
  EXPECT_EQ(resolve_active_language(restarted), UiLanguage::De) << "the stored choice wins over the environment";
  EXPECT_EQ(active_language_raw(restarted), UiLanguage::De);
}

TEST(LanguageState, EveryLanguageStoresItsTag) {
  // The bound is inclusive, so the last round stores a value one past the real languages. The
  // stored tag and the active value must then both match what language_or_english gives for it.
  for (int l = 0; l <= kUiLanguageCount; ++l) {
    const auto language = static_cast<UiLanguage>(l);
    SCOPED_TRACE(l);
    // A new harness for each language keeps an earlier choice from hiding a store that did
    // nothing.
    Harness h;
    store_language_selection(h.ctx(), language);
    const auto selection = h.ctx().write(
        [](tessix_ui::ContextState& s) { return s.data.get<std::string>(kLanguageSelectionId); });
    ASSERT_TRUE(selection.has_value());
    EXPECT_EQ(parse_language_tag(*selection), language_or_english(language));
    EXPECT_EQ(active_language_raw(h.ctx()), language_or_english(language));
  }
}

TEST(NumberText, PercentAndDecimalSeparator) {
  // French and German put a no-break space before the sign, which keeps number and sign on one
  // line; Portuguese, English and Japanese put nothing. Without a language the plain form is used.
  EXPECT_EQ(format_percent(UiLanguage::Fr, 42), "42\u00A0%");
  EXPECT_EQ(format_percent(UiLanguage::De, -5), "-5\u00A0%");
  EXPECT_EQ(format_percent(UiLanguage::Pt, 42), "42%");
  EXPECT_EQ(format_percent(UiLanguage::En, 100), "100%");
  EXPECT_EQ(format_percent(UiLanguage::Ja, 0), "0%");
  EXPECT_EQ(format_percent(kNoLanguage, 7), "7%");
  struct Case {
    UiLanguage language;
    const char* text;
    const char* expected;
  };
  // The point becomes a comma when the language uses one and the whole text is a single decimal
  // number, with at most one leading minus, either "-" or U+2212. Anything else comes back
  // unchanged: "1.5 dB" has a unit, "1.2.3" has two points, and "." has no digits. English and
  // Chinese keep the point.
  const Case cases[] = {
      {UiLanguage::De, "0.75", "0,75"},         {UiLanguage::De, "\u22121.5", "\u22121,5"},
      {UiLanguage::De, "1.5 dB", "1.5 dB"},     {UiLanguage::En, "0.75", "0.75"},
      {UiLanguage::Pt, "3.25", "3,25"},         {UiLanguage::Ru, "-2.5", "-2,5"},
      {UiLanguage::Fr, "1.2.3", "1.2.3"},       {UiLanguage::Es, ".", "."},
      {UiLanguage::Fr, "12", "12"},             {UiLanguage::De, "\u2212\u22121.5", "\u2212\u22121.5"},
      {UiLanguage::ZhCn, "0.5", "0.5"},         {UiLanguage::De, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} \"{}\"", language_tag(c.language), c.text));
    EXPECT_EQ(localize_decimal_separator(c.language, c.text), c.expected);
  }
}

}  // namespace
}  // namespace tessix_kit
