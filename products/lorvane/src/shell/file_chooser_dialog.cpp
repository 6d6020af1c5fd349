/*
 * Draws a modal file chooser and keeps its state between frames. A run starts in begin, lists
 * folders through enter and ends in finish, whose answer waits for take_answer. Each frame show
 * applies pending focus and keys, draws the dialog while noting clicks, and only then acts on
 * them. Confirming uses the selected row or the field's text, whichever was changed last. When
 * saving, a name already taken waits in replacing_ until the question is answered.
 */
#include "shell/file_chooser_dialog.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>
#include <utility>

#include "state/catalog.hpp"
#include "tessix_kit/animation/mix_color.hpp"
#include "tessix_kit/components/buttons.hpp"
#include "tessix_kit/components/text_field.hpp"
#include "tessix_kit/dialogs/modal.hpp"
#include "tessix_kit/dialogs/shortcuts.hpp"
#include "tessix_kit/icons/icon_kinds.hpp"
#include "tessix_kit/primitives/primitives.hpp"
#include "tessix_kit/state/input.hpp"
#include "tessix_kit/text/text.hpp"
#include "tessix_kit/theme/theme.hpp"
#include "tessix_ui/containers.hpp"
#include "tessix_ui/text_edit.hpp"
#include "text_core/utf8_text.hpp"

namespace lorvane {

namespace fs = std::filesystem;
using tessix_ui::Id;
using tessix_ui::Key;
using tessix_ui::Rect;
using tessix_ui::Ui;
using tessix_ui::Vec2;

namespace {

constexpr float kChooserWidth = 600.0f;
constexpr float kRowHeight = 26.0f;
// Eleven rows of 26 make 286, of which the frame takes one unit at each edge. A page key moves ten
// rows, a little less than one listful.
constexpr float kListHeight = 286.0f;
constexpr long kPageRows = 10;

// The ids of the two fields' editors: each field sits in a row of its own id.
constexpr Id kPathRow = Id::from_str("lorvi-chooser-path-row");
constexpr Id kNameRow = Id::from_str("lorvi-chooser-name-row");
// The editor ids below are built from the row's id, the field's name and "text". They must equal
// the ids the drawn fields really use, because show() tests the focus and stores the caret through
// them.
constexpr std::string_view kPathField = "lorvi-chooser-path";
constexpr std::string_view kNameField = "lorvi-chooser-name";
constexpr Id kPathEditor = kPathRow.with(kPathField).with("text");
constexpr Id kNameEditor = kNameRow.with(kNameField).with("text");

// Changes A to Z only and asks no locale, so the bytes of multi-byte UTF-8 characters pass through
// untouched.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Names regardless of letter case, then byte by byte.
bool name_before(const std::string& a, const std::string& b) {
    const auto lower = std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) { return ascii_lower(x) < ascii_lower(y); });
    const auto upper = std::lexicographical_compare(
        b.begin(), b.end(), a.begin(), a.end(), [](char x, char y) { return ascii_lower(x) < ascii_lower(y); });
    // The two results differ when one name comes first regardless of case. Both are false when the
    // names differ in case at most, and then the bytes decide: "B.wav" comes before "b.wav". That
    // keeps the order of such pairs fixed, which std::ranges::sort alone would not.
    if (lower != upper) return lower;
    return a < b;
}

// The size test drops names without an extension and names ending in a dot. "Take.WAV" gives
// ".WAV", then "wav", which is looked up as it stands, so the filter's extensions have to be lower
// case and without a dot.
bool matches_filter(const fs::path& name, std::span<const std::string> extensions) {
    std::string extension = name.extension().native();
    if (extension.size() < 2) return false;
    extension.erase(0, 1);
    std::ranges::transform(extension, extension.begin(), ascii_lower);
    return std::ranges::find(extensions, extension) != extensions.end();
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "é" has two bytes and counts
// as one.
std::size_t char_count(std::string_view text) {
    return static_cast<std::size_t>(std::ranges::count_if(text, [](char c) { return (c & 0xC0) != 0x80; }));
}

// The field takes the keyboard with its whole text selected.
void focus_with_text_selected(const tessix_ui::Context& ctx, Id editor, std::string_view text) {
    ctx.focus_request(editor);
    // The edit state counts in characters, so the byte size would put the caret past the end of a
    // text with accents.
    const std::size_t end = char_count(text);
    tessix_ui::TextEditState state;
    state.cursor = end;
    state.anchor = 0;
    tessix_ui::SingleLineEdit::store_state(ctx, editor, std::move(state));
}

std::string shown_path(const fs::path& path) { return text_core::printable_text(path.native()); }

// At most `limit` characters of a UTF-8 text: a longer one keeps its start
// and its end (a path's file name) around "…", so that a message about a
// long path stays a few lines high.
std::string elide_middle(std::string_view text, std::size_t limit) {
    if (char_count(text) <= limit) return std::string(text);
    // For a limit of 160 the head gets 53 characters and the tail 106, which with the "…" makes
    // 160 again.
    const std::size_t head = limit / 3;
    const std::size_t tail = limit - head - 1;
    // The byte offset where the character of that number starts, or the text's size when there are
    // fewer. In "aéb" character 2 starts at byte 3. Cutting only at such offsets never splits a
    // multi-byte character.
    const auto byte_at = [&](std::size_t chars) {
        std::size_t at = 0;
        for (std::size_t seen = 0; at < text.size(); ++at) {
            if ((text[at] & 0xC0) != 0x80 && seen++ == chars) break;
        }
        return at;
    };
    const std::size_t count = char_count(text);
    return std::string(text.substr(0, byte_at(head))) + "\u2026" + std::string(text.substr(byte_at(count - tail)));
}

constexpr std::size_t kShownPathChars = 160;

// What a path names, as far as the chooser is concerned: links followed.
enum class PathKind : std::uint8_t { Folder, File, Special, Missing, TooLong, Unreadable };

struct PathProbe {
    PathKind kind = PathKind::Missing;
    int error = 0;  // the system's error of an unreadable path
};

// Because stat follows links, a link that leads nowhere comes back as Missing, just like a free
// name; confirm_name() tells the two apart. ENOTDIR means that a part of the path before the last
// is not a folder, so nothing can exist there either.
PathProbe probe_path(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) {
        return {S_ISDIR(status.st_mode)   ? PathKind::Folder
                : S_ISREG(status.st_mode) ? PathKind::File
                                          : PathKind::Special};
    }
    switch (errno) {
    case ENOENT:
    case ENOTDIR:
        return {PathKind::Missing};
    case ENAMETOOLONG:
        return {PathKind::TooLong};
    default:
        return {PathKind::Unreadable, errno};
    }
}

// The message for a path that is neither a folder to enter nor a file to
// take: the catalog key and its detail.
std::pair<std::string, std::string> path_message(const PathProbe& probe, const fs::path& path) {
    // The callers deal with folders and files themselves, so what reaches the default case is a
    // missing path.
    switch (probe.kind) {
    case PathKind::Special:
        return {"chooser.not_file", shown_path(path)};
    case PathKind::TooLong:
        return {"chooser.too_long", shown_path(path)};
    case PathKind::Unreadable:
        return {"chooser.cannot_read",
                shown_path(path) + ": " + std::error_code(probe.error, std::system_category()).message()};
    default:
        return {"chooser.missing", shown_path(path)};
    }
}

// A folder as the path field shows it: with a closing "/" (the root alone
// keeps its one), so that a name typed after it lands inside.
std::string folder_field_text(const fs::path& folder) {
    // The conversion may replace bytes that are not valid UTF-8, and the text then no longer names
    // the folder. enter() therefore stores the real path beside it.
    std::string text = text_core::lossy_utf8(folder.native());
    if (text.empty() || text.back() != '/') text += '/';
    return text;
}

// A filter named "Audio" with wav and flac reads "Audio (*.wav, *.flac)".
std::string filter_line(const FileFilter& filter) {
    std::string patterns;
    for (const std::string& extension : filter.extensions) {
        if (!patterns.empty()) patterns += ", ";
        patterns += "*." + extension;
    }
    return filter.name + " (" + patterns + ")";
}

// Ids of one pass's child regions that must stay the same from pass to pass.
Ui fixed_row(Ui& ui, Id id, float height) {
    // The region takes the full width at the current position. The caller moves the parent on with
    // advance_past_child once the row is filled, or the next widget would be laid over it.
    const Rect at = ui.available_rect();
    return ui.child_ui(Rect{at.min, Vec2{at.max.x, at.min.y + height}},
                       tessix_ui::Layout::horizontal().with_cross_align(tessix_ui::Align::Center), id);
}

}  // namespace

// Folders come first, then the files that match the filter, each group sorted by name; names
// starting with a dot are left out. A folder that cannot be read to its end gives an error, not a
// partial list.
std::expected<std::vector<ChooserEntry>, std::string> list_chooser_folder(const fs::path& folder,
                                                                          std::span<const std::string> extensions) {
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return std::unexpected(error.message());
    std::vector<ChooserEntry> folders;
    std::vector<ChooserEntry> files;
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
        if (error) return std::unexpected(error.message());
        const fs::path name = it->path().filename();
        if (name.native().empty() || name.native().front() == '.') continue;
        // An entry whose kind cannot be read, such as a link leading nowhere, is skipped and does
        // not fail the listing. Both kind tests follow links, so a link to a folder is listed as a
        // folder.
        std::error_code kind_error;
        if (it->is_directory(kind_error)) {
            folders.push_back(ChooserEntry{name.native(), true});
        } else if (it->is_regular_file(kind_error) && matches_filter(name, extensions)) {
            files.push_back(ChooserEntry{name.native(), false});
        }
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops before its
    // own test can see the error. Without this check a half-read folder would pass for a complete
    // one.
    if (error) return std::unexpected(error.message());
    const auto by_name = [](const ChooserEntry& a, const ChooserEntry& b) { return name_before(a.name, b.name); };
    std::ranges::sort(folders, by_name);
    std::ranges::sort(files, by_name);
    folders.insert(folders.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
    return folders;
}

fs::path chooser_typed_path(std::string_view text, const fs::path& folder, const fs::path& home) {
    // Empty text counts too, as all_of holds for no characters. The empty path tells the callers
    // that nothing was typed.
    if (std::ranges::all_of(text, [](char c) { return c == ' '; })) return {};
    fs::path path;
    if (text == "~") {
        path = home;
    } else if (text.starts_with("~/")) {
        path = home / fs::path(text.substr(2));
    } else {
        // Only "~" alone and "~/" mean the home folder. "~takes" is an ordinary relative name, so
        // in /music it becomes /music/~takes.
        path = fs::path(text);
        if (path.is_relative()) path = folder / path;
    }
    // Dots are resolved on the text alone, without looking at the disk: "../b.wav" typed in
    // /music/old becomes /music/b.wav.
    path = path.lexically_normal();
    // A closing "/" leaves the file name empty, so "/music/old/" is cut to "/music/old" and
    // parent_path() later gives the real parent. The root has no relative part and stays as it is.
    if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    return path;
}

FileChooserDialog::FileChooserDialog(fs::path start_folder, fs::path home)
    : start_folder_(std::move(start_folder)), home_(std::move(home)) {}

void FileChooserDialog::open(const OpenFileRequest& request) { begin(request.title, request.filter, false, {}); }

void FileChooserDialog::save(const SaveFileRequest& request) {
    begin(request.title, request.filter, true, request.default_name);
}

// begin() clears replacing_ and replace_only_, so both are set after it. The target's own folder
// is entered so that the list behind the question shows where the file lies.
void FileChooserDialog::ask_replace(const SaveFileRequest& request, fs::path target) {
    begin(request.title, request.filter, true, target.filename().string());
    enter(target.parent_path());
    replacing_ = std::move(target);
    replace_only_ = true;
}

void FileChooserDialog::begin(std::string title, FileFilter filter, bool saving, std::string name) {
    // A run still open is cancelled first. Its answer is cleared on the next line, so
    // take_answer() has nothing to give until the new run ends.
    if (open_) finish(ChooserCancelled{});
    answer_.reset();
    open_ = true;
    saving_ = saving;
    title_ = std::move(title);
    filter_ = std::move(filter);
    // Kept apart from the field's text, because confirm_name() puts it back after a folder was
    // typed as the name.
    default_name_ = name;
    name_text_ = std::move(name);
    replacing_.reset();
    replace_only_ = false;
    message_.reset();
    chosen_path_.reset();
    chosen_name_.reset();
    // An empty folder_ is how the lines below see that enter() failed; a folder left from the last
    // run would look like success. The filter must be set by now too, since enter() lists with it.
    folder_.clear();
    enter(start_folder_);
    if (folder_.empty()) {
        // The start folder cannot be read: the home folder, or the root.
        enter(home_);
        // An enter() that succeeds clears the message of the failed attempt before it, so a
        // working fallback opens without an error line.
        if (folder_.empty()) enter("/");
    }
}

// Changes folder completely or not at all: when the listing fails, only the message is set, and
// the folder, its entries and the selection stay as they were.
void FileChooserDialog::enter(const fs::path& folder) {
    std::expected<std::vector<ChooserEntry>, std::string> listed = list_chooser_folder(folder, filter_.extensions);
    if (!listed) {
        message_ = std::pair{std::string("chooser.unreadable"), shown_path(folder) + ": " + listed.error()};
        return;
    }
    folder_ = folder;
    entries_ = std::move(*listed);
    list_error_.reset();
    selected_.reset();
    selection_leads_ = false;
    path_text_ = folder_field_text(folder_);
    // The real path is remembered together with the text that stands for it; field_path() uses it
    // as long as the text is unchanged.
    chosen_path_ = Chosen{path_text_, folder_};
    message_.reset();
    // The next frame gives the main field the keyboard with its text selected, so that typing
    // replaces it.
    focus_due_ = true;
    ++generation_;
}

// The index is not checked here, so callers must keep it below the number of entries. The path is
// built from the name's raw bytes, not from the text shown.
fs::path FileChooserDialog::entry_path(std::size_t index) const { return folder_ / entries_[index].name; }

// An index past the end clears the selection. When opening, the path field follows each selected
// entry; when saving, only a file fills the name field, and a selected folder leaves the typed
// name alone.
void FileChooserDialog::select(std::optional<std::size_t> index) {
    if (index && *index >= entries_.size()) index.reset();
    selected_ = index;
    // From here on confirming means this row, until the user edits a field.
    selection_leads_ = index.has_value();
    scroll_due_ = index.has_value();
    message_.reset();
    if (!index) return;
    const ChooserEntry& entry = entries_[*index];
    if (!saving_) {
        path_text_ = entry.folder ? folder_field_text(entry_path(*index)) : text_core::lossy_utf8(entry_path(*index).native());
        chosen_path_ = Chosen{path_text_, entry_path(*index)};
        caret_due_ = true;
    } else if (!entry.folder) {
        take_name(*index);
        caret_due_ = true;
    }
}

// The name field keeps the entry's name alone, not its folder: the name
// stays in the field when another folder is entered, and then names a file
// of that folder, as the same name typed would.
void FileChooserDialog::take_name(std::size_t index) {
    name_text_ = text_core::lossy_utf8(entries_[index].name);
    chosen_name_ = Chosen{name_text_, fs::path(entries_[index].name)};
}

// A relative chosen path (the name field's) lies in the folder shown now.
fs::path FileChooserDialog::field_path(const std::string& text, const std::optional<Chosen>& chosen) const {
    // While the field still holds exactly the text a choice put there, the stored path is used, so
    // a name that is not valid UTF-8 can still be chosen. One edited character makes the texts
    // differ, and the field is then read as typed.
    if (chosen && chosen->text == text) return chosen->path.is_absolute() ? chosen->path : folder_ / chosen->path;
    return chooser_typed_path(text, folder_, home_);
}

void FileChooserDialog::move_selection(long by) {
    if (entries_.empty()) return;
    const long last = static_cast<long>(entries_.size()) - 1;
    // Without a selection the start lies just outside the list, so Down picks the first entry and
    // Up the last. Page Down in a list of five goes from -1 to 9 and is clamped to 4.
    const long from = selected_ ? static_cast<long>(*selected_) : (by > 0 ? -1 : last + 1);
    select(static_cast<std::size_t>(std::clamp(from + by, 0L, last)));
}

// A folder is entered in both modes. A file ends the run when opening, while saving takes over its
// name and goes through the same checks as a typed one, including the question before replacing.
void FileChooserDialog::activate(std::size_t index) {
    if (index >= entries_.size()) return;
    if (entries_[index].folder) {
        enter(entry_path(index));
    } else if (!saving_) {
        finish(entry_path(index));
    } else {
        take_name(index);
        // Otherwise confirm_name() would enter a folder that is still selected instead of using
        // the name just taken.
        selection_leads_ = false;
        confirm_name();
    }
}

void FileChooserDialog::confirm() {
    if (saving_) {
        confirm_name();
        return;
    }
    // A row chosen after the last typing wins over the field's text; typing in the field clears
    // selection_leads_ and turns this round.
    if (selection_leads_ && selected_) {
        activate(*selected_);
        return;
    }
    const fs::path path = field_path(path_text_, chosen_path_);
    if (path.empty()) {
        message_ = std::pair{std::string("chooser.missing"), std::string()};
        return;
    }
    const PathProbe probe = probe_path(path);
    if (probe.kind == PathKind::Folder) {
        enter(path);
    } else if (probe.kind == PathKind::File) {
        finish(path);
    } else {
        message_ = path_message(probe, path);
    }
}

// Decides what Save does, in a fixed order: a selected folder is entered, an empty name refused, a
// typed folder entered, and only then are the parent and the final name checked. Each refusal sets
// a message and leaves the run open.
void FileChooserDialog::confirm_name() {
    if (selection_leads_ && selected_ && entries_[*selected_].folder) {
        enter(entry_path(*selected_));
        return;
    }
    const fs::path path = field_path(name_text_, chosen_name_);
    if (path.empty()) {
        message_ = std::pair{std::string("chooser.type_name"), std::string()};
        return;
    }
    // The path is probed as typed, before the filter's extension comes in, so that typing the name
    // of a folder goes there and is not taken for a file to save.
    const PathProbe named = probe_path(path);
    if (named.kind == PathKind::Folder) {
        // A folder typed as the name is entered; the name comes back.
        enter(path);
        name_text_ = default_name_;
        return;
    }
    if (named.kind == PathKind::TooLong || named.kind == PathKind::Unreadable) {
        message_ = path_message(named, path);
        return;
    }
    // The parent is checked before the target: in a folder that does not exist the target would
    // read as Missing and look like a free name.
    const fs::path parent = path.parent_path();
    if (const PathProbe folder = probe_path(parent); folder.kind != PathKind::Folder) {
        message_ = folder.kind == PathKind::Missing || folder.kind == PathKind::File || folder.kind == PathKind::Special
                       ? std::pair{std::string("chooser.no_folder"), shown_path(parent)}
                       : path_message(folder, parent);
        return;
    }
    // The final name may differ from the typed one, so it is probed afresh, and the question is
    // asked about the file that would really be replaced.
    const fs::path target = with_filter_extension(path, filter_);
    const PathProbe probe = probe_path(target);
    // symlink_status looks at the link itself, where probe_path() follows it. A link to nowhere is
    // therefore Missing to the probe but exists here.
    std::error_code error;
    if (probe.kind == PathKind::Folder) {
        message_ = std::pair{std::string("chooser.is_folder"), shown_path(target.filename())};
    } else if (probe.kind == PathKind::File) {
        // This only raises the question. The run stays open until show() gets the reply.
        replacing_ = target;
    } else if (probe.kind != PathKind::Missing) {
        // A FIFO, a device or a socket is not replaced by a saved file.
        message_ = path_message(probe, target);
    } else if (fs::exists(fs::symlink_status(target, error))) {
        // A link that leads nowhere is replaced, after the question.
        replacing_ = target;
    } else {
        finish(target);
    }
}

void FileChooserDialog::finish(ChooserAnswer answer) {
    // The next run starts where this one found its file. Cancelling leaves the start folder alone.
    // The path has to be read before the answer is moved away.
    if (const auto* path = std::get_if<fs::path>(&answer)) start_folder_ = path->parent_path();
    answer_ = std::move(answer);
    open_ = false;
    // The answer came in by value, so callers may pass the path held in replacing_ even though it
    // is cleared here.
    replacing_.reset();
    replace_only_ = false;
}

// Hands the answer out once; later calls return nothing until another run ends.
std::optional<ChooserAnswer> FileChooserDialog::take_answer() { return std::exchange(answer_, std::nullopt); }

void FileChooserDialog::show(const tessix_ui::Context& ctx, tessix_kit::UiLanguage language) {
    if (!open_) return;
    const auto text = [language](std::string_view key) { return catalog_text(language, key); };
    const tessix_kit::KitTheme theme = tessix_kit::theme_for_context(ctx);
    const Id main_editor = saving_ ? kNameEditor : kPathEditor;

    // The keys the fields leave alone move through the list and confirm.
    const bool keys_to_list = ctx.read([&](const tessix_ui::ContextState& s) {
        // When some other widget has the focus, such as a button reached with Tab, the keys are
        // left to it.
        return s.focused == tessix_ui::kNoId || s.focused == kPathEditor || s.focused == kNameEditor;
    });
    // Focus comes before the caret. A caret move still pending from an earlier choice would undo
    // the selection of the whole text, so it is dropped.
    if (focus_due_) {
        focus_with_text_selected(ctx, main_editor, saving_ ? name_text_ : path_text_);
        focus_due_ = false;
        caret_due_ = false;
    } else if (caret_due_) {
        // The field's text was replaced by a choice in the list: the caret
        // goes to its end, no selection left over from the old text.
        const std::string& shown = saving_ ? name_text_ : path_text_;
        tessix_ui::TextEditState state;
        state.cursor = state.anchor = char_count(shown);
        tessix_ui::SingleLineEdit::store_state(ctx, main_editor, std::move(state));
        caret_due_ = false;
    }
    // Only the vertical arrows are set in the filter: Up and Down have to be there for
    // move_selection() below while a field keeps the focus.
    for (const Id editor : {kPathEditor, kNameEditor}) {
        ctx.set_focus_lock_filter(editor, tessix_ui::EventFilter{.tab = false, .horizontal_arrows = false,
                                                                 .vertical_arrows = true, .escape = false});
    }
    bool refused = false;
    // While the question is open the list gets no keys, and Escape answers the question alone.
    if (replacing_) {
        refused = tessix_kit::consume_escape(ctx);
    } else if (keys_to_list) {
        // Alt+Up goes to the parent folder. At the root there is no relative part left and nothing
        // happens.
        const bool parent = ctx.write([](tessix_ui::ContextState& s) {
            return s.input.consume_key(tessix_ui::Modifiers{.alt = true}, Key::ArrowUp);
        });
        if (parent && folder_.has_relative_path()) enter(folder_.parent_path());
        if (tessix_kit::consume_plain_key(ctx, Key::ArrowDown)) move_selection(1);
        if (tessix_kit::consume_plain_key(ctx, Key::ArrowUp)) move_selection(-1);
        if (tessix_kit::consume_plain_key(ctx, Key::PageDown)) move_selection(kPageRows);
        if (tessix_kit::consume_plain_key(ctx, Key::PageUp)) move_selection(-kPageRows);
    }

    tessix_kit::ModalSpec spec;
    spec.id = Id::from_str("lorvi-file-chooser");
    spec.title = title_;
    spec.close_label = std::string(text("action.close"));
    spec.width(kChooserWidth);
    spec.close_on_backdrop = false;
    // During the question Escape is read above. If the modal took it as well, it could close the
    // whole chooser instead of the question.
    spec.close_on_escape = !replacing_.has_value();
    // Clicks are only noted while drawing and acted on afterwards, because entering a folder
    // replaces the entries the rows are being drawn from.
    std::optional<std::size_t> clicked_row;
    std::optional<std::size_t> activated_row;
    bool go_parent = false;
    bool go_home = false;
    bool confirmed = false;
    bool cancelled = false;
    bool replace = false;
    const tessix_kit::ModalResult result = tessix_kit::show_modal(spec, ctx, [&](Ui& ui) -> std::optional<bool> {
        tessix_ui::Style spaced = ui.style();
        spaced.spacing.item_spacing = Vec2{6.0f, 8.0f};
        ui.set_style(spaced);
        const float width = ui.available_size().x;

        // The folder: parent, home and the path field.
        {
            Ui row = fixed_row(ui, kPathRow, 30.0f);
            go_parent = tessix_kit::IconButton{.tooltip = text("chooser.parent"), .icon = tessix_kit::icon::arrow_up,
                                               .size = 2}
                            .show(row)
                            .clicked;
            go_home = tessix_kit::IconButton{.tooltip = text("chooser.home"), .icon = tessix_kit::icon::home, .size = 2}
                          .show(row)
                          .clicked;
            // The field keeps at least 120 units, even when the row has less room left beside the
            // two buttons.
            const float field_width = std::max(row.available_size().x, 120.0f);
            if (tessix_kit::TextInput(kPathField, path_text_)
                    .with_label(text("chooser.folder"))
                    .with_icon(saving_ ? tessix_kit::icon::folder : tessix_kit::icon::document)
                    .width(field_width)
                    .show(row)
                    .changed) {
                // An edit takes the lead back from the list, so Enter now means the text, and a
                // message about the old text goes.
                selection_leads_ = false;
                message_.reset();
            }
            ui.advance_past_child(row);
        }

        // The list of the folder.
        const Rect list_rect = ui.allocate_space(Vec2{width, kListHeight});
        ui.painter().rect(list_rect, tessix_ui::CornerRadius::same(6), theme.surface,
                          tessix_ui::Stroke{1.0f, theme.border});
        Ui list = ui.child_ui(list_rect.shrink(1.0f), tessix_ui::Layout::vertical(), Id::from_str("lorvi-chooser-list"));
        // Clipping to the inside of the frame keeps half-scrolled rows from painting over the
        // border.
        list.set_clip_rect(list_rect.shrink(1.0f).intersect(ui.clip_rect()));
        if (entries_.empty()) {
            (void)tessix_kit::paint_text_at(list.painter(), list_rect.center(), tessix_kit::Anchor2::center_center(),
                                            text("chooser.empty"), tessix_ui::FontId::proportional(12.5f),
                                            theme.text_muted);
        } else {
            tessix_ui::ScrollArea::vertical()
                .id(Id::from_str("lorvi-chooser-list-scroll"))
                .max_height(list_rect.height() - 2.0f)
                .min_scrolled_height(list_rect.height() - 2.0f)
                .auto_shrink(false, false)
                .show(list, [&](Ui& content) {
                    const float w = content.available_size().x;
                    // Space for all rows is claimed at once, so the scroll range fits the whole
                    // folder although only the visible rows are drawn.
                    const Rect all = content.allocate_space(Vec2{w, static_cast<float>(entries_.size()) * kRowHeight});
                    const Rect clip = content.clip_rect();
                    // Scrolled down by 100 with 284 units visible, the first row is floor(100 /
                    // 26) = 3 and the end is ceil(384 / 26) + 1 = 16, so rows 3 to 15 are drawn.
                    // Negative values are raised to zero before the cast, since converting them to
                    // an unsigned type is undefined.
                    const auto first = static_cast<std::size_t>(std::max(0.0f, std::floor((clip.min.y - all.min.y) / kRowHeight)));
                    const auto last = std::min(
                        entries_.size(),
                        static_cast<std::size_t>(std::max(0.0f, std::ceil((clip.max.y - all.min.y) / kRowHeight))) + 1);
                    // The generation is part of each row's id, so a press or a first click on row
                    // 3 of the old folder does not carry over to row 3 of the folder just entered.
                    const Id rows = Id::from_str("lorvi-chooser-rows").with(std::to_string(generation_));
                    const tessix_ui::Painter& p = content.painter();
                    for (std::size_t i = first; i < last; ++i) {
                        const Rect row = Rect::from_min_size(all.min + Vec2{0.0f, static_cast<float>(i) * kRowHeight},
                                                             Vec2{w, kRowHeight});
                        const tessix_ui::Response r = content.interact(row, rows.with("row", i), tessix_ui::Sense::click_only());
                        const bool chosen = selected_ == i;
                        if (chosen || r.hovered) {
                            p.rect_filled(row.expand2(Vec2{-3.0f, -1.0f}), tessix_ui::CornerRadius::same(4),
                                          chosen ? tessix_kit::mix_color(theme.surface, theme.accent, 0.28f) : theme.hover);
                        }
                        const ChooserEntry& entry = entries_[i];
                        const Rect icon = Rect::from_min_size(row.min + Vec2{10.0f, 5.0f}, Vec2{16.0f, 16.0f});
                        tessix_kit::paint_icon(entry.folder ? tessix_kit::icon::folder : tessix_kit::icon::document, p,
                                               icon, entry.folder ? theme.accent : theme.text_muted);
                        // Of the 46 units taken off, 34 lie left of the name for the icon and 12
                        // stay free on the right.
                        const tessix_kit::ElidedText name = tessix_kit::layout_text_elided(
                            p, text_core::printable_text(entry.name), tessix_ui::FontId::proportional(13.0f),
                            w - 46.0f);
                        tessix_kit::paint_galley(p, name.galley, theme.text, row.min.x + 34.0f,
                                                 row.center().y - name.galley->height * 0.5f);
                        // The double click is tested first, so a frame that reports both activates
                        // the row and does not merely select it.
                        if (r.double_clicked) activated_row = i;
                        else if (r.clicked) clicked_row = i;
                    }
                    // The selected row comes into view wherever it is, drawn
                    // this frame or not.
                    if (scroll_due_ && selected_ && *selected_ < entries_.size()) {
                        const Rect row = Rect::from_min_size(
                            all.min + Vec2{0.0f, static_cast<float>(*selected_) * kRowHeight}, Vec2{w, kRowHeight});
                        // A row already fully in view does not move the list, so clicking it
                        // causes no jump.
                        if (row.min.y < clip.min.y || row.max.y > clip.max.y) content.scroll_to_rect(row, false);
                    }
                    // Scrolling happens once per selection; with the flag left set, the user could
                    // not scroll away from the selected row.
                    scroll_due_ = false;
                });
        }

        // The name to save as.
        if (saving_) {
            Ui row = fixed_row(ui, kNameRow, 30.0f);
            const std::string_view label = text("chooser.name");
            const tessix_ui::FontId label_font = tessix_ui::FontId::proportional(13.0f);
            const Rect label_at = row.allocate_space(
                Vec2{tessix_kit::measure_text_width(row.painter(), label, label_font) + 4.0f, 28.0f});
            (void)tessix_kit::paint_text_at(row.painter(), Vec2{label_at.min.x, label_at.center().y},
                                            tessix_kit::Anchor2::left_center(), label, label_font, theme.text_muted);
            if (tessix_kit::TextInput(kNameField, name_text_)
                    .with_label(text("chooser.name"))
                    .width(row.available_size().x)
                    .show(row)
                    .changed) {
                selection_leads_ = false;
                message_.reset();
            }
            ui.advance_past_child(row);
        }
        (void)tessix_kit::paint_text_at(
            ui.painter(), ui.allocate_space(Vec2{width, 16.0f}).left_top() + Vec2{0.0f, 8.0f}, tessix_kit::Anchor2::left_center(),
            filter_line(filter_), tessix_ui::FontId::proportional(12.0f), theme.text_muted);
        // The message is kept as a catalog key and a detail and looked up on every frame, so it
        // follows the language passed in. Without a detail the colon is left out too.
        if (message_) {
            std::string line(text(message_->first));
            if (!message_->second.empty()) line += ": " + elide_middle(message_->second, kShownPathChars);
            const tessix_ui::GalleyRef galley =
                tessix_kit::layout_text_wrapped(*ctx.fonts(), line, tessix_ui::FontId::proportional(12.5f), width);
            const Rect at = ui.allocate_space(Vec2{width, galley->height});
            tessix_kit::paint_galley(ui.painter(), galley, theme.danger, at.min.x, at.min.y);
        }

        // The buttons, or the question before a file is replaced.
        if (replacing_) {
            const std::string question = tessix_kit::fill_placeholder(
                text("chooser.replace_hint"), "name",
                elide_middle(text_core::printable_text(replacing_->filename().native()), kShownPathChars));
            const tessix_ui::GalleyRef galley =
                tessix_kit::layout_text_wrapped(*ctx.fonts(), question, tessix_ui::FontId::proportional(13.0f), width);
            const Rect at = ui.allocate_space(Vec2{width, galley->height});
            tessix_kit::paint_galley(ui.painter(), galley, theme.text, at.min.x, at.min.y);
        }
        Ui buttons = fixed_row(ui, Id::from_str("lorvi-chooser-buttons"), 30.0f);
        // Laid out from the right, so the button shown first, Replace or Save/Open, ends up at the
        // outer edge with Cancel to its left.
        Ui end = buttons.child_ui(buttons.available_rect(),
                                  tessix_ui::Layout::right_to_left().with_cross_align(tessix_ui::Align::Center),
                                  Id::from_str("lorvi-chooser-button-row"));
        // During the question Replace stands in for Save/Open, so confirmed stays false and the
        // name cannot be confirmed a second time.
        if (replacing_) {
            replace = tessix_kit::KitButton::danger(text("chooser.replace"))
                          .with_size(tessix_kit::ButtonSize::Medium)
                          .show(end)
                          .clicked;
        } else {
            confirmed = tessix_kit::KitButton::primary(text(saving_ ? "chooser.save" : "chooser.open"))
                            .with_size(tessix_kit::ButtonSize::Medium)
                            .with_min_width(84.0f)
                            .show(end)
                            .clicked;
        }
        cancelled = tessix_kit::KitButton::secondary(text("action.cancel"))
                        .with_size(tessix_kit::ButtonSize::Medium)
                        .show(end)
                        .clicked;
        // The inner region is closed before the row that holds it, so that the row's extent is
        // settled when the dialog moves past it.
        buttons.advance_past_child(end);
        ui.advance_past_child(buttons);
        return std::nullopt;
    });

    // Enter is read once the fields took this frame's typing: text typed
    // just before it belongs to what it confirms.
    bool entered = false;
    if (keys_to_list && open_) entered = tessix_kit::consume_plain_key(ctx, Key::Enter);
    // From here on one branch at most runs per frame, in order of precedence. Enter comes first
    // and, while the question is open, means yes.
    if (entered && replacing_) {
        finish(*replacing_);
    } else if (entered) {
        // When saving, Enter in the path field only changes the folder and never saves. Anything
        // there that is not a folder, a regular file included, gives a message.
        if (saving_ && ctx.has_focus(kPathEditor) && !selection_leads_) {
            const fs::path typed = field_path(path_text_, chosen_path_);
            const PathProbe probe = probe_path(typed);
            if (probe.kind == PathKind::Folder) {
                enter(typed);
            } else if (probe.kind == PathKind::TooLong || probe.kind == PathKind::Unreadable) {
                message_ = path_message(probe, typed);
            } else {
                message_ = std::pair{std::string("chooser.no_folder"), shown_path(typed)};
            }
        } else {
            confirm();
        }
    } else if (replace && replacing_) {
        finish(*replacing_);
    } else if ((cancelled || refused) && replace_only_) {
        // After ask_replace() both replace_only_ and replacing_ are set, so this case has to come
        // before the next one: a "no" ends the run and does not fall back to the list.
        finish(ChooserCancelled{});
    } else if ((cancelled || refused) && replacing_) {
        // Withdraws only the question; the folder and the name stay, ready for another choice.
        replacing_.reset();
    } else if (cancelled || result.dismissed) {
        finish(ChooserCancelled{});
    } else if (activated_row) {
        activate(*activated_row);
        // The keys go on to the question or the folder entered.
        if (open_) ctx.focus_request(main_editor);
    } else if (clicked_row) {
        // The focus goes back to the field afterwards, because the arrow keys and Enter reach the
        // list only while a field, or nothing, has it.
        select(clicked_row);
        ctx.focus_request(main_editor);
    } else if (go_parent) {
        if (folder_.has_relative_path()) enter(folder_.parent_path());
    } else if (go_home) {
        enter(home_);
    } else if (confirmed) {
        confirm();
    }
    // The answer is taken by the next frame's logic; a change shows at once.
    if (!open_ || entered || activated_row || clicked_row || go_parent || go_home || confirmed || replace || cancelled ||
        refused) {
        ctx.request_repaint();
    }
}

}  // namespace lorvane
