/*
 * Opens the three FFmpeg libraries at run time and fills a table of function pointers from them.
 * Opening, symbol lookup and the version check run in that order, because the versions are read
 * through functions that were just looked up. A failed step becomes an error text and the handles
 * opened so far are closed; success leaves them open, as the pointers lead into the mapped code.
 */
#include "ffmpeg_library.hpp"

#include <dlfcn.h>

#include <array>
#include <utility>

#include <fmt/format.h>

namespace codec_core {
namespace {

enum Library { avutil, avcodec, avformat, kLibraries };

// The soname of each library, of the ABI the headers declare.
constexpr std::array<const char*, kLibraries> kSonames = {
    "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR),
    "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
    "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR),
};

std::string version_text(unsigned version) {
    return fmt::format("{}.{}.{}", AV_VERSION_MAJOR(version), AV_VERSION_MINOR(version), AV_VERSION_MICRO(version));
}

// The handles, closed unless the libraries are taken.
struct Handles {
    std::array<void*, kLibraries> opened{};
    bool taken = false;
    ~Handles() {
        for (void* handle : opened) {
            if (!taken && handle != nullptr) dlclose(handle);
        }
    }
};

std::expected<FfmpegLibrary, std::string> open_ffmpeg() {
    // Opened for the life of the process, in dependency order.
    Handles held;
    std::array<void*, kLibraries>& handles = held.opened;
    for (int i = 0; i < kLibraries; ++i) {
        // RTLD_NOW resolves the undefined functions here, so an unmet dependency shows up as a
        // failed open and not in the middle of decoding; RTLD_LOCAL keeps the symbols out of the
        // lookup of libraries loaded afterwards.
        handles[i] = dlopen(kSonames[i], RTLD_NOW | RTLD_LOCAL);
        if (handles[i] == nullptr) {
            const char* why = dlerror();
            return std::unexpected(why != nullptr ? std::string(why) : fmt::format("{}: not found", kSonames[i]));
        }
    }
    FfmpegLibrary library;
#define CODEC_CORE_FFMPEG_LOAD(lib, name)                                                       \
    library.name = reinterpret_cast<decltype(library.name)>(dlsym(handles[lib], #name));       \
    if (library.name == nullptr) {                                                              \
        return std::unexpected(fmt::format("cannot load {}: no function {}", kSonames[lib], #name)); \
    }
    CODEC_CORE_FFMPEG_FUNCTIONS(CODEC_CORE_FFMPEG_LOAD)
#undef CODEC_CORE_FFMPEG_LOAD
    const std::array<std::pair<unsigned, unsigned>, kLibraries> versions = {
        std::pair{library.avutil_version(), unsigned{LIBAVUTIL_VERSION_INT}},
        std::pair{library.avcodec_version(), unsigned{LIBAVCODEC_VERSION_INT}},
        std::pair{library.avformat_version(), unsigned{LIBAVFORMAT_VERSION_INT}},
    };
    for (int i = 0; i < kLibraries; ++i) {
        // A later micro version changes no interface.
        const auto [found, built] = versions[i];
        // The low byte is the micro number: 59.8.100 is 0x3B0864 and compares as 0x3B0800, so
        // 59.8.0 passes against it while 59.7.100 fails.
        if ((found & ~0xFFu) < (built & ~0xFFu)) {
            return std::unexpected(fmt::format("{} is version {}, older than the {} this program was built with",
                                               kSonames[i], version_text(found), version_text(built)));
        }
    }
    held.taken = true;
    return library;
}

}  // namespace

const std::expected<FfmpegLibrary, std::string>& ffmpeg_library() {
    // The static is initialised once even when threads race for it, and a failure is kept too:
    // later calls return the same error without another attempt.
    static const std::expected<FfmpegLibrary, std::string> library = open_ffmpeg();
    return library;
}

}  // namespace codec_core
