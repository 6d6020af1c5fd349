// The update service's back end: where it talks to (`UpdateEndpoints`), the
// preferences file with its lock, release versions and their order, the
// release feed and its reply check, the verified installer download and the
// cache chores. Every failure is a ready-to-show English text. Files are
// written to a temporary file beside the target, flushed and renamed over
// it; nothing here follows a symbolic link.
//
// Network calls run on a worker thread with that thread's own
// `UpdateRuntime`; the file operations may run on any thread (they
// serialise on advisory whole-file locks, across processes too).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace update_kit {

using UpdateError = std::string;
template <typename T>
using UpdateResult = std::expected<T, UpdateError>;

// The two sites and the key releases are signed with. A build that leaves
// any of the three empty has no update service.
struct UpdateEndpoints {
    std::string feed_base;      // "https://host[:port]", no trailing slash
    std::string download_base;  // "https://host[:port]", no trailing slash
    std::string publisher_key;  // Ed25519 public key, 64 lower-case hex digits
    std::string ca_file;        // PEM roots; empty: the roots built into the program
    std::uint32_t connect_timeout_ms = 10'000;
    std::uint32_t read_timeout_ms = 45'000;   // longest wait for the reply or further bytes
    std::uint32_t feed_timeout_ms = 20'000;   // the whole feed request
    [[nodiscard]] bool complete() const {
        return !feed_base.empty() && !download_base.empty() && !publisher_key.empty();
    }
};

// ---- preferences ("updates.json") ----

struct Prefs {
    bool automatic = true;
    std::uint64_t last_check = 0;  // seconds since 1970-01-01 UTC
    std::optional<std::string> pending;
    friend bool operator==(const Prefs&, const Prefs&) = default;
};

enum class CheckTrigger : std::uint8_t { Automatic, Manual };

struct DecidedCheck {
    Prefs prefs;
    bool due = false;
};

struct LoadedPrefs {
    Prefs prefs;
    std::optional<std::string> reached;  // the pending version that now runs
};

inline constexpr std::uint64_t kCheckIntervalSeconds = 86'400;
inline constexpr std::size_t kPrefsFileLimit = 64 * 1024;

// Whole seconds since 1970; 0 for a clock set earlier.
[[nodiscard]] std::uint64_t now_unix_seconds();

// config dir / "quillfen-software" / product / "updates.json".
[[nodiscard]] UpdateResult<std::filesystem::path> update_prefs_path(std::string_view product_id);
// The compact text: {"automatic":true,"last_check":N,"pending":null}.
[[nodiscard]] std::string prefs_json(const Prefs& prefs);
// Defaults when the file does not exist.
[[nodiscard]] UpdateResult<Prefs> read_update_prefs(const std::filesystem::path& path);

// Each change takes "updates.lock" beside the file, re-reads the file,
// applies itself and writes the file anew; `_at` forms take the file's path.
[[nodiscard]] UpdateResult<DecidedCheck> decide_update_check_at(const std::filesystem::path& path,
                                                                CheckTrigger trigger, std::uint64_t now);
[[nodiscard]] UpdateResult<Prefs> set_update_automatic_at(const std::filesystem::path& path, bool automatic);
[[nodiscard]] UpdateResult<Prefs> set_pending_update_at(const std::filesystem::path& path, std::string_view version);
[[nodiscard]] UpdateResult<Prefs> clear_pending_update_at(const std::filesystem::path& path,
                                                          std::string_view version);
[[nodiscard]] UpdateResult<LoadedPrefs> load_update_prefs_at(const std::filesystem::path& path,
                                                             std::string_view running_version);

[[nodiscard]] UpdateResult<DecidedCheck> decide_update_check(std::string_view product_id, CheckTrigger trigger);
[[nodiscard]] UpdateResult<Prefs> set_update_automatic(std::string_view product_id, bool automatic);
[[nodiscard]] UpdateResult<Prefs> set_pending_update(std::string_view product_id, std::string_view version);
[[nodiscard]] UpdateResult<Prefs> clear_pending_update(std::string_view product_id, std::string_view version);
[[nodiscard]] UpdateResult<LoadedPrefs> load_update_prefs(std::string_view product_id,
                                                          std::string_view running_version);

// ---- versions ----

// MAJOR.MINOR.PATCH[-pre][+build]: no "v", no leading zeros.
struct ReleaseVersion {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;    // pre-release identifiers
    std::vector<std::string> build;  // build identifiers
};
[[nodiscard]] std::optional<ReleaseVersion> parse_release_version(std::string_view text);
[[nodiscard]] std::string release_version_text(const ReleaseVersion& version);
// Precedence on the numbers and the pre-release, then build metadata: none
// ranks below some, identifiers compared as pre-release identifiers are.
[[nodiscard]] int compare_release_versions(const ReleaseVersion& a, const ReleaseVersion& b);
[[nodiscard]] bool version_at_most(const ReleaseVersion& a, const ReleaseVersion& b);

// ---- the release feed ----

enum class UpdatePlatform : std::uint8_t { LinuxX64, WindowsX64, MacosUniversal };

struct PlatformNames {
    std::string_view id, arch, kind, suffix;
};
[[nodiscard]] PlatformNames platform_names(UpdatePlatform platform);

// The installer record of one release.
struct Download {
    std::string version;
    std::string file_name;
    std::uint64_t size = 0;
    std::string sha256;
    std::string url;
    std::string platform;
    std::string arch;
    std::string kind;
    std::string signature;  // Ed25519 over signed_release_text, 128 hex digits
    friend bool operator==(const Download&, const Download&) = default;
};

// "lorvane-release-v1" and product, version, fileName, size, sha256,
// platform, arch, kind, each followed by "\n": what the signature covers.
[[nodiscard]] std::string signed_release_text(std::string_view product_id, const Download& download);

inline constexpr std::size_t kReplyLimit = 131'072;
inline constexpr std::uint64_t kLargestInstaller = 4'294'967'296;

inline constexpr std::string_view kInconsistentReply =
    "The update service returned inconsistent release information.";

// Lower-case letters, digits and "-", not empty.
[[nodiscard]] bool valid_product_id(std::string_view product_id);

// Up to date (none), a newer release, or an error text.
using FeedOutcome = UpdateResult<std::optional<Download>>;
[[nodiscard]] FeedOutcome validate_release_reply(const UpdateEndpoints& endpoints, std::string_view product_id,
                                                 std::string_view running_version, UpdatePlatform platform,
                                                 std::span<const std::uint8_t> body);

// One thread's transfer handle; built and used on that thread only.
class UpdateRuntime {
public:
    UpdateRuntime(UpdateRuntime&&) noexcept;
    UpdateRuntime& operator=(UpdateRuntime&&) noexcept;
    ~UpdateRuntime();
    struct Handle;
    Handle& handle() { return *handle_; }

private:
    friend UpdateResult<UpdateRuntime> update_worker_runtime();
    explicit UpdateRuntime(std::unique_ptr<Handle> handle);
    std::unique_ptr<Handle> handle_;
};
[[nodiscard]] UpdateResult<UpdateRuntime> update_worker_runtime();

[[nodiscard]] FeedOutcome fetch_release_feed(UpdateRuntime& runtime, const UpdateEndpoints& endpoints,
                                             std::string_view product_id, std::string_view running_version,
                                             UpdatePlatform platform);

// ---- the download ----

// cache dir / "quillfen-software" / product / "updates"; not created.
[[nodiscard]] UpdateResult<std::filesystem::path> update_cache_dir(std::string_view product_id);
// A regular file (no link) of exactly `size` bytes with that SHA-256.
[[nodiscard]] bool verify_saved_installer(const std::filesystem::path& path, const Download& download);

// Received and total bytes; called at most every 120 ms and once at the end.
using DownloadProgress = std::function<void(std::uint64_t received, std::uint64_t total)>;
// `started` is when the first progress interval begins.
[[nodiscard]] UpdateResult<std::filesystem::path> download_update_into(
    UpdateRuntime& runtime, const UpdateEndpoints& endpoints, const std::filesystem::path& cache_dir,
    const Download& download, const DownloadProgress& progress, std::chrono::steady_clock::time_point started);
[[nodiscard]] UpdateResult<std::filesystem::path> download_update(UpdateRuntime& runtime,
                                                                  const UpdateEndpoints& endpoints,
                                                                  std::string_view product_id,
                                                                  const Download& download,
                                                                  const DownloadProgress& progress,
                                                                  std::chrono::steady_clock::time_point started);

// product-version-suffix in the cache; failures are ignored.
void remove_cached_installer(std::string_view product_id, std::string_view version, UpdatePlatform platform);

// Shows (reveal) or opens a regular file through `opener`, which gets the
// resolved path and the mode and answers with a failure text or nothing.
using DesktopOpener = std::function<UpdateResult<void>(const std::filesystem::path&, bool reveal)>;
[[nodiscard]] UpdateResult<void> deliver_desktop_path(const DesktopOpener& opener, bool reveal,
                                                      const std::filesystem::path& path);

}  // namespace update_kit
