// The desktop's light or dark preference through the portal's settings
// (org.freedesktop.portal.Settings on the session bus): one `Read` of
// "org.freedesktop.appearance" "color-scheme" (0 no preference, 1 dark,
// 2 light), and a watcher of its `SettingChanged` signal on a thread of
// its own. Without a bus or a portal there is no answer, quietly.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace platform_core {

// The portal's color-scheme now, waiting at most `timeout_ms`; nothing when
// the bus or the portal does not answer with a number.
[[nodiscard]] std::optional<std::uint32_t> read_portal_color_scheme(int timeout_ms = 1000);

// Whether a color-scheme reads as dark: only 1 does; no answer, 0 and
// anything else read as light.
[[nodiscard]] constexpr bool color_scheme_is_dark(std::optional<std::uint32_t> scheme) {
    return scheme == 1u;
}

// Calls `changed` on its own thread with each new color-scheme the portal
// announces. Stops and joins on destruction (within about 100 ms).
class ColorSchemeWatcher {
public:
    explicit ColorSchemeWatcher(std::function<void(std::uint32_t)> changed);
    ~ColorSchemeWatcher();
    ColorSchemeWatcher(const ColorSchemeWatcher&) = delete;
    ColorSchemeWatcher& operator=(const ColorSchemeWatcher&) = delete;

    // Whether the watcher is subscribed on a bus.
    [[nodiscard]] bool listening() const { return listening_.load(); }

private:
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> listening_{false};
    std::thread thread_;
};

}  // namespace platform_core
