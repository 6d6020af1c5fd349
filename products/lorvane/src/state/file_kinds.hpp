// Which files the application opens and writes, the file chooser that asks
// the user for them (a seam: the desktop's chooser in the program, a
// scripted one in tests), and the recent files with the separation choice
// remembered for each. UI thread.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "state/settings_store.hpp"
#include "state/ui_action.hpp"
#include "tessix_kit/i18n/language.hpp"
#include "tessix_ui/painter.hpp"
#include "tessix_ui/text/font_data.hpp"

namespace lorvane {

inline constexpr std::array<std::string_view, 8> AUDIO_EXTENSIONS = {"wav", "flac", "mp3", "ogg",
                                                                     "m4a", "aac",  "aiff", "aif"};
inline constexpr std::size_t kRecentLimit = 7;
// The write target of the project bundle beside the three export formats.
inline constexpr std::uint8_t kProjectWriteKind = 3;

// One named filter of a chooser; extensions without the dot.
struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
    friend bool operator==(const FileFilter&, const FileFilter&) = default;
};

struct OpenFileRequest {
    std::string title;
    FileFilter filter;
};

struct SaveFileRequest {
    std::string title;
    FileFilter filter;
    std::string default_name;
};

// What the chooser answered: a path, a cancel, a failure text (the chooser
// could not be shown), or that the chooser now shows in the window and
// answers in a later frame (through `FileChooser::poll`).
struct ChooserCancelled {};
struct ChooserFailed {
    std::string text;
};
struct ChooserPending {};
using ChooserAnswer = std::variant<std::filesystem::path, ChooserCancelled, ChooserFailed, ChooserPending>;

// The file chooser, shown over the main window: a dialog of the desktop,
// whose call waits until it closes, or one drawn in the window, which
// answers Pending and then, once the user decided, through `poll`.
class FileChooser {
public:
    virtual ~FileChooser() = default;
    virtual ChooserAnswer pick_open(const OpenFileRequest& request) = 0;
    virtual ChooserAnswer pick_save(const SaveFileRequest& request) = 0;
    // The answer of a pick that answered Pending, once given (at most once);
    // nothing while the chooser is still open or when none is.
    virtual std::optional<ChooserAnswer> poll() { return std::nullopt; }
};

// Answers from a queue in order (an empty queue cancels) and records every
// request.
class ScriptedFileChooser final : public FileChooser {
public:
    ChooserAnswer pick_open(const OpenFileRequest& request) override;
    ChooserAnswer pick_save(const SaveFileRequest& request) override;

    std::deque<ChooserAnswer> answers;
    std::vector<OpenFileRequest> open_requests;
    std::vector<SaveFileRequest> save_requests;
};

// The open request of a kind in a language and the mode that a chosen path
// carries (an unknown kind reads as Any).
OpenFileRequest open_file_request(OpenKind kind, tessix_kit::UiLanguage language);
SeparationMode open_kind_mode(OpenKind kind);
// The save request of a write kind (0 MIDI, 1 MusicXML, 2 PDF, 3 project;
// any other reads as MIDI) for a document title.
SaveFileRequest save_file_request(std::uint8_t write_kind, tessix_kit::UiLanguage language, std::string_view title);

// The path to write: the target's extension (".lvpack" for the project,
// ".mid", ".musicxml", ".pdf") is added when the chosen name has none (a
// bare "." ending counts as none), so that the file is found again by the
// filter it was written for; any other path comes back unchanged.
std::filesystem::path with_target_extension(std::filesystem::path path, std::uint8_t write_kind);
// The same with the first extension of a chooser's filter (a filter without
// extensions leaves the path as it is).
std::filesystem::path with_filter_extension(std::filesystem::path path, const FileFilter& filter);

// A picked file with its mode; nothing on a cancel; the chooser's failure
// text as the error. A chooser that answers later counts as a failure here:
// the application record waits for such answers itself.
[[nodiscard]] std::expected<std::optional<std::pair<std::filesystem::path, SeparationMode>>, std::string>
pick_open_file(OpenKind kind, tessix_kit::UiLanguage language, FileChooser& chooser);
[[nodiscard]] std::expected<std::optional<std::filesystem::path>, std::string> pick_save_file(
    std::uint8_t write_kind, tessix_kit::UiLanguage language, std::string_view title, FileChooser& chooser);

// Each control character (U+0000..U+001F, U+007F..U+009F) and each of
// " * / : < > ? \ | becomes "_"; the length in characters stays.
std::string sanitize_file_stem(std::string_view text);

// Equal bytes, or the same sequence of components (a//b, a/b/ and a/./b
// equal a/b; a relative path never equals an absolute one).
bool recent_paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);

// On and Off decide; Unset takes the first equal entry's mode (separate
// unless it was Off), and a file never seen is separated.
bool resolve_separation_mode(const std::filesystem::path& path, SeparationMode requested,
                             std::span<const RecentEntry> recent);

// The entry goes first; equal paths are removed; at most seven stay.
void remember_recent_file(std::vector<RecentEntry>& recent, const std::filesystem::path& path, SeparationMode mode);

// The widest of the texts laid out on one line each in the font, at least
// `floor` (label columns of the mixer and the note inspector). The colour of
// the text does not change its width.
float widest_text_width(const tessix_ui::Painter& painter, std::span<const std::string_view> texts,
                        const tessix_ui::FontId& font, float floor);

// The paths that are valid UTF-8, in list order.
std::vector<std::string> recent_paths_as_text(std::span<const RecentEntry> recent);

}  // namespace lorvane
