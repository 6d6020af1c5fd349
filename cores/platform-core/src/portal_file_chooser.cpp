/*
 * Shows the desktop portal's file dialog and blocks until the user answers, something fails or the
 * bus goes away. The portal's method reply only names a request object; the choice itself comes
 * later as a signal from that object. The request path is therefore predicted from the
 * connection's name and a token, and subscribed to before the call is sent. The first URI in the
 * answer is decoded to a local path. A cancelled dialog is a success without a path, while
 * failures come back as text.
 */
#include "platform_core/portal_file_chooser.hpp"

#include <dbus/dbus.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "dbus_handles.hpp"

namespace platform_core {

namespace {

constexpr const char* portal_bus_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_object = "/org/freedesktop/portal/desktop";
constexpr const char* chooser_interface = "org.freedesktop.portal.FileChooser";
constexpr const char* request_interface = "org.freedesktop.portal.Request";

using detail::BusError;
using detail::Connection;
using detail::Message;

// Adds one string entry to an open `{sv}` array. Containers nest as entry, then variant, and must
// be closed innermost first before the outer iterator is used again.
void append_variant_string(DBusMessageIter* dict, const char* key, const std::string& value) {
    DBusMessageIter entry, variant;
    dbus_message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
    dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "s", &variant);
    const char* v = value.c_str();
    dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &v);
    dbus_message_iter_close_container(&entry, &variant);
    dbus_message_iter_close_container(dict, &entry);
}

void append_variant_bool(DBusMessageIter* dict, const char* key, bool value) {
    DBusMessageIter entry, variant;
    dbus_message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
    dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "b", &variant);
    // libdbus reads a 32-bit `dbus_bool_t` through the pointer, so the address of a one-byte
    // `bool` would not do.
    const dbus_bool_t b = value ? TRUE : FALSE;
    dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &b);
    dbus_message_iter_close_container(&entry, &variant);
    dbus_message_iter_close_container(dict, &entry);
}

// One filter: (name, [(0, glob)...]).
void append_filter_struct(DBusMessageIter* into, const PortalFilter& filter) {
    // Writes into whatever container is open, which lets the same code fill an array element and a
    // bare variant. Structs take no signature when opened, but the array needs one so that even an
    // empty pattern list has a type.
    DBusMessageIter fs, patterns;
    dbus_message_iter_open_container(into, DBUS_TYPE_STRUCT, nullptr, &fs);
    const char* name = filter.name.c_str();
    dbus_message_iter_append_basic(&fs, DBUS_TYPE_STRING, &name);
    dbus_message_iter_open_container(&fs, DBUS_TYPE_ARRAY, "(us)", &patterns);
    for (const std::string& p : filter.patterns) {
        DBusMessageIter ps;
        dbus_message_iter_open_container(&patterns, DBUS_TYPE_STRUCT, nullptr, &ps);
        const dbus_uint32_t glob = 0;
        const char* text = p.c_str();
        dbus_message_iter_append_basic(&ps, DBUS_TYPE_UINT32, &glob);
        dbus_message_iter_append_basic(&ps, DBUS_TYPE_STRING, &text);
        dbus_message_iter_close_container(&patterns, &ps);
    }
    dbus_message_iter_close_container(&fs, &patterns);
    dbus_message_iter_close_container(into, &fs);
}

void append_filters(DBusMessageIter* dict, const PortalFilter& filter) {
    DBusMessageIter entry, variant, list;
    const char* key = "filters";
    dbus_message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
    dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "a(sa(us))", &variant);
    dbus_message_iter_open_container(&variant, DBUS_TYPE_ARRAY, "(sa(us))", &list);
    append_filter_struct(&list, filter);
    dbus_message_iter_close_container(&variant, &list);
    dbus_message_iter_close_container(&entry, &variant);
    dbus_message_iter_close_container(dict, &entry);
    // Reusing `key` is fine because the first string has already been copied into the message.
    // This entry holds the struct directly, without the array, and using the same helper keeps it
    // identical to the one listed under "filters".
    key = "current_filter";
    dbus_message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
    dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "(sa(us))", &variant);
    append_filter_struct(&variant, filter);
    dbus_message_iter_close_container(&entry, &variant);
    dbus_message_iter_close_container(dict, &entry);
}

// The first URI of the Response's results, if any.
std::optional<std::string> first_uri_of(DBusMessageIter* results) {
    if (dbus_message_iter_get_arg_type(results) != DBUS_TYPE_ARRAY) return std::nullopt;
    DBusMessageIter dict;
    dbus_message_iter_recurse(results, &dict);
    // Entries can come in any order, so all are looked at until "uris" gives a string; the
    // iterator reports another type at the end of the array.
    while (dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY) {
        DBusMessageIter entry, variant, uris;
        dbus_message_iter_recurse(&dict, &entry);
        const char* key = nullptr;
        dbus_message_iter_get_basic(&entry, &key);
        dbus_message_iter_next(&entry);
        dbus_message_iter_recurse(&entry, &variant);
        if (std::string_view(key) == "uris" && dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_ARRAY) {
            dbus_message_iter_recurse(&variant, &uris);
            // An empty list has no string to read, so the search goes on and ends without a
            // result.
            if (dbus_message_iter_get_arg_type(&uris) == DBUS_TYPE_STRING) {
                const char* uri = nullptr;
                dbus_message_iter_get_basic(&uris, &uri);
                // The text belongs to the message, so it is copied to outlive it.
                return std::string(uri);
            }
        }
        dbus_message_iter_next(&dict);
    }
    return std::nullopt;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::filesystem::path> path_of_file_uri(std::string_view uri) {
    constexpr std::string_view scheme = "file://";
    if (!uri.starts_with(scheme)) return std::nullopt;
    uri.remove_prefix(scheme.size());
    if (uri.starts_with("localhost/")) uri.remove_prefix(std::string_view("localhost").size());
    // A bare "?" or "#" would start a query or fragment. In a file name they come as %3F and %23,
    // which pass because this looks at the text before decoding.
    if (!uri.starts_with("/") || uri.find_first_of("?#") != std::string_view::npos) return std::nullopt;
    std::string path;
    for (std::size_t i = 0; i < uri.size(); ++i) {
        if (uri[i] != '%') {
            path += uri[i];
            continue;
        }
        // Digits missing at the end count as bad ones, so a URI ending in "%4" is refused. For
        // "%20" the digits 2 and 0 give 2 * 16 + 0 = 32, a space.
        const int hi = i + 1 < uri.size() ? hex_digit(uri[i + 1]) : -1;
        const int lo = i + 2 < uri.size() ? hex_digit(uri[i + 2]) : -1;
        if (hi < 0 || lo < 0) return std::nullopt;
        const char byte = static_cast<char>(hi * 16 + lo);
        // A zero byte would cut the path short wherever it is used as a C string.
        if (byte == '\0') return std::nullopt;
        path += byte;
        // Skips the two digits, and the loop steps on from there. Decoded bytes are not scanned
        // again: "%2541" gives "%41", not "A".
        i += 2;
    }
    return std::filesystem::path(path);
}

std::expected<std::optional<std::filesystem::path>, std::string> run_portal_file_chooser(
    const PortalChooserRequest& request) {
    BusError error;
    // Launching is allowed here, so both ways to connect go through libdbus, which fills `error`
    // on failure; the message below needs it set.
    Connection bus = detail::open_session_bus(error);
    if (!bus) return std::unexpected("the session bus is not available: " + error.text());

    static std::atomic<unsigned> counter{0};
    // The process id separates programs and the counter separates calls within one, even from
    // several threads. Letters, digits and underscores are what an object path element may hold.
    const std::string token = fmt::format("lorvane{}_{}", static_cast<unsigned>(getpid()), counter++);
    std::string sender = dbus_bus_get_unique_name(bus.get());
    // The portal builds the request path from the unique name without its colon and with dots
    // replaced: ":1.42" becomes "1_42".
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    for (char& c : sender) {
        if (c == '.') c = '_';
    }
    std::string handle = fmt::format("/org/freedesktop/portal/desktop/request/{}/{}", sender, token);
    const auto subscribe = [&](const std::string& path) {
        const std::string rule = fmt::format("type='signal',interface='{}',member='Response',path='{}'",
                                             request_interface, path);
        dbus_bus_add_match(bus.get(), rule.c_str(), error.get());
    };
    // Must come before the call: the bus would not deliver an answer sent before the match
    // existed.
    subscribe(handle);
    if (error.set()) return std::unexpected("the file chooser could not wait for its answer: " + error.text());

    Message call(dbus_message_new_method_call(portal_bus_name, portal_object, chooser_interface,
                                              request.save ? "SaveFile" : "OpenFile"));
    if (!call) return std::unexpected(std::string("out of memory"));
    DBusMessageIter args, dict;
    dbus_message_iter_init_append(call.get(), &args);
    // The window id is written in hex without a prefix, so 0x3a00007 gives "x11:3a00007"; without
    // a window the parent is left empty.
    const std::string parent = request.x11_parent ? fmt::format("x11:{:x}", *request.x11_parent) : std::string();
    const char* parent_text = parent.c_str();
    const char* title = request.title.c_str();
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &parent_text);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &title);
    dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &dict);
    // Has to be the token used in `handle`, or the portal would answer from a path nobody listens
    // to.
    append_variant_string(&dict, "handle_token", token);
    append_variant_bool(&dict, "modal", true);
    if (request.filter) append_filters(&dict, *request.filter);
    if (request.save && !request.current_name.empty()) append_variant_string(&dict, "current_name", request.current_name);
    dbus_message_iter_close_container(&args, &dict);

    // The default timeout covers only the handing out of the request, not the time the user takes
    // to choose.
    Message reply(dbus_connection_send_with_reply_and_block(bus.get(), call.get(), DBUS_TIMEOUT_USE_DEFAULT, error.get()));
    if (!reply) return std::unexpected("the file chooser portal failed: " + error.text());
    const char* returned = nullptr;
    // Compares text, as `handle` is a `std::string`. `returned` points into `reply`, so it is
    // copied while the reply is alive. If the reply holds no object path, the predicted one stays
    // in use.
    if (dbus_message_get_args(reply.get(), error.get(), DBUS_TYPE_OBJECT_PATH, &returned, DBUS_TYPE_INVALID) &&
        returned != handle) {
        // An older portal chooses its own request path.
        handle = returned;
        subscribe(handle);
    }

    // Waits without a limit, since a dialog may stay open for any time; this holds up the calling
    // thread.
    while (dbus_connection_read_write(bus.get(), -1)) {
        while (DBusMessage* raw = dbus_connection_pop_message(bus.get())) {
            Message message(raw);
            // Other traffic, such as the bus's own signals, is skipped. The signal test goes first
            // because a signal must have a path, while other messages may give null, which must
            // not reach the string comparison.
            if (!dbus_message_is_signal(message.get(), request_interface, "Response") ||
                handle != dbus_message_get_path(message.get())) {
                continue;
            }
            DBusMessageIter it;
            dbus_uint32_t response = 2;
            if (!dbus_message_iter_init(message.get(), &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_UINT32) {
                return std::unexpected(std::string("the file chooser portal gave an unreadable answer"));
            }
            dbus_message_iter_get_basic(&it, &response);
            // Code 1 means the user cancelled, returned as a success holding an empty optional, so
            // callers must check both layers. Only code 0 goes on to read a file.
            if (response == 1) return std::optional<std::filesystem::path>();
            if (response != 0) return std::unexpected(fmt::format("the file chooser portal ended with code {}", response));
            // If the results are missing, the iterator has no array and the lookup reports no
            // file.
            dbus_message_iter_next(&it);
            const std::optional<std::string> uri = first_uri_of(&it);
            if (!uri) return std::unexpected(std::string("the file chooser portal named no file"));
            auto path = path_of_file_uri(*uri);
            if (!path) return std::unexpected("the chosen file is not a local file: " + *uri);
            return std::optional<std::filesystem::path>(std::move(*path));
        }
    }
    // Reached only when the connection is lost; exit-on-disconnect was turned off at opening, so
    // the caller gets an error and the process lives on.
    return std::unexpected(std::string("the session bus closed while the file chooser was open"));
}

}  // namespace platform_core
