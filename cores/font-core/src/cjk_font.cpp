/*
 * Finds a CJK fallback font on disk, decides whether its file may be used and keeps the bytes for
 * the process. cjk_font_data runs the search once: search_cjk_font_file walks the places gathered
 * by cjk_search_places and passes each candidate to open_font_file, which judges the folder, reads
 * or maps the file, decodes brotli and checks the signature. A refusal travels back as a
 * FontRefusal; the search drops it, except for the file named in the environment, whose reason
 * goes into a notice. FontFileBytes holds either an owned vector or a mapping to be unmapped, so
 * it is moved along rather than copied.
 */
#include "font_core/cjk_font.hpp"

#include <brotli/decode.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "cjk_search.hpp"

namespace font_core {

namespace {

constexpr std::string_view brotli_name = "NotoSansCJKsc-Regular.otf.br";
constexpr std::string_view plain_name = "NotoSansCJKsc-Regular.otf";
constexpr std::array<std::string_view, 4> font_subdirectories = {
    "share/quillfen-software/fonts", "Resources/fonts", "resources/fonts", "fonts"};
// The directory and up to five of its ancestors.
constexpr int searched_levels = 6;
constexpr std::size_t brotli_buffer_bytes = 4096;
// A starting capacity of 16 MiB that saves repeated growth; the limit on the decoded size is
// max_font_file_bytes.
constexpr std::size_t brotli_initial_capacity = 16u << 20;

// Reads `size` bytes from the start of an open file. A file that grew
// after fstat is read only up to the checked size; one that shrank is a
// failed read.
std::expected<FontFileBytes, FontRefusal> read_whole(int fd, std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    std::size_t filled = 0;
    // read may return fewer bytes than asked for, so the loop goes on from `filled`. A signal
    // before any data is retried, and a return of 0 means the file ended early. A size of 0 skips
    // the loop and gives an empty result, which the signature check later turns down.
    while (filled < bytes.size()) {
        const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return std::unexpected(FontRefusal::Unreadable);
        }
        filled += static_cast<std::size_t>(got);
    }
    return FontFileBytes(std::move(bytes));
}

// Reads the whole file when it is a regular file of at most the limit; with
// `may_map`, maps it instead when only root may change it and its file
// system can map it.
std::expected<FontFileBytes, FontRefusal> read_bounded(const std::filesystem::path& path, bool may_map) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(FontRefusal::Unreadable);
    }
    // Starts out as a refusal, so a failed fstat or a file that is not regular needs no
    // assignment, and every path reaches the single close below.
    std::expected<FontFileBytes, FontRefusal> result = std::unexpected(FontRefusal::Unreadable);
    struct stat info {};
    // Asks the open descriptor rather than the path, so the file that is checked is the file that
    // is read.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) {
        // not a regular file: unreadable
    } else if (static_cast<std::uint64_t>(info.st_size) > max_font_file_bytes) {
        result = std::unexpected(FontRefusal::TooLarge);
    } else {
        const auto size = static_cast<std::size_t>(info.st_size);
        // A mapping shows later changes to the file, and touching pages beyond a shortened file
        // kills the process with SIGBUS. So the file itself, and not only its folder, must be
        // writable by root alone.
        const bool only_root_changes = info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
        // mmap rejects a length of 0, so an empty file goes the way of read_whole, as does a file
        // whose mapping failed.
        void* mapped = may_map && only_root_changes && size > 0
                           ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0)
                           : MAP_FAILED;
        if (mapped != MAP_FAILED) {
            // The mapping outlives the descriptor, which is closed below; the FontFileBytes now
            // has to unmap it.
            result = FontFileBytes::mapping(static_cast<const std::uint8_t*>(mapped), size);
        } else {
            // Read, also where the file system cannot map the file.
            result = read_whole(fd, size);
        }
    }
    ::close(fd);
    return result;
}

// Streams the brotli data through 4096-byte buffers; none when the data is
// corrupt, truncated or decodes to more than the limit.
std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> input) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> output;
    output.reserve(brotli_initial_capacity);
    std::array<std::uint8_t, brotli_buffer_bytes> out_buffer{};
    std::size_t consumed = 0;
    bool ok = false;
    bool too_large = false;
    BrotliDecoderResult status = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
    while (!too_large) {
        // Input is offered in pieces of at most 4096 bytes: 10000 bytes arrive as 4096, 4096 and
        // 1808, and then the piece is empty.
        const std::size_t chunk = std::min(brotli_buffer_bytes, input.size() - consumed);
        std::size_t available_in = chunk;
        const std::uint8_t* next_in = input.data() + consumed;
        // The decoder wants more but nothing is left. Without this check the loop would offer it
        // empty input for ever.
        if (status == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && chunk == 0) {
            break;  // truncated
        }
        // One piece of input can decode to far more than 4096 bytes, so the output buffer is
        // emptied and offered again until the decoder stops asking for room.
        do {
            std::size_t available_out = out_buffer.size();
            std::uint8_t* next_out = out_buffer.data();
            status = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out,
                                                   nullptr);
            const std::size_t produced = out_buffer.size() - available_out;
            // Tested before the bytes are appended, so a small file that expands enormously cannot
            // push the output past the limit.
            if (output.size() + produced > max_font_file_bytes) {
                too_large = true;
                break;
            }
            output.insert(output.end(), out_buffer.begin(), out_buffer.begin() + static_cast<std::ptrdiff_t>(produced));
        } while (status == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
        // Advances only by what the decoder took; bytes it left are offered again in the next
        // piece.
        consumed += chunk - available_in;
        if (too_large) {
            break;
        }
        if (status == BROTLI_DECODER_RESULT_SUCCESS) {
            ok = true;
            break;
        }
        if (status == BROTLI_DECODER_RESULT_ERROR) {
            break;
        }
    }
    // Every break above leads here, so the decoder is released after a failure too.
    BrotliDecoderDestroyInstance(state);
    if (!ok) {
        return std::nullopt;
    }
    return output;
}

// Looks up the address of this very function, which gives the shared library or program that
// contains this code. Fonts installed beside a library are thus found even when the host program
// lives elsewhere. The result is empty when the lookup fails, and the caller then leaves it out.
std::filesystem::path module_directory() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&module_directory), &info) != 0 && info.dli_fname != nullptr &&
        info.dli_fname[0] != '\0') {
        std::error_code error;
        const auto file = std::filesystem::canonical(info.dli_fname, error);
        if (!error) {
            return file.parent_path();
        }
    }
    return {};
}

std::filesystem::path executable_directory() {
    std::error_code error;
    // The link /proc/self/exe points at the running program on Linux; where it cannot be read the
    // result is empty.
    const auto file = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path{} : file.parent_path();
}

void trim_to_size(std::vector<std::uint8_t>& bytes) { bytes.shrink_to_fit(); }

}  // namespace

bool has_font_signature(std::span<const std::uint8_t> bytes) {
    // Also guarantees that the four-byte comparisons below stay inside the data: 11 bytes are
    // refused, 12 are compared.
    if (bytes.size() <= 11) {
        return false;
    }
    constexpr std::array<std::array<std::uint8_t, 4>, 4> signatures = {{
        {0x00, 0x01, 0x00, 0x00}, {'O', 'T', 'T', 'O'}, {'t', 'r', 'u', 'e'}, {'t', 't', 'c', 'f'}}};
    return std::any_of(signatures.begin(), signatures.end(),
                       [&](const auto& s) { return std::equal(s.begin(), s.end(), bytes.begin()); });
}

namespace {

// Whether anyone but root and this user belongs to the group, by the
// group's list or as the group of their own.
bool group_has_other_members(gid_t group) {
    // The effective user is the one whose rights apply when files are opened.
    const uid_t self = ::geteuid();
    const auto other = [self](uid_t uid) { return uid != 0 && uid != self; };
    std::vector<char> buffer(16384);
    struct group entry {};
    struct group* found = nullptr;
    int status = 0;
    // ERANGE means the entry did not fit, so the buffer doubles from 16 KiB up to 16 MiB. An entry
    // still too large then leaves ERANGE in status and counts as having other members.
    while ((status = ::getgrgid_r(group, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 24)) {
        buffer.resize(buffer.size() * 2);
    }
    if (status != 0) {
        return true;  // the group cannot be read: assume the worst
    }
    // A group without an entry has no member list to check, but users may still have it as their
    // own group, so the walk below runs in either case.
    if (found != nullptr) {
        std::vector<char> user_buffer(16384);
        for (char** name = entry.gr_mem; name != nullptr && *name != nullptr; ++name) {
            struct passwd user {};
            struct passwd* member = nullptr;
            if (::getpwnam_r(*name, &user, user_buffer.data(), user_buffer.size(), &member) != 0 ||
                member == nullptr || other(member->pw_uid)) {
                return true;  // a member of another name, or one that cannot be told apart
            }
        }
    }
    // Users whose own group it is.
    bool others = false;
    // The group's list usually leaves out users who have the group as their primary one, so the
    // password entries are walked for them, stopping at the first who is neither root nor this
    // user.
    std::vector<char> user_buffer(16384);
    ::setpwent();
    struct passwd user {};
    struct passwd* next = nullptr;
    while (!others && ::getpwent_r(&user, user_buffer.data(), user_buffer.size(), &next) == 0 && next != nullptr) {
        others = next->pw_gid == group && other(next->pw_uid);
    }
    ::endpwent();
    return others;
}

}  // namespace

FontRefusal folder_refusal(const std::filesystem::path& directory) {
    struct stat info {};
    if (::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return FontRefusal::Unreadable;
    }
    // An owner can give himself write permission at any time, so a folder of another user is
    // refused whatever its mode bits say.
    if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
        return FontRefusal::ForeignFolder;
    }
    // The costly walk through groups and users happens only for a group-writable folder: mode 0755
    // passes without it, 0775 needs it, and 0777 is refused before it.
    if ((info.st_mode & S_IWOTH) != 0 || ((info.st_mode & S_IWGRP) != 0 && group_has_other_members(info.st_gid))) {
        return FontRefusal::OpenFolder;
    }
    return FontRefusal::None;
}

// The source is left with a null mapping, so exactly one object unmaps the memory.
FontFileBytes::FontFileBytes(FontFileBytes&& other) noexcept
    : owned_(std::move(other.owned_)), mapped_(std::exchange(other.mapped_, nullptr)),
      mapped_size_(std::exchange(other.mapped_size_, 0)) {}

FontFileBytes& FontFileBytes::operator=(FontFileBytes&& other) noexcept {
    // Moving an object onto itself would otherwise unmap the memory it is about to keep. An older
    // mapping is released before its pointer is overwritten.
    if (this != &other) {
        if (mapped_ != nullptr) {
            ::munmap(const_cast<std::uint8_t*>(mapped_), mapped_size_);
        }
        owned_ = std::move(other.owned_);
        mapped_ = std::exchange(other.mapped_, nullptr);
        mapped_size_ = std::exchange(other.mapped_size_, 0);
    }
    return *this;
}

FontFileBytes::~FontFileBytes() {
    // A null pointer means the bytes are in the vector, which frees itself.
    if (mapped_ != nullptr) {
        ::munmap(const_cast<std::uint8_t*>(mapped_), mapped_size_);
    }
}

// Takes over a mapping made by mmap. The size must be the mapped length, because munmap is later
// called with it.
FontFileBytes FontFileBytes::mapping(const std::uint8_t* data, std::size_t size) {
    FontFileBytes held;
    held.mapped_ = data;
    held.mapped_size_ = size;
    return held;
}

// Callable only on an object that is being given up: owned bytes move out without a copy. Mapped
// bytes are copied, since a vector cannot own a mapping, and the destructor still unmaps them.
std::vector<std::uint8_t> FontFileBytes::into_vector() && {
    if (mapped_ == nullptr) {
        return std::move(owned_);
    }
    return {mapped_, mapped_ + mapped_size_};
}

std::expected<FontFileBytes, FontRefusal> open_font_file(const std::filesystem::path& path, bool may_map) {
    std::error_code error;
    // The directory that really holds the file decides, after symbolic links.
    const auto real = std::filesystem::canonical(path, error);
    if (error) {
        return std::unexpected(FontRefusal::Unreadable);
    }
    // The folder is judged before the file is opened, so nothing is read from a refused one.
    if (const FontRefusal folder = folder_refusal(real.parent_path()); folder != FontRefusal::None) {
        return std::unexpected(folder);
    }
    // The name as given decides about decoding, not the name a symbolic link leads to.
    const bool brotli = path.extension() == ".br";
    // Compressed bytes are dropped once decoded, so they are read even when mapping is allowed.
    auto bytes = read_bounded(real, may_map && !brotli);
    if (!bytes) {
        return bytes;
    }
    if (brotli) {
        // The decoder reads from `bytes`, which is replaced only after decoding has finished.
        auto decoded = brotli_decode(bytes->bytes());
        if (!decoded) {
            return std::unexpected(FontRefusal::BadBrotli);
        }
        // The decoder reserved more than most fonts need.
        trim_to_size(*decoded);
        *bytes = FontFileBytes(std::move(*decoded));
    }
    // Comes after decoding, so for a compressed file it judges the font inside and not the brotli
    // stream.
    if (!has_font_signature(bytes->bytes())) {
        return std::unexpected(FontRefusal::NotAFont);
    }
    return bytes;
}

std::expected<std::vector<std::uint8_t>, FontRefusal> read_font_file(const std::filesystem::path& path) {
    // Mapping is off, so into_vector below can hand over the bytes without copying them.
    auto bytes = open_font_file(path, false);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    return std::move(*bytes).into_vector();
}

std::string font_refusal_text(FontRefusal refusal, const std::filesystem::path& path) {
    // The folder that was judged: the one that really holds the file.
    std::error_code error;
    const std::filesystem::path real = std::filesystem::canonical(path, error);
    // When the path cannot be resolved, the folder of the path as given is named instead.
    const std::string folder = (error ? path : real).parent_path().string();
    switch (refusal) {
        case FontRefusal::None: break;
        case FontRefusal::Unreadable: return "it cannot be read as a regular file";
        case FontRefusal::TooLarge: return "it is larger than 64 MiB";
        case FontRefusal::ForeignFolder: return "its folder " + folder + " belongs to a user other than you and root";
        case FontRefusal::OpenFolder:
            return "its folder " + folder + " can be written by users other than you and root";
        case FontRefusal::BadBrotli: return "its brotli data is corrupt or decodes to more than 64 MiB";
        case FontRefusal::NotAFont: return "it does not start like a font file";
    }
    return "it was refused";
}

// Drops the reason for a refusal; read_font_file is the variant that keeps it.
std::optional<std::vector<std::uint8_t>> load_font_file(const std::filesystem::path& path) {
    auto bytes = read_font_file(path);
    if (!bytes) {
        return std::nullopt;
    }
    return std::move(*bytes);
}

CjkSearchPlaces cjk_search_places() {
    CjkSearchPlaces places;
    if (const char* value = std::getenv("QUILLFEN_CJK_FONT_PATH"); value != nullptr) {
        places.environment_path = std::filesystem::path(value);
    }
    // The library's folder comes before the program's. When this code is linked into the program
    // both are the same, and the second is left out so that no place is searched twice.
    for (const auto& directory : {module_directory(), executable_directory()}) {
        if (!directory.empty() &&
            std::find(places.base_directories.begin(), places.base_directories.end(), directory) ==
                places.base_directories.end()) {
            places.base_directories.push_back(directory);
        }
    }
#ifdef FONT_CORE_SOURCE_ASSETS
    places.source_assets = std::filesystem::path(FONT_CORE_SOURCE_ASSETS);
#endif
    places.system_files = {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
                           "/usr/share/fonts/noto-cjk/NotoSansCJK-Regular.ttc"};
    return places;
}

// The line and its newline go out in one call.
void print_font_notice(const std::string& line) { std::fputs((line + "\n").c_str(), stderr); }

std::optional<FontFileBytes> search_cjk_font_file(const CjkSearchPlaces& places,
                                                  const std::function<void(const std::string&)>& notice,
                                                  bool may_map) {
    // Only the system's own files are mapped: they are replaced, not
    // rewritten, when their package changes.
    const auto take = [](const std::filesystem::path& path, bool map) -> std::optional<FontFileBytes> {
        auto bytes = open_font_file(path, map);
        if (!bytes) {
            return std::nullopt;
        }
        return std::move(*bytes);
    };
    if (places.environment_path) {
        // A font the user named is worth a word when it cannot be used.
        auto bytes = open_font_file(*places.environment_path, false);
        if (bytes) {
            return std::move(*bytes);
        }
        // The notice may be an empty function, which must not be called. The search goes on after
        // a refusal either way.
        if (notice) {
            notice("font-core: QUILLFEN_CJK_FONT_PATH names " + places.environment_path->string() +
                   ", which is not used: " + font_refusal_text(bytes.error(), *places.environment_path) +
                   "; looking in the usual places instead");
        }
    }
    for (const auto& base : places.base_directories) {
        std::filesystem::path directory = base;
        // Each level offers four folders with two names, so one base directory costs at most 6 * 8
        // = 48 attempts. From /opt/app/bin the levels are that folder, /opt/app, /opt and /, and
        // the check below then ends the climb after four.
        for (int level = 0; level < searched_levels; ++level) {
            for (const std::string_view sub : font_subdirectories) {
                for (const std::string_view name : {brotli_name, plain_name}) {
                    if (auto bytes = take(directory / sub / name, false)) {
                        return bytes;
                    }
                }
            }
            // The parent of the root is the root itself, so without this the remaining levels
            // would search it again.
            if (!directory.has_relative_path()) {
                break;  // the root has no ancestor
            }
            directory = directory.parent_path();
        }
    }
    if (places.source_assets) {
        for (const std::string_view name : {brotli_name, plain_name}) {
            if (auto bytes = take(*places.source_assets / name, false)) {
                return bytes;
            }
        }
    }
    for (const auto& file : places.system_files) {
        // The only place where the caller's may_map is passed on; the candidates above are taken
        // with mapping off.
        if (auto bytes = take(file, may_map)) {
            return bytes;
        }
    }
    return std::nullopt;
}

std::vector<std::uint8_t> search_cjk_font(const CjkSearchPlaces& places,
                                          const std::function<void(const std::string&)>& notice) {
    auto found = search_cjk_font_file(places, notice, false);
    // Nothing was mapped, so the bytes are moved out; a failed search becomes an empty vector.
    return found ? std::move(*found).into_vector() : std::vector<std::uint8_t>{};
}

std::vector<std::uint8_t> load_cjk_font() { return search_cjk_font(cjk_search_places(), print_font_notice); }

std::span<const std::uint8_t> cjk_font_data() {
    static std::once_flag once;
    // The object stays on the heap without being deleted, so spans handed out remain valid even
    // while static objects are destroyed at exit.
    static FontFileBytes* held = nullptr;  // never released
    // If the search throws, the flag stays unset and a later call searches again.
    std::call_once(once, [] {
        // The system's collection is mapped: it is read as glyphs are drawn,
        // not all of it before the first.
        std::optional<FontFileBytes> found = search_cjk_font_file(cjk_search_places(), print_font_notice, true);
        // A failed search also stores an object, an empty one, so `held` is not null afterwards
        // and later calls return the empty span without searching.
        held = new FontFileBytes(found ? std::move(*found) : FontFileBytes(std::vector<std::uint8_t>{}));
        // Empty can only mean that nothing was found, because open_font_file refuses anything of
        // 11 bytes or fewer.
        if (held->bytes().empty()) {
            std::fputs("font-core: no usable CJK fallback font was found; set QUILLFEN_CJK_FONT_PATH or install "
                       "the Noto Sans CJK fonts (PDF export needs one)\n",
                       stderr);
        }
    });
    return held->bytes();
}

}  // namespace font_core
