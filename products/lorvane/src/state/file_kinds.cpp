/*
 * Decides what the file dialogs offer and what their answers mean, and keeps the list of recent
 * files in order. The two pick functions build a request from a kind and a language, pass it to
 * the chooser, and sort the answer into a path, an empty optional for a cancelled dialog, or an
 * error text. A saved path is completed from the same filter that the dialog showed, and an opened
 * path carries the separation mode its kind implies. The scripted chooser logs requests and plays
 * back answers. The recent list belongs to the caller, who passes it in.
 */
#include "state/file_kinds.hpp"

#include <algorithm>
#include <string_view>

#include "state/catalog.hpp"
#include "state/code_points.hpp"
#include "tessix_kit/text/text.hpp"
#include "text_core/utf8_text.hpp"

namespace lorvane {

namespace {

// Catches values cast from a number outside the enum. The test compares with Project, so a kind
// numbered above it would be read as Any until this bound is moved.
OpenKind known_open_kind(OpenKind kind) {
    return static_cast<std::uint8_t>(kind) <= static_cast<std::uint8_t>(OpenKind::Project) ? kind : OpenKind::Any;
}

std::vector<std::string> audio_extension_list() {
    return {AUDIO_EXTENSIONS.begin(), AUDIO_EXTENSIONS.end()};
}

FileFilter midi_open_filter() { return FileFilter{.name = "MIDI", .extensions = {"mid", "midi"}}; }

FileFilter project_filter(tessix_kit::UiLanguage language) {
    return FileFilter{.name = std::string(catalog_text(language, "file.project")), .extensions = {"lvpack"}};
}

}  // namespace

// The request is logged even when no answer waits, which counts as a cancelled dialog. Open and
// save dialogs take from the same answers, so a test queues them in the order the dialogs appear.
ChooserAnswer ScriptedFileChooser::pick_open(const OpenFileRequest& request) {
    open_requests.push_back(request);
    if (answers.empty()) {
        return ChooserCancelled{};
    }
    ChooserAnswer answer = std::move(answers.front());
    answers.pop_front();
    return answer;
}

ChooserAnswer ScriptedFileChooser::pick_save(const SaveFileRequest& request) {
    save_requests.push_back(request);
    if (answers.empty()) {
        return ChooserCancelled{};
    }
    ChooserAnswer answer = std::move(answers.front());
    answers.pop_front();
    return answer;
}

OpenFileRequest open_file_request(OpenKind kind, tessix_kit::UiLanguage language) {
    const auto titled = [language](std::string_view key, FileFilter filter) {
        return OpenFileRequest{.title = std::string(catalog_text(language, key)), .filter = std::move(filter)};
    };
    switch (known_open_kind(kind)) {
    case OpenKind::SongAudio:
        return titled("file.open_song", {std::string(catalog_text(language, "file.audio")), audio_extension_list()});
    case OpenKind::KeyboardStem:
        return titled("file.open_stem", {std::string(catalog_text(language, "file.audio")), audio_extension_list()});
    case OpenKind::Midi:
        return titled("file.open_midi", midi_open_filter());
    case OpenKind::Project:
        return titled("file.open_project", project_filter(language));
    // Leaves the switch for the combined filter below, which joins the audio, MIDI and project
    // extensions.
    case OpenKind::Any:
        break;
    }
    std::vector<std::string> all = audio_extension_list();
    all.insert(all.end(), {"mid", "midi", "lvpack"});
    return titled("file.open_any", {std::string(catalog_text(language, "file.supported")), std::move(all)});
}

// MIDI, project and mixed choices say nothing about separation. Their Unset lets
// resolve_separation_mode decide from the recent list.
SeparationMode open_kind_mode(OpenKind kind) {
    switch (known_open_kind(kind)) {
    case OpenKind::SongAudio:
        return SeparationMode::On;
    case OpenKind::KeyboardStem:
        return SeparationMode::Off;
    default:
        return SeparationMode::Unset;
    }
}

// An unknown write kind is saved as MIDI. Each branch must give at least one extension, because
// the default name takes the first.
SaveFileRequest save_file_request(std::uint8_t write_kind, tessix_kit::UiLanguage language, std::string_view title) {
    FileFilter filter;
    switch (write_kind) {
    case 1:
        filter = {"MusicXML", {"musicxml"}};
        break;
    case 2:
        filter = {"PDF", {"pdf"}};
        break;
    case kProjectWriteKind:
        filter = project_filter(language);
        break;
    default:
        filter = {"MIDI", {"mid"}};
        break;
    }
    // Built before the filter is moved into the request. The title "A/B" with write kind 1 gives
    // "A_B.musicxml".
    std::string name = sanitize_file_stem(title) + "." + filter.extensions.front();
    return SaveFileRequest{.title = std::string(catalog_text(language, "file.save_dialog")),
                           .filter = std::move(filter),
                           .default_name = std::move(name)};
}

// Completes a name typed without an extension: with the MIDI save filter, "song" and "song." both
// become "song.mid". An extension already there is kept, even one the filter does not list, so
// "song.txt" stays. A path with no file name comes back unchanged.
std::filesystem::path with_filter_extension(std::filesystem::path path, const FileFilter& filter) {
    if (path.empty() || !path.has_filename() || filter.extensions.empty()) {
        return path;
    }
    // A copy, because the path returned by extension() is gone after this statement.
    const std::string extension = path.extension().native();
    if (extension.empty()) {
        // The += operator joins text directly; /= would start a new path component.
        path += "." + filter.extensions.front();
    } else if (extension == ".") {
        path += filter.extensions.front();
    }
    return path;
}

std::filesystem::path with_target_extension(std::filesystem::path path, std::uint8_t write_kind) {
    // Language and title do not affect the extensions, so fixed values serve here.
    return with_filter_extension(std::move(path), save_file_request(write_kind, tessix_kit::UiLanguage::En, "").filter);
}

std::expected<std::optional<std::pair<std::filesystem::path, SeparationMode>>, std::string> pick_open_file(
    OpenKind kind, tessix_kit::UiLanguage language, FileChooser& chooser) {
    ChooserAnswer answer = chooser.pick_open(open_file_request(kind, language));
    if (auto* path = std::get_if<std::filesystem::path>(&answer)) {
        // The mode follows the kind that was asked for, not the file that was picked: an audio
        // file chosen through Any carries Unset.
        return std::pair{std::move(*path), open_kind_mode(kind)};
    }
    if (auto* failed = std::get_if<ChooserFailed>(&answer)) {
        return std::unexpected(std::move(failed->text));
    }
    // The caller needs the answer on return, so a pending one is reported as an error and not
    // mistaken for a cancel.
    if (std::holds_alternative<ChooserPending>(answer)) {
        return std::unexpected(std::string("The file chooser answers later."));
    }
    return std::nullopt;
}

std::expected<std::optional<std::filesystem::path>, std::string> pick_save_file(std::uint8_t write_kind,
                                                                                 tessix_kit::UiLanguage language,
                                                                                 std::string_view title,
                                                                                 FileChooser& chooser) {
    ChooserAnswer answer = chooser.pick_save(save_file_request(write_kind, language, title));
    if (auto* path = std::get_if<std::filesystem::path>(&answer)) {
        return with_target_extension(std::move(*path), write_kind);
    }
    if (auto* failed = std::get_if<ChooserFailed>(&answer)) {
        return std::unexpected(std::move(failed->text));
    }
    if (std::holds_alternative<ChooserPending>(answer)) {
        return std::unexpected(std::string("The file chooser answers later."));
    }
    return std::nullopt;
}

// Replaces control characters and characters reserved in file names with one underscore each, so
// "Bach: Air" becomes "Bach_ Air". Invalid UTF-8 is repaired first, so the loop walks whole code
// points. Testing single bytes would go wrong: "À" is stored as C3 80, and 80 alone would look
// like a control character.
std::string sanitize_file_stem(std::string_view text) {
    const std::string valid = text_core::is_valid_utf8(text) ? std::string(text) : text_core::lossy_utf8(text);
    std::string out;
    out.reserve(valid.size());
    std::size_t at = 0;
    while (at < valid.size()) {
        const std::size_t begin = at;
        const char32_t point = detail::next_code_point(valid, at);
        const bool control = point <= 0x1F || (point >= 0x7F && point <= 0x9F);
        // The range test must come before the cast. U+012F cut down to a char is 2F, a slash, and
        // a harmless letter would be replaced.
        const bool reserved = point < 0x80 && std::string_view("\"*/:<>?\\|").find(static_cast<char>(point)) !=
                                                  std::string_view::npos;
        if (control || reserved) {
            out += '_';
        } else {
            out.append(valid, begin, at - begin);
        }
    }
    return out;
}

// Compares the text of the paths without touching the disk, so links and ".." are not resolved.
// "/m//a.mid" equals "/m/./a.mid", but "/m/x/../a.mid" does not.
bool recent_paths_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
    if (a.native() == b.native()) {
        return true;
    }
    // Component by component, without the empty and "." components that
    // doubled, trailing and "./" separators give.
    const auto components = [](const std::filesystem::path& path) {
        std::vector<std::string> parts;
        for (const std::filesystem::path& part : path) {
            const std::string& name = part.native();
            if (name.empty() || name == ".") {
                continue;
            }
            parts.push_back(name);
        }
        return parts;
    };
    return a.is_absolute() == b.is_absolute() && components(a) == components(b);
}

bool resolve_separation_mode(const std::filesystem::path& path, SeparationMode requested,
                             std::span<const RecentEntry> recent) {
    if (requested == SeparationMode::On) {
        return true;
    }
    if (requested == SeparationMode::Off) {
        return false;
    }
    const auto found = std::ranges::find_if(recent, [&](const RecentEntry& e) { return recent_paths_equal(e.path, path); });
    // With no explicit request, a file is separated unless its recent entry says Off; an unknown
    // file and an entry left Unset both give true.
    return found == recent.end() || found->mode != SeparationMode::Off;
}

// Moves the path to the front with its new mode. Erasing first keeps one entry per path, and the
// oldest entries drop off past the limit. The path must not refer to an entry of this list, since
// the erase can move or destroy it before it is copied.
void remember_recent_file(std::vector<RecentEntry>& recent, const std::filesystem::path& path, SeparationMode mode) {
    std::erase_if(recent, [&](const RecentEntry& e) { return recent_paths_equal(e.path, path); });
    recent.insert(recent.begin(), RecentEntry{.path = path, .mode = mode});
    if (recent.size() > kRecentLimit) {
        recent.resize(kRecentLimit);
    }
}

float widest_text_width(const tessix_ui::Painter& painter, std::span<const std::string_view> texts,
                        const tessix_ui::FontId& font, float floor) {
    // Starting from the floor makes it the result when there are no texts or they are narrower.
    float widest = floor;
    for (const std::string_view text : texts) {
        widest = std::max(widest, tessix_kit::measure_text_width(painter, text, font));
    }
    return widest;
}

// Paths that are not valid UTF-8 are left out, so positions can differ from the recent list: if
// the second of three entries is skipped, text 1 belongs to entry 2. Do not use an index into one
// for the other.
std::vector<std::string> recent_paths_as_text(std::span<const RecentEntry> recent) {
    std::vector<std::string> texts;
    for (const RecentEntry& entry : recent) {
        if (text_core::is_valid_utf8(entry.path.native())) {
            texts.push_back(entry.path.native());
        }
    }
    return texts;
}

}  // namespace lorvane
