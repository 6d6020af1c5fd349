// A new user's first road in the window, headless with the product's own
// frame layers: a recording opened every way a user opens one is
// transcribed with or without separation as the installed model allows;
// without the desktop's chooser portal, the window's own chooser opens,
// saves and exports.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "road_rig.hpp"
#include "session_bus_fixture.hpp"
#include "shell/file_chooser_dialog.hpp"
#include "shell/portal_chooser.hpp"
#include "shell/window.hpp"
#include "tessix_kit/i18n/kit_catalog.hpp"
#include "tessix_ui/text_edit.hpp"
#include "tessix_ui/text/fonts.hpp"
#include "text_core/utf8_text.hpp"
#include "state/catalog.hpp"
#include "state/desktop_app.hpp"
#include "lorvane_engine/infra/bundle/project_bundle.hpp"
#include "tessix_ui_harness/harness.hpp"

namespace lorvane {
namespace {

namespace fs = std::filesystem;
namespace le = lorvane_engine;
using road::RoadRig;
using road::RoadTake;
using tessix_kit::UiLanguage;
using tessix_ui::Context;
using tessix_ui_harness::Harness;
using tessix_ui_harness::HarnessOptions;

std::string en(std::string_view key) { return std::string(catalog_text(UiLanguage::En, key)); }

// What stands where the separation model is looked for.
enum class StemFile { None, Foreign, TinyModel };

// The resources the engine looks in: an empty directory of its own (and no
// user data directory), with the stem file in the model's place; the
// environment is restored at the end.
class ResourcesPlace {
public:
    explicit ResourcesPlace(StemFile stem) : dir_(fs::temp_directory_path() / ("lorvane-res-" + std::to_string(getpid()))) {
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "data");
        const fs::path model = dir_ / "models/htdemucs-6s/htdemucs_6s_fp16weights.onnx";
        if (stem != StemFile::None) fs::create_directories(model.parent_path());
        if (stem == StemFile::TinyModel) fs::copy_file(LORVANE_STEM_TEST_MODEL, model);
        if (stem == StemFile::Foreign) std::ofstream(model, std::ios::binary) << "a file of the model's name";
        for (const char* name : {"LORVANE_RESOURCES", "XDG_DATA_HOME"}) {
            if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
            else saved_.emplace_back(name, std::nullopt);
        }
        setenv("LORVANE_RESOURCES", dir_.c_str(), 1);
        setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    }
    ~ResourcesPlace() {
        for (const auto& [name, value] : saved_) {
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
        fs::remove_all(dir_);
    }
    ResourcesPlace(const ResourcesPlace&) = delete;
    ResourcesPlace& operator=(const ResourcesPlace&) = delete;

private:
    fs::path dir_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The real engine, with each analysis request recorded.
class RecordingEngine final : public EngineServices {
public:
    JobHandle<LoadOutcome> start_open_job(fs::path path) override { return real.start_open_job(std::move(path)); }
    std::optional<JobHandle<LoadOutcome>> start_analysis_job(const le::AudioTracks& tracks, ProjectSnapshot project,
                                                             std::uint8_t instrument, AnalysisOptions options) override {
        analyses.push_back(options);
        return real.start_analysis_job(tracks, std::move(project), instrument, options);
    }
    JobHandle<WriteOutcome> start_save_job(fs::path path, ProjectSnapshot project, le::AudioTracks tracks,
                                           std::uint8_t instrument) override {
        return real.start_save_job(std::move(path), std::move(project), std::move(tracks), instrument);
    }
    JobHandle<WriteOutcome> start_export_job(fs::path path, ProjectSnapshot project, std::uint8_t instrument,
                                             ExportFormat format, bool chord_symbols) override {
        return real.start_export_job(std::move(path), std::move(project), instrument, format, chord_symbols);
    }
    JobHandle<RenderOutcome> start_render_job(ProjectSnapshot project, le::AudioTracks tracks,
                                              std::uint8_t instrument) override {
        return real.start_render_job(std::move(project), std::move(tracks), instrument);
    }
    bool separation_model_available() override { return real.separation_model_available(); }

    RealEngineServices real;
    std::vector<AnalysisOptions> analyses;
};

enum class Road { StartCard, Drop, CommandLine };

// Opens the take the way a user does: the start card's "Open song audio"
// with the chooser answering the take, a drop on the window, or the
// command line.
std::unique_ptr<RoadRig> open_take(Road road, const RoadTake& take, const std::shared_ptr<RecordingEngine>& engine) {
    auto rig = std::make_unique<RoadRig>(road == Road::CommandLine ? std::optional<fs::path>(take.wav()) : std::nullopt,
                                         tessix_ui_harness::TextMode::FixedAdvance, engine);
    rig->frames(3);
    if (road == Road::StartCard) {
        rig->chooser->answers.push_back(take.wav());
        EXPECT_TRUE(rig->click(en("file.open_song")));
    } else if (road == Road::Drop) {
        rig->harness.drop_files({take.wav().string()});
        rig->frame();
    }
    return rig;
}

// The separation switch of the analysis toolbar as a reader sees it.
const tessix_ui::AccessNode* separation_switch(const RoadRig& rig) { return rig.node(en("analysis.separate")); }

TEST(FirstRoad, WithoutTheStemModelEveryRoadTranscribesTheWholeRecording) {
    RoadTake take;
    ASSERT_TRUE(take.rendered);
    // A file of the model's name that is not the model this build accepts
    // counts as no model: separating would fail on its identity.
    struct Case {
        Road road;
        StemFile stem;
        const char* name;
    };
    for (const Case& c : {Case{Road::StartCard, StemFile::None, "start card"}, Case{Road::Drop, StemFile::None, "drop"},
                          Case{Road::CommandLine, StemFile::None, "command line"},
                          Case{Road::StartCard, StemFile::Foreign, "start card, a foreign file in the model's place"}}) {
        SCOPED_TRACE(c.name);
        const Road road = c.road;
        const ResourcesPlace resources(c.stem);
        auto engine = std::make_shared<RecordingEngine>();
        std::unique_ptr<RoadRig> rig = open_take(road, take, engine);
        rig->finish_jobs();
        ASSERT_EQ(engine->analyses.size(), 1u);
        EXPECT_EQ(engine->analyses[0].separation, SeparationMode::Off);
        ASSERT_EQ(rig->status_key(), "status.transcribed_whole") << rig->status_detail();
        EXPECT_GE(rig->app->session().project().notes.size(), 40u);
        // The user asked for a song: the list remembers it so, for the day
        // the model is installed.
        ASSERT_FALSE(rig->app->recent().empty());
        EXPECT_EQ(rig->app->recent().front().mode, SeparationMode::On);
        rig->frames(3);
        EXPECT_TRUE(rig->shows(en("status.transcribed_whole")));
        const tessix_ui::AccessNode* toggle = separation_switch(*rig);
        ASSERT_NE(toggle, nullptr);
        EXPECT_FALSE(toggle->info.enabled);
        EXPECT_EQ(toggle->info.selected, std::optional<bool>(false));
        // A click on it changes nothing; resting on it tells why.
        const tessix_ui::Vec2 at = toggle->bounds.center();
        rig->harness.pointer_move(at);
        rig->frame();
        rig->harness.click(at);
        rig->frame();
        EXPECT_EQ(rig->app->view().separation, SeparationMode::Off);
        rig->harness.advance(1.0);
        rig->frames(2);
        EXPECT_TRUE(rig->shows(en("analysis.separation_missing")));
        if (road != Road::CommandLine) continue;
        // Transcribing again is whole too, and says nothing more.
        rig->run(UiAction{UiAction::Load{PendingAction{PendingAction::Analyse{}}}});
        if (rig->app->pending()) rig->run(UiAction{UiAction::ContinuePending{}});
        rig->finish_jobs();
        ASSERT_EQ(engine->analyses.size(), 2u);
        EXPECT_EQ(engine->analyses[1].separation, SeparationMode::Off);
        EXPECT_EQ(rig->status_key(), "");
    }
}

TEST(FirstRoad, WithTheStemModelInPlaceTheSongIsSeparated) {
    RoadTake take;
    ASSERT_TRUE(take.rendered);
    const ResourcesPlace resources(StemFile::TinyModel);
    for (const auto& [road, name] : {std::pair{Road::StartCard, "start card"}, std::pair{Road::Drop, "drop"},
                                     std::pair{Road::CommandLine, "command line"}}) {
        SCOPED_TRACE(name);
        auto engine = std::make_shared<RecordingEngine>();
        std::unique_ptr<RoadRig> rig = open_take(road, take, engine);
        const std::vector<std::string> stages = rig->finish_jobs();
        ASSERT_EQ(engine->analyses.size(), 1u);
        EXPECT_EQ(engine->analyses[0].separation, SeparationMode::On);
        // The tiny models separate and transcribe for real: the session
        // holds the keyboard stem and the backing; the tiny piano model's
        // notes mean nothing (it finds none, and the analysis says the
        // stem was weak), but nothing failed.
        EXPECT_NE(std::ranges::find(stages, en("status.isolate")), stages.end());
        EXPECT_NE(rig->status_key(), "error.transcribe") << rig->status_detail();
        EXPECT_NE(rig->status_key(), "status.transcribed_whole");
        const le::AudioTracks& tracks = rig->app->session().tracks();
        EXPECT_NE(tracks.get(le::TrackKind::Original), nullptr);
        EXPECT_NE(tracks.get(le::TrackKind::Keyboard), nullptr);
        EXPECT_NE(tracks.get(le::TrackKind::Backing), nullptr);
        rig->frames(3);
        const tessix_ui::AccessNode* toggle = separation_switch(*rig);
        ASSERT_NE(toggle, nullptr);
        EXPECT_TRUE(toggle->info.enabled);
        EXPECT_EQ(toggle->info.selected, std::optional<bool>(true));
        EXPECT_FALSE(rig->shows(en("status.transcribed_whole")));
    }
}

// A scratch folder of its own, removed at the end.
struct ChooserScratch {
    explicit ChooserScratch(std::string_view name)
        : dir(fs::temp_directory_path() / ("lorvane-" + std::string(name) + "-" + std::to_string(getpid()))) {
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~ChooserScratch() {
        std::error_code ignored;
        fs::permissions(dir / "locked", fs::perms::owner_all, ignored);
        fs::remove_all(dir);
    }
    ChooserScratch(const ChooserScratch&) = delete;
    ChooserScratch& operator=(const ChooserScratch&) = delete;
    void touch(const fs::path& name) const { std::ofstream(dir / name) << "x"; }
    fs::path dir;
};

unsigned file_mode(const fs::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 0777 : 0;
}

std::vector<std::string> entry_names(const std::vector<ChooserEntry>& entries) {
    std::vector<std::string> names;
    for (const ChooserEntry& e : entries) names.push_back(e.name + (e.folder ? "/" : ""));
    return names;
}

TEST(ChooserDialog, ListsFoldersThenMatchingFilesRegardlessOfCase) {
    const ChooserScratch scratch("chooser-list");
    for (const char* folder : {"b", "A", ".hidden", "locked"}) fs::create_directories(scratch.dir / folder);
    for (const char* file : {"x.WAV", "y.mid", "a.wav", ".z.wav", "B.flac", "noext", "c.wav.txt"}) scratch.touch(file);
    fs::create_directory_symlink(scratch.dir / "b", scratch.dir / "link");
    fs::create_symlink(scratch.dir / "a.wav", scratch.dir / "linked.wav");
    fs::create_symlink(scratch.dir / "gone", scratch.dir / "dangling.wav");
    const std::vector<std::string> audio = {"wav", "flac"};
    auto listed = list_chooser_folder(scratch.dir, audio);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(entry_names(*listed), (std::vector<std::string>{"A/", "b/", "link/", "locked/", "a.wav", "B.flac",
                                                                "linked.wav", "x.WAV"}));
    // A folder that cannot be read says why (root reads everything).
    fs::permissions(scratch.dir / "locked", fs::perms::none);
    if (::geteuid() != 0) {
        EXPECT_FALSE(list_chooser_folder(scratch.dir / "locked", audio));
    }
    EXPECT_FALSE(list_chooser_folder(scratch.dir / "missing", audio));
}

TEST(ChooserDialog, TypedPathsAreTakenWhole) {
    struct Row {
        const char* typed;
        const char* path;
    };
    const Row rows[] = {{"song", "/music/in/song"},         {"/tmp/x/take.wav", "/tmp/x/take.wav"},
                        {"../out/a.lvpack", "/music/out/a.lvpack"}, {"~", "/home/u"},
                        {"~/Music/", "/home/u/Music"},          {"sub/", "/music/in/sub"},
                        {"./a//b", "/music/in/a/b"},            {"   ", ""},
                        {"", ""},                               {"/", "/"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.typed);
        EXPECT_EQ(chooser_typed_path(row.typed, "/music/in", "/home/u"), fs::path(row.path));
    }
}

TEST(ChooserDialog, PortalFailuresThatMeanNoPortalAtAll) {
    const std::pair<const char*, bool> rows[] = {
        {"the session bus is not available: Failed to connect to socket", true},
        {"the file chooser portal failed: org.freedesktop.DBus.Error.ServiceUnknown: The name was not provided", true},
        {"the file chooser portal failed: org.freedesktop.DBus.Error.UnknownMethod: No such method", true},
        {"the file chooser portal failed: org.freedesktop.DBus.Error.Failed: the portal broke", false},
        {"the file chooser portal ended with code 2", false},
    };
    for (const auto& [text, gone] : rows) {
        SCOPED_TRACE(text);
        EXPECT_EQ(portal_unreachable(text), gone);
    }
    // The portal's answer stands; a failure shows the window's chooser, and
    // a portal that is not there is not asked again.
    const ChooserScratch scratch("chooser-portal");
    auto dialog = std::make_shared<FileChooserDialog>(scratch.dir, scratch.dir);
    std::vector<std::string> answers = {"/a/b.wav", "fail: org.freedesktop.DBus.Error.Failed", "fail: the session bus is not available"};
    int calls = 0;
    const std::shared_ptr<FileChooser> chooser = make_desktop_file_chooser(
        dialog, [&](bool, const std::string&, const FileFilter&, const std::string&)
                    -> std::expected<std::optional<fs::path>, std::string> {
            const std::string answer = answers[std::min<std::size_t>(static_cast<std::size_t>(calls++), answers.size() - 1)];
            if (answer.starts_with("fail: ")) return std::unexpected(answer.substr(6));
            return fs::path(answer);
        });
    const OpenFileRequest request = open_file_request(OpenKind::Any, UiLanguage::En);
    EXPECT_EQ(std::get<fs::path>(chooser->pick_open(request)), "/a/b.wav");
    EXPECT_FALSE(dialog->is_open());
    for (int asked : {2, 3, 3}) {
        SCOPED_TRACE(asked);
        EXPECT_TRUE(std::holds_alternative<ChooserPending>(chooser->pick_open(request)));
        EXPECT_EQ(calls, asked);
        EXPECT_TRUE(dialog->is_open());
        EXPECT_FALSE(chooser->poll());
    }
}

// The chooser alone in a harness window: it opens with the field that names
// the choice holding the keyboard, its text selected; the keys move through
// the list, enter folders, go back and confirm.
struct ChooserRig {
    explicit ChooserRig(const fs::path& folder)
        : h(HarnessOptions{.screen_size = {1000.0f, 760.0f}}), dialog(folder, folder) {}
    void frame() {
        h.advance(1.0 / 30.0);
        h.step_ctx([&](const Context& ctx) { dialog.show(ctx, UiLanguage::En); });
    }
    void press(tessix_ui::Key key, tessix_ui::Modifiers modifiers = {}) {
        h.key(key, modifiers);
        frame();
        frame();
    }
    Harness h;
    FileChooserDialog dialog;
};

TEST(ChooserDialog, KeyboardFocusSelectionAndNavigation) {
    const ChooserScratch scratch("chooser-keys");
    fs::create_directories(scratch.dir / "Inner");
    scratch.touch("Inner/deep.wav");
    scratch.touch("take.wav");
    ChooserRig rig(scratch.dir);
    rig.dialog.open(open_file_request(OpenKind::SongAudio, UiLanguage::En));
    rig.frame();
    rig.frame();
    const tessix_ui::Id path_editor =
        tessix_ui::Id::from_str("lorvi-chooser-path-row").with("lorvi-chooser-path").with("text");
    EXPECT_TRUE(rig.h.ctx().has_focus(path_editor));
    const std::string folder_text = scratch.dir.string() + "/";
    const auto state = tessix_ui::SingleLineEdit::load_state(rig.h.ctx(), path_editor);
    ASSERT_TRUE(state);
    EXPECT_EQ(std::min(state->anchor, state->cursor), 0u);
    EXPECT_EQ(std::max(state->anchor, state->cursor), folder_text.size());
    EXPECT_EQ(entry_names(rig.dialog.entries()), (std::vector<std::string>{"Inner/", "take.wav"}));

    rig.press(tessix_ui::Key::ArrowDown);
    EXPECT_EQ(rig.dialog.selected(), std::optional<std::size_t>(0));
    rig.press(tessix_ui::Key::Enter);
    EXPECT_EQ(rig.dialog.folder(), scratch.dir / "Inner");
    EXPECT_EQ(entry_names(rig.dialog.entries()), std::vector<std::string>{"deep.wav"});
    rig.press(tessix_ui::Key::ArrowUp, tessix_ui::Modifiers{.alt = true});
    EXPECT_EQ(rig.dialog.folder(), scratch.dir);
    rig.press(tessix_ui::Key::ArrowDown);
    rig.press(tessix_ui::Key::ArrowDown);
    rig.press(tessix_ui::Key::ArrowDown);  // stays on the last line
    EXPECT_EQ(rig.dialog.selected(), std::optional<std::size_t>(1));
    rig.press(tessix_ui::Key::Enter);
    EXPECT_FALSE(rig.dialog.is_open());
    std::optional<ChooserAnswer> answer = rig.dialog.take_answer();
    ASSERT_TRUE(answer && std::holds_alternative<fs::path>(*answer));
    EXPECT_EQ(std::get<fs::path>(*answer), scratch.dir / "take.wav");
    EXPECT_FALSE(rig.dialog.take_answer());

    // A path typed over the selected text; one that names nothing stays
    // with a message; Escape cancels.
    rig.dialog.open(open_file_request(OpenKind::Any, UiLanguage::En));
    rig.frame();
    rig.frame();
    rig.h.type_text((scratch.dir / "Inner" / "none.wav").string());
    rig.press(tessix_ui::Key::Enter);
    EXPECT_TRUE(rig.dialog.is_open());
    EXPECT_TRUE(std::ranges::any_of(rig.h.shapes_of<tessix_ui::GalleyShape>(), [](const auto& shape) {
        return shape.galley && shape.galley->text.starts_with(en("chooser.missing"));
    }));
    rig.press(tessix_ui::Key::Escape);
    EXPECT_FALSE(rig.dialog.is_open());
    answer = rig.dialog.take_answer();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(std::holds_alternative<ChooserCancelled>(*answer));
}

// This thread without the capabilities that let root past permission
// bits (tests run as root, who reads and enters every folder): its file
// checks then meet the modes as their owner's, as a user's would, while
// the folders above the test's own (a temporary directory only its owner
// may enter) stay reachable. A test run by a user has none of them to
// lose. Back to the caller's when dropped; other threads keep theirs.
struct AsUnprivilegedUser {
    AsUnprivilegedUser() {
        (void)::syscall(SYS_capget, &header, saved);
        __user_cap_data_struct lowered[2] = {saved[0], saved[1]};
        lowered[0].effective &= ~((1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH) | (1U << CAP_FOWNER));
        (void)::syscall(SYS_capset, &header, lowered);
    }
    ~AsUnprivilegedUser() { (void)::syscall(SYS_capset, &header, saved); }
    AsUnprivilegedUser(const AsUnprivilegedUser&) = delete;
    AsUnprivilegedUser& operator=(const AsUnprivilegedUser&) = delete;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved[2]{};
};

// Every text the last frame drew, with where it was drawn and its clip.
struct DrawnText {
    std::string text;
    tessix_ui::Rect at;
    tessix_ui::Rect clip;
};
std::vector<DrawnText> drawn_texts(const Harness& h) {
    std::vector<DrawnText> out;
    for (const tessix_ui::LayerShapes& layer : h.output().layers) {
        for (const tessix_ui::ClippedShape& c : layer.shapes) {
            if (const auto* g = std::get_if<tessix_ui::GalleyShape>(&c.shape); g && g->galley) {
                const tessix_ui::Vec2 size{g->galley->width, g->galley->height};
                out.push_back({g->galley->text, tessix_ui::Rect::from_min_size(g->pos, size), c.clip_rect});
            }
        }
    }
    return out;
}

std::optional<DrawnText> drawn_starting(const Harness& h, std::string_view start) {
    for (DrawnText& t : drawn_texts(h)) {
        if (t.text.starts_with(start)) return std::move(t);
    }
    return std::nullopt;
}

// A name whose bytes are not UTF-8 is listed with U+FFFD, yet choosing it
// saves over that very file, after the question.
TEST(ChooserDialog, ANameThatIsNotUtf8IsReplacedAfterTheQuestion) {
    const ChooserScratch scratch("chooser-bytes");
    const std::string bad = "bad-\xff.lvpack";
    scratch.touch("a.lvpack");
    scratch.touch(bad);
    struct Row {
        const char* name;
        bool double_click;
    };
    for (const Row row : {Row{"selected with Down, then Enter", false}, Row{"double-clicked", true}}) {
        SCOPED_TRACE(row.name);
        ChooserRig rig(scratch.dir);
        rig.dialog.save(save_file_request(3, UiLanguage::En, "Song"));
        rig.frame();
        rig.frame();
        ASSERT_EQ(entry_names(rig.dialog.entries()), (std::vector<std::string>{"a.lvpack", bad}));
        if (row.double_click) {
            const std::optional<DrawnText> shown = drawn_starting(rig.h, "bad-\xEF\xBF\xBD");
            ASSERT_TRUE(shown);
            rig.h.pointer_move(shown->at.center());
            rig.frame();
            rig.h.click(shown->at.center());
            rig.frame();
            rig.h.click(shown->at.center());
            rig.frame();
            rig.frame();
        } else {
            rig.press(tessix_ui::Key::ArrowDown);
            rig.press(tessix_ui::Key::ArrowDown);
            rig.press(tessix_ui::Key::Enter);
        }
        ASSERT_TRUE(rig.dialog.replacing());
        EXPECT_EQ(rig.dialog.replacing()->native(), (scratch.dir / bad).native());
        EXPECT_TRUE(drawn_starting(rig.h, "\u201C" "bad-"));
        rig.press(tessix_ui::Key::Enter);
        std::optional<ChooserAnswer> answer = rig.dialog.take_answer();
        ASSERT_TRUE(answer && std::holds_alternative<fs::path>(*answer));
        EXPECT_EQ(std::get<fs::path>(*answer).native(), (scratch.dir / bad).native());
    }
}

// A name taken from the list names a file of the folder it is saved into:
// chosen in one folder and saved in another, it makes a new file there
// (its bytes kept) and never replaces the file of that name it was chosen
// from.
TEST(ChooserDialog, AChosenNameIsSavedIntoTheFolderEnteredAfterwards) {
    const ChooserScratch scratch("chooser-moved");
    fs::create_directories(scratch.dir / "other");
    struct Row {
        const char* name;
        std::string file;
    };
    for (const Row& row : {Row{"a UTF-8 name", "song.lvpack"}, Row{"a name that is not UTF-8", "bad-\xff.lvpack"}}) {
        SCOPED_TRACE(row.name);
        scratch.touch(row.file);
        ChooserRig rig(scratch.dir);
        rig.dialog.save(save_file_request(3, UiLanguage::En, "Song"));
        rig.frame();
        rig.frame();
        ASSERT_EQ(entry_names(rig.dialog.entries()), (std::vector<std::string>{"other/", row.file}));
        rig.press(tessix_ui::Key::ArrowDown);
        rig.press(tessix_ui::Key::ArrowDown);
        rig.press(tessix_ui::Key::ArrowUp);
        rig.press(tessix_ui::Key::Enter);
        ASSERT_EQ(rig.dialog.folder(), scratch.dir / "other");
        rig.press(tessix_ui::Key::Enter);
        EXPECT_FALSE(rig.dialog.replacing());
        std::optional<ChooserAnswer> answer = rig.dialog.take_answer();
        ASSERT_TRUE(answer && std::holds_alternative<fs::path>(*answer));
        EXPECT_EQ(std::get<fs::path>(*answer).native(), (scratch.dir / "other" / row.file).native());
        fs::remove(scratch.dir / row.file);
    }
}

// Page Down, Page Up and Down past the last row shown keep the selected row
// drawn inside the list.
TEST(ChooserDialog, TheSelectedRowStaysInView) {
    const ChooserScratch scratch("chooser-scroll");
    for (int i = 0; i < 40; ++i) scratch.touch(fmt::format("take-{:02}.wav", i));
    ChooserRig rig(scratch.dir);
    rig.dialog.open(open_file_request(OpenKind::SongAudio, UiLanguage::En));
    rig.frame();
    rig.frame();
    const std::pair<tessix_ui::Key, int> keys[] = {
        {tessix_ui::Key::PageDown, 1}, {tessix_ui::Key::PageDown, 1}, {tessix_ui::Key::PageDown, 1},
        {tessix_ui::Key::ArrowDown, 8}, {tessix_ui::Key::PageUp, 3},  {tessix_ui::Key::ArrowUp, 12},
        {tessix_ui::Key::PageDown, 5},
    };
    for (const auto& [key, times] : keys) {
        for (int i = 0; i < times; ++i) {
            rig.press(key);
            ASSERT_TRUE(rig.dialog.selected());
            const std::size_t selected = *rig.dialog.selected();
            SCOPED_TRACE(selected);
            const std::optional<DrawnText> row =
                drawn_starting(rig.h, rig.dialog.entries()[selected].name);
            ASSERT_TRUE(row);
            EXPECT_GE(row->at.min.y, row->clip.min.y);
            EXPECT_LE(row->at.max.y, row->clip.max.y);
        }
    }
    EXPECT_EQ(rig.dialog.selected(), std::optional<std::size_t>(39));
}

// A typed path that names no folder or regular file says why, and a folder
// that may not be listed says so instead of showing as empty; a long path
// keeps the dialog inside the window.
TEST(ChooserDialog, TypedPathsThatCannotBeTakenSayWhy) {
    const ChooserScratch scratch("chooser-why");
    ASSERT_EQ(::mkfifo((scratch.dir / "pipe.wav").c_str(), 0600), 0);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (scratch.dir / "sock.wav").string();
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    fs::create_symlink(scratch.dir / "loop-b.wav", scratch.dir / "loop-a.wav");
    fs::create_symlink(scratch.dir / "loop-a.wav", scratch.dir / "loop-b.wav");
    fs::create_directories(scratch.dir / "locked" / "inside");
    scratch.touch("locked/take.wav");
    fs::permissions(scratch.dir / "locked", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // A folder that may be entered but not listed.
    fs::create_directories(scratch.dir / "sealed");
    fs::permissions(scratch.dir / "sealed", fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
    const std::string long_path = "/" + std::string(5000, 'x') + "/take.wav";
    struct Row {
        const char* name;
        bool saving;
        std::string typed;
        std::string says;
        bool unprivileged = false;
    };
    const Row rows[] = {
        {"a FIFO", false, "pipe.wav", en("chooser.not_file") + ": " + (scratch.dir / "pipe.wav").string()},
        {"a device", false, "/dev/null", en("chooser.not_file") + ": /dev/null"},
        {"a socket", false, "sock.wav", en("chooser.not_file")},
        {"a link loop", false, "loop-a.wav", en("chooser.cannot_read") + ": " + (scratch.dir / "loop-a.wav").string() +
                                               ": Too many levels of symbolic links"},
        {"a path longer than PATH_MAX", false, long_path, en("chooser.too_long") + ": /xxx"},
        {"a file in a folder without search permission", false, "locked/take.wav",
         en("chooser.cannot_read") + ": " + (scratch.dir / "locked" / "take.wav").string() + ": Permission denied", true},
        {"nothing of that name", false, "none.wav", en("chooser.missing")},
        {"saving over a FIFO", true, "pipe.wav", en("chooser.not_file")},
        {"saving into a folder without search permission", true, "locked/inside/new.lvpack",
         en("chooser.cannot_read") + ": " + (scratch.dir / "locked" / "inside" / "new.lvpack").string(), true},
        {"saving under a path longer than PATH_MAX", true, long_path, en("chooser.too_long")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ChooserRig rig(scratch.dir);
        std::optional<AsUnprivilegedUser> user;
        if (row.unprivileged) user.emplace();
        if (row.saving) {
            rig.dialog.save(save_file_request(3, UiLanguage::En, "Song"));
        } else {
            rig.dialog.open(open_file_request(OpenKind::Any, UiLanguage::En));
        }
        rig.frame();
        rig.frame();
        rig.h.type_text(row.typed);
        rig.press(tessix_ui::Key::Enter);
        EXPECT_TRUE(rig.dialog.is_open());
        EXPECT_FALSE(rig.dialog.replacing());
        const std::optional<DrawnText> message = drawn_starting(rig.h, row.says);
        ASSERT_TRUE(message) << [&] {
            std::string all;
            for (const DrawnText& t : drawn_texts(rig.h)) all += t.text.substr(0, 120) + " | ";
            return all;
        }();
        // Every text of the dialog, its buttons among them, stays inside
        // the window.
        EXPECT_TRUE(drawn_starting(rig.h, en("action.cancel")));
        for (const DrawnText& t : drawn_texts(rig.h)) {
            EXPECT_LE(t.at.max.y, 760.0f) << t.text.substr(0, 80);
        }
        EXPECT_LT(message->text.size(), 400u);
    }
    {
        SCOPED_TRACE("a folder that may not be listed");
        ChooserRig rig(scratch.dir);
        const AsUnprivilegedUser user;
        rig.dialog.open(open_file_request(OpenKind::Any, UiLanguage::En));
        rig.frame();
        rig.frame();
        rig.h.type_text((scratch.dir / "sealed").string());
        rig.press(tessix_ui::Key::Enter);
        EXPECT_EQ(rig.dialog.folder(), scratch.dir);
        EXPECT_TRUE(drawn_starting(rig.h, en("chooser.unreadable") + ": " + (scratch.dir / "sealed").string() +
                                              ": Permission denied"));
        EXPECT_FALSE(drawn_starting(rig.h, en("chooser.empty")));
    }
    fs::permissions(scratch.dir / "sealed", fs::perms::owner_all);
    ::close(listener);
}

// The user's umask for the duration of a test.
struct UmaskFor {
    explicit UmaskFor(mode_t mask) : before(::umask(mask)) {}
    ~UmaskFor() { ::umask(before); }
    UmaskFor(const UmaskFor&) = delete;
    UmaskFor& operator=(const UmaskFor&) = delete;
    mode_t before;
};

TEST(FirstRoad, WithoutThePortalTheWindowsOwnChooserSavesExportsAndOpens) {
    const ChooserScratch scratch("chooser-road");
    const UmaskFor umask(027);
    for (const bool bus : {false, true}) {
        SCOPED_TRACE(bus ? "a session bus without the portal" : "no session bus");
        fs::remove_all(scratch.dir / "files");
        fs::create_directories(scratch.dir / "files");
        const fs::path files = scratch.dir / "files";
        std::optional<platform_core_tests::SessionBus> session;
        std::optional<std::string> address;
        if (const char* current = std::getenv("DBUS_SESSION_BUS_ADDRESS")) address = current;
        if (bus) {
            session.emplace(scratch.dir);
            ASSERT_TRUE(session->running());
        } else {
            setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (scratch.dir / "no-bus").string()).c_str(), 1);
        }
        auto dialog = std::make_shared<FileChooserDialog>(files, files);
        RoadRig rig(std::nullopt, tessix_ui_harness::TextMode::FixedAdvance, nullptr, make_desktop_file_chooser(dialog),
                    product_frame_slots(dialog));
        rig.run(UiAction{UiAction::Load{PendingAction{PendingAction::Demo{}}}});
        rig.frames(3);
        const auto answer_with = [&](std::string_view typed) {
            rig.frames(3);
            EXPECT_TRUE(dialog->is_open());
            rig.harness.type_text(std::string(typed));
            rig.frame();
            rig.harness.key(tessix_ui::Key::Enter);
            rig.frames(2);
        };

        // Saving "song" as a project writes song.lvpack, readable as the
        // umask allows.
        rig.run(UiAction{UiAction::Save{.save_as = true}});
        rig.frames(2);
        EXPECT_TRUE(rig.shows(en("file.save_dialog")));
        EXPECT_TRUE(rig.app->build_page_model().file_chooser_open);
        answer_with("song");
        rig.finish_jobs();
        ASSERT_EQ(rig.status_key(), "status.saved") << rig.status_detail();
        EXPECT_EQ(rig.app->saved_path(), files / "song.lvpack");
        EXPECT_EQ(file_mode(files / "song.lvpack"), 0640u);

        // Again: the chooser asks before it replaces the file, and nothing
        // is written until the user says so.
        const auto written = fs::last_write_time(files / "song.lvpack");
        rig.run(UiAction{UiAction::Save{.save_as = true}});
        answer_with("song");
        ASSERT_TRUE(dialog->replacing());
        EXPECT_EQ(*dialog->replacing(), files / "song.lvpack");
        EXPECT_TRUE(rig.shows("already exists"));
        EXPECT_TRUE(rig.app->job().idle());
        EXPECT_EQ(fs::last_write_time(files / "song.lvpack"), written);
        rig.harness.key(tessix_ui::Key::Enter);
        rig.frames(2);
        rig.finish_jobs();
        ASSERT_EQ(rig.status_key(), "status.saved") << rig.status_detail();
        EXPECT_FALSE(dialog->is_open());

        // Every export goes through it, named with its format's extension.
        for (const auto& [format, name] : {std::pair{ExportFormat::Midi, "score.mid"},
                                           std::pair{ExportFormat::MusicXml, "score.musicxml"},
                                           std::pair{ExportFormat::Pdf, "score.pdf"}}) {
            SCOPED_TRACE(name);
            rig.run(UiAction{UiAction::Export{format}});
            answer_with("score");
            rig.finish_jobs();
            ASSERT_EQ(rig.status_key(), "status.exported") << rig.status_detail();
            EXPECT_EQ(file_mode(files / name), 0640u);
        }

        // Open lists what its filter takes; the path typed whole opens it.
        rig.run(UiAction{UiAction::Open{OpenKind::Project}});
        rig.frames(3);
        EXPECT_EQ(entry_names(dialog->entries()), std::vector<std::string>{"song.lvpack"});
        answer_with((files / "song.lvpack").string());
        rig.finish_jobs();
        EXPECT_EQ(rig.status_key(), "");
        EXPECT_EQ(rig.app->saved_path(), files / "song.lvpack");
        EXPECT_FALSE(rig.app->session().project().notes.empty());
        session.reset();
        if (address) setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
        else unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
}

// The desktop's portal asks before it replaces the name as typed ("song"),
// but the save adds ".lvpack": when that file exists, the window asks with
// its own overwrite question before anything is written, and a refusal
// leaves the file as it was.
TEST(FirstRoad, ThroughThePortalANameWithoutItsExtensionReplacesNoFileUnasked) {
    const ChooserScratch scratch("chooser-portal-replace");
    const fs::path files = scratch.dir / "files";
    fs::create_directories(files);
    platform_core_tests::SessionBus session(scratch.dir);
    ASSERT_TRUE(session.running());
    ASSERT_TRUE(session.start_services({"--portal", "ok", "--save-path", (files / "song").string()}));
    auto dialog = std::make_shared<FileChooserDialog>(files, files);
    RoadRig rig(std::nullopt, tessix_ui_harness::TextMode::FixedAdvance, nullptr, make_desktop_file_chooser(dialog),
                product_frame_slots(dialog));
    rig.run(UiAction{UiAction::Load{PendingAction{PendingAction::Demo{}}}});
    rig.frames(3);
    const fs::path song = files / "song.lvpack";

    // No song.lvpack yet: saved at once under the added extension.
    rig.run(UiAction{UiAction::Save{.save_as = true}});
    rig.frames(2);
    rig.finish_jobs();
    ASSERT_EQ(rig.status_key(), "status.saved") << rig.status_detail();
    EXPECT_EQ(rig.app->saved_path(), song);
    EXPECT_FALSE(dialog->is_open());
    {
        std::ofstream(song, std::ios::binary | std::ios::trunc) << "kept";
    }
    const auto written = fs::last_write_time(song);

    const auto ask = [&] {
        rig.run(UiAction{UiAction::Save{.save_as = true}});
        rig.frames(2);
        ASSERT_TRUE(dialog->is_open());
        ASSERT_TRUE(dialog->replacing());
        EXPECT_EQ(*dialog->replacing(), song);
        EXPECT_TRUE(rig.shows("already exists"));
        EXPECT_TRUE(rig.app->job().idle());
    };
    for (const bool escape : {true, false}) {
        SCOPED_TRACE(escape ? "refused with Escape" : "refused with Cancel");
        ask();
        if (escape) {
            rig.harness.key(tessix_ui::Key::Escape);
        } else {
            ASSERT_TRUE(rig.click(en("action.cancel")));
        }
        rig.frames(3);
        rig.finish_jobs();
        EXPECT_FALSE(dialog->is_open());
        EXPECT_TRUE(rig.app->job().idle());
        EXPECT_EQ(platform_core_tests::read_text_file(song), "kept");
        EXPECT_EQ(fs::last_write_time(song), written);
    }
    // Replace writes it.
    ask();
    rig.harness.key(tessix_ui::Key::Enter);
    rig.frames(2);
    rig.finish_jobs();
    ASSERT_EQ(rig.status_key(), "status.saved") << rig.status_detail();
    EXPECT_FALSE(dialog->is_open());
    EXPECT_NE(platform_core_tests::read_text_file(song), "kept");
}

// The spots the first road's window check clicks, laid out with real fonts
// at 1440 x 900 as the window shows them once the start screen is
// dismissed: the File heading, the "Open song audio…" row of its menu and
// the window's close button; written to LORVANE_FIRST_ROAD_LAYOUT_OUT as
// lines "name x0 y0 x1 y1".
TEST(FirstRoad, RealFontsLayoutForTheWindowCheck) {
    RoadRig rig(std::nullopt, tessix_ui_harness::TextMode::RealFonts);
    rig.frames(5);
    rig.harness.key(tessix_ui::Key::Escape);
    rig.frames(5);
    ASSERT_FALSE(rig.app->view().show_start);
    std::vector<std::pair<std::string, tessix_ui::Rect>> spots;
    const tessix_ui::AccessNode* file = rig.node("File");
    ASSERT_NE(file, nullptr);
    spots.emplace_back("file", file->bounds);
    const tessix_ui::AccessNode* close = nullptr;
    for (const auto& n : rig.harness.output().access_tree->nodes) {
        if (n.info.label == "Close" && (close == nullptr || n.bounds.min.y < close->bounds.min.y)) close = &n;
    }
    ASSERT_NE(close, nullptr);
    EXPECT_GT(close->bounds.min.x, 1300.0f);
    spots.emplace_back("close", close->bounds);
    ASSERT_TRUE(rig.click("File"));
    rig.frames(5);
    const tessix_ui::AccessNode* row = rig.node(en("file.open_song_menu"));
    ASSERT_NE(row, nullptr);
    spots.emplace_back("open-song", row->bounds);
    if (const char* out = std::getenv("LORVANE_FIRST_ROAD_LAYOUT_OUT")) {
        std::ofstream file_out(out);
        for (const auto& [name, r] : spots) file_out << name << ' ' << r.min.x << ' ' << r.min.y << ' ' << r.max.x << ' ' << r.max.y << '\n';
    }
}

// The product's layers over scripted services, with every frame's first
// pass discarded when `discard` is set, as a menu or a new dialog makes the
// toolkit do: a click reaches only that first pass.
struct ClickRig {
    ClickRig() : harness(HarnessOptions{.screen_size = {1440.0f, 900.0f}}) {
        AppServices services;
        services.chooser = chooser;
        services.engine = engine;
        services.playback = playback;
        services.language_variable = "en";
        services.slots = product_frame_slots();
        FrameLayer dialogs = services.slots.dialogs;
        services.slots.dialogs = [this, dialogs](const Context& ctx, const PageModel& page, WorkspaceViewState& view,
                                                 std::vector<UiAction>& actions) {
            if (dialogs) dialogs(ctx, page, view, actions);
            if (discard && ctx.pass_index() == 0) ctx.request_discard("test: a first pass thrown away");
        };
        harness.step_ctx([&](const Context& ctx) {
            app = std::make_unique<DesktopApp>(ctx, &harness.storage(), std::nullopt, std::move(services));
        });
    }
    void frame() {
        harness.advance(1.0 / 30.0);
        harness.step_ctx([&](const Context& ctx) {
            ctx.set_access_tree_wanted(true);
            app->frame(ctx);
        });
    }
    void frames(int n) {
        for (int i = 0; i < n; ++i) frame();
    }
    // Hover, then a press and release in one frame, as a quick click; the
    // frame of the click is one whose first pass is thrown away.
    bool click(std::string_view label, bool move = true) {
        const tessix_ui::AccessNode* target = node(label);
        if (target == nullptr) return false;
        const tessix_ui::Vec2 at = target->bounds.center();
        if (move) {
            harness.pointer_move(at);
            frame();
        }
        discard = true;
        harness.click(at);
        frame();
        EXPECT_EQ(harness.passes(), 2);
        discard = false;
        frames(2);
        return true;
    }
    const tessix_ui::AccessNode* node(std::string_view label) const {
        if (!harness.output().access_tree) return nullptr;
        for (const auto& n : harness.output().access_tree->nodes) {
            if (n.info.label == label) return &n;
        }
        return nullptr;
    }
    std::size_t playback_calls(auto pick) const {
        return static_cast<std::size_t>(std::ranges::count_if(playback->calls, [&](const PlaybackRecorder::Call& c) {
            return c.action && pick(*c.action);
        }));
    }
    Harness harness;
    std::shared_ptr<ScriptedFileChooser> chooser = std::make_shared<ScriptedFileChooser>();
    std::shared_ptr<ScriptedEngineServices> engine = std::make_shared<ScriptedEngineServices>();
    std::shared_ptr<PlaybackRecorder> playback = std::make_shared<PlaybackRecorder>();
    std::unique_ptr<DesktopApp> app;
    bool discard = false;
};

TEST(Clicks, AClickSeenOnlyByADiscardedFirstPassRunsOnce) {
    {
        SCOPED_TRACE("the banner's Details");
        ClickRig rig;
        rig.app->run_pending_action(rig.harness.ctx(), PendingAction{PendingAction::Demo{}});
        rig.frames(3);
        rig.app->set_error_status("error.open", "the file is gone");
        rig.frames(3);
        ASSERT_TRUE(rig.click(en("action.details")));
        EXPECT_TRUE(rig.app->view().show_error_details);
    }
    {
        SCOPED_TRACE("the analysis card's Cancel");
        ClickRig rig;
        rig.app->run_pending_action(rig.harness.ctx(), PendingAction{PendingAction::Open{"/in/take.wav", SeparationMode::Off}});
        le::LoadedDocument document{.project = le::Project::create("take"), .path = std::nullopt, .tracks = {}};
        document.tracks.set(le::TrackKind::Original,
                            le::build_track_buffer(pcm_core::AudioBuffer{.layout = pcm_core::PcmLayout::mono(),
                                                                         .samples = std::vector<float>(44100, 0.01f),
                                                                         .sample_rate = 44100,
                                                                         .planar = false}));
        ASSERT_EQ(rig.engine->load_jobs.size(), 1u);
        rig.engine->load_jobs[0]->answer(std::move(document));
        rig.frames(4);
        ASSERT_TRUE(rig.app->job().is_analysis());
        ASSERT_TRUE(rig.click(en("action.cancel")));
        EXPECT_TRUE(rig.engine->load_jobs.back()->cancelled());
    }
    {
        SCOPED_TRACE("a menu row");
        ClickRig rig;
        rig.app->run_pending_action(rig.harness.ctx(), PendingAction{PendingAction::Demo{}});
        rig.frames(3);
        ASSERT_TRUE(rig.click("Playback"));
        rig.frames(3);
        const tessix_ui::AccessNode* stop = nullptr;
        for (const auto& n : rig.harness.output().access_tree->nodes) {
            if (n.info.label.starts_with(en("transport.stop"))) stop = &n;
        }
        ASSERT_NE(stop, nullptr);
        ASSERT_TRUE(rig.click(stop->info.label));
        EXPECT_EQ(rig.playback_calls([](const UiAction& a) { return std::holds_alternative<UiAction::Stop>(a.value); }), 1u);
    }
    {
        SCOPED_TRACE("a dialog's button");
        ClickRig rig;
        rig.app->run_pending_action(rig.harness.ctx(), PendingAction{PendingAction::Demo{}});
        rig.frames(3);
        rig.app->view().chord_editor = ChordEditorRequest{.tick = 0, .text = "Dm7"};
        rig.frames(4);
        const std::uint64_t revision = rig.app->session().revision();
        ASSERT_TRUE(rig.click(en("action.apply")));
        EXPECT_EQ(rig.app->session().revision(), revision + 1);
        EXPECT_FALSE(rig.app->view().chord_editor);
        ASSERT_NE(rig.app->session().project().chord_at(0), nullptr);
        EXPECT_EQ(rig.app->session().project().chord_at(0)->label, "Dm7");
    }
}

// Escape closes a dialog; the next click, made without moving the pointer,
// reaches the widget under it.
TEST(Clicks, TheClickAfterEscapeClosedADialogIsNotLost) {
    ClickRig rig;
    rig.app->run_pending_action(rig.harness.ctx(), PendingAction{PendingAction::Demo{}});
    rig.frames(3);
    const tessix_ui::AccessNode* toggle = rig.node(en("view.keyboard"));
    ASSERT_NE(toggle, nullptr);
    const tessix_ui::Vec2 at = toggle->bounds.center();
    rig.harness.pointer_move(at);
    rig.frame();
    rig.app->view().show_about = true;
    for (int i = 0; i < 30; ++i) rig.frame();
    rig.harness.key(tessix_ui::Key::Escape);
    rig.frame();
    ASSERT_FALSE(rig.app->view().show_about);
    // The frame the key asked for, then nothing until the click.
    rig.frame();
    ASSERT_FALSE(rig.harness.repaint_delay() && *rig.harness.repaint_delay() == 0.0);
    const bool shown = rig.app->view().show_keyboard;
    rig.harness.click(at);
    rig.frames(2);
    EXPECT_NE(rig.app->view().show_keyboard, shown);
}

// The texts a region of the window shows with real fonts: each laid-out
// line with where it is drawn and the clip it is drawn in.
struct ShownText {
    std::string text;
    tessix_ui::Rect rect;
    tessix_ui::Rect clip;
};

std::vector<ShownText> texts_in(const Harness& harness, tessix_ui::Rect region, tessix_ui::Order order) {
    std::vector<ShownText> out;
    for (const tessix_ui::LayerShapes& layer : harness.output().layers) {
        if (layer.layer.order != order) continue;
        for (const tessix_ui::ClippedShape& c : layer.shapes) {
            const auto* g = std::get_if<tessix_ui::GalleyShape>(&c.shape);
            if (g == nullptr || !g->galley) continue;
            // Lines of text: not the icons drawn with the icon font.
            const std::string& text = g->galley->text;
            if (std::ranges::all_of(text, [](char c) { return c == ' '; })) continue;
            if (static_cast<unsigned char>(text[0]) == 0xEE || static_cast<unsigned char>(text[0]) == 0xEF) continue;
            const tessix_ui::Rect rect = tessix_ui::Rect::from_min_size(g->pos, {g->galley->width, g->galley->height});
            if (!region.contains(rect.center())) continue;
            out.push_back({g->galley->text, rect, c.clip_rect});
        }
    }
    return out;
}

// What is wrong with the texts of a region: a line shortened with "…", cut
// by its clip, or drawn over another line.
std::vector<std::string> text_faults(const std::vector<ShownText>& texts) {
    std::vector<std::string> faults;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const ShownText& t = texts[i];
        if (t.text.find("\u2026") != std::string::npos) faults.push_back("elided: " + t.text);
        if (t.rect.min.x < t.clip.min.x - 0.5f || t.rect.max.x > t.clip.max.x + 0.5f) faults.push_back("cut: " + t.text);
        for (std::size_t j = i + 1; j < texts.size(); ++j) {
            const tessix_ui::Rect a = t.rect.expand(-0.5f);
            const tessix_ui::Rect b = texts[j].rect.expand(-0.5f);
            if (a.intersects(b)) faults.push_back("over each other: " + t.text + " / " + texts[j].text);
        }
    }
    return faults;
}

// Controls of a region (buttons, switches, selects) that cover each other.
std::vector<std::string> control_faults(const Harness& harness, tessix_ui::Rect region) {
    std::vector<const tessix_ui::AccessNode*> controls;
    if (harness.output().access_tree) {
        for (const tessix_ui::AccessNode& n : harness.output().access_tree->nodes) {
            const tessix_ui::AccessRole role = n.info.role;
            const bool control = role == tessix_ui::AccessRole::Button || role == tessix_ui::AccessRole::CheckBox ||
                                 role == tessix_ui::AccessRole::ComboBox;
            if (control && region.contains(n.bounds.center())) controls.push_back(&n);
        }
    }
    std::vector<std::string> faults;
    for (std::size_t i = 0; i < controls.size(); ++i) {
        for (std::size_t j = i + 1; j < controls.size(); ++j) {
            if (controls[i]->bounds.expand(-1.0f).intersects(controls[j]->bounds.expand(-1.0f))) {
                faults.push_back("controls over each other: " + controls[i]->info.label + " / " + controls[j]->info.label);
            }
        }
    }
    return faults;
}

TEST(TextsFit, ToolbarMixerTabsAndSettingsInEveryLanguage) {
    using tessix_kit::UiLanguage;
    const std::pair<UiLanguage, const char*> languages[] = {
        {UiLanguage::En, "en"}, {UiLanguage::ZhCn, "zh-CN"}, {UiLanguage::ZhHant, "zh-Hant"}, {UiLanguage::Ja, "ja"},
        {UiLanguage::Ko, "ko"}, {UiLanguage::De, "de"},      {UiLanguage::Fr, "fr"},          {UiLanguage::Es, "es"},
        {UiLanguage::Pt, "pt"}, {UiLanguage::Ru, "ru"}};
    for (const tessix_ui::Vec2 size : {tessix_ui::Vec2{1440.0f, 900.0f}, tessix_ui::Vec2{990.0f, 690.0f}}) {
        for (const auto& [language, tag] : languages) {
            SCOPED_TRACE(std::string(tag) + " at " + std::to_string(static_cast<int>(size.x)));
            RoadRig rig(std::nullopt, tessix_ui_harness::TextMode::RealFonts);
            rig.harness.set_screen_size(size);
            rig.app->view().language = language;
            rig.harness.step_ctx([&](const Context& ctx) { tessix_kit::store_language_selection(ctx, language); });
            rig.run(UiAction{UiAction::Load{PendingAction{PendingAction::Demo{}}}});
            rig.frames(6);
            const tessix_ui::Rect toolbar{{0.0f, 44.0f}, {size.x, 96.0f}};
            for (const std::string& fault : text_faults(texts_in(rig.harness, toolbar, tessix_ui::Order::Background)))
                ADD_FAILURE() << "toolbar " << fault;
            for (const std::string& fault : control_faults(rig.harness, toolbar)) ADD_FAILURE() << "toolbar " << fault;
            // The mixer's tabs: the row of the listen presets in the pane at
            // the lower right.
            const std::string original = std::string(catalog_text(language, "mixer.original"));
            std::vector<ShownText> pane =
                texts_in(rig.harness, tessix_ui::Rect{{size.x - 640.0f, 300.0f}, size}, tessix_ui::Order::Background);
            const auto first = std::ranges::find_if(pane, [&](const ShownText& t) {
                return t.text.starts_with(original.substr(0, 3));
            });
            ASSERT_NE(first, pane.end());
            const float row = first->rect.center().y;
            std::erase_if(pane, [&](const ShownText& t) { return std::abs(t.rect.center().y - row) > 4.0f; });
            for (const std::string& fault : text_faults(pane)) ADD_FAILURE() << "mixer " << fault;
            // The strips' names, in the row of the master strip's, whole.
            std::vector<ShownText> names =
                texts_in(rig.harness, tessix_ui::Rect{{size.x - 640.0f, 300.0f}, size}, tessix_ui::Order::Background);
            const std::string master(catalog_text(language, "mixer.master"));
            const auto master_name = std::ranges::find(names, master, &ShownText::text);
            ASSERT_NE(master_name, names.end());
            const float names_row = master_name->rect.center().y;
            std::erase_if(names, [&](const ShownText& t) { return std::abs(t.rect.center().y - names_row) > 2.0f; });
            ASSERT_EQ(names.size(), 5u);
            // Each name within its strip, 4 points from its sides: strips
            // stand `pitch` apart with 4 points between them.
            std::ranges::sort(names, {}, [](const ShownText& t) { return t.rect.center().x; });
            const float pitch = names[1].rect.center().x - names[0].rect.center().x;
            for (const ShownText& t : names) EXPECT_LE(t.rect.width(), pitch - 4.0f - 8.0f) << "mixer strip " << t.text;
            for (const std::string& fault : text_faults(names)) ADD_FAILURE() << "mixer strip " << fault;
            rig.app->view().show_settings = true;
            rig.frames(12);
            const tessix_ui::Rect dialog{{0.0f, 44.0f}, size};
            for (const std::string& fault : text_faults(texts_in(rig.harness, dialog, tessix_ui::Order::Foreground)))
                ADD_FAILURE() << "settings " << fault;
        }
    }
}

TEST(TextsFit, TheMenusDrawOnlyCharactersTheirFontsHave) {
    // A character no font of its family holds is drawn as a blank box: the
    // rows, shortcuts and submenu marks of every menu use none.
    RoadRig rig(std::nullopt, tessix_ui_harness::TextMode::RealFonts);
    rig.run(UiAction{UiAction::Load{PendingAction{PendingAction::Demo{}}}});
    rig.frames(4);
    const std::shared_ptr<tessix_ui::Fonts> fonts = rig.harness.ctx().fonts();
    ASSERT_NE(fonts, nullptr);
    for (const char* title : {"menu.file", "menu.edit", "menu.playback", "menu.view", "menu.help"}) {
        SCOPED_TRACE(title);
        ASSERT_TRUE(rig.click(en(title)));
        rig.frames(3);
        std::size_t texts = 0;
        for (const tessix_ui::LayerShapes& layer : rig.harness.output().layers) {
            if (layer.layer.order != tessix_ui::Order::Foreground) continue;
            for (const tessix_ui::ClippedShape& c : layer.shapes) {
                const auto* g = std::get_if<tessix_ui::GalleyShape>(&c.shape);
                if (g == nullptr || !g->galley) continue;
                ++texts;
                std::string_view rest = g->galley->text;
                while (!rest.empty()) {
                    const text_core::Utf8Char ch = text_core::decode_utf8_char(rest);
                    rest.remove_prefix(std::max<std::size_t>(ch.length, 1));
                    if (ch.code == U' ') continue;
                    EXPECT_FALSE(fonts->font_for_char(ch.code, g->galley->font.family).empty())
                        << "U+" << std::hex << static_cast<std::uint32_t>(ch.code) << " in " << g->galley->text;
                }
            }
        }
        EXPECT_GE(texts, 2u) << "the menu is not open";
        ASSERT_TRUE(rig.click(en(title)));  // closes it
        rig.frames(2);
    }
}

TEST(TextsFit, TheAboutCardInEveryLanguage) {
    // Every line of the About dialog lies inside its 500-point card, whole.
    const tessix_ui::Vec2 size{1440.0f, 900.0f};
    for (int l = 0; l < static_cast<int>(tessix_kit::kUiLanguageCount); ++l) {
        const auto language = static_cast<UiLanguage>(l);
        SCOPED_TRACE(l);
        RoadRig rig(std::nullopt, tessix_ui_harness::TextMode::RealFonts);
        rig.harness.set_screen_size(size);
        rig.app->view().language = language;
        rig.app->view().show_start = false;
        rig.app->view().show_about = true;
        rig.frames(20);
        const tessix_ui::Rect card{{size.x / 2.0f - 250.0f, 0.0f}, {size.x / 2.0f + 250.0f, size.y}};
        const std::vector<ShownText> texts = texts_in(rig.harness, card, tessix_ui::Order::Foreground);
        ASSERT_FALSE(texts.empty());
        for (const std::string& fault : text_faults(texts)) ADD_FAILURE() << fault;
        for (const ShownText& t : texts) {
            EXPECT_GE(t.rect.min.x, card.min.x) << t.text;
            EXPECT_LE(t.rect.max.x, card.max.x) << t.text;
        }
    }
}

}  // namespace
}  // namespace lorvane

namespace lorvane {
namespace {

// The staves of the score the last pass drew: runs of five long horizontal
// lines of the background, equally long and `space` apart (the staff space:
// the roll's and the waveform's grids have other spacings); each with its
// top and bottom line, its left end, and whether its clip shows all five.
struct ShownStaff {
    float top = 0.0f;
    float bottom = 0.0f;
    float left = 0.0f;
    bool whole = false;
};

std::vector<ShownStaff> drawn_staves(const tessix_ui_harness::Harness& harness, float space) {
    struct Line {
        float x0, x1, y;
        bool shown;
    };
    std::vector<Line> lines;
    for (const tessix_ui::LayerShapes& layer : harness.output().layers) {
        if (layer.layer.order != tessix_ui::Order::Background) continue;
        for (const tessix_ui::ClippedShape& c : layer.shapes) {
            const auto* line = std::get_if<tessix_ui::LineSegmentShape>(&c.shape);
            if (line == nullptr || line->a.y != line->b.y || std::abs(line->b.x - line->a.x) < 200.0f) continue;
            lines.push_back({std::min(line->a.x, line->b.x), std::max(line->a.x, line->b.x), line->a.y,
                             line->a.y >= c.clip_rect.min.y && line->a.y <= c.clip_rect.max.y});
        }
    }
    std::ranges::sort(lines, [](const Line& a, const Line& b) { return a.x0 != b.x0 ? a.x0 < b.x0 : a.y < b.y; });
    std::vector<ShownStaff> staves;
    for (std::size_t i = 0; i + 4 < lines.size();) {
        bool staff = true;
        for (std::size_t k = 1; staff && k < 5; ++k) {
            staff = lines[i + k].x0 == lines[i].x0 && lines[i + k].x1 == lines[i].x1 &&
                    std::abs(lines[i + k].y - lines[i + k - 1].y - space) < 0.05f;
        }
        if (!staff) {
            ++i;
            continue;
        }
        bool whole = true;
        for (std::size_t k = 0; k < 5; ++k) whole = whole && lines[i + k].shown;
        staves.push_back({lines[i].y, lines[i + 4].y, lines[i].x0, whole});
        i += 5;
    }
    return staves;
}

TEST(ScoreRoom, TheNoteInspectorLeavesBothStavesOfASystemInView) {
    // In a tall window the card stands above the score; at 1440 x 900 and at
    // the smallest window the card above the score would leave the staff
    // less than one system (the staff was cut to a strip of 120 points), and
    // it stands beside it.
    struct Case {
        tessix_ui::Vec2 size;
        bool beside;
    };
    for (const Case& c :
         {Case{{1600.0f, 1400.0f}, false}, Case{{1440.0f, 900.0f}, true}, Case{{990.0f, 690.0f}, true}}) {
        SCOPED_TRACE(static_cast<int>(c.size.x));
        RoadRig rig;
        rig.harness.set_screen_size(c.size);
        rig.run(UiAction{UiAction::Load{PendingAction{PendingAction::Demo{}}}});
        rig.frames(4);
        ASSERT_FALSE(rig.app->session().project().notes.empty());
        const le::Note note = rig.app->session().project().notes[rig.app->session().project().notes.size() / 2];
        rig.run(UiAction{UiAction::SelectNote{note.id}});
        rig.frames(6);
        std::optional<tessix_ui::Rect> title;
        for (const auto& g : rig.harness.shapes_of<tessix_ui::GalleyShape>()) {
            if (g.galley && g.galley->text == en("note.title"))
                title = tessix_ui::Rect::from_min_size(g.pos, {g.galley->width, g.galley->height});
        }
        ASSERT_TRUE(title) << "the note inspector is not shown";
        // Both staves of a system whole in view, clear of the card.
        std::vector<ShownStaff> whole;
        for (const ShownStaff& staff : drawn_staves(rig.harness, 8.5f * rig.app->view().staff_zoom / 1000.0f)) {
            if (staff.whole) whole.push_back(staff);
        }
        ASSERT_GE(whole.size(), 2u) << "staves whole in view";
        EXPECT_LT(whole[1].top - whole[0].bottom, 120.0f) << "the two staves of one system";
        for (const ShownStaff& staff : whole) {
            if (c.beside) EXPECT_GT(staff.left, title->min.x + 200.0f) << "a staff under the card at y " << staff.top;
            else EXPECT_GT(staff.top, title->max.y) << "a staff above the card's heading";
        }
    }
}

// The centre of the ring the staff draws around the selected note's head,
// where its clip shows it.
std::optional<tessix_ui::Vec2> selection_ring(const tessix_ui_harness::Harness& harness) {
    const tessix_ui::Color32 ring = tessix_kit::theme_for_context(harness.ctx()).accent_strong;
    for (const tessix_ui::LayerShapes& layer : harness.output().layers) {
        if (layer.layer.order != tessix_ui::Order::Background) continue;
        for (const tessix_ui::ClippedShape& c : layer.shapes) {
            const auto* circle = std::get_if<tessix_ui::CircleShape>(&c.shape);
            if (circle != nullptr && circle->stroke.width == 1.4f && circle->stroke.color == ring &&
                c.clip_rect.contains(circle->center)) {
                return circle->center;
            }
        }
    }
    return std::nullopt;
}

// The widget with the label whose top left corner is nearest to `at`,
// within `reach` points (the menu at the pointer has rows named like the
// note inspector's buttons).
const tessix_ui::AccessNode* node_near(const RoadRig& rig, std::string_view label, tessix_ui::Vec2 at,
                                       float reach = 140.0f) {
    const tessix_ui::AccessNode* best = nullptr;
    float best_distance = reach;
    if (!rig.harness.output().access_tree) return nullptr;
    for (const tessix_ui::AccessNode& n : rig.harness.output().access_tree->nodes) {
        const tessix_ui::Vec2 d = n.bounds.min - at;
        const float distance = std::hypot(d.x, d.y);
        if (n.info.label == label && distance < best_distance) {
            best = &n;
            best_distance = distance;
        }
    }
    return best;
}

TEST(StaffNoteMenu, ASecondaryClickOnANoteOpensItsMenuThereAndItsRowsEditTheNote) {
    enum class Choice { OtherStaff, Delete };
    for (const Choice choice : {Choice::OtherStaff, Choice::Delete}) {
        SCOPED_TRACE(choice == Choice::Delete ? "delete" : "other staff");
        RoadRig rig;
        rig.run(UiAction{UiAction::Load{PendingAction{PendingAction::Demo{}}}});
        rig.frames(4);
        // The note's head: where the staff rings it once it is selected.
        const std::vector<le::Note> before = rig.app->session().project().notes;
        const le::Note note = before[before.size() / 3];
        rig.run(UiAction{UiAction::SelectNote{note.id}});
        rig.frames(3);
        const std::optional<tessix_ui::Vec2> ring = selection_ring(rig.harness);
        ASSERT_TRUE(ring);
        const tessix_ui::Vec2 at = *ring;
        rig.harness.pointer_move(at);
        rig.frame();
        rig.harness.click(at, tessix_ui::PointerButton::Secondary);
        rig.frames(2);
        // The menu stands at the pointer, over the staff: its rows begin
        // where the pointer is.
        const tessix_ui::AccessNode* audition = node_near(rig, en("note.audition"), at);
        ASSERT_NE(audition, nullptr) << "no menu at the pointer";
        EXPECT_NEAR(audition->bounds.min.x, at.x, 12.0f);
        EXPECT_NEAR(audition->bounds.min.y, at.y, 12.0f);
        const std::string other_staff = en(note.hand == le::NoteHand::Right ? "note.left" : "note.right");
        const tessix_ui::AccessNode* row = node_near(rig, choice == Choice::Delete ? en("action.delete") : other_staff, at);
        ASSERT_NE(row, nullptr);
        // As wide as its widest row, every row as wide: it leaves the staff
        // beside it and the inspector in view.
        EXPECT_LT(audition->bounds.width(), 240.0f);
        EXPECT_GT(audition->bounds.width(), en("note.audition").size() * 7.8f);
        EXPECT_FLOAT_EQ(row->bounds.width(), audition->bounds.width());
        EXPECT_TRUE(rig.app->session().project().notes == before) << "opening the menu changed the notes";
        const tessix_ui::Vec2 pick = row->bounds.center();
        rig.harness.pointer_move(pick);
        rig.frame();
        rig.harness.click(pick);
        rig.frames(2);
        const std::vector<le::Note>& after = rig.app->session().project().notes;
        const le::Note* kept = rig.app->session().project().note(note.id);
        if (choice == Choice::Delete) {
            EXPECT_EQ(after.size() + 1, before.size());
            EXPECT_EQ(kept, nullptr);
        } else {
            ASSERT_EQ(after.size(), before.size());
            ASSERT_NE(kept, nullptr);
            EXPECT_NE(kept->hand, note.hand);
            std::size_t moved = 0;
            for (std::size_t i = 0; i < after.size(); ++i) moved += after[i].hand != before[i].hand ? 1 : 0;
            EXPECT_EQ(moved, 1u);
        }
        EXPECT_EQ(node_near(rig, en("note.audition"), at), nullptr) << "the menu stayed open";
    }
}

TEST(ScoreFollow, WithFollowScoreOffASelectedNoteIsScrolledIntoViewWhileStopped) {
    // A score of 48 bars of quarter notes: its last note lies far below the
    // score's first view; following the playhead (at the start) keeps the
    // view there.
    ChooserScratch dir("follow");
    le::Project project = le::Project::create("Long");
    const std::uint64_t quarter = project.clock.ppq();
    for (std::uint64_t i = 0; i < 48 * 4; ++i) {
        (void)project.add_note_with(i * quarter, (i + 1) * quarter, static_cast<std::uint8_t>(60 + i % 12),
                                    le::NoteHand::Right, 80);
    }
    project.normalize();
    const std::expected<fs::path, std::string> bundle =
        le::save_bundle(dir.dir / "long.lvpack", project, {}, le::PianoPatch::Acoustic);
    ASSERT_TRUE(bundle) << bundle.error();
    for (const bool follow : {false, true}) {
        SCOPED_TRACE(follow ? "following the playhead" : "not following");
        RoadRig rig(*bundle);
        rig.finish_jobs();
        rig.app->view().follow_score = follow;
        rig.frames(2);
        const std::vector<le::Note>& notes = rig.app->session().project().notes;
        ASSERT_EQ(notes.size(), 48u * 4u);
        // Selected as the roll selects it, without moving the playhead.
        rig.run(UiAction{UiAction::SelectNotes{{notes.back().id}, false}});
        rig.frames(2);
        ASSERT_TRUE(rig.shows(en("note.title")));
        EXPECT_FALSE(selection_ring(rig.harness)) << "in view before any scroll";
        rig.frames(30);
        EXPECT_EQ(selection_ring(rig.harness).has_value(), !follow);
    }
}

TEST(DropOverlay, DrawnOverTheWindowWhileFilesAreDraggedOverIt) {
    RoadTake take;
    ASSERT_TRUE(take.rendered);
    const ResourcesPlace resources(StemFile::None);
    RoadRig rig;
    rig.frames(3);
    const std::string drop = en("file.drop");
    const auto overlay_shown = [&] {
        return std::ranges::any_of(texts_in(rig.harness, tessix_ui::Rect{{0.0f, 0.0f}, {1440.0f, 900.0f}},
                                            tessix_ui::Order::Foreground),
                                   [&](const ShownText& t) { return t.text == drop; });
    };
    EXPECT_FALSE(overlay_shown());
    // Dragged over, then away without a drop.
    rig.harness.hover_files({take.wav().string()});
    rig.frames(2);
    EXPECT_TRUE(overlay_shown());
    rig.harness.hover_files({});
    rig.frame();
    EXPECT_FALSE(overlay_shown());
    // Dragged over again and dropped: the overlay goes, the file opens.
    rig.harness.hover_files({take.wav().string()});
    rig.frame();
    EXPECT_TRUE(overlay_shown());
    rig.harness.drop_files({take.wav().string()});
    rig.frame();
    EXPECT_FALSE(overlay_shown());
    EXPECT_TRUE(rig.app->job().is_analysis() || !rig.app->job().idle());
    rig.finish_jobs();
}

// The transport the play window check watches, laid out with real fonts at
// 1440 x 900 over the MIDI file LORVANE_PLAY_ROAD_MIDI once it is open: the
// clock's tempo button (the time text stands right of it) and the Play
// button, written to LORVANE_PLAY_ROAD_LAYOUT_OUT as lines "name x0 y0 x1
// y1".
TEST(PlayRoad, RealFontsTransportForTheWindowCheck) {
    const char* midi = std::getenv("LORVANE_PLAY_ROAD_MIDI");
    if (midi == nullptr) GTEST_SKIP() << "run by play_window_check.py";
    RoadRig rig(fs::path(midi), tessix_ui_harness::TextMode::RealFonts);
    rig.finish_jobs();
    rig.frames(5);
    rig.harness.key(tessix_ui::Key::Escape);
    rig.frames(5);
    ASSERT_FALSE(rig.app->view().show_start);
    ASSERT_EQ(rig.app->session().project().notes.size(), 10000u) << "the whole file is open";
    const tessix_ui::AccessNode* tempo = nullptr;
    for (const auto& n : rig.harness.output().access_tree->nodes) {
        if (n.info.role == tessix_ui::AccessRole::Button && n.info.label.find(" BPM") != std::string::npos) tempo = &n;
    }
    ASSERT_NE(tempo, nullptr);
    const tessix_ui::AccessNode* play = rig.node("Play");
    ASSERT_NE(play, nullptr);
    EXPECT_TRUE(rig.shows("0:00"));
    if (const char* out = std::getenv("LORVANE_PLAY_ROAD_LAYOUT_OUT")) {
        std::ofstream file_out(out);
        for (const auto& [name, r] : {std::pair{"tempo", tempo->bounds}, std::pair{"play", play->bounds}}) {
            file_out << name << ' ' << r.min.x << ' ' << r.min.y << ' ' << r.max.x << ' ' << r.max.y << '\n';
        }
    }
}

}  // namespace
}  // namespace lorvane
namespace lorvane {
namespace {

// A MIDI file of `count` quarter notes climbing from middle C, 480 ticks a
// quarter at the default 120 BPM: half a second each.
void write_quarter_notes_midi(const fs::path& path, int count) {
    std::string track;
    for (int i = 0; i < count; ++i) {
        const char key = static_cast<char>(60 + i % 12);
        track += std::string("\x00\x90", 2) + key + '\x50';
        track += std::string("\x83\x60\x80", 3) + key + '\x00';  // 480 ticks later
    }
    track += std::string("\x00\xFF\x2F\x00", 4);
    const auto n = static_cast<std::uint32_t>(track.size());
    std::ofstream out(path, std::ios::binary);
    out << std::string("MThd\0\0\0\x06\0\0\0\x01\x01\xE0", 14) << "MTrk" << static_cast<char>(n >> 24)
        << static_cast<char>(n >> 16) << static_cast<char>(n >> 8) << static_cast<char>(n) << track;
}

TEST(WaveformSeek, AClickOnTheWaveformOfAMidiProjectMovesThePlayhead) {
    // A project with no recording: the strip shows the score's rendered
    // playback or nothing, and a press there seeks as in a recording's.
    const fs::path file = fs::temp_directory_path() / ("lorvane-wave-seek-" + std::to_string(getpid()) + ".mid");
    write_quarter_notes_midi(file, 32);
    RoadRig rig(file);
    (void)rig.finish_jobs();
    rig.frames(4);
    fs::remove(file);
    ASSERT_EQ(rig.app->session().project().notes.size(), 32u);
    ASSERT_FALSE(rig.app->session().has_audio());
    const double total = rig.app->session().project().end_seconds();
    const tessix_ui::AccessNode* wave = rig.node(en("wave.recording"));
    ASSERT_NE(wave, nullptr);
    const tessix_ui::Rect strip = wave->bounds;
    struct Case {
        const char* name;
        float fraction;
        bool one_frame;  // press and release arrive together
    };
    for (const Case& c : {Case{"a click within one frame", 0.5f, true}, Case{"a press held a frame", 0.25f, false},
                          Case{"a click near the end", 0.9f, true}}) {
        SCOPED_TRACE(c.name);
        const tessix_ui::Vec2 at{strip.min.x + strip.width() * c.fraction, strip.center().y};
        if (c.one_frame) {
            rig.harness.click(at);
        } else {
            rig.harness.pointer_press(at);
            rig.frame();
            rig.harness.pointer_release(at);
        }
        rig.frames(2);
        EXPECT_NEAR(rig.app->build_page_model().playhead, total * c.fraction, 0.05);
    }
}

}  // namespace
}  // namespace lorvane
