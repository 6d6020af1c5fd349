// libcurl's easy interface, reached through the library opened when the
// first update worker starts. Linked into the program, libcurl and the
// libraries behind it would be mapped and resolved at every start, for a
// dialog most sessions never open.
#pragma once

#include <curl/curl.h>

#include <expected>
#include <string>

namespace update_kit {

struct CurlLibrary {
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_reset) easy_reset = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
};

// The library, opened once per process on the first call (any thread); the
// error text names what could not be had.
const std::expected<CurlLibrary, std::string>& curl_library();

// The functions, once `curl_library()` has given them.
inline const CurlLibrary& libcurl() { return *curl_library(); }

}  // namespace update_kit
