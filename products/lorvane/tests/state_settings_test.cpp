// The settings store, the recent files, the file kinds and their choosers,
// the demo score and the product catalog.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state/catalog.hpp"
#include "state/demo_session.hpp"
#include "state/desktop_app.hpp"
#include "state/file_kinds.hpp"
#include "state/settings_store.hpp"
#include "state/status_line.hpp"
#include "tessix_kit/fonts/fonts.hpp"
#include "tessix_kit/i18n/kit_catalog.hpp"
#include "tessix_ui_harness/harness.hpp"

namespace lorvane {
namespace {

using tessix_kit::ThemeMode;
using tessix_kit::UiLanguage;
using tessix_ui_harness::FakeStorage;

// Loads through a context that is dropped on return, so only the returned settings can be checked
// here. Tests that look at what loading does to the context call load_settings themselves. The
// storage pointer may be null, and leaving out the language stands for an unset variable.
StoredSettings load_from(const FakeStorage* storage, std::optional<std::string> language = std::nullopt) {
    tessix_ui::Context ctx;
    return load_settings(ctx, storage, language);
}

// A missing key and an unknown text are different cases: with no key the appearance is Dark, while
// a stored text that matches none of the modes gives System. The match is exact, so "Dark" with a
// capital counts as unknown.
TEST(SettingsStore, AppearanceTextsAndMissingStorage) {
    struct Row {
        const char* name;
        std::optional<std::string> stored;
        ThemeMode expected;
    };
    const Row rows[] = {
        {"missing key", std::nullopt, ThemeMode::Dark}, {"dark", "dark", ThemeMode::Dark},
        {"light", "light", ThemeMode::Light},           {"system", "system", ThemeMode::System},
        {"capital Dark", "Dark", ThemeMode::System},    {"empty", "", ThemeMode::System},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeStorage storage;
        // The missing-key row must leave the key out altogether. Storing an empty string instead
        // would be the "empty" row, which expects System and not Dark.
        if (row.stored) {
            storage.set_string(kAppearanceKey, *row.stored);
        }
        EXPECT_EQ(load_from(&storage).appearance, row.expected);
    }
    // Null storage loads like storage without keys: the default appearance and an empty recent
    // list, with no failure to handle.
    const StoredSettings none = load_from(nullptr);
    EXPECT_EQ(none.appearance, ThemeMode::Dark);
    EXPECT_TRUE(none.recent.empty());
}

TEST(SettingsStore, RecentListTextRoundTrips) {
    // The mode is written as an optional boolean: On is Some(true), Off is Some(false) and Unset
    // is None. The rows further down cover Off.
    const std::vector<RecentEntry> entries = {{"/a b", SeparationMode::On}, {"/c", SeparationMode::Unset}};
    EXPECT_EQ(encode_recent_list(entries), R"([("/a b",Some(true)),("/c",None)])");
    EXPECT_EQ(encode_recent_list({}), "[]");
    EXPECT_EQ(decode_recent_list(encode_recent_list(entries)), entries);

    struct Row {
        const char* name;
        std::string path;
        std::string written;  // the quoted path as stored
    };
    // Each row pairs the raw path with its exact stored spelling. Control, combining, zero-width
    // and unusual space characters become escapes, while printable letters outside ASCII stay as
    // they are. The apostrophe is escaped although the path stands in double quotes. The NUL row
    // passes its length of 7, since a string built from the bare literal would end at "/n".
    const Row rows[] = {
        {"tab", "/x\ty", R"("/x\ty")"},
        {"combining acute", "/e\u0301", R"("/e\u{301}")"},
        {"quotes and backslash", "/a\"b'c\\d", R"("/a\"b\'c\\d")"},
        {"nul, cr, lf", std::string("/n\0r\rl\n", 7), R"("/n\0r\rl\n")"},
        {"no-break space", "/a\u00a0b", R"("/a\u{a0}b")"},
        {"zero-width space", "/a\u200bb", R"("/a\u{200b}b")"},
        {"line separator", "/a\u2028", R"("/a\u{2028}")"},
        {"printable letters stay", "/Étude/練習.wav", R"("/Étude/練習.wav")"},
        {"delete", "/a\x7f", R"("/a\u{7f}")"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<RecentEntry> one = {{row.path, SeparationMode::Off}};
        const std::string text = encode_recent_list(one);
        // The exact text is checked as well as the round trip, because a changed spelling that
        // still decodes would go unnoticed by the round trip alone.
        EXPECT_EQ(text, "[(" + row.written + ",Some(false))]");
        EXPECT_EQ(decode_recent_list(text), one);
    }
    // The reader takes characters as they are too, and white space between tokens.
    EXPECT_EQ(decode_recent_list(" [ ( \"/x\ty\u0301\" , Some( false ) ) , (\"/z\",None) ] "),
              (std::vector<RecentEntry>{{"/x\ty\u0301", SeparationMode::Off}, {"/z", SeparationMode::Unset}}));
    // Text that does not start with a bracket is no list at all, and the result is an empty
    // optional, not an empty vector. That holds even for the last text, whose single entry would
    // be readable inside brackets.
    for (const char* not_a_list : {"", "x[(\"/a\",None)]", "(\"/a\",None)"}) {
        SCOPED_TRACE(not_a_list);
        EXPECT_FALSE(decode_recent_list(not_a_list));
    }
}

// One entry the reader does not take costs that entry alone: the entries
// around it are kept in their order.
TEST(SettingsStore, AnUnreadableEntryIsSkippedAndTheOthersKept) {
    // These two entries surround each bad one below. Finding both in order shows that the reader
    // picks up again at the right comma after the entry it gave up on.
    const std::vector<RecentEntry> around = {{"/first", SeparationMode::On}, {"/last", SeparationMode::Unset}};
    struct Row {
        const char* name;
        std::string entry;
    };
    // The row with a comma and a parenthesis is the hard one for skipping: the reader has to
    // respect the quotes to find where the entry ends, because stopping at the first comma or
    // parenthesis would cut inside the path. The last two rows hold raw bytes that are not UTF-8.
    // The same bytes written as \xff escapes are accepted, as the round trip test for such paths
    // shows.
    const Row rows[] = {
        {"an unknown escape", R"(("/a\q",None))"},
        {"a lone surrogate", R"(("/a\u{d800}",None))"},
        {"a code point past U+10FFFF", R"(("/a\u{110000}",None))"},
        {"an empty item", ""},
        {"an empty path", R"(("",None))"},
        {"an unknown mode", R"(("/a",Some(maybe)))"},
        {"no mode", R"(("/a"))"},
        {"a comma and a parenthesis inside the path", R"(("/a,b)\q",None))"},
        {"words after the entry", R"(("/a",None) x)"},
        {"a half escape", R"(("/a\x4",None))"},
        {"a raw byte that is not UTF-8", "(\"/a-\xff.wav\",None)"},
        {"a character cut short by an escape", "(\"/a\xc3\\t\",None)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // For the empty item this gives two commas in a row, which also must cost nothing but the
        // gap between them.
        const std::string text = R"([("/first",Some(true)),)" + row.entry + R"(,("/last",None)])";
        EXPECT_EQ(decode_recent_list(text), around) << text;
        // The older format is a plain list of quoted paths without modes, so the row's entry
        // cannot be used as it is. An empty item stays empty here, and each other row puts the
        // same path with an unknown escape in the middle. Both survivors come back as Unset.
        const std::string older = R"(["/first",)" + (row.entry.empty() ? std::string() : std::string(R"("/a\q")")) +
                                  R"(,"/last"])";
        EXPECT_EQ(decode_older_recent_list(older),
                  (std::vector<RecentEntry>{{"/first", SeparationMode::Unset}, {"/last", SeparationMode::Unset}}));
    }
    // A list cut short keeps what came before the cut.
    EXPECT_EQ(decode_recent_list(R"([("/first",Some(true)),("/la)"),
              (std::vector<RecentEntry>{{"/first", SeparationMode::On}}));
    // Nothing read from a broken list: the text does not decode (and the
    // older key is read instead).
    for (const char* broken : {"[", "[(broken", R"([("/a\q",None)])"}) {
        SCOPED_TRACE(broken);
        EXPECT_FALSE(decode_recent_list(broken));
    }
    // A list that is really empty decodes to an empty vector, so a caller can tell "no recent
    // files" from "unreadable".
    EXPECT_EQ(decode_recent_list(" [ ] "), std::vector<RecentEntry>{});
}

// Paths are bytes: one that is not UTF-8 is stored with byte escapes and
// comes back exactly, beside the others.
TEST(SettingsStore, PathsThatAreNotUtf8RoundTripExactly) {
    // The paths cover bytes that can never occur in UTF-8, a three-byte character missing its last
    // byte, and a valid é followed by a lone lead byte. In the last one only the stray \xc3 is
    // escaped and the é stays readable, so the choice is made per character and not per path.
    const std::vector<RecentEntry> recent = {{"/ok", SeparationMode::On},
                                             {"/bad\xff\xfe.mid", SeparationMode::Off},
                                             {"/cut\xe2\x82", SeparationMode::Unset},
                                             {"/mixed \xc3\xa9\xc3 x", SeparationMode::On}};
    const std::string text = encode_recent_list(recent);
    EXPECT_EQ(text, R"([("/ok",Some(true)),("/bad\xff\xfe.mid",Some(false)),("/cut\xe2\x82",None),)"
                    R"(("/mixed é\xc3 x",Some(true))])");
    EXPECT_EQ(decode_recent_list(text), recent);
    // The same list goes through save_settings and load_settings, to show that the storage path
    // keeps the bytes as exactly as the two list functions do.
    FakeStorage storage;
    save_settings(storage, ThemeMode::Light, recent);
    EXPECT_EQ(load_from(&storage).recent, recent);
}

TEST(SettingsStore, OlderKeyNewKeyAndUnwritablePaths) {
    {
        SCOPED_TRACE("only the older key: modes Unset, the next save writes the new key");
        FakeStorage storage;
        storage.set_string(kOlderRecentKey, R"([ "/a.mid", "/b.wav" ])");
        const StoredSettings loaded = load_from(&storage);
        EXPECT_EQ(loaded.recent,
                  (std::vector<RecentEntry>{{"/a.mid", SeparationMode::Unset}, {"/b.wav", SeparationMode::Unset}}));
        save_settings(storage, loaded.appearance, loaded.recent);
        // Saving writes the new key and leaves the older one exactly as it was, spaces included.
        // The appearance is written as "dark" although none was stored, because the loaded default
        // is passed back in.
        EXPECT_EQ(storage.values.at(std::string(kRecentKey)), R"([("/a.mid",None),("/b.wav",None)])");
        EXPECT_EQ(storage.values.at(std::string(kOlderRecentKey)), R"([ "/a.mid", "/b.wav" ])");
        EXPECT_EQ(storage.values.at(std::string(kAppearanceKey)), "dark");
    }
    {
        SCOPED_TRACE("an undecodable new key falls back to the older one");
        FakeStorage storage;
        storage.set_string(kRecentKey, "[(broken");
        // The older key is used when the new one is present but unreadable, not just when it is
        // absent.
        storage.set_string(kOlderRecentKey, R"(["/old"])");
        EXPECT_EQ(load_from(&storage).recent, (std::vector<RecentEntry>{{"/old", SeparationMode::Unset}}));
    }
    {
        SCOPED_TRACE("a stored list is cut to the first seven distinct paths as it is read");
        std::vector<RecentEntry> many;
        for (int i = 0; i < 20000; ++i) {
            // Every index with remainder 1 repeats "/f0", so the list starts f0, f0, f2, f3, f0,
            // f5, f6, f0, f8, f9. The seventh distinct path is reached at index 9, and the repeats
            // before it must not use up places.
            many.push_back({"/f" + std::to_string(i % 3 == 1 ? 0 : i), SeparationMode::On});
        }
        FakeStorage storage;
        storage.set_string(kRecentKey, encode_recent_list(many));
        const std::vector<RecentEntry> loaded = load_from(&storage).recent;
        EXPECT_EQ(loaded, (std::vector<RecentEntry>{{"/f0", SeparationMode::On}, {"/f2", SeparationMode::On},
                                                    {"/f3", SeparationMode::On}, {"/f5", SeparationMode::On},
                                                    {"/f6", SeparationMode::On}, {"/f8", SeparationMode::On},
                                                    {"/f9", SeparationMode::On}}));
        // The new key has to go first, since a readable one would be used and the older list never
        // looked at.
        storage.values.erase(std::string(kRecentKey));
        // Nine entries with "/a" twice make eight distinct paths, one more than is kept, so the
        // older list is cut by the same limit.
        storage.set_string(kOlderRecentKey, R"(["/a", "/b", "/a", "/c", "/d", "/e", "/f", "/g", "/h"])");
        EXPECT_EQ(load_from(&storage).recent.size(), kRecentLimit);
    }
}

// An unsupported tag and an unreadable value part ways: "xx" is a readable choice and ends in
// English, while bytes that are not UTF-8 are treated as if the variable were unset.
TEST(SettingsStore, LanguageVariable) {
    struct Row {
        const char* name;
        std::optional<std::string> variable;
        std::optional<UiLanguage> expected;  // none: the system's
    };
    const Row rows[] = {
        {"unsupported tag gives English", "xx", UiLanguage::En},
        {"German", "de_DE.UTF-8", UiLanguage::De},
        {"Traditional Chinese", "zh-Hant", UiLanguage::ZhHant},
        {"unset: the system decides", std::nullopt, std::nullopt},
        {"not UTF-8: the system decides", "\xff", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        tessix_ui::Context ctx;
        const StoredSettings settings = load_settings(ctx, nullptr, row.variable);
        // A second context gives the system's answer without the variable applied, so the
        // expectation holds on a machine set to any language.
        tessix_ui::Context fresh;
        const UiLanguage system = tessix_kit::resolve_active_language(fresh);
        EXPECT_EQ(settings.language, row.expected.value_or(system));
        // Loading also makes the language active in the context it was given; returning it in the
        // settings is not enough.
        EXPECT_EQ(tessix_kit::active_language(ctx), settings.language);
    }
}

TEST(SettingsStore, ApplicationFontsHoldTheKitFamiliesAndTheMusicFont) {
    tessix_ui_harness::Harness harness(tessix_ui_harness::HarnessOptions{.text = tessix_ui_harness::TextMode::RealFonts});
    // The language is passed as "en" in the load below, so the font setup does not depend on the
    // system's language.
    tessix_ui::Context ctx = harness.ctx();
    (void)load_settings(ctx, nullptr, "en");
    (void)register_application_fonts(ctx);
    const tessix_ui::FontDefinitions definitions = ctx.fonts()->definitions();
    for (const std::string_view family : {tessix_kit::kEmphasisFamily, tessix_kit::kButtonFamily,
                                          std::string_view("score-music")}) {
        SCOPED_TRACE(family);
        EXPECT_TRUE(tessix_kit::font_family_list(definitions, tessix_ui::FontFamily::named(std::string(family))));
    }
}

TEST(FileKinds, ChooserRequestsAndModes) {
    struct Row {
        std::uint8_t kind;
        const char* title;
        const char* filter;
        std::size_t extensions;
        SeparationMode mode;
    };
    // The 11 extensions of the general filter match the sum of the single ones: 8 audio, 2 MIDI
    // and 1 project. Only the two audio choices fix a separation mode. Kind 9 lies outside the
    // listed choices and gets the same request as kind 0.
    const Row rows[] = {
        {0, "Open in Lorvane", "All supported files", 11, SeparationMode::Unset},
        {1, "Open song audio", "Audio", 8, SeparationMode::On},
        {2, "Open keyboard recording or stem", "Audio", 8, SeparationMode::Off},
        {3, "Import keyboard MIDI", "MIDI", 2, SeparationMode::Unset},
        {4, "Open project", "Lorvane project", 1, SeparationMode::Unset},
        {9, "Open in Lorvane", "All supported files", 11, SeparationMode::Unset},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.kind));
        ScriptedFileChooser chooser;
        chooser.answers.push_back(std::filesystem::path("/music/a.wav"));
        const auto picked = pick_open_file(static_cast<OpenKind>(row.kind), UiLanguage::En, chooser);
        // The result has two layers: the outer one is empty when the chooser failed, the inner one
        // when it was cancelled. Both must hold before the pair can be read below.
        ASSERT_TRUE(picked && *picked);
        EXPECT_EQ((*picked)->first, "/music/a.wav");
        EXPECT_EQ((*picked)->second, row.mode);
        ASSERT_EQ(chooser.open_requests.size(), 1u);
        EXPECT_EQ(chooser.open_requests[0].title, row.title);
        EXPECT_EQ(chooser.open_requests[0].filter.name, row.filter);
        EXPECT_EQ(chooser.open_requests[0].filter.extensions.size(), row.extensions);
    }
    ScriptedFileChooser chooser;
    // Answers are used up in the order they were pushed, one for each call, so the first call
    // below sees the cancel and the second the failure.
    chooser.answers.push_back(ChooserCancelled{});
    chooser.answers.push_back(ChooserFailed{"portal missing"});
    // A cancel is a success holding no file, so it carries no error text to show.
    EXPECT_EQ(pick_open_file(OpenKind::Any, UiLanguage::En, chooser), std::nullopt);
    EXPECT_EQ(pick_open_file(OpenKind::Any, UiLanguage::En, chooser).error(), "portal missing");
}

TEST(FileKinds, AWriteTargetWithoutExtensionGetsItsFormats) {
    struct Row {
        const char* chosen;
        std::uint8_t kind;
        const char* written;
    };
    // An extension that is already there is kept, whatever its case and even if it is not the
    // format's own, as with "song.v2". A lone trailing dot counts as no extension and is not
    // doubled. The leading dot of ".hidden" does not start an extension, so one is added. A path
    // ending in a slash has no file name to extend and stays unchanged. Kind 9 gets the ending of
    // kind 0.
    const Row rows[] = {{"/out/song", 3, "/out/song.lvpack"},      {"/out/song", 0, "/out/song.mid"},
                        {"/out/song", 1, "/out/song.musicxml"},    {"/out/song", 2, "/out/song.pdf"},
                        {"/out/song", 9, "/out/song.mid"},         {"/out/song.", 3, "/out/song.lvpack"},
                        {"/out/song.lvpack", 3, "/out/song.lvpack"}, {"/out/Song.LVPACK", 3, "/out/Song.LVPACK"},
                        {"/out/song.v2", 3, "/out/song.v2"},       {"/out/.hidden", 2, "/out/.hidden.pdf"},
                        {"/out/dir/", 3, "/out/dir/"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.chosen) + " as " + std::to_string(row.kind));
        EXPECT_EQ(with_target_extension(row.chosen, row.kind), std::filesystem::path(row.written));
    }
    // The chooser's answer is written as extended.
    ScriptedFileChooser chooser;
    chooser.answers.push_back(std::filesystem::path("/out/song"));
    const auto picked = pick_save_file(3, UiLanguage::En, "Song", chooser);
    ASSERT_TRUE(picked && *picked);
    EXPECT_EQ(**picked, "/out/song.lvpack");
}

TEST(FileKinds, SaveNamesAndStems) {
    struct Row {
        std::uint8_t kind;
        const char* title;
        const char* default_name;
        const char* filter;
    };
    // Characters that file systems refuse and control characters each become one underscore, while
    // spaces, dots and letters such as Ü stay: "Etude: No. 3?" turns into "Etude_ No. 3_" before
    // ".pdf" is added. U+0085 takes two bytes in UTF-8 but still gives a single underscore. Kind 7
    // is treated like kind 0.
    const Row rows[] = {
        {2, "Etude: No. 3?", "Etude_ No. 3_.pdf", "PDF"},
        {1, "A/B|C", "A_B_C.musicxml", "MusicXML"},
        {0, "Tab\there", "Tab_here.mid", "MIDI"},
        {3, "Über <x>", "Über _x_.lvpack", "Lorvane project"},
        {7, "C1\u0085end*", "C1_end_.mid", "MIDI"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        const SaveFileRequest request = save_file_request(row.kind, UiLanguage::En, row.title);
        // The dialog title is the same for each kind; the row's title only feeds the suggested
        // file name.
        EXPECT_EQ(request.title, "Save file");
        EXPECT_EQ(request.default_name, row.default_name);
        EXPECT_EQ(request.filter.name, row.filter);
        EXPECT_EQ(request.filter.extensions.size(), 1u);
    }
}

TEST(FileKinds, WidestTextWidth) {
    tessix_ui_harness::Harness harness;  // fixed advance: 0.6 x size a character
    float widest = 0.0f;
    float floored = 0.0f;
    // Measuring needs the painter of a running frame, so the widths are taken inside the step and
    // checked after it.
    harness.step([&](tessix_ui::Ui& ui) {
        const std::string_view texts[] = {"ab", "abcd", ""};
        widest = widest_text_width(ui.painter(), texts, tessix_ui::FontId::proportional(10.0f), 5.0f);
        floored = widest_text_width(ui.painter(), std::span(texts, 1), tessix_ui::FontId::proportional(10.0f), 40.0f);
    });
    // Four characters at 0.6 x 10 make 24, which beats the floor of 5. In the second call only
    // "ab" is passed, at 12, so the floor of 40 wins.
    EXPECT_FLOAT_EQ(widest, 24.0f);
    EXPECT_FLOAT_EQ(floored, 40.0f);
}

TEST(RecentFiles, PathEqualityListRulesAndSeparation) {
    struct Pair {
        const char* a;
        const char* b;
        bool equal;
    };
    // Doubled slashes, a trailing slash and "." parts make no difference. A ".." part is not
    // resolved, letter case counts, and a relative path never equals an absolute one.
    const Pair pairs[] = {
        {"a//b", "a/b", true},        {"a/b/", "a/b", true},          {"a/./b", "a/b", true},
        {"/music//a.wav", "/music/a.wav", true}, {"music/a.wav", "/music/a.wav", false}, {"a/../b", "b", false},
        {"/a.wav", "/A.wav", false},
    };
    for (const Pair& pair : pairs) {
        SCOPED_TRACE(std::string(pair.a) + " vs " + pair.b);
        EXPECT_EQ(recent_paths_equal(pair.a, pair.b), pair.equal);
    }

    std::vector<RecentEntry> recent;
    for (int i = 1; i <= 8; ++i) {
        remember_recent_file(recent, "/f" + std::to_string(i), SeparationMode::On);
    }
    ASSERT_EQ(recent.size(), 7u);
    EXPECT_EQ(recent.front().path, "/f8");
    EXPECT_EQ(recent.back().path, "/f2");  // the eighth pushed out the oldest
    // "//f5" equals the remembered "/f5", so the entry moves to the front instead of being added,
    // and the length stays at 7. The newest spelling and mode replace the old ones.
    remember_recent_file(recent, "//f5", SeparationMode::Off);
    ASSERT_EQ(recent.size(), 7u);
    EXPECT_EQ(recent.front(), (RecentEntry{"//f5", SeparationMode::Off}));
    EXPECT_EQ(std::ranges::count_if(recent, [](const RecentEntry& e) { return recent_paths_equal(e.path, "/f5"); }), 1);

    // A song opened as a song is separated again from the Recent list; a
    // stem is not; a file never seen is; an entry without a mode is.
    const std::vector<RecentEntry> remembered = {
        {"/song.wav", SeparationMode::On}, {"/stem.wav", SeparationMode::Off}, {"/old.wav", SeparationMode::Unset}};
    struct Case {
        const char* path;
        SeparationMode requested;
        bool separate;
    };
    // A requested mode wins over the remembered one in both directions, as the last two rows show.
    // With Unset the list is asked, and only a remembered Off prevents separation. The
    // "//stem.wav" row shows that the lookup uses the path equality tested above and not plain
    // text.
    const Case cases[] = {
        {"/song.wav", SeparationMode::Unset, true}, {"/stem.wav", SeparationMode::Unset, false},
        {"//stem.wav", SeparationMode::Unset, false}, {"/new.wav", SeparationMode::Unset, true},
        {"/old.wav", SeparationMode::Unset, true},  {"/stem.wav", SeparationMode::On, true},
        {"/song.wav", SeparationMode::Off, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(resolve_separation_mode(c.path, c.requested, remembered), c.separate);
    }
}

TEST(DemoSession, StudyScoreAndUntitled) {
    const lorvane_engine::Session demo = build_demo_session("First Light");
    const lorvane_engine::Project& project = demo.project();
    EXPECT_EQ(project.title, "First Light");
    EXPECT_EQ(project.notes.size(), 72u);
    EXPECT_EQ(std::ranges::count_if(project.notes,
                                    [](const auto& n) { return n.hand == lorvane_engine::NoteHand::Left; }),
              16);
    // 32 x 960 is 30720 ticks. The last note must end exactly there, so the score neither stops
    // early nor has a note running past its end.
    EXPECT_EQ(project.end_tick, 32u * 960u);
    // The maximum is taken by end tick but yields the whole note, so the end is read from it
    // afterwards.
    const auto last_end = std::ranges::max(project.notes, {}, [](const auto& n) { return n.end; }).end;
    EXPECT_EQ(last_end, 32u * 960u);
    EXPECT_FLOAT_EQ(project.clock.bpm_at(0), 104.0f);
    EXPECT_FALSE(demo.has_audio());

    const lorvane_engine::Session untitled = new_untitled_session("Sans titre");
    EXPECT_EQ(untitled.project().title, "Sans titre");
    EXPECT_TRUE(untitled.project().notes.empty());
    // A title alone does not count as content; a new session stays empty until something is in it.
    EXPECT_FALSE(untitled.has_content());
}

TEST(ProductCatalog, LookupsStatusTextAndTime) {
    EXPECT_EQ(catalog_text(UiLanguage::En, "file.untitled"), "Untitled");
    EXPECT_EQ(catalog_text(UiLanguage::En, "demo.title"), "First Light");
    // An unknown key comes back as its own text, so a missing entry shows up on screen instead of
    // leaving a blank.
    EXPECT_EQ(catalog_text(UiLanguage::De, "no.such.key"), "no.such.key");
    // Every language holds every key of the English table.
    const tessix_kit::TextCatalog english = product_catalog(UiLanguage::En);
    for (const tessix_kit::LanguageTable& table : english.languages) {
        EXPECT_EQ(table.entries.size(), english.default_table.size());
    }
    // A success shows its detail after the message, separated by a space. An error shows the
    // message alone and leaves its detail out.
    EXPECT_EQ(status_text(StatusLine{StatusLine::Success{"status.saved", "/a.lvpack"}}, UiLanguage::En),
              std::string(catalog_text(UiLanguage::En, "status.saved")) + " /a.lvpack");
    EXPECT_EQ(status_text(StatusLine{StatusLine::Error{"error.open", "detail"}}, UiLanguage::En),
              catalog_text(UiLanguage::En, "error.open"));

    struct Row {
        double seconds;
        const char* text;
    };
    // Tenths are cut off, not rounded: 65.27 shows .2 and 0.09 shows .0. Minutes do not carry into
    // hours, so 3725 seconds are 62 minutes and 5 seconds. Negative and NaN times show as zero.
    const Row rows[] = {{65.27, "01:05.2"}, {3725.0, "62:05.0"}, {-3.0, "00:00.0"}, {0.09, "00:00.0"},
                        {std::numeric_limits<double>::quiet_NaN(), "00:00.0"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(format_transport_time(row.seconds), row.text);
    }
}

}  // namespace
}  // namespace lorvane
