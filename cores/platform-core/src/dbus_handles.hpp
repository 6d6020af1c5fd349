// Owning handles of libdbus objects and the private session-bus connection
// that the portal clients open. Internal to the library.
#pragma once

#include <dbus/dbus.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

namespace platform_core::detail {

struct ConnectionCloser {
    void operator()(DBusConnection* c) const {
        dbus_connection_close(c);
        dbus_connection_unref(c);
    }
};
struct MessageUnref {
    void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionCloser>;
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

class BusError {
public:
    BusError() { dbus_error_init(&error_); }
    ~BusError() { dbus_error_free(&error_); }
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    DBusError* get() { return &error_; }
    bool set() const { return dbus_error_is_set(&error_); }
    std::string text() const { return fmt::format("{}: {}", error_.name, error_.message); }

private:
    DBusError error_;
};

// A private connection to the session bus at the address the environment
// has now (libdbus reads it only once per process for its own lookup);
// never exits the process on a disconnect. Null with `error` set when the
// bus is not there. Without an address, libdbus's own lookup may launch a
// bus; with `no_launch` only the user's bus socket in XDG_RUNTIME_DIR is
// tried then.
inline Connection open_session_bus(BusError& error, bool no_launch = false) {
    Connection bus;
    const auto open_address = [&](const char* address) {
        bus.reset(dbus_connection_open_private(address, error.get()));
        if (bus && !dbus_bus_register(bus.get(), error.get())) bus.reset();
    };
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && address[0] != '\0') {
        open_address(address);
    } else if (!no_launch) {
        bus.reset(dbus_bus_get_private(DBUS_BUS_SESSION, error.get()));
    } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
        std::error_code ec;
        const std::filesystem::path socket = std::filesystem::path(runtime) / "bus";
        if (std::filesystem::is_socket(socket, ec)) {
            char* escaped = dbus_address_escape_value(socket.c_str());
            if (escaped != nullptr) {
                open_address(("unix:path=" + std::string(escaped)).c_str());
                dbus_free(escaped);
            }
        }
    }
    if (bus) dbus_connection_set_exit_on_disconnect(bus.get(), FALSE);
    return bus;
}

}  // namespace platform_core::detail
