// "updates.json": read without the lock, changed only under "updates.lock".
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "platform_core/xdg_dirs.hpp"
#include "release/file_ops.hpp"
#include "release/json_text.hpp"
#include "update_kit/release.hpp"

namespace update_kit {

using detail::UniqueFd;

// Keeps one product's update settings in a small JSON file and decides whether an update check is
// due. Functions ending in "_at" take the file path and hold the logic; those taking a product id
// find the path through for_product and pass it on. Each change goes through update_prefs_locked,
// which takes the lock, re-reads the file, applies a lambda and writes the whole file again. Plain
// reads skip the lock, so load_update_prefs_at looks first and locks only when it has a pending
// version to clear.
std::uint64_t now_unix_seconds() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 gives a negative count, which the cast would wrap to a huge number,
    // so it becomes 0.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

UpdateResult<std::filesystem::path> update_prefs_path(std::string_view product_id) {
    auto config = platform_core::user_config_dir();
    if (!config) return std::unexpected(std::string("No user configuration directory"));
    return *config / "quillfen-software" / std::string(product_id) / "updates.json";
}

// Writes the same three keys that parse_prefs reads; the doubled braces are fmt's escape for
// literal ones. With checks on, a last check at 1700000000 and version 1.2.3 pending, the text is
// {"automatic":true,"last_check":1700000000,"pending":"1.2.3"}. With no pending version the last
// value is a bare null.
std::string prefs_json(const Prefs& prefs) {
    return fmt::format("{{\"automatic\":{},\"last_check\":{},\"pending\":{}}}", prefs.automatic ? "true" : "false",
                       prefs.last_check, prefs.pending ? detail::json_quote(*prefs.pending) : "null");
}

namespace {

UpdateResult<Prefs> parse_prefs(std::string_view text) {
    Prefs prefs;
    // A file without "pending" must give no pending version, whatever the struct's default is.
    prefs.pending.reset();
    project_core::JsonReader reader(text);
    auto member = [&](std::size_t index) -> project_core::JsonResult<void> {
        switch (index) {
            case 0: {
                auto v = reader.read_bool();
                if (!v) return std::unexpected(v.error());
                prefs.automatic = *v;
                return {};
            }
            case 1: {
                auto v = reader.read_u64();
                if (!v) return std::unexpected(v.error());
                prefs.last_check = *v;
                return {};
            }
            // Index 2, "pending", is null or a string. Null is tried first, and it leaves the
            // field empty.
            default: {
                auto null = reader.read_null();
                if (!null) return std::unexpected(null.error());
                if (*null) return {};
                auto v = reader.read_string();
                if (!v) return std::unexpected(v.error());
                prefs.pending = std::move(*v);
                return {};
            }
        }
    };
    // The order of the keys fixes the case numbers above, so both must change together. The mask
    // 0b011 sets bits 0 and 1: "automatic" and "last_check" are required, while "pending" may be
    // missing.
    auto read = detail::read_json_object(reader, {"automatic", "last_check", "pending"}, 0b011, member);
    if (read) read = reader.finish();
    if (!read) return std::unexpected(read.error().display());
    return prefs;
}

// The held lock of one change: the lock file's descriptor, flocked.
UpdateResult<UniqueFd> lock_prefs_dir(const std::filesystem::path& dir) {
    // The directory must exist before the lock file can be opened in it, which matters on a
    // product's first change.
    if (auto made = detail::create_directories(dir); !made) return std::unexpected(made.error());
    // The lock sits on a file of its own because updates.json is replaced at each write; a lock on
    // it would stay with the old file while others opened the new one.
    auto fd = detail::open_lock_file(dir / "updates.lock");
    if (!fd) return fd;
    // A signal can interrupt the wait with EINTR, which is no failure, so the call is repeated.
    // Other errors end the change.
    while (::flock(fd->get(), LOCK_EX) != 0) {
        if (errno != EINTR) return std::unexpected(detail::system_text(errno));
    }
    return fd;
}

// Writes a temporary file in the target's own directory and then puts it in place under the final
// name, so readers that take no lock don't meet a half-written file. The sync comes before persist
// so that the contents are on disk before the name points to them.
UpdateResult<void> write_prefs(const std::filesystem::path& dir, const std::filesystem::path& path,
                               const Prefs& prefs) {
    auto temp = detail::TempFile::create(dir);
    if (!temp) return std::unexpected(temp.error());
    std::string text = prefs_json(prefs);
    if (auto w = temp->write_all({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}); !w) return w;
    if (auto s = temp->sync(); !s) return s;
    return temp->persist(path);
}

// Lock, re-read, apply, write, unlock.
template <typename Change>
UpdateResult<Prefs> update_prefs_locked(const std::filesystem::path& path, Change&& change) {
    // A bare "updates.json" has an empty parent path and is refused here, before any directory or
    // lock file is made.
    if (!path.has_parent_path() || path.parent_path().empty()) {
        return std::unexpected(std::string("Invalid update settings directory"));
    }
    const std::filesystem::path dir = path.parent_path();
    // The descriptor stays in scope until the function returns, so the lock covers the read, the
    // change and the write together.
    auto lock = lock_prefs_dir(dir);
    if (!lock) return std::unexpected(lock.error());
    // Reading again under the lock keeps what another process wrote since the caller last looked.
    // If the file can't be read or parsed, the change stops here and the file stays as it is.
    auto prefs = read_update_prefs(path);
    if (!prefs) return prefs;
    change(*prefs);
    if (auto w = write_prefs(dir, path, *prefs); !w) return std::unexpected(w.error());
    return prefs;
}

// The return type follows the callable, so one helper serves functions that return Prefs,
// DecidedCheck or LoadedPrefs.
template <typename F>
auto for_product(std::string_view product_id, F&& f) -> decltype(f(std::filesystem::path())) {
    auto path = update_prefs_path(product_id);
    if (!path) return std::unexpected(path.error());
    return f(*path);
}

}  // namespace

UpdateResult<Prefs> read_update_prefs(const std::filesystem::path& path) {
    auto read = detail::read_file_limited(path, kPrefsFileLimit);
    if (!read) return std::unexpected(read.error());
    // A missing file is the normal state before the first change and yields the defaults, not an
    // error.
    if (read->missing) return Prefs{};
    if (read->too_large) {
        return std::unexpected(fmt::format("update settings file is larger than {} bytes", kPrefsFileLimit));
    }
    return parse_prefs(read->bytes);
}

// Decides and records in one locked step: when two processes ask at once, the second reads the
// time the first stored. A check counts from the moment it is decided, whether or not it later
// succeeds.
UpdateResult<DecidedCheck> decide_update_check_at(const std::filesystem::path& path, CheckTrigger trigger,
                                                  std::uint64_t now) {
    bool due = false;
    auto prefs = update_prefs_locked(path, [&](Prefs& p) {
        // A manual check is due even with automatic checks off. A last_check later than now means
        // the clock was set back; it is treated as due here, so the unsigned subtraction below
        // can't wrap.
        if (trigger == CheckTrigger::Manual || (p.automatic && now < p.last_check)) {
            due = true;
        } else if (p.automatic) {
            due = now - p.last_check >= kCheckIntervalSeconds;
        }
        if (due) p.last_check = now;
    });
    if (!prefs) return std::unexpected(prefs.error());
    return DecidedCheck{std::move(*prefs), due};
}

UpdateResult<Prefs> set_update_automatic_at(const std::filesystem::path& path, bool automatic) {
    return update_prefs_locked(path, [&](Prefs& p) { p.automatic = automatic; });
}

UpdateResult<Prefs> set_pending_update_at(const std::filesystem::path& path, std::string_view version) {
    return update_prefs_locked(path, [&](Prefs& p) { p.pending = std::string(version); });
}

UpdateResult<Prefs> clear_pending_update_at(const std::filesystem::path& path, std::string_view version) {
    return update_prefs_locked(path, [&](Prefs& p) {
        // Clears the entry only if it still names the given version; a different one stored since
        // then stays.
        if (p.pending && *p.pending == version) p.pending.reset();
    });
}

UpdateResult<LoadedPrefs> load_update_prefs_at(const std::filesystem::path& path, std::string_view running_version) {
    auto first = read_update_prefs(path);
    if (!first) return std::unexpected(first.error());
    if (!first->pending) return LoadedPrefs{std::move(*first), std::nullopt};
    auto pending = parse_release_version(*first->pending);
    auto running = parse_release_version(running_version);
    // Nothing is cleared while the running version is older than the pending one, or when either
    // text doesn't parse. With 1.3.0 pending, running 1.2.0 leaves it, while running 1.3.0 goes on
    // to clear it and report 1.3.0.
    if (!pending || !running || compare_release_versions(*running, *pending) < 0) {
        return LoadedPrefs{std::move(*first), std::nullopt};
    }
    // The first read took no lock, so the version seen is kept and compared again under the lock.
    // If another process has stored a different one by then, that one survives.
    const std::string seen = *first->pending;
    auto prefs = update_prefs_locked(path, [&](Prefs& p) {
        if (!p.pending || *p.pending == seen) p.pending.reset();
    });
    if (!prefs) return std::unexpected(prefs.error());
    return LoadedPrefs{std::move(*prefs), release_version_text(*pending)};
}

UpdateResult<DecidedCheck> decide_update_check(std::string_view product_id, CheckTrigger trigger) {
    return for_product(product_id, [&](const std::filesystem::path& p) {
        return decide_update_check_at(p, trigger, now_unix_seconds());
    });
}
UpdateResult<Prefs> set_update_automatic(std::string_view product_id, bool automatic) {
    return for_product(product_id, [&](const std::filesystem::path& p) { return set_update_automatic_at(p, automatic); });
}
UpdateResult<Prefs> set_pending_update(std::string_view product_id, std::string_view version) {
    return for_product(product_id, [&](const std::filesystem::path& p) { return set_pending_update_at(p, version); });
}
UpdateResult<Prefs> clear_pending_update(std::string_view product_id, std::string_view version) {
    return for_product(product_id, [&](const std::filesystem::path& p) { return clear_pending_update_at(p, version); });
}
UpdateResult<LoadedPrefs> load_update_prefs(std::string_view product_id, std::string_view running_version) {
    return for_product(product_id,
                       [&](const std::filesystem::path& p) { return load_update_prefs_at(p, running_version); });
}

}  // namespace update_kit
