/*
 * Gets the desktop's color scheme from the settings portal, either once on request or as a stream
 * of changes. The one-off read makes a blocking call and unpacks the reply. The watcher subscribes
 * to the portal's change signal and polls a private connection on its own thread until its
 * destructor raises the stop flag and joins. Both decode values through the same helper, pass on
 * the raw number without interpreting it, and ask for a connection that does not launch a bus.
 */
#include "platform_core/desktop_appearance.hpp"

#include <dbus/dbus.h>

#include <cstring>
#include <string_view>

#include "dbus_handles.hpp"

namespace platform_core {

namespace {

constexpr const char* appearance_portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* appearance_portal_object = "/org/freedesktop/portal/desktop";
constexpr const char* settings_interface = "org.freedesktop.portal.Settings";
constexpr const char* appearance_namespace = "org.freedesktop.appearance";
constexpr const char* color_scheme_key = "color-scheme";

// The number inside a value, through any variants around it (`Read` wraps
// the value in one more variant than `ReadOne`).
std::optional<std::uint32_t> color_scheme_in(DBusMessageIter* iter) {
    // The bound keeps odd nesting from going on: a number in two variants is unwrapped at depths 0
    // and 1 and returned at depth 2. Up to three wrappers work; a fourth uses up the loop and
    // gives nothing.
    for (int depth = 0; depth < 4; ++depth) {
        const int type = dbus_message_iter_get_arg_type(iter);
        if (type == DBUS_TYPE_VARIANT) {
            DBusMessageIter inner;
            dbus_message_iter_recurse(iter, &inner);
            *iter = inner;
            continue;
        }
        if (type == DBUS_TYPE_UINT32) {
            dbus_uint32_t value = 0;
            dbus_message_iter_get_basic(iter, &value);
            return value;
        }
        if (type == DBUS_TYPE_INT32) {
            dbus_int32_t value = 0;
            dbus_message_iter_get_basic(iter, &value);
            // A negative number has no unsigned counterpart; a plain cast would turn -1 into
            // 4294967295.
            return value >= 0 ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(value)) : std::nullopt;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// The type test has to come first, because libdbus writes the argument in its own type and only a
// string fits the pointer given here.
bool next_string_is(DBusMessageIter* iter, std::string_view expected) {
    if (dbus_message_iter_get_arg_type(iter) != DBUS_TYPE_STRING) return false;
    const char* text = nullptr;
    dbus_message_iter_get_basic(iter, &text);
    return text != nullptr && expected == text;
}

// The color-scheme of a `SettingChanged` signal; nothing for other settings.
std::optional<std::uint32_t> changed_color_scheme(DBusMessage* message) {
    if (!dbus_message_is_signal(message, settings_interface, "SettingChanged")) return std::nullopt;
    DBusMessageIter iter;
    if (!dbus_message_iter_init(message, &iter) || !next_string_is(&iter, appearance_namespace)) return std::nullopt;
    // The match rule filters by namespace alone, so changes of other keys in it also arrive and
    // are dropped here.
    if (!dbus_message_iter_next(&iter) || !next_string_is(&iter, color_scheme_key)) return std::nullopt;
    if (!dbus_message_iter_next(&iter)) return std::nullopt;
    return color_scheme_in(&iter);
}

}  // namespace

std::optional<std::uint32_t> read_portal_color_scheme(int timeout_ms) {
    detail::BusError error;
    detail::Connection bus = detail::open_session_bus(error, true);
    if (!bus) return std::nullopt;
    detail::Message call(
        dbus_message_new_method_call(appearance_portal_name, appearance_portal_object, settings_interface, "Read"));
    if (!call) return std::nullopt;
    const char* space = appearance_namespace;
    const char* key = color_scheme_key;
    dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &space, DBUS_TYPE_STRING, &key, DBUS_TYPE_INVALID);
    // Blocks the calling thread for up to `timeout_ms`; a timeout or an error reply gives null,
    // which callers see as no value, just like a missing bus.
    detail::Message reply(dbus_connection_send_with_reply_and_block(bus.get(), call.get(), timeout_ms, error.get()));
    if (!reply) return std::nullopt;
    DBusMessageIter iter;
    if (!dbus_message_iter_init(reply.get(), &iter)) return std::nullopt;
    return color_scheme_in(&iter);
}

// `changed` runs on the watcher's thread, and the destructor waits for it to return. Without a bus
// or a match no thread starts and `listening_` is not set here.
ColorSchemeWatcher::ColorSchemeWatcher(std::function<void(std::uint32_t)> changed) {
    detail::BusError error;
    detail::Connection bus = detail::open_session_bus(error, true);
    if (!bus) return;
    const std::string rule = std::string("type='signal',interface='") + settings_interface +
                             "',member='SettingChanged',arg0='" + appearance_namespace + "'";
    dbus_bus_add_match(bus.get(), rule.c_str(), error.get());
    if (error.set()) return;
    // The match is in place once the bus has answered a round trip.
    dbus_connection_flush(bus.get());
    listening_ = true;
    thread_ = std::thread([bus = std::move(bus), stop = stop_, changed = std::move(changed)]() mutable {
        while (!stop->load()) {
            // The 100 ms limit bounds how long a quiet connection can delay noticing the stop
            // flag.
            if (!dbus_connection_read_write(bus.get(), 100)) return;  // disconnected
            // Reading only fills the queue, so it is emptied before the next wait.
            while (DBusMessage* raw = dbus_connection_pop_message(bus.get())) {
                detail::Message message(raw);
                if (std::optional<std::uint32_t> scheme = changed_color_scheme(raw)) changed(*scheme);
            }
        }
    });
}

ColorSchemeWatcher::~ColorSchemeWatcher() {
    stop_->store(true);
    if (thread_.joinable()) thread_.join();
}

}  // namespace platform_core
