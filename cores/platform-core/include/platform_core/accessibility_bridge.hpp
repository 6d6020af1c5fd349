// Publishes a window's widgets to assistive technology over AT-SPI on the
// desktop's accessibility bus. The bridge serves the last published snapshot
// from its own thread; `publish` only swaps the snapshot under a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform_core {

enum class AccessibleRole : std::uint8_t {
    Label,
    Link,
    PushButton,
    CheckBox,
    RadioButton,
    ComboBox,
    ProgressBar,
    Entry,
};

struct AccessibleNode {
    AccessibleRole role = AccessibleRole::Label;
    std::string name;
    bool enabled = true;
    bool checked = false;
    // Screen pixels.
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

class AccessibilityBridge {
public:
    // Starts the bridge for the application `app_name`. The accessibility
    // bus is found through the session bus's "org.a11y.Bus"; without either
    // nothing is published and the bridge stays idle. `on_registered` runs
    // on the bridge's thread once the application is registered.
    explicit AccessibilityBridge(std::string app_name, std::function<void()> on_registered = {});
    ~AccessibilityBridge();
    AccessibilityBridge(const AccessibilityBridge&) = delete;
    AccessibilityBridge& operator=(const AccessibilityBridge&) = delete;

    void publish(std::vector<AccessibleNode> nodes);
    // True once the application is registered on the accessibility bus.
    [[nodiscard]] bool registered() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace platform_core
