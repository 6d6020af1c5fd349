// lvmp-pack: packs a model file into an LVMP container.
//
//   lvmp-pack [--stride 1|2|4] [--level N] [--frame-bytes N] INPUT OUTPUT
//
// The output is written next to its final name and renamed into place.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "lvmp_pack/pack_model.hpp"

namespace {

// Returns 2 so that a caller can end with "return usage()"; failures in reading, packing or
// writing return 1 instead.
int usage() {
    fmt::print(stderr, "usage: lvmp-pack [--stride 1|2|4] [--level N] [--frame-bytes N] INPUT OUTPUT\n");
    return 2;
}

// strtoull needs a terminated string, hence the copy of the view. The whole text has to be
// consumed: "19x" stops at the x and is refused. A leading minus is refused because strtoull would
// accept "-1" and wrap it round to the largest value.
bool parse_number(std::string_view text, unsigned long long& value) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    const std::string copy(text);
    value = std::strtoull(copy.c_str(), &end, 10);
    return end == copy.c_str() + copy.size() && copy[0] != '-';
}

}  // namespace

int main(int argc, char** argv) {
    lvmp_pack::PackOptions options;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--stride" || arg == "--level" || arg == "--frame-bytes") {
            unsigned long long value = 0;
            // The index is checked first, so an option given as the last argument ends in the
            // usage text and not in a read past the arguments.
            if (i + 1 >= argc || !parse_number(argv[i + 1], value)) {
                return usage();
            }
            ++i;
            if (arg == "--stride") {
                // Checked before the narrowing cast: 257 would otherwise become 1 and pass as a
                // valid stride. Values such as 3 get through here and are refused by pack_model.
                if (value > 255) return usage();
                options.stride = static_cast<std::uint8_t>(value);
            } else if (arg == "--level") {
                // 22 is zstd's highest compression level.
                if (value > 22) return usage();
                options.level = static_cast<int>(value);
            } else {
                options.frame_bytes = static_cast<std::size_t>(value);
            }
        } else {
            // Anything else counts as a file name, a misspelt option too; with both real names
            // present that makes three, and the count below refuses it.
            files.emplace_back(arg);
        }
    }
    if (files.size() != 2) {
        return usage();
    }
    std::ifstream in(files[0], std::ios::binary);
    if (!in) {
        fmt::print(stderr, "lvmp-pack: cannot open {}\n", files[0]);
        return 1;
    }
    std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        fmt::print(stderr, "lvmp-pack: cannot read {}\n", files[0]);
        return 1;
    }
    const auto container = lvmp_pack::pack_model(std::as_bytes(std::span<const char>(raw)), options);
    if (!container) {
        fmt::print(stderr, "lvmp-pack: {}\n", container.error());
        return 1;
    }
    const std::filesystem::path output = files[1];
    std::filesystem::path partial = output;
    // Appended to the whole name, so "a.lvmp" becomes "a.lvmp.part" in the same directory and the
    // rename stays within one file system.
    partial += ".part";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(container->data()), static_cast<std::streamsize>(container->size()));
        // Pushes buffered bytes out so that a late write error shows in the check below. The
        // enclosing block then closes the stream before the rename.
        out.flush();
        if (!out) {
            fmt::print(stderr, "lvmp-pack: cannot write {}\n", partial.string());
            // The error_code overload keeps a failed removal from throwing; the write error has
            // already been printed.
            std::error_code ignored;
            std::filesystem::remove(partial, ignored);
            return 1;
        }
    }
    std::error_code error;
    std::filesystem::rename(partial, output, error);
    if (error) {
        fmt::print(stderr, "lvmp-pack: cannot move {} to {}: {}\n", partial.string(), output.string(), error.message());
        return 1;
    }
    return 0;
}
