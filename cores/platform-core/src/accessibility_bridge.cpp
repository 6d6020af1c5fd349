/*
 * Presents the last published list of widgets as a flat object tree on the accessibility bus, an
 * application root with the widgets directly below it, and answers D-Bus method calls from that
 * list. A thread started by the constructor finds the bus, registers the object paths, asks the
 * registry to embed the application, then loops over dispatching calls and sending queued signals.
 * Publishers and that thread meet in State, whose mutex guards the nodes and waiting events while
 * two atomics carry the stop request and the registration. Changes are queued only after
 * registration; earlier snapshots just replace one another.
 */
#include "platform_core/accessibility_bridge.hpp"

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "dbus_handles.hpp"

namespace platform_core {

using detail::BusError;
using detail::Connection;
using detail::Message;

namespace {

// The message handler is registered at this prefix and covers what lies below it, so the root path
// and the widget paths must both keep starting with it.
constexpr const char* access_path_prefix = "/org/a11y/atspi/accessible";
constexpr const char* access_root_path = "/org/a11y/atspi/accessible/root";
constexpr const char* accessible_iface = "org.a11y.atspi.Accessible";
constexpr const char* component_iface = "org.a11y.atspi.Component";
constexpr const char* action_iface = "org.a11y.atspi.Action";
constexpr const char* application_iface = "org.a11y.atspi.Application";
constexpr const char* properties_iface = "org.freedesktop.DBus.Properties";

// The protocol's role numbers.
constexpr std::uint32_t role_application = 75;
// The numbers returned here are the keys of atspi_role_name, so a new role needs a case in both
// functions.
std::uint32_t atspi_role(AccessibleRole role) {
    switch (role) {
        case AccessibleRole::Label: return 29;
        case AccessibleRole::Link: return 88;
        case AccessibleRole::PushButton: return 43;
        case AccessibleRole::CheckBox: return 7;
        case AccessibleRole::RadioButton: return 44;
        case AccessibleRole::ComboBox: return 11;
        case AccessibleRole::ProgressBar: return 42;
        case AccessibleRole::Entry: return 79;
        case AccessibleRole::ListItem: return 32;
    }
    // Reached only by a value outside the enumerators; atspi_role_name has no case for 67 and
    // answers "unknown" for it.
    return 67;
}
const char* atspi_role_name(std::uint32_t role) {
    switch (role) {
        case 29: return "label";
        case 88: return "link";
        case 43: return "push button";
        case 7: return "check box";
        case 44: return "radio button";
        case 11: return "combo box";
        case 42: return "progress bar";
        case 79: return "entry";
        case 32: return "list item";
        case 75: return "application";
    }
    return "unknown";
}
// The protocol's state bits.
constexpr std::uint32_t state_checked = 4;
// The state constants are bit positions, not masks: GetState shifts 1 by them. The largest is 30,
// so they all fit the first of its two 32-bit words.
constexpr std::uint32_t state_enabled = 8;
constexpr std::uint32_t state_focusable = 11;
constexpr std::uint32_t state_focused = 12;
constexpr std::uint32_t state_selectable = 22;
constexpr std::uint32_t state_selected = 23;
constexpr std::uint32_t state_sensitive = 24;
constexpr std::uint32_t state_showing = 25;
constexpr std::uint32_t state_visible = 30;

// Decides which widgets offer the Action interface with its single "click", and makes them
// focusable in GetState. A role left out here gets an unknown-method error for DoAction, so its
// click never reaches the window.
bool is_actionable(AccessibleRole role) {
    return role == AccessibleRole::PushButton || role == AccessibleRole::CheckBox ||
           role == AccessibleRole::RadioButton || role == AccessibleRole::Link || role == AccessibleRole::ListItem;
}

// A change to announce: a state of the object `id` ("focused", "enabled",
// ...) now on or off, and with `focus_event` also the focus event.
struct AccessEvent {
    std::uint64_t id = 0;
    // Points at a string literal, so the event can outlive the snapshots it was derived from
    // without owning the text.
    const char* state = "";
    bool on = false;
    bool focus_event = false;
};
// At most this many wait for the bridge's thread; older ones are dropped.
constexpr std::size_t max_waiting_events = 256;

// Compares two snapshots by widget id and appends the differences to the events still waiting. A
// widget missing from the new snapshot yields nothing, and one that is new yields at most its
// focus. The caller holds the mutex, as the events are shared with the bridge's thread.
void queue_state_changes(const std::vector<AccessibleNode>& before, const std::vector<AccessibleNode>& after,
                         std::vector<AccessEvent>& events) {
    // The map holds pointers into the old snapshot, which must therefore stay unchanged until the
    // comparison is over.
    std::unordered_map<std::uint64_t, const AccessibleNode*> earlier;
    earlier.reserve(before.size());
    for (const AccessibleNode& b : before) earlier.emplace(b.id, &b);
    for (const AccessibleNode& now : after) {
        const auto found = earlier.find(now.id);
        const AccessibleNode* was = found != earlier.end() ? found->second : nullptr;
        if (was != nullptr) {
            if (was->enabled != now.enabled) {
                // One flag drives two protocol states, matching GetState, which sets or leaves out
                // both bits together.
                events.push_back({now.id, "enabled", now.enabled});
                events.push_back({now.id, "sensitive", now.enabled});
            }
            if (was->checked != now.checked) events.push_back({now.id, "checked", now.checked});
            if (was->selected != now.selected) events.push_back({now.id, "selected", now.selected});
            if (was->focused && !now.focused) events.push_back({now.id, "focused", false});
        }
        // A widget that appears already focused counts as newly focused too. The second true asks
        // for the separate focus event besides the state change.
        if (now.focused && (was == nullptr || !was->focused)) events.push_back({now.id, "focused", true, true});
    }
    // Bounds the queue when snapshots arrive faster than the thread sends. With 300 events waiting
    // the first 44 are erased and the newest 256 stay, in order.
    if (events.size() > max_waiting_events)
        events.erase(events.begin(), events.end() - static_cast<std::ptrdiff_t>(max_waiting_events));
}

}  // namespace

// The state is defined in this file alone; compiled inside a unity batch
// (this file not the main one) GCC would warn that it holds a type of the
// anonymous namespace.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
struct AccessibilityBridge::State {
    // The name and the hooks are set before the thread starts and not changed afterwards, so they
    // are read without the mutex.
    std::string app_name;
    AccessibilityHooks hooks;
    // Guards nodes and events. It is not recursive, so no hook may be called while it is held: a
    // hook that publishes would lock it again.
    std::mutex mutex;
    std::vector<AccessibleNode> nodes;
    std::vector<AccessEvent> events;
    std::atomic<bool> stop{false};
    std::atomic<bool> registered{false};
    // Written by the bridge's thread before it dispatches its first message and read only on that
    // thread, so it needs no lock.
    std::string unique_name;
    std::thread thread;

    void run();
    DBusHandlerResult handle(DBusConnection* bus, DBusMessage* message);
    void send_events(DBusConnection* bus);
    // Linear search, null when the id is not in the snapshot. The result points into nodes and is
    // valid only while the mutex stays held, since publish replaces the vector.
    const AccessibleNode* find(std::uint64_t id) const {
        for (const AccessibleNode& n : nodes)
            if (n.id == id) return &n;
        return nullptr;
    }
};
#pragma GCC diagnostic pop

namespace {

// Appends an object reference, the D-Bus struct "(so)" of bus name and object path. libdbus takes
// the address of a char pointer for strings, hence the two local pointers.
void append_ref(DBusMessageIter* it, const std::string& bus_name, const std::string& path) {
    DBusMessageIter s;
    dbus_message_iter_open_container(it, DBUS_TYPE_STRUCT, nullptr, &s);
    const char* name = bus_name.c_str();
    const char* p = path.c_str();
    dbus_message_iter_append_basic(&s, DBUS_TYPE_STRING, &name);
    dbus_message_iter_append_basic(&s, DBUS_TYPE_OBJECT_PATH, &p);
    dbus_message_iter_close_container(it, &s);
}

void append_string(DBusMessageIter* it, const std::string& text) {
    const char* t = text.c_str();
    dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &t);
}

// The type code, the signature and T must describe the same type, because libdbus reads the value
// through a bare address. Taking the value by copy turns a literal such as "" into the const char*
// that a string needs.
template <typename T>
void append_variant(DBusMessageIter* it, int type, const char* signature, T value) {
    DBusMessageIter v;
    dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, signature, &v);
    dbus_message_iter_append_basic(&v, type, &value);
    dbus_message_iter_close_container(it, &v);
}

// The inverse of access_target: id 42 becomes "/org/a11y/atspi/accessible/42", which parses back
// to 42.
std::string node_path(std::uint64_t id) { return fmt::format("{}/{}", access_path_prefix, id); }

// What a message's path names: the application root, a widget by its id, or
// nothing.
struct AccessTarget {
    // With root false and id empty the path names nothing here, and handle answers that the object
    // is unknown.
    bool root = false;
    std::optional<std::uint64_t> id;
};
AccessTarget access_target(const char* path) {
    if (path == nullptr) return {};
    if (std::strcmp(path, access_root_path) == 0) return {.root = true, .id = std::nullopt};
    const std::size_t prefix = std::strlen(access_path_prefix);
    // The slash test rejects a path that merely begins with the same letters, such as one going on
    // with "accessible2/5".
    if (std::strncmp(path, access_path_prefix, prefix) != 0 || path[prefix] != '/') return {};
    const char* digits = path + prefix + 1;
    if (*digits == '\0') return {};
    std::uint64_t value = 0;
    for (const char* c = digits; *c != '\0'; ++c) {
        const auto digit = static_cast<std::uint64_t>(*c - '0');
        // Checks before multiplying, so that an overlong number is refused instead of wrapping
        // round to another widget's id. After 1844674407370955161 a digit 5 still fits and gives
        // UINT64_MAX, while a 6 lowers the limit to 1844674407370955160 and is refused.
        if (*c < '0' || *c > '9' || value > (UINT64_MAX - digit) / 10) return {};
        value = value * 10 + digit;
    }
    return {.id = value};
}

}  // namespace

// Answers one method call on the bridge's thread: resolves the path to the root or a widget,
// builds the reply from the snapshot under the mutex, then unlocks to run a click and send. From
// the target check on, a null node means the application root.
DBusHandlerResult AccessibilityBridge::State::handle(DBusConnection* bus, DBusMessage* message) {
    // Signals and replies are left to libdbus and its other handlers.
    if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_METHOD_CALL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    const AccessTarget target = access_target(dbus_message_get_path(message));
    const char* iface = dbus_message_get_interface(message);
    const char* member = dbus_message_get_member(message);
    // D-Bus lets a call omit its interface; such a call is not matched by member name alone but
    // left unhandled.
    if (iface == nullptr || member == nullptr) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;

    // Held until the reply is complete, because node and the references to it point into the
    // snapshot that publish may swap.
    std::unique_lock lock(mutex);
    const AccessibleNode* node = nullptr;
    if (!target.root) {
        node = target.id ? find(*target.id) : nullptr;
        // Also the normal outcome for a client that still holds a widget which has since left the
        // snapshot.
        if (node == nullptr) {
            Message error(dbus_message_new_error(message, "org.freedesktop.DBus.Error.UnknownObject", "no such object"));
            if (error) dbus_connection_send(bus, error.get(), nullptr);
            return DBUS_HANDLER_RESULT_HANDLED;
        }
    }
    const std::uint32_t role = node != nullptr ? atspi_role(node->role) : role_application;
    const std::string name = node != nullptr ? node->name : app_name;
    const bool actionable = node != nullptr && is_actionable(node->role);
    const auto is = [&](const char* i, const char* m) {
        return std::strcmp(iface, i) == 0 && std::strcmp(member, m) == 0;
    };

    // Starts as an empty success reply. The branches below append to it, or replace it with an
    // error, after which the iterator over the old reply must not be used.
    Message reply(dbus_message_new_method_return(message));
    // Makes libdbus keep the message and dispatch it again later, so nothing may have been sent or
    // clicked by this point.
    if (!reply) return DBUS_HANDLER_RESULT_NEED_MEMORY;
    std::optional<std::uint64_t> clicked;
    DBusMessageIter out;
    dbus_message_iter_init_append(reply.get(), &out);
    // A widget's parent is this application's root; the root's own parent lives in the registry,
    // under the registry's bus name.
    const auto parent_ref = [&](DBusMessageIter* it) {
        if (node != nullptr) append_ref(it, unique_name, access_root_path);
        else append_ref(it, "org.a11y.atspi.Registry", access_root_path);
    };
    const auto child_count = [&]() -> std::int32_t { return node != nullptr ? 0 : static_cast<std::int32_t>(nodes.size()); };

    if (is(accessible_iface, "GetChildAtIndex")) {
        // Stays -1 when the argument is missing or of another type, so a malformed call ends in
        // the null reference, like an index out of range.
        std::int32_t i = -1;
        dbus_message_get_args(message, nullptr, DBUS_TYPE_INT32, &i, DBUS_TYPE_INVALID);
        if (node == nullptr && i >= 0 && static_cast<std::size_t>(i) < nodes.size())
            append_ref(&out, unique_name, node_path(nodes[static_cast<std::size_t>(i)].id));
        else
            append_ref(&out, "", "/org/a11y/atspi/null");
    } else if (is(accessible_iface, "GetChildren")) {
        // The array is opened and closed for a widget as well, so that a childless object answers
        // with an empty list of the right type.
        DBusMessageIter a;
        dbus_message_iter_open_container(&out, DBUS_TYPE_ARRAY, "(so)", &a);
        if (node == nullptr)
            for (const AccessibleNode& n : nodes) append_ref(&a, unique_name, node_path(n.id));
        dbus_message_iter_close_container(&out, &a);
    } else if (is(accessible_iface, "GetIndexInParent")) {
        // The node lies inside the vector's storage, so its distance from the start is its index,
        // the same one GetChildAtIndex accepts. The root has no index and gives -1.
        const std::int32_t i = node != nullptr ? static_cast<std::int32_t>(node - nodes.data()) : -1;
        dbus_message_iter_append_basic(&out, DBUS_TYPE_INT32, &i);
    } else if (is(accessible_iface, "GetRole")) {
        dbus_message_iter_append_basic(&out, DBUS_TYPE_UINT32, &role);
    } else if (is(accessible_iface, "GetRoleName") || is(accessible_iface, "GetLocalizedRoleName")) {
        append_string(&out, atspi_role_name(role));
    } else if (is(accessible_iface, "GetState")) {
        // Collects the low word of the state set. An enabled, unfocused push button gets bits 8,
        // 11, 24, 25 and 30; disabling it clears 8 and 24 but leaves it focusable.
        std::uint32_t bits = 0;
        if (node == nullptr || node->enabled) bits |= (1u << state_enabled) | (1u << state_sensitive);
        if (node != nullptr && node->checked) bits |= 1u << state_checked;
        if (node != nullptr && node->focused) bits |= 1u << state_focused;
        if (node != nullptr && node->role == AccessibleRole::ListItem) bits |= 1u << state_selectable;
        if (node != nullptr && node->selected) bits |= 1u << state_selected;
        if (actionable || (node != nullptr && node->role == AccessibleRole::Entry)) bits |= 1u << state_focusable;
        bits |= (1u << state_showing) | (1u << state_visible);
        const std::uint32_t high = 0;
        DBusMessageIter a;
        dbus_message_iter_open_container(&out, DBUS_TYPE_ARRAY, "u", &a);
        dbus_message_iter_append_basic(&a, DBUS_TYPE_UINT32, &bits);
        dbus_message_iter_append_basic(&a, DBUS_TYPE_UINT32, &high);
        dbus_message_iter_close_container(&out, &a);
    } else if (is(accessible_iface, "GetAttributes")) {
        DBusMessageIter a;
        dbus_message_iter_open_container(&out, DBUS_TYPE_ARRAY, "{ss}", &a);
        dbus_message_iter_close_container(&out, &a);
    } else if (is(accessible_iface, "GetRelationSet")) {
        DBusMessageIter a;
        dbus_message_iter_open_container(&out, DBUS_TYPE_ARRAY, "(ua(so))", &a);
        dbus_message_iter_close_container(&out, &a);
    } else if (is(accessible_iface, "GetApplication")) {
        append_ref(&out, unique_name, access_root_path);
    } else if (is(accessible_iface, "GetInterfaces")) {
        DBusMessageIter a;
        dbus_message_iter_open_container(&out, DBUS_TYPE_ARRAY, "s", &a);
        append_string(&a, accessible_iface);
        // Widgets have a place on screen and the root does not, so Component calls on the root
        // fall through to the unknown-method error.
        append_string(&a, node != nullptr ? component_iface : application_iface);
        if (actionable) append_string(&a, action_iface);
        dbus_message_iter_close_container(&out, &a);
    } else if (node != nullptr && (is(component_iface, "GetExtents") || is(component_iface, "GetPosition") ||
                                   is(component_iface, "GetSize"))) {
        DBusMessageIter s;
        dbus_message_iter_open_container(&out, DBUS_TYPE_STRUCT, nullptr, &s);
        // One branch serves three calls: GetSize leaves out the position and GetPosition the size,
        // so GetExtents writes x, y, width and height in that order.
        if (std::strcmp(member, "GetSize") != 0) {
            dbus_message_iter_append_basic(&s, DBUS_TYPE_INT32, &node->x);
            dbus_message_iter_append_basic(&s, DBUS_TYPE_INT32, &node->y);
        }
        if (std::strcmp(member, "GetPosition") != 0) {
            dbus_message_iter_append_basic(&s, DBUS_TYPE_INT32, &node->width);
            dbus_message_iter_append_basic(&s, DBUS_TYPE_INT32, &node->height);
        }
        dbus_message_iter_close_container(&out, &s);
    } else if (node != nullptr && is(component_iface, "Contains")) {
        std::int32_t px = 0, py = 0;
        std::uint32_t coords = 0;
        dbus_message_get_args(message, nullptr, DBUS_TYPE_INT32, &px, DBUS_TYPE_INT32, &py, DBUS_TYPE_UINT32, &coords,
                              DBUS_TYPE_INVALID);
        // The right and bottom edges are outside: with x 10 and width 5, px 10 to 14 is inside and
        // 15 is not. Neighbouring widgets thus never both claim a shared edge.
        const dbus_bool_t inside = px >= node->x && py >= node->y && px < node->x + node->width &&
                                   py < node->y + node->height;
        dbus_message_iter_append_basic(&out, DBUS_TYPE_BOOLEAN, &inside);
    } else if (actionable && is(action_iface, "GetActions")) {
        DBusMessageIter a;
        DBusMessageIter s;
        dbus_message_iter_open_container(&out, DBUS_TYPE_ARRAY, "(sss)", &a);
        dbus_message_iter_open_container(&a, DBUS_TYPE_STRUCT, nullptr, &s);
        append_string(&s, "click");
        append_string(&s, "");
        append_string(&s, "");
        dbus_message_iter_close_container(&a, &s);
        dbus_message_iter_close_container(&out, &a);
    } else if (actionable && (is(action_iface, "GetName") || is(action_iface, "GetLocalizedName"))) {
        append_string(&out, "click");
    } else if (actionable && (is(action_iface, "GetDescription") || is(action_iface, "GetKeyBinding"))) {
        append_string(&out, "");
    } else if (is(application_iface, "GetLocale")) {
        append_string(&out, "");
    } else if (std::strcmp(iface, properties_iface) == 0 && std::strcmp(member, "Set") == 0) {
        // The registry hands out an application id; it is not needed here.
    } else if (std::strcmp(iface, properties_iface) == 0 && std::strcmp(member, "Get") == 0) {
        // Empty defaults match no known property, so a call with unreadable arguments ends in the
        // unknown-property error.
        const char* prop_iface = "";
        const char* prop = "";
        dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &prop_iface, DBUS_TYPE_STRING, &prop,
                              DBUS_TYPE_INVALID);
        const auto prop_is = [&](const char* i, const char* p) {
            return std::strcmp(prop_iface, i) == 0 && std::strcmp(prop, p) == 0;
        };
        if (prop_is(accessible_iface, "Name")) {
            append_variant(&out, DBUS_TYPE_STRING, "s", name.c_str());
        } else if (prop_is(accessible_iface, "Description") || prop_is(accessible_iface, "Locale") ||
                   prop_is(accessible_iface, "AccessibleId") || prop_is(application_iface, "Version")) {
            append_variant(&out, DBUS_TYPE_STRING, "s", "");
        } else if (prop_is(accessible_iface, "ChildCount")) {
            append_variant(&out, DBUS_TYPE_INT32, "i", child_count());
        } else if (prop_is(accessible_iface, "Parent")) {
            DBusMessageIter v;
            dbus_message_iter_open_container(&out, DBUS_TYPE_VARIANT, "(so)", &v);
            parent_ref(&v);
            dbus_message_iter_close_container(&out, &v);
        } else if (prop_is(application_iface, "ToolkitName")) {
            append_variant(&out, DBUS_TYPE_STRING, "s", "Tessix");
        } else if (prop_is(application_iface, "AtspiVersion")) {
            append_variant(&out, DBUS_TYPE_STRING, "s", "2.1");
        } else if (prop_is(application_iface, "Id")) {
            append_variant(&out, DBUS_TYPE_INT32, "i", std::int32_t{0});
        } else if (actionable && prop_is(action_iface, "NActions")) {
            append_variant(&out, DBUS_TYPE_INT32, "i", std::int32_t{1});
        } else {
            // The name still points into the incoming message, which outlives the building of this
            // error.
            reply.reset(dbus_message_new_error(message, "org.freedesktop.DBus.Error.UnknownProperty", prop));
        }
    } else if (actionable && is(action_iface, "GetNActions")) {
        const std::int32_t n = 1;
        dbus_message_iter_append_basic(&out, DBUS_TYPE_INT32, &n);
    } else if (actionable && is(action_iface, "DoAction")) {
        std::int32_t i = -1;
        dbus_message_get_args(message, nullptr, DBUS_TYPE_INT32, &i, DBUS_TYPE_INVALID);
        // Index 0 is the one action there is. A disabled widget or an unset hook answers false,
        // and no click is recorded.
        const dbus_bool_t done = i == 0 && node->enabled && hooks.on_click;
        // Only the id is kept, since the node may be gone once the mutex is released.
        if (done) clicked = node->id;
        dbus_message_iter_append_basic(&out, DBUS_TYPE_BOOLEAN, &done);
    } else {
        // Also reached when a guard above fails, for example DoAction on a label.
        reply.reset(dbus_message_new_error(message, "org.freedesktop.DBus.Error.UnknownMethod", member));
    }
    // Released before the click hook runs, so that the hook may publish a new snapshot without
    // deadlocking.
    lock.unlock();
    // The click is handed on before the answer, so that a reader that
    // waits for the answer finds it asked for.
    if (clicked) hooks.on_click(*clicked);
    if (reply) dbus_connection_send(bus, reply.get(), nullptr);
    return DBUS_HANDLER_RESULT_HANDLED;
}

// Turns the waiting changes into signals sent from each widget's path. A widget may have left the
// snapshot meanwhile; its last changes are still sent.
void AccessibilityBridge::State::send_events(DBusConnection* bus) {
    std::vector<AccessEvent> now;
    {
        std::lock_guard lock(mutex);
        // Takes the whole queue at once, so that publish is not held up while signals are built
        // and sent.
        now.swap(events);
    }
    for (const AccessEvent& e : now) {
        const std::string path = node_path(e.id);
        // Every event has the same body: a detail string, two integers, a variant and an empty
        // property map. Only the string and the first integer differ between events.
        const auto emit = [&](const char* iface, const char* member, const char* detail, std::int32_t detail1) {
            Message signal(dbus_message_new_signal(path.c_str(), iface, member));
            if (!signal) return;
            DBusMessageIter it;
            dbus_message_iter_init_append(signal.get(), &it);
            append_string(&it, detail);
            const std::int32_t detail2 = 0;
            dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &detail1);
            dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &detail2);
            append_variant(&it, DBUS_TYPE_INT32, "i", std::int32_t{0});
            DBusMessageIter props;
            dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &props);
            dbus_message_iter_close_container(&it, &props);
            dbus_connection_send(bus, signal.get(), nullptr);
        };
        // For a state change the detail names the state and the first integer tells on (1) from
        // off (0).
        emit("org.a11y.atspi.Event.Object", "StateChanged", e.state, e.on ? 1 : 0);
        if (e.focus_event) emit("org.a11y.atspi.Event.Focus", "Focus", "", 0);
    }
}

namespace {

// The data pointer is the State passed at registration; it stays valid because the bridge joins
// the thread before letting go of the State.
DBusHandlerResult bridge_message(DBusConnection* bus, DBusMessage* message, void* data) {
    return static_cast<AccessibilityBridge::State*>(data)->handle(bus, message);
}

// The accessibility bus's address from the session bus, or empty.
std::string accessibility_bus_address() {
    // An address set in the environment wins and spares the round trip over the session bus.
    if (const char* direct = std::getenv("AT_SPI_BUS_ADDRESS"); direct != nullptr && direct[0] != '\0') return direct;
    BusError error;
    Connection session = detail::open_session_bus(error, true);
    if (!session) return {};
    Message call(dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress"));
    if (!call) return {};
    // The desktop session starts the launcher when assistive technology is
    // in use; an application never starts it.
    dbus_message_set_auto_start(call.get(), FALSE);
    // Blocks the bridge's thread for up to two seconds, during which a stop request is not seen.
    Message reply(dbus_connection_send_with_reply_and_block(session.get(), call.get(), 2000, error.get()));
    const char* address = nullptr;
    if (!reply || !dbus_message_get_args(reply.get(), error.get(), DBUS_TYPE_STRING, &address, DBUS_TYPE_INVALID))
        return {};
    // The text belongs to the reply, so it is copied into the returned string before the reply is
    // released.
    return address != nullptr ? address : "";
}

}  // namespace

// The thread's whole life: connect, register the handler, ask to be embedded, serve until stopped
// or disconnected. A failure on the way just ends the thread, and registered stays false.
void AccessibilityBridge::State::run() {
    const std::string address = accessibility_bus_address();
    if (address.empty() || stop) return;
    BusError error;
    Connection bus(dbus_connection_open_private(address.c_str(), error.get()));
    if (!bus || !dbus_bus_register(bus.get(), error.get())) return;
    // With this flag set libdbus would end the whole process when the connection drops; losing the
    // accessibility bus should only end the loop below.
    dbus_connection_set_exit_on_disconnect(bus.get(), FALSE);
    // Must be known before the handler can run, because the references it hands out carry this
    // name.
    unique_name = dbus_bus_get_unique_name(bus.get());
    const DBusObjectPathVTable vtable{nullptr, &bridge_message, nullptr, nullptr, nullptr, nullptr};
    // A fallback receives calls for the prefix and everything beneath it, so widgets can come and
    // go with each snapshot without registering or removing paths.
    if (!dbus_connection_register_fallback(bus.get(), access_path_prefix, &vtable, this)) return;

    // Not waited for: the registry may ask this application about itself
    // before it answers.
    Message embed(dbus_message_new_method_call("org.a11y.atspi.Registry", access_root_path, "org.a11y.atspi.Socket",
                                               "Embed"));
    if (!embed) return;
    DBusMessageIter it;
    dbus_message_iter_init_append(embed.get(), &it);
    append_ref(&it, unique_name, access_root_path);
    DBusPendingCall* pending = nullptr;
    // After 5000 ms without an answer libdbus completes the pending call with an error. A null
    // pending call despite success means the connection is already closed.
    if (!dbus_connection_send_with_reply(bus.get(), embed.get(), &pending, 5000) || pending == nullptr) return;
    // Each round waits at most 50 ms for traffic, which bounds how late a stop request or a queued
    // event is noticed while the bus is quiet. A false result means the connection was lost.
    while (!stop && dbus_connection_read_write_dispatch(bus.get(), 50)) {
        if (registered) send_events(bus.get());
        if (pending != nullptr && dbus_pending_call_get_completed(pending)) {
            Message answer(dbus_pending_call_steal_reply(pending));
            // An error or a timeout leaves this false: calls are still answered, but publish
            // queues no changes.
            registered = answer && dbus_message_get_type(answer.get()) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
            // Runs without the mutex and after the flag is set, so the hook may publish and its
            // changes already count.
            if (registered && hooks.on_registered) hooks.on_registered();
            dbus_pending_call_unref(pending);
            pending = nullptr;
        }
    }
    // The loop ended before the registry answered, so the call is withdrawn and its reference
    // given back.
    if (pending != nullptr) {
        dbus_pending_call_cancel(pending);
        dbus_pending_call_unref(pending);
    }
    dbus_connection_unregister_object_path(bus.get(), access_path_prefix);
}

// The thread starts last, since it reads the name and hooks at once. It gets a plain pointer,
// which the join in the destructor keeps valid.
AccessibilityBridge::AccessibilityBridge(std::string app_name, AccessibilityHooks hooks)
    : state_(std::make_shared<State>()) {
    state_->app_name = std::move(app_name);
    state_->hooks = std::move(hooks);
    state_->thread = std::thread([state = state_.get()] { state->run(); });
}

// Waits for the thread, usually one 50 ms round but longer while it is still looking for the bus.
// It must not run from a hook, as the thread would then join itself.
AccessibilityBridge::~AccessibilityBridge() {
    state_->stop = true;
    if (state_->thread.joinable()) state_->thread.join();
}

void AccessibilityBridge::publish(std::vector<AccessibleNode> nodes) {
    std::lock_guard lock(state_->mutex);
    // The comparison needs the old nodes, so it comes before the move. Before registration the
    // first announcements would have no listener, and clients read the current snapshot anyway
    // when they ask.
    if (state_->registered) queue_state_changes(state_->nodes, nodes, state_->events);
    state_->nodes = std::move(nodes);
}

bool AccessibilityBridge::registered() const { return state_->registered; }

}  // namespace platform_core
