// The update HTTP client over libcurl's easy interface, one handle per
// worker thread: https only, TLS 1.2 or later with peer and host verified
// against the built-in roots, no redirects, a connect time-out and a read
// time-out (no byte for that long ends the transfer); proxies come from the
// environment as libcurl reads them.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "platform_core/xdg_dirs.hpp"
#include "project_core/bundle_digest.hpp"
#include "release/curl_library.hpp"
#include "release/file_ops.hpp"
#include "update_kit/release.hpp"

namespace update_kit {

// Fetches the release feed and downloads installers over libcurl, then keeps or hands over the
// saved file. A worker makes one UpdateRuntime and passes it to both transfers; each calls
// prepare_client, adds its own callbacks and performs the request. The callbacks share state with
// the caller through Handle, FeedBody or DownloadSink: they set a flag and stop the transfer, and
// the caller turns the flag into an error text. The feed body goes to validate_release_reply,
// while a download is hashed as it is written and gets its final name only when size and SHA-256
// match.
extern const std::span<const std::uint8_t> builtin_ca_bundle;

// libcurl is given the addresses of this struct and its error buffer, so it must not move during a
// transfer. UpdateRuntime holds it by unique_ptr, and moving the runtime leaves it in place.
struct UpdateRuntime::Handle {
    CURL* easy = nullptr;
    char error[CURL_ERROR_SIZE] = {};
    // The read time-out: the longest quiet spell, the last sign of life
    // (a header line or more body bytes) and whether it struck.
    std::chrono::milliseconds read_timeout{45'000};
    std::chrono::steady_clock::time_point last_activity;
    curl_off_t last_received = 0;
    bool timed_out = false;
    ~Handle() {
        // The pointer is null when easy_init failed, and then there is nothing to clean up.
        if (easy) libcurl().easy_cleanup(easy);
    }
};

// The constructor, moves and destructor are defined in this file because Handle is complete only
// here, and unique_ptr needs the full type to delete it.
UpdateRuntime::UpdateRuntime(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
UpdateRuntime::UpdateRuntime(UpdateRuntime&&) noexcept = default;
UpdateRuntime& UpdateRuntime::operator=(UpdateRuntime&&) noexcept = default;
UpdateRuntime::~UpdateRuntime() = default;

UpdateResult<UpdateRuntime> update_worker_runtime() {
    if (const auto& library = curl_library(); !library) return std::unexpected(library.error());
    static std::once_flag once;
    static CURLcode global = CURLE_OK;
    // Global initialisation runs once per process, even with several workers starting together.
    // Its result is kept, so later callers get the same error instead of a second try.
    std::call_once(once, [] { global = libcurl().global_init(CURL_GLOBAL_DEFAULT); });
    if (global != CURLE_OK) return std::unexpected(std::string(libcurl().easy_strerror(global)));
    auto handle = std::make_unique<UpdateRuntime::Handle>();
    handle->easy = libcurl().easy_init();
    if (!handle->easy) return std::unexpected(std::string(libcurl().easy_strerror(CURLE_FAILED_INIT)));
    return UpdateRuntime(std::move(handle));
}

namespace {

using Handle = UpdateRuntime::Handle;

std::string curl_text(const Handle& h, CURLcode code) {
    // When transfer_progress stops a transfer, libcurl reports just an abort by callback, so the
    // time-out is given its own text first. Otherwise the detailed buffer is preferred, and the
    // general text for the code is used when the buffer is empty.
    if (h.timed_out) {
        return fmt::format("Operation timed out: no data received for {} milliseconds", h.read_timeout.count());
    }
    return h.error[0] != '\0' ? std::string(h.error) : std::string(libcurl().easy_strerror(code));
}

// libcurl calls this regularly even when no data arrives, which is what lets it notice silence. A
// changed byte count restarts the quiet spell; one longer than read_timeout returns 1, which makes
// libcurl abort. With a limit of 45000 ms, a slow transfer can run for hours if bytes keep coming.
int transfer_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto* h = static_cast<Handle*>(user);
    const auto now = std::chrono::steady_clock::now();
    if (received != h->last_received) {
        h->last_received = received;
        h->last_activity = now;
    }
    if (now - h->last_activity > h->read_timeout) {
        h->timed_out = true;
        return 1;
    }
    return 0;
}

// Headers don't count as received body bytes, so they restart the quiet spell here. Returning the
// full size tells libcurl to go on.
std::size_t transfer_header(char*, std::size_t size, std::size_t count, void* user) {
    static_cast<Handle*>(user)->last_activity = std::chrono::steady_clock::now();
    return size * count;
}

bool https_url(std::string_view url) { return url.starts_with("https://"); }

// The client's settings on a reset handle; an error text when one is refused.
UpdateResult<void> prepare_client(Handle& h, const UpdateEndpoints& endpoints, const std::string& url) {
    // The handle is reused, and the last transfer left it pointing at a FeedBody or DownloadSink
    // that no longer exists. The reset drops those options but keeps open connections for reuse,
    // so callers must set their own callbacks after this call.
    libcurl().easy_reset(h.easy);
    h.error[0] = '\0';
    CURL* e = h.easy;
    CURLcode c = CURLE_OK;
    // The first refused option is remembered and the later ones are skipped, so a single test at
    // the end covers them all. The option call is variadic, which is why numbers are passed as
    // long.
    auto set = [&](CURLoption option, auto value) {
        if (c == CURLE_OK) c = libcurl().easy_setopt(e, option, value);
    };
    h.read_timeout = std::chrono::milliseconds(endpoints.read_timeout_ms);
    // The quiet spell is measured from here, so time spent connecting counts towards it as well.
    h.last_activity = std::chrono::steady_clock::now();
    h.last_received = 0;
    h.timed_out = false;
    set(CURLOPT_ERRORBUFFER, h.error);
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(endpoints.connect_timeout_ms));
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, transfer_progress);
    set(CURLOPT_XFERINFODATA, static_cast<void*>(&h));
    set(CURLOPT_HEADERFUNCTION, transfer_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&h));
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    // A configured CA file replaces the built-in roots and is not added to them. With CAPATH null
    // as well, libcurl's default certificate directory isn't used.
    if (!endpoints.ca_file.empty()) {
        set(CURLOPT_CAINFO, endpoints.ca_file.c_str());
    } else {
        // CURL_BLOB_COPY makes libcurl take its own copy, as this struct is gone before the
        // transfer starts. The const_cast is there because the field is a plain void pointer; the
        // data is not written to.
        curl_blob blob{const_cast<std::uint8_t*>(builtin_ca_bundle.data()), builtin_ca_bundle.size(),
                       CURL_BLOB_COPY};
        set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
        set(CURLOPT_CAINFO_BLOB, &blob);
    }
    if (c != CURLE_OK) return std::unexpected(curl_text(h, c));
    return {};
}

// Form encoding: letters, digits and "*-._" kept, space as "+", the rest "%XX".
std::string form_encode(std::string_view text) {
    std::string out;
    for (unsigned char ch : text) {
        if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '*' ||
            ch == '-' || ch == '.' || ch == '_') {
            out += static_cast<char>(ch);
        } else if (ch == ' ') {
            out += '+';
        } else {
            // A plus sign must be escaped because a bare "+" stands for a space: version "1.2.0+5"
            // is sent as "1.2.0%2B5".
            out += fmt::format("%{:02X}", ch);
        }
    }
    return out;
}

// Filled by the two feed callbacks. A callback that returns 0 looks like a plain write error to
// libcurl, so error_status and too_large keep the real reason for fetch_release_feed.
struct FeedBody {
    Handle* handle = nullptr;
    std::vector<std::uint8_t> bytes;
    std::optional<long> error_status;
    bool too_large = false;
};

// A status from 400 to 599 ends the feed request once its header is in;
// any other goes on to the reply check (libcurl's own fail-on-error would
// also end 600 and above).
std::size_t feed_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<FeedBody*>(user);
    // This callback takes the place of transfer_header, so it calls it to keep the read time-out
    // working.
    const std::size_t n = transfer_header(data, size, count, body->handle);
    const std::string_view line(data, n);
    // An empty line ends a block of headers, and the status is known by then. An interim block
    // such as 100 falls outside the range and passes, so the final response is still judged by its
    // own block.
    if (line == "\r\n" || line == "\n") {
        long status = 0;
        libcurl().easy_getinfo(body->handle->easy, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 400 && status <= 599) {
            body->error_status = status;
            return 0;
        }
    }
    return n;
}

std::size_t feed_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<FeedBody*>(user);
    std::size_t n = size * count;
    // Tested before the bytes are added, so the buffer never grows past kReplyLimit, whatever
    // length the server announces.
    if (body->bytes.size() + n > kReplyLimit) {
        body->too_large = true;
        return 0;
    }
    body->bytes.insert(body->bytes.end(), data, data + n);
    return n;
}

}  // namespace

FeedOutcome fetch_release_feed(UpdateRuntime& runtime, const UpdateEndpoints& endpoints, std::string_view product_id,
                               std::string_view running_version, UpdatePlatform platform) {
    // The id goes into the URL path unescaped, so it is checked before the URL is built.
    if (!valid_product_id(product_id)) return std::unexpected(std::string("Invalid update product id"));
    const PlatformNames names = platform_names(platform);
    const std::string url =
        fmt::format("{}/api/products/{}/updates/latest?currentVersion={}&platform={}&arch={}&channel=stable",
                    endpoints.feed_base, product_id, form_encode(running_version), form_encode(names.id),
                    form_encode(names.arch));
    Handle& h = runtime.handle();
    if (auto ready = prepare_client(h, endpoints, url); !ready) return std::unexpected(ready.error());
    if (!https_url(url)) return std::unexpected(std::string(libcurl().easy_strerror(CURLE_UNSUPPORTED_PROTOCOL)));
    FeedBody body;
    body.handle = &h;
    // These options must follow prepare_client, which resets the handle and installs
    // transfer_header. The feed also gets a limit on its total time; a download has just the
    // connect and read time-outs, since a large file may rightly take long.
    libcurl().easy_setopt(h.easy, CURLOPT_TIMEOUT_MS, static_cast<long>(endpoints.feed_timeout_ms));
    libcurl().easy_setopt(h.easy, CURLOPT_HEADERFUNCTION, feed_header);
    libcurl().easy_setopt(h.easy, CURLOPT_HEADERDATA, &body);
    libcurl().easy_setopt(h.easy, CURLOPT_WRITEFUNCTION, feed_write);
    libcurl().easy_setopt(h.easy, CURLOPT_WRITEDATA, &body);
    CURLcode code = libcurl().easy_perform(h.easy);
    // The flags are read before the libcurl code, because in these cases the code would only say
    // that a callback refused data.
    if (body.error_status) {
        // libcurl's text for such a status, as its fail-on-error gives it.
        return std::unexpected(fmt::format("The requested URL returned error: {}", *body.error_status));
    }
    if (body.too_large) return std::unexpected(std::string("Update information exceeds the size limit."));
    if (code != CURLE_OK) return std::unexpected(curl_text(h, code));
    return validate_release_reply(endpoints, product_id, running_version, platform, body.bytes);
}

UpdateResult<std::filesystem::path> update_cache_dir(std::string_view product_id) {
    auto cache = platform_core::user_cache_dir();
    if (!cache) return std::unexpected(std::string("No user cache directory"));
    return *cache / "quillfen-software" / std::string(product_id) / "updates";
}

// Size and digest are both taken from one open descriptor, so they describe the same file even if
// the path is replaced meanwhile. The size is compared first, which saves hashing a file that
// can't match. Any failure counts as not verified.
bool verify_saved_installer(const std::filesystem::path& path, const Download& download) {
    struct stat seen {};
    auto fd = detail::open_regular_nofollow(path, seen);
    if (!fd || static_cast<std::uint64_t>(seen.st_size) != download.size) return false;
    auto digest = detail::sha256_of_fd(fd->get());
    return digest && *digest == download.sha256;
}

namespace {

// Borrows the handle, temporary file, record and progress callback from download_update_into, so
// all of them must outlive the transfer.
struct DownloadSink {
    Handle* handle = nullptr;
    detail::TempFile* file = nullptr;
    const Download* download = nullptr;
    const DownloadProgress* progress = nullptr;
    project_core::Sha256Hasher hasher;
    std::uint64_t received = 0;
    std::chrono::steady_clock::time_point last_publication;
    bool checked_head = false;
    bool unexpected = false;
    bool too_large = false;
    std::optional<std::string> write_error;
};

bool response_acceptable(Handle& h, const Download& download) {
    long status = 0;
    libcurl().easy_getinfo(h.easy, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t length = -1;
    libcurl().easy_getinfo(h.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // A length of -1 means the server announced none, which is accepted because the bytes are
    // counted anyway. An announced length must equal the size in the release record.
    return status == 200 && (length < 0 || static_cast<std::uint64_t>(length) == download.size);
}

std::size_t download_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<DownloadSink*>(user);
    std::size_t n = size * count;
    // The headers are complete when the first body bytes arrive, so the response is judged once
    // here, before anything is written. An error page thus never reaches the file.
    if (!sink->checked_head) {
        sink->checked_head = true;
        if (!response_acceptable(*sink->handle, *sink->download)) {
            sink->unexpected = true;
            return 0;
        }
    }
    // Counted before writing: with a size of 1000 and 900 bytes received, a chunk of 200 makes
    // 1100 and is refused whole.
    sink->received += n;
    if (sink->received > sink->download->size) {
        sink->too_large = true;
        return 0;
    }
    std::span<const std::uint8_t> chunk(reinterpret_cast<const std::uint8_t*>(data), n);
    if (auto w = sink->file->write_all(chunk); !w) {
        sink->write_error = w.error();
        return 0;
    }
    // Hashed after a successful write, so the digest covers the same bytes as the file and needs
    // no second read.
    sink->hasher.update(chunk);
    auto now = std::chrono::steady_clock::now();
    // Progress is reported at most about every 120 ms, so that small chunks don't flood the
    // callback. The chunk that completes the file is reported regardless, so the display reaches
    // the full size.
    if (sink->received == sink->download->size || now - sink->last_publication >= std::chrono::milliseconds(120)) {
        if (*sink->progress) (*sink->progress)(sink->received, sink->download->size);
        sink->last_publication = now;
    }
    return n;
}

}  // namespace

UpdateResult<std::filesystem::path> download_update_into(UpdateRuntime& runtime, const UpdateEndpoints& endpoints,
                                                         const std::filesystem::path& cache_dir,
                                                         const Download& download, const DownloadProgress& progress,
                                                         std::chrono::steady_clock::time_point started) {
    Handle& h = runtime.handle();
    if (auto ready = prepare_client(h, endpoints, download.url); !ready) return std::unexpected(ready.error());
    if (auto made = detail::create_directories(cache_dir); !made) return std::unexpected(made.error());
    auto lock = detail::open_lock_file(cache_dir / "download.lock");
    if (!lock) return std::unexpected(lock.error());
    // Doesn't wait: a second process gets an error at once. The descriptor lives until the
    // function returns, so the lock also covers the check for a saved file and the final rename.
    if (::flock(lock->get(), LOCK_EX | LOCK_NB) != 0) {
        return std::unexpected(std::string("Another instance is downloading this update."));
    }
    const std::filesystem::path target = cache_dir / download.file_name;
    // The name must be a single path component, so that the target stays inside the cache
    // directory. The target path built above isn't touched until this has passed.
    if (download.file_name.empty() || download.file_name.find('/') != std::string::npos ||
        download.file_name == "." || download.file_name == "..") {
        return std::unexpected(std::string(kInconsistentReply));
    }
    // An installer saved earlier that still matches the record is used again without any network
    // request. One that doesn't match is downloaded afresh.
    if (verify_saved_installer(target, download)) return target;
    auto temp = detail::TempFile::create(cache_dir);
    if (!temp) return std::unexpected(temp.error());
    if (!https_url(download.url)) return std::unexpected(std::string(libcurl().easy_strerror(CURLE_UNSUPPORTED_PROTOCOL)));

    DownloadSink sink;
    sink.handle = &h;
    sink.file = &*temp;
    sink.download = &download;
    sink.progress = &progress;
    // The interval runs from the caller's start time, so the first report comes with the first
    // chunk at least 120 ms after it, or with the last chunk.
    sink.last_publication = started;
    libcurl().easy_setopt(h.easy, CURLOPT_WRITEFUNCTION, download_write);
    libcurl().easy_setopt(h.easy, CURLOPT_WRITEDATA, &sink);
    CURLcode code = libcurl().easy_perform(h.easy);
    const std::string unexpected_response = "The download server returned an unexpected response.";
    if (sink.unexpected) return std::unexpected(unexpected_response);
    if (sink.too_large) return std::unexpected(std::string("The update is larger than its release record."));
    if (sink.write_error) return std::unexpected(*sink.write_error);
    if (code != CURLE_OK) return std::unexpected(curl_text(h, code));
    // With an empty body download_write is never called and the response hasn't been judged, so
    // that is done here. Otherwise an empty error response would be reported as a digest mismatch.
    if (!sink.checked_head && !response_acceptable(h, download)) return std::unexpected(unexpected_response);
    // The size is compared first, so a short transfer fails without finishing the hash.
    if (sink.received != download.size || sink.hasher.finish_hex() != download.sha256) {
        return std::unexpected(std::string("The update does not match the published SHA-256."));
    }
    // The data is synced before the file gets its final name, so that after a crash the name
    // doesn't stand for contents that never reached the disk.
    if (auto s = temp->sync(); !s) return std::unexpected(s.error());
    if (auto p = temp->persist(target); !p) return std::unexpected(p.error());
    return target;
}

UpdateResult<std::filesystem::path> download_update(UpdateRuntime& runtime, const UpdateEndpoints& endpoints,
                                                    std::string_view product_id, const Download& download,
                                                    const DownloadProgress& progress,
                                                    std::chrono::steady_clock::time_point started) {
    auto dir = update_cache_dir(product_id);
    if (!dir) return std::unexpected(dir.error());
    return download_update_into(runtime, endpoints, *dir, download, progress, started);
}

// Builds the file name by the same pattern as validate_release_reply, so the two must change
// together. Removal is best effort: bad input returns quietly, and the result of unlink is ignored
// because a missing file is the wanted state.
void remove_cached_installer(std::string_view product_id, std::string_view version, UpdatePlatform platform) {
    auto dir = update_cache_dir(product_id);
    auto parsed = parse_release_version(version);
    if (!dir || !parsed || !valid_product_id(product_id)) return;
    const std::string name =
        fmt::format("{}-{}-{}", product_id, release_version_text(*parsed), platform_names(platform).suffix);
    ::unlink((*dir / name).c_str());
}

UpdateResult<void> deliver_desktop_path(const DesktopOpener& opener, bool reveal, const std::filesystem::path& path) {
    std::error_code ec;
    // Follows symbolic links, so a link to a regular file is accepted, while a directory or a
    // dangling link is refused.
    auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) {
        return std::unexpected("desktop delivery path does not exist: " + path.string());
    }
    if (!std::filesystem::is_regular_file(status)) {
        return std::unexpected("desktop delivery path is not a file: " + path.string());
    }
    // The opener gets the absolute path with links resolved, while the error texts show the path
    // the caller passed in.
    auto resolved = std::filesystem::canonical(path, ec);
    if (ec) return std::unexpected(fmt::format("could not resolve desktop delivery path {}: {}", path.string(), ec.message()));
    if (auto opened = opener(resolved, reveal); !opened) {
        return std::unexpected(fmt::format("could not {} desktop delivery {}: {}", reveal ? "reveal" : "open",
                                           path.string(), opened.error()));
    }
    return {};
}

}  // namespace update_kit
