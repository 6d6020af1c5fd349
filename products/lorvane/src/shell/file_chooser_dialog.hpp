// The application's own file chooser, drawn with the kit in a modal over the
// window. It takes the place of the desktop's chooser where that cannot be
// reached: the title and the one filter of the request, a folder path field
// with parent and home buttons, the folder's sub-folders and the files that
// match the filter in one sorted list, a name field with the default name
// when saving, and an overwrite question before an existing file is
// replaced. The field that names the choice (the name when saving, the
// path when opening) has the keyboard with its text selected when the
// chooser opens; a whole path typed into it is taken as such; Enter
// confirms, Escape cancels, the arrow keys move through the list (which
// scrolls to keep the selected row in view), Alt+Up goes to the parent
// folder. A chosen entry's name is kept as the file system's bytes, UTF-8
// or not. A path that names no folder or regular file says why: nothing of
// that name, not a regular file (a FIFO, a device, a socket), cannot be
// read (a link loop, a folder without search permission; the system's
// text), too long; a long path in a message is cut in the middle. The
// folder is read once each time it is entered, not every frame. UI thread.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "state/file_kinds.hpp"
#include "tessix_kit/i18n/language.hpp"
#include "tessix_ui/context.hpp"

namespace lorvane {

// One line of the chooser's list.
struct ChooserEntry {
    std::string name;  // the entry's file name, bytes as the file system has them
    bool folder = false;
    friend bool operator==(const ChooserEntry&, const ChooserEntry&) = default;
};

// The folder's sub-folders, then its regular files whose extension is one of
// `extensions` (any letter case), each group sorted by name regardless of
// letter case; names beginning with "." are left out, symbolic links count
// as what they point to. The system's text when the folder cannot be read
// (a folder the user may not list among them).
[[nodiscard]] std::expected<std::vector<ChooserEntry>, std::string> list_chooser_folder(
    const std::filesystem::path& folder, std::span<const std::string> extensions);

// A path typed by the user: "~" and "~/..." below `home`, a relative path
// below `folder`, an absolute one as it is; "." and ".." resolved and a
// trailing "/" dropped. Empty for a text that is empty or only spaces.
[[nodiscard]] std::filesystem::path chooser_typed_path(std::string_view text, const std::filesystem::path& folder,
                                                       const std::filesystem::path& home);

class FileChooserDialog {
public:
    // `start_folder` is where the first pick begins; each later pick begins
    // where the last chosen file was.
    explicit FileChooserDialog(std::filesystem::path start_folder, std::filesystem::path home);

    // Opens the chooser (replacing a request still open, which is
    // cancelled).
    void open(const OpenFileRequest& request);
    void save(const SaveFileRequest& request);
    // Opens on the overwrite question alone for `target`, a file chosen
    // elsewhere (the desktop's chooser) that would be replaced: Replace
    // answers the target, Cancel and Escape cancel the whole pick.
    void ask_replace(const SaveFileRequest& request, std::filesystem::path target);
    bool is_open() const { return open_; }

    // Draws the open chooser for this pass; nothing while closed.
    void show(const tessix_ui::Context& ctx, tessix_kit::UiLanguage language);

    // The user's decision, once (a path or a cancel).
    std::optional<ChooserAnswer> take_answer();

    const std::filesystem::path& folder() const { return folder_; }
    const std::vector<ChooserEntry>& entries() const { return entries_; }
    std::optional<std::size_t> selected() const { return selected_; }
    // The file an overwrite question is asked for.
    const std::optional<std::filesystem::path>& replacing() const { return replacing_; }

private:
    void begin(std::string title, FileFilter filter, bool saving, std::string name);
    void enter(const std::filesystem::path& folder);
    void select(std::optional<std::size_t> index);
    void move_selection(long by);
    void confirm();
    void confirm_name();
    void activate(std::size_t index);
    void take_name(std::size_t index);

    void finish(ChooserAnswer answer);
    std::filesystem::path entry_path(std::size_t index) const;

    std::filesystem::path start_folder_;
    std::filesystem::path home_;
    bool open_ = false;
    bool saving_ = false;
    std::string title_;
    FileFilter filter_;
    std::string default_name_;
    std::filesystem::path folder_;
    std::vector<ChooserEntry> entries_;
    std::optional<std::string> list_error_;
    std::optional<std::size_t> selected_;
    // The list's selection, not the typed text, decides what Enter does.
    bool selection_leads_ = false;
    std::string path_text_;
    std::string name_text_;
    // The entry (or folder) whose name a field was given, with that text:
    // the path field's (its whole path) and the name field's (the entry's
    // name alone, taken in whichever folder is shown).
    struct Chosen {
        std::string text;
        std::filesystem::path path;
    };
    std::optional<Chosen> chosen_path_;
    std::optional<Chosen> chosen_name_;
    // The path a field's text names: the chosen entry's own bytes while the
    // field shows it (its text replaces bytes that are not UTF-8), else the
    // text as typed.
    std::filesystem::path field_path(const std::string& text, const std::optional<Chosen>& chosen) const;
    // The message under the fields: a catalog key and a detail (the
    // system's text or a name).
    std::optional<std::pair<std::string, std::string>> message_;
    std::optional<std::filesystem::path> replacing_;
    // The question was asked for a file chosen elsewhere: refusing it ends
    // the pick instead of going back to the list.
    bool replace_only_ = false;
    std::optional<ChooserAnswer> answer_;
    // The chooser was opened or entered a folder: the fields take the
    // keyboard and the list shows the selection in this frame.
    bool focus_due_ = false;
    bool caret_due_ = false;
    bool scroll_due_ = false;
    std::uint64_t generation_ = 0;
};

}  // namespace lorvane
