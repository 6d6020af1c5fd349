// Test helpers: a raw ZIP builder with full control over every field (for
// archives our writer would never produce), temporary directories and
// small file utilities.
#pragma once

#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace project_core::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Raw Deflate at the default level.
inline Bytes raw_deflate(const Bytes& data) {
    // Zero-initialising the stream leaves zlib's allocator hooks null, which selects its default
    // allocator.
    z_stream s{};
    // Negative window bits leave out the zlib header and trailer, as method 8 entries in a ZIP
    // hold bare Deflate data.
    deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // The bound is asked for after deflateInit2 because it depends on the stream's settings. With
    // that much room, the single Z_FINISH call below can complete the stream without a loop.
    Bytes out(deflateBound(&s, data.size()) + 16);
    s.next_in = const_cast<std::uint8_t*>(data.data());
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    out.resize(out.size() - s.avail_out);
    deflateEnd(&s);
    return out;
}

struct RawEntry {
    std::string name;
    Bytes data;                // uncompressed
    std::uint16_t method = 0;  // 0 stored, 8 deflate, anything else: data stored as is
    // The high byte is the host system (3, Unix) and the low byte the version (46, meaning 4.6).
    std::uint16_t made_by = 0x032E;
    // On a Unix host the file mode sits in the upper 16 bits; this one is a regular file with
    // owner read and write.
    std::uint32_t external = 0100600u << 16;
    std::uint16_t flags = 0;
    // Overrides of the stated fields, when set.
    std::optional<std::uint32_t> crc;
    // Replaces the size in both the local header and the central record; the bytes written stay
    // the same, so the two can disagree.
    std::optional<std::uint32_t> size;
    std::optional<std::uint32_t> compressed_size;
    // The CRC and size are still computed from data, while the compressed size follows this
    // payload unless it is overridden too.
    std::optional<Bytes> payload;  // the stored bytes instead of data (compressed)
    // The central record points at this earlier entry's local header
    // instead of its own (whose bytes are still written).
    std::optional<std::string> stored_at;
};

inline RawEntry raw(std::string name, Bytes data, std::uint16_t method = 0) {
    RawEntry entry;
    entry.name = std::move(name);
    entry.data = std::move(data);
    entry.method = method;
    return entry;
}

// Little-endian, and bits above the low 16 are dropped: 0x1234 is stored as 34 12.
inline void put16(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put32(Bytes& b, std::uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

// Builds local headers with their data in one buffer and the central records in another, then
// joins them and adds the end record. A local header takes 30 bytes plus the name, so a first
// entry named "a" with 10 stored bytes puts the second entry at offset 41.
inline Bytes build_zip(const std::vector<RawEntry>& entries) {
    Bytes out;
    Bytes directory;
    std::vector<std::pair<std::string, std::uint32_t>> offsets;
    for (const RawEntry& e : entries) {
        const Bytes payload = e.payload ? *e.payload : e.method == 8 ? raw_deflate(e.data) : e.data;
        const std::uint32_t crc = e.crc.value_or(static_cast<std::uint32_t>(crc32(0, e.data.data(), e.data.size())));
        const std::uint32_t size = e.size.value_or(static_cast<std::uint32_t>(e.data.size()));
        const std::uint32_t csize = e.compressed_size.value_or(static_cast<std::uint32_t>(payload.size()));
        const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
        // Recorded before the search below, so stored_at can find this entry and those before it,
        // but not later ones. With repeated names the last match wins; with no match the entry
        // keeps its own offset.
        offsets.emplace_back(e.name, offset);
        std::uint32_t stated_offset = offset;
        for (const auto& [name, at] : offsets) {
            if (e.stored_at && name == *e.stored_at) stated_offset = at;
        }
        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, e.flags);
        put16(out, e.method);
        // A fixed time and date, so the output does not depend on the clock.
        put32(out, 0x5A210000);
        put32(out, crc);
        put32(out, csize);
        put32(out, size);
        put16(out, static_cast<std::uint32_t>(e.name.size()));
        put16(out, 0);
        out.insert(out.end(), e.name.begin(), e.name.end());
        out.insert(out.end(), payload.begin(), payload.end());
        put32(directory, 0x02014b50);
        put16(directory, e.made_by);
        put16(directory, 20);
        put16(directory, e.flags);
        put16(directory, e.method);
        put32(directory, 0x5A210000);
        put32(directory, crc);
        put32(directory, csize);
        put32(directory, size);
        put16(directory, static_cast<std::uint32_t>(e.name.size()));
        // The zero extra and comment lengths matter to a parser: the next record starts right
        // after the name. The two zeros after them are the disk number and the internal
        // attributes.
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);
        put32(directory, e.external);
        put32(directory, stated_offset);
        directory.insert(directory.end(), e.name.begin(), e.name.end());
    }
    // Must be taken before the directory is appended, as it is the position where the directory
    // starts.
    const std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size());
    out.insert(out.end(), directory.begin(), directory.end());
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // The count is stored in 16 bits and no ZIP64 record is written, so a list must stay within
    // 65535 entries.
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put32(out, static_cast<std::uint32_t>(directory.size()));
    put32(out, cd_offset);
    put16(out, 0);
    return out;
}

inline void write_file(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The empty braces make the end-of-stream iterator. A file that cannot be opened reads as
    // empty bytes.
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A fresh directory under the system's temporary directory, removed at the end.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "lorvane-test-XXXXXX").string();
        // mkdtemp replaces the X characters in place, which is why the pattern is a mutable
        // string.
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        // Gives the owner full access back first, so a directory that a test made read-only can
        // still be emptied. Errors go into the ignored code instead of being thrown from the
        // destructor.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Names in the directory, sorted.
inline std::vector<std::string> list_dir(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    // Lists one level only. The iterator's order is unspecified, hence the sort before comparing.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs a shell command; its standard output.
inline std::string run_command(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // Called after reading to the end, so the child can write all its output. The result is a wait
    // status, not a bare exit code; 0 means a normal exit with code 0.
    const int rc = ::pclose(pipe);
    if (status != nullptr) *status = rc;
    return out;
}

}  // namespace project_core::testing
