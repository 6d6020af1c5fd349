// Publishes a window's widgets to assistive technology over AT-SPI on the
// desktop's accessibility bus. The bridge serves the last published snapshot
// from its own thread; `publish` only swaps the snapshot under a lock and
// queues the focus and state changes it finds for that thread to announce.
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
    ListItem,
};

struct AccessibleNode {
    // The widget's own id, the same in every snapshot it is in; unique in a
    // snapshot. Assistive technology holds on to it across frames.
    std::uint64_t id = 0;
    AccessibleRole role = AccessibleRole::Label;
    std::string name;
    bool enabled = true;
    bool checked = false;   // check boxes, radio buttons, toggled buttons
    bool selected = false;  // list items
    bool focused = false;   // holds the keyboard focus
    // Screen pixels.
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const AccessibleNode&, const AccessibleNode&) = default;
};

struct AccessibilityHooks {
    // On the bridge's thread, once the application is registered.
    std::function<void()> on_registered;
    // On the bridge's thread: assistive technology asked for the "click" of
    // the enabled widget `id` of the current snapshot; the window activates
    // it on its own thread.
    std::function<void(std::uint64_t id)> on_click;
};

class AccessibilityBridge {
public:
    // Starts the bridge for the application `app_name`. The accessibility
    // bus is found through the session bus's "org.a11y.Bus"; without either
    // nothing is published and the bridge stays idle.
    explicit AccessibilityBridge(std::string app_name, AccessibilityHooks hooks = {});
    ~AccessibilityBridge();
    AccessibilityBridge(const AccessibilityBridge&) = delete;
    AccessibilityBridge& operator=(const AccessibilityBridge&) = delete;

    // Replaces the snapshot. Once registered, a widget that keeps its id and
    // changes its enabled, checked, selected or focused state is announced
    // ("object:state-changed"), and the newly focused one also as a focus
    // event.
    void publish(std::vector<AccessibleNode> nodes);
    // True once the application is registered on the accessibility bus.
    [[nodiscard]] bool registered() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace platform_core
