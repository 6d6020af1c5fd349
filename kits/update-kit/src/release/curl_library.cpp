#include "release/curl_library.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

namespace update_kit {
namespace {

// The soname of the libcurl the build found.
constexpr const char* kSoname = UPDATE_KIT_CURL_SONAME;

template <typename Function>
bool take(void* handle, const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(handle, name));
    return function != nullptr;
}

std::expected<CurlLibrary, std::string> open_curl() {
    // Opened for the life of the process.
    void* handle = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        return std::unexpected(why != nullptr ? std::string(why) : fmt::format("{}: not found", kSoname));
    }
    CurlLibrary library;
    for (const auto& [name, ok] : {
             std::pair{"curl_global_init", take(handle, "curl_global_init", library.global_init)},
             std::pair{"curl_easy_init", take(handle, "curl_easy_init", library.easy_init)},
             std::pair{"curl_easy_cleanup", take(handle, "curl_easy_cleanup", library.easy_cleanup)},
             std::pair{"curl_easy_reset", take(handle, "curl_easy_reset", library.easy_reset)},
             std::pair{"curl_easy_setopt", take(handle, "curl_easy_setopt", library.easy_setopt)},
             std::pair{"curl_easy_getinfo", take(handle, "curl_easy_getinfo", library.easy_getinfo)},
             std::pair{"curl_easy_perform", take(handle, "curl_easy_perform", library.easy_perform)},
             std::pair{"curl_easy_strerror", take(handle, "curl_easy_strerror", library.easy_strerror)},
         }) {
        if (!ok) return std::unexpected(fmt::format("cannot load {}: no function {}", kSoname, name));
    }
    return library;
}

}  // namespace

const std::expected<CurlLibrary, std::string>& curl_library() {
    static const std::expected<CurlLibrary, std::string> library = open_curl();
    return library;
}

}  // namespace update_kit
