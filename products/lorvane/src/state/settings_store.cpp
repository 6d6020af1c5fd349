/*
 * Loads and saves the appearance and the recent files, and sets up the UI language and the fonts
 * at start. Saving turns the recent list into text with quoted, escaped paths; loading parses it
 * with a cursor that the small token readers share and move forward. An entry that does not parse
 * is passed over by rewinding to its start and scanning to its end, so entries after it can still
 * be read. Writer and reader must agree on the escapes, or stored paths come back changed or not
 * at all.
 */
#include "state/settings_store.hpp"

#include <hb.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "state/code_points.hpp"
#include "state/file_kinds.hpp"
#include "tessix_kit/fonts/fonts.hpp"
#include "tessix_kit/i18n/kit_catalog.hpp"
#include "tessix_kit/i18n/locale.hpp"
#include "tessix_notation_kit/music_font.hpp"
#include "text_core/utf8_text.hpp"

namespace lorvane {

namespace {

using detail::append_utf8;

// Not printable (control, format, surrogate, private use, unassigned, line
// and paragraph separators, spaces other than U+0020) or a combining mark.
bool needs_unicode_escape(char32_t point) {
    if (point == U' ') {
        return false;
    }
    switch (hb_unicode_general_category(hb_unicode_funcs_get_default(), point)) {
    case HB_UNICODE_GENERAL_CATEGORY_CONTROL:
    case HB_UNICODE_GENERAL_CATEGORY_FORMAT:
    case HB_UNICODE_GENERAL_CATEGORY_SURROGATE:
    case HB_UNICODE_GENERAL_CATEGORY_PRIVATE_USE:
    case HB_UNICODE_GENERAL_CATEGORY_UNASSIGNED:
    case HB_UNICODE_GENERAL_CATEGORY_LINE_SEPARATOR:
    case HB_UNICODE_GENERAL_CATEGORY_PARAGRAPH_SEPARATOR:
    case HB_UNICODE_GENERAL_CATEGORY_SPACE_SEPARATOR:
    case HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK:
    case HB_UNICODE_GENERAL_CATEGORY_SPACING_MARK:
    case HB_UNICODE_GENERAL_CATEGORY_ENCLOSING_MARK:
        return true;
    default:
        return false;
    }
}

// Paths are bytes: a byte sequence that is not UTF-8 is written as one
// "\x" escape with two lower-case hex digits per byte, which the reader
// turns back into the same bytes.
void append_quoted_path(std::string& out, std::string_view path) {
    out += '"';
    std::size_t at = 0;
    while (at < path.size()) {
        const text_core::Utf8Char decoded = text_core::decode_utf8_char(path.substr(at));
        // U+FFFD comes back for a malformed sequence, but a path may also hold a real U+FFFD,
        // stored as EF BF BD. Comparing the bytes tells them apart: the real one goes on below as
        // a character, malformed bytes are escaped singly.
        if (decoded.code == U'\uFFFD' && !path.substr(at).starts_with("\xEF\xBF\xBD")) {
            for (std::size_t i = 0; i < decoded.length; ++i) {
                out += fmt::format("\\x{:02x}", static_cast<unsigned char>(path[at + i]));
            }
            at += decoded.length;
            continue;
        }
        const char32_t point = detail::next_code_point(path, at);
        switch (point) {
        case U'\0':
            out += "\\0";
            continue;
        case U'\t':
            out += "\\t";
            continue;
        case U'\r':
            out += "\\r";
            continue;
        case U'\n':
            out += "\\n";
            continue;
        case U'\'':
            out += "\\'";
            continue;
        case U'"':
            out += "\\\"";
            continue;
        case U'\\':
            out += "\\\\";
            continue;
        default:
            break;
        }
        if (needs_unicode_escape(point)) {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(point));
        } else {
            append_utf8(out, point);
        }
    }
    out += '"';
}

// A reader over the stored text; every method reports failure by false.
class RecentListReader {
public:
    // Keeps only a view, so the text must outlive the reader.
    explicit RecentListReader(std::string_view text) : text_(text) {}

    void skip_space() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' ||
                                      text_[at_] == '\r')) {
            ++at_;
        }
    }
    bool take(char c) {
        skip_space();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    bool take_word(std::string_view word) {
        skip_space();
        // A prefix test without a word boundary: "Somewhat" passes as "Some", and the caller's
        // next take then fails on the rest. substr throws when at_ is past the end, so the methods
        // must leave it within the size.
        if (text_.substr(at_).starts_with(word)) {
            at_ += word.size();
            return true;
        }
        return false;
    }
    bool at_end() {
        skip_space();
        return at_ == text_.size();
    }
    bool next_is(char c) {
        skip_space();
        return at_ < text_.size() && text_[at_] == c;
    }
    std::size_t position() const { return at_; }
    // From `from` to the next comma or closing bracket outside quotes and
    // parentheses (left unread), or to the end: past one entry the reader
    // could not take.
    void skip_entry(std::size_t from) {
        // A failed read can stop anywhere, even inside a quoted path; scanning again from the
        // start of the entry makes depth and quoted right.
        at_ = from;
        int depth = 0;
        bool quoted = false;
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (quoted) {
                // A backslash takes the next character with it, so an escaped quote does not end
                // the path.
                at_ += c == '\\' ? 2 : 1;
                quoted = c != '"';
                continue;
            }
            // In ("/a,b",Bad),("/c",None) the commas inside the parentheses are passed, and the
            // scan stops at the one after the first closing parenthesis.
            if (depth == 0 && (c == ',' || c == ']')) {
                return;
            }
            // A stray closing parenthesis leaves depth at 0; below zero, the test above would miss
            // the next comma.
            depth += c == '(' ? 1 : c == ')' && depth > 0 ? -1 : 0;
            quoted = c == '"';
            ++at_;
        }
        // A backslash as the last character moves at_ one past the end; this brings it back.
        at_ = text_.size();
    }
    // A path: UTF-8 text with escapes, and "\x" escapes for the bytes of a
    // path that is not UTF-8. Raw bytes that are not UTF-8 are no writing
    // of ours (a hand edit or a damaged file): such a path does not read.
    std::optional<std::string> quoted() {
        if (!take('"')) {
            return std::nullopt;
        }
        std::string out;
        // Where the bytes copied unescaped since the last escape begin in out. Only that run must
        // be UTF-8; checking all of out would refuse a path holding \xff.
        std::size_t raw_from = 0;
        const auto raw_run_reads = [&] { return text_core::is_valid_utf8(std::string_view(out).substr(raw_from)); };
        while (at_ < text_.size()) {
            const char c = text_[at_++];
            if (c == '"') {
                return raw_run_reads() ? std::optional<std::string>(std::move(out)) : std::nullopt;
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            // The raw run ends here and is checked before the escape is added, so a character
            // written half raw and half escaped is refused.
            if (at_ >= text_.size() || !raw_run_reads()) {
                return std::nullopt;
            }
            const char e = text_[at_++];
            switch (e) {
            case '0':
                out += '\0';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case 'n':
                out += '\n';
                break;
            case '\'':
            case '"':
            case '\\':
                out += e;
                break;
            case 'x': {
                const auto hex = [&](std::size_t i) {
                    // Past the end '\0' is used, which is no hex digit, so a cut-off \xf fails.
                    const char h = i < text_.size() ? text_[i] : '\0';
                    return h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
                };
                const int high = hex(at_);
                const int low = hex(at_ + 1);
                if (high < 0 || low < 0) {
                    return std::nullopt;
                }
                // c3 gives 12 * 16 + 3 = 195. Exactly two digits are taken, so in \xffb the b is
                // an ordinary character.
                out += static_cast<char>(high * 16 + low);
                at_ += 2;
                break;
            }
            case 'u': {
                if (at_ >= text_.size() || text_[at_] != '{') {
                    return std::nullopt;
                }
                const std::size_t close = text_.find('}', at_);
                // One to six digits, so the value is at most 0xFFFFFF and the 32-bit sum below
                // cannot overflow.
                if (close == std::string_view::npos || close == at_ + 1 || close - at_ - 1 > 6) {
                    return std::nullopt;
                }
                std::uint32_t point = 0;
                for (std::size_t i = at_ + 1; i < close; ++i) {
                    const char h = text_[i];
                    const int digit = h >= '0' && h <= '9'   ? h - '0'
                                      : h >= 'a' && h <= 'f' ? h - 'a' + 10
                                      : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                             : -1;
                    if (digit < 0) {
                        return std::nullopt;
                    }
                    point = point * 16 + static_cast<std::uint32_t>(digit);
                }
                // Surrogates and values above 0x10FFFF have no valid UTF-8 form.
                if (point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
                    return std::nullopt;
                }
                append_utf8(out, point);
                at_ = close + 1;
                break;
            }
            default:
                return std::nullopt;
            }
            raw_from = out.size();
        }
        return std::nullopt;
    }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

// Keeps the order given and neither removes repeats nor applies the limit; load_settings does both
// when reading.
std::string encode_recent_list(const std::vector<RecentEntry>& entries) {
    std::string out = "[";
    bool first = true;
    for (const RecentEntry& entry : entries) {
        if (!first) {
            out += ',';
        }
        first = false;
        out += '(';
        append_quoted_path(out, entry.path.native());
        out += ',';
        // Off and Unset must stay apart: Some(false) reads back as Off, None as Unset.
        out += entry.mode == SeparationMode::On ? "Some(true)" : entry.mode == SeparationMode::Off ? "Some(false)" : "None";
        out += ')';
    }
    out += ']';
    return out;
}

namespace {

// One entry of the list with modes, or nothing when it does not read.
std::optional<RecentEntry> read_entry(RecentListReader& reader) {
    // On failure the reader stays where it stopped; read_list does the rewinding.
    if (!reader.take('(')) {
        return std::nullopt;
    }
    std::optional<std::string> path = reader.quoted();
    if (!path || path->empty() || !reader.take(',')) {
        return std::nullopt;
    }
    SeparationMode mode = SeparationMode::Unset;
    if (reader.take_word("Some")) {
        if (!reader.take('(')) {
            return std::nullopt;
        }
        if (reader.take_word("true")) {
            mode = SeparationMode::On;
        } else if (reader.take_word("false")) {
            mode = SeparationMode::Off;
        } else {
            return std::nullopt;
        }
        if (!reader.take(')')) {
            return std::nullopt;
        }
    } else if (!reader.take_word("None")) {
        return std::nullopt;
    }
    if (!reader.take(')')) {
        return std::nullopt;
    }
    return RecentEntry{.path = std::filesystem::path(std::move(*path)), .mode = mode};
}

// A bracketed list whose entries are read by `read_one`; an entry it does
// not take (and an empty item between two commas) is skipped and the rest
// are kept. Nothing when the text is no list at all, or when not one entry
// could be read from a list that was broken or cut short.
template <typename ReadOne>
std::optional<std::vector<RecentEntry>> read_list(std::string_view text, ReadOne read_one) {
    RecentListReader reader(text);
    if (!reader.take('[')) {
        return std::nullopt;
    }
    std::vector<RecentEntry> entries;
    bool skipped = false;
    bool closed = false;
    while (!reader.at_end()) {
        if (reader.take(']')) {
            closed = true;
            break;
        }
        // Stray commas are not damage: [,] leaves skipped false and gives an empty list.
        if (reader.take(',')) {
            continue;
        }
        // White space is already passed and the takes above refused, so this is neither a comma
        // nor a closing bracket: skip_entry moves at least one character and the loop cannot hang.
        const std::size_t start = reader.position();
        std::optional<RecentEntry> entry = read_one(reader);
        // An entry counts only when a comma or bracket follows. For [("/a",None),("/b",None)
        // without its closing bracket, /a is kept and /b dropped, though it parsed.
        if (entry && (reader.next_is(',') || reader.next_is(']'))) {
            entries.push_back(std::move(*entry));
        } else {
            skipped = true;
            reader.skip_entry(start);
        }
    }
    // [] gives an empty list, while a lone [ or a list of only bad entries gives nothing, which
    // lets load_settings try the older key.
    if (entries.empty() && (skipped || !closed)) {
        return std::nullopt;
    }
    return entries;
}

}  // namespace

std::optional<std::vector<RecentEntry>> decode_recent_list(std::string_view text) {
    return read_list(text, read_entry);
}

std::optional<std::vector<RecentEntry>> decode_older_recent_list(std::string_view text) {
    // Takes bare quoted paths; an entry in parentheses fails at the missing quote, so the two
    // forms do not mix.
    return read_list(text, [](RecentListReader& reader) -> std::optional<RecentEntry> {
        std::optional<std::string> path = reader.quoted();
        if (!path || path->empty()) {
            return std::nullopt;
        }
        return RecentEntry{.path = std::filesystem::path(std::move(*path)), .mode = SeparationMode::Unset};
    });
}

std::vector<tessix_ui::FontLoadError> register_application_fonts(const tessix_ui::Context& ctx) {
    return register_application_fonts(ctx, tessix_kit::cjk_font_instance());
}

std::vector<tessix_ui::FontLoadError> register_application_fonts(const tessix_ui::Context& ctx,
                                                                 const tessix_ui::FontData& cjk) {
    std::vector<tessix_ui::FontLoadError> failed = tessix_kit::register_kit_fonts(ctx, cjk);
    std::vector<tessix_ui::FontLoadError> music = tessix_notation_kit::register_music_font(ctx);
    // The music font is registered even when kit fonts failed, and its errors follow theirs.
    failed.insert(failed.end(), std::make_move_iterator(music.begin()), std::make_move_iterator(music.end()));
    return failed;
}

std::optional<std::string> read_language_variable() {
    const char* value = std::getenv("LORVANE_LANGUAGE");
    // The value is copied, because the buffer behind getenv may change with the environment.
    return value ? std::optional<std::string>(value) : std::nullopt;
}

StoredSettings load_settings(const tessix_ui::Context& ctx, const tessix_ui::KeyValueStorage* storage,
                             const std::optional<std::string>& language_variable) {
    const tessix_kit::UiLanguage system_language = tessix_kit::resolve_active_language(ctx);

    StoredSettings settings;
    // A value that is not UTF-8 counts as unset and gives the system language, whereas a readable
    // but unknown tag gives English.
    if (language_variable && text_core::is_valid_utf8(*language_variable)) {
        settings.language = tessix_kit::language_or_english(tessix_kit::parse_language_tag(*language_variable));
    } else {
        settings.language = system_language;
    }
    // Done before the storage check, so the choice is stored in the context even when there is no
    // storage.
    tessix_kit::store_language_selection(ctx, settings.language);

    if (storage == nullptr) {
        return settings;
    }
    if (const std::optional<std::string> appearance = storage->get_string(kAppearanceKey)) {
        // An unknown stored word reads as System, not as the default Dark, and still counts as
        // stored.
        settings.appearance = *appearance == "dark"    ? tessix_kit::ThemeMode::Dark
                              : *appearance == "light" ? tessix_kit::ThemeMode::Light
                                                       : tessix_kit::ThemeMode::System;
        settings.appearance_stored = true;
    }
    std::optional<std::vector<RecentEntry>> recent;
    if (const std::optional<std::string> text = storage->get_string(kRecentKey)) {
        recent = decode_recent_list(*text);
    }
    // An empty list under the newer key is a result too, so the older key is then not consulted.
    if (!recent) {
        if (const std::optional<std::string> older = storage->get_string(kOlderRecentKey)) {
            recent = decode_older_recent_list(*older);
        }
    }
    if (recent) {
        // The list as the start screen and the menu show it: at most the
        // limit, without repeats, however many entries the file holds.
        for (RecentEntry& entry : *recent) {
            // The limit counts kept entries, so repeats do not use it up: a, b, a, c gives a, b,
            // c, with the mode of the first a.
            if (settings.recent.size() == kRecentLimit) {
                break;
            }
            if (std::ranges::none_of(settings.recent,
                                     [&](const RecentEntry& kept) { return recent_paths_equal(kept.path, entry.path); })) {
                settings.recent.push_back(std::move(entry));
            }
        }
    }
    return settings;
}

void save_settings(tessix_ui::KeyValueStorage& storage, tessix_kit::ThemeMode appearance,
                   const std::vector<RecentEntry>& recent) {
    storage.set_string(kAppearanceKey, appearance == tessix_kit::ThemeMode::Dark    ? "dark"
                                       : appearance == tessix_kit::ThemeMode::Light ? "light"
                                                                                    : "system");
    // An empty list is written as [], which decodes, so the next load does not bring the older
    // list back.
    storage.set_string(kRecentKey, encode_recent_list(recent));
}

}  // namespace lorvane
