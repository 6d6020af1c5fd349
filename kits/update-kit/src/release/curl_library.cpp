/*
 * Opens libcurl at run time with dlopen and fills a table of its function pointers, all of them or
 * none; the first call to `curl_library()` does the work, and later calls return the same stored
 * result, be it the table or the error text.
 */
#include "release/curl_library.hpp"

#include <dlfcn.h>

#include <type_traits>

#include <fmt/format.h>

namespace update_kit {
namespace {

// The soname of the libcurl the build found.
constexpr const char* kSoname = UPDATE_KIT_CURL_SONAME;

std::expected<CurlLibrary, std::string> open_curl() {
    // Opened for the life of the process.
    void* handle = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        return std::unexpected(why != nullptr ? std::string(why) : fmt::format("{}: not found", kSoname));
    }
    CurlLibrary library;
    const char* missing = nullptr;
    const auto take = [&](const char* name, auto& function) {
        // `auto&` takes each member's own type from the curl header, so the untyped pointer from
        // dlsym is cast to the matching signature.
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(handle, name));
        if (function == nullptr && missing == nullptr) missing = name;
    };
    take("curl_global_init", library.global_init);
    take("curl_easy_init", library.easy_init);
    take("curl_easy_cleanup", library.easy_cleanup);
    take("curl_easy_reset", library.easy_reset);
    take("curl_easy_setopt", library.easy_setopt);
    take("curl_easy_getinfo", library.easy_getinfo);
    take("curl_easy_perform", library.easy_perform);
    take("curl_easy_strerror", library.easy_strerror);
    if (missing != nullptr) {
        dlclose(handle);
        return std::unexpected(fmt::format("cannot load {}: no function {}", kSoname, missing));
    }
    return library;
}

}  // namespace

const std::expected<CurlLibrary, std::string>& curl_library() {
    // A failed open is stored as well, so it is not retried within the process.
    static const std::expected<CurlLibrary, std::string> library = open_curl();
    return library;
}

}  // namespace update_kit
