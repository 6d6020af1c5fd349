/*
 * Raises a thread to real-time scheduling through RealtimeKit on the system bus, and puts it back
 * later. RealtimeKitService::promote saves the thread's present policy and priority in a handle,
 * reads the daemon's limits, applies the time limit to this process and then asks for the
 * priority. demote restores from that handle without using the bus. A RealtimeBus lives for one
 * promotion, and its calls need a successful connect() first. FakeRealtimeService records its
 * calls under a mutex and answers with the errors set on it.
 */
#include "stream_core/realtime_service.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <sys/resource.h>

#include <dbus/dbus.h>
#include <fmt/format.h>

namespace stream_core {

namespace {

// This is both the bus name and the interface name, for the property reads as well as for the
// promotion call.
constexpr const char* realtimekit_name = "org.freedesktop.RealtimeKit1";
constexpr const char* realtimekit_path = "/org/freedesktop/RealtimeKit1";

std::optional<ThreadIdentity> fake_capture_failure() { return std::nullopt; }

// One private system-bus connection, closed at the end of its scope.
class RealtimeBus {
public:
    RealtimeBus() { dbus_error_init(&error_); }
    // libdbus leaves it to the owner to close a private connection before the last reference goes.
    // If connect() fails at the registration, the connection is already open and is closed here
    // too.
    ~RealtimeBus() {
        if (connection_ != nullptr) {
            dbus_connection_close(connection_);
            dbus_connection_unref(connection_);
        }
        dbus_error_free(&error_);
    }
    // A copy would close and release the same connection twice.
    RealtimeBus(const RealtimeBus&) = delete;
    RealtimeBus& operator=(const RealtimeBus&) = delete;

    // The bus named by DBUS_SYSTEM_BUS_ADDRESS (read at every connection),
    // else the system's.
    std::expected<void, std::string> connect() {
        const char* named = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        // A variable that is set but empty counts as not set.
        const char* address = named != nullptr && *named != '\0' ? named : "unix:path=/run/dbus/system_bus_socket";
        // A private connection is not shared with other users of libdbus in this process, so
        // closing it does not disturb them.
        connection_ = dbus_connection_open_private(address, &error_);
        if (connection_ == nullptr) {
            return std::unexpected(take_error("could not connect to the system bus"));
        }
        // With this off, losing the bus is an error for the caller rather than the end of the
        // process.
        dbus_connection_set_exit_on_disconnect(connection_, FALSE);
        // The bus accepts other messages only from a connection that has registered, so this
        // precedes the method calls.
        if (!dbus_bus_register(connection_, &error_)) {
            return std::unexpected(take_error("could not register on the system bus"));
        }
        return {};
    }

    // A property of RealtimeKit as a 64-bit integer (it publishes i32 and x).
    std::expected<std::int64_t, std::string> integer_property(const char* property) {
        DBusMessage* call = dbus_message_new_method_call(realtimekit_name, realtimekit_path,
                                                         "org.freedesktop.DBus.Properties", "Get");
        if (call == nullptr) {
            return std::unexpected(std::string("out of memory"));
        }
        // libdbus takes the address of a string pointer, so the constant needs a variable of its
        // own.
        const char* interface = realtimekit_name;
        dbus_message_append_args(call, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property, DBUS_TYPE_INVALID);
        DBusMessage* reply = send(call);
        if (reply == nullptr) {
            return std::unexpected(take_error("no reply"));
        }
        // Starts out as the error and is replaced only when the reply holds a variant with a
        // 32-bit or 64-bit signed integer. A reply of another shape keeps this text.
        std::expected<std::int64_t, std::string> result =
            std::unexpected(fmt::format("RealtimeKit property {} is not an integer", property));
        DBusMessageIter iter;
        if (dbus_message_iter_init(reply, &iter) && dbus_message_iter_get_arg_type(&iter) == DBUS_TYPE_VARIANT) {
            DBusMessageIter value;
            // The Get method wraps its value in a variant, so the number lies one level down.
            dbus_message_iter_recurse(&iter, &value);
            const int type = dbus_message_iter_get_arg_type(&value);
            if (type == DBUS_TYPE_INT32) {
                dbus_int32_t v = 0;
                dbus_message_iter_get_basic(&value, &v);
                result = v;
            } else if (type == DBUS_TYPE_INT64) {
                dbus_int64_t v = 0;
                dbus_message_iter_get_basic(&value, &v);
                result = v;
            }
        }
        dbus_message_unref(reply);
        return result;
    }

    std::expected<void, std::string> make_realtime(const ThreadIdentity& thread, std::uint32_t priority) {
        DBusMessage* call = dbus_message_new_method_call(realtimekit_name, realtimekit_path, realtimekit_name,
                                                         "MakeThreadRealtimeWithPID");
        if (call == nullptr) {
            return std::unexpected(std::string("out of memory"));
        }
        // The arguments must have exactly the types of the method's signature: two unsigned 64-bit
        // ids, then an unsigned 32-bit priority. libdbus reads them through pointers, so each
        // needs a variable of that width.
        dbus_uint64_t process = static_cast<dbus_uint64_t>(thread.process);
        dbus_uint64_t tid = static_cast<dbus_uint64_t>(thread.thread);
        dbus_uint32_t level = priority;
        dbus_message_append_args(call, DBUS_TYPE_UINT64, &process, DBUS_TYPE_UINT64, &tid, DBUS_TYPE_UINT32, &level,
                                 DBUS_TYPE_INVALID);
        DBusMessage* reply = send(call);
        if (reply == nullptr) {
            return std::unexpected(take_error("no reply"));
        }
        dbus_message_unref(reply);
        return {};
    }

private:
    // Uses up the caller's reference to `call`, whether or not a reply comes. It blocks for up to
    // 5 s. A null result leaves the reason in error_, and a reply has to be released by the
    // caller.
    DBusMessage* send(DBusMessage* call) {
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection_, call, 5000, &error_);
        dbus_message_unref(call);
        return reply;
    }

    // The text belongs to the error and is copied before it is freed. The new init leaves error_
    // unset, as libdbus requires before the next call can use it.
    std::string take_error(std::string_view fallback) {
        std::string text = dbus_error_is_set(&error_) && error_.message != nullptr ? std::string(error_.message)
                                                                                  : std::string(fallback);
        dbus_error_free(&error_);
        dbus_error_init(&error_);
        return text;
    }

    DBusError error_;
    DBusConnection* connection_ = nullptr;
};

class RealtimeKitService final : public RealtimeService {
public:
    // The old scheduling is read first, because demote must restore what held before the change.
    // The thread itself changes only with the last request, so a failure before that leaves its
    // policy and priority alone.
    std::expected<RealtimeHandle, std::string> promote(const ThreadIdentity& thread, std::uint32_t buffer_frames,
                                                       std::uint32_t sample_rate) override {
        if (buffer_frames == 0 || sample_rate == 0) {
            return std::unexpected(std::string("no buffer to schedule"));
        }
        RealtimeHandle handle{thread, 0, 0};
        sched_param previous{};
        // The pthread calls return their error code and do not set errno, so the code goes to
        // strerror directly.
        if (const int code = pthread_getschedparam(thread.handle, &handle.previous_policy, &previous); code != 0) {
            return std::unexpected(std::string(std::strerror(code)));
        }
        handle.previous_priority = previous.sched_priority;
        RealtimeBus bus;
        if (auto connected = bus.connect(); !connected) {
            return std::unexpected(connected.error());
        }
        auto rttime = bus.integer_property("RTTimeUSecMax");
        if (!rttime) {
            return std::unexpected(rttime.error());
        }
        auto max_priority = bus.integer_property("MaxRealtimePriority");
        if (!max_priority) {
            return std::unexpected(max_priority.error());
        }
        if (*max_priority < 1 || *rttime < 1) {
            return std::unexpected(std::string("RealtimeKit grants no real-time scheduling"));
        }
        // RealtimeKit refuses a process whose RLIMIT_RTTIME lies above its maximum, so this comes
        // before the request. The limit is in microseconds and covers the whole process: it bounds
        // the CPU time a real-time thread may use without a blocking call.
        const rlimit limit{static_cast<rlim_t>(*rttime), static_cast<rlim_t>(*rttime)};
        if (setrlimit(RLIMIT_RTTIME, &limit) != 0) {
            return std::unexpected(fmt::format("could not set RLIMIT_RTTIME: {}", std::strerror(errno)));
        }
        // 99 is the highest real-time priority on Linux. A published maximum of 20 is used as 20,
        // and one of 120 becomes 99. The value is at least 1 here, so the cast keeps it.
        const auto priority = static_cast<std::uint32_t>(std::min<std::int64_t>(*max_priority, 99));
        if (auto made = bus.make_realtime(thread, priority); !made) {
            return std::unexpected(made.error());
        }
        return handle;
    }

    // Acts on the saved pthread handle, so the thread must still exist. The worker therefore
    // demotes before it closes the stream.
    std::expected<void, std::string> demote(const RealtimeHandle& handle) override {
        sched_param previous{};
        previous.sched_priority = handle.previous_priority;
        if (const int code = pthread_setschedparam(handle.identity.handle, handle.previous_policy, &previous);
            code != 0) {
            return std::unexpected(std::string(std::strerror(code)));
        }
        return {};
    }
};

}  // namespace

std::unique_ptr<RealtimeService> make_realtimekit_service() { return std::make_unique<RealtimeKitService>(); }

ThreadCapture FakeRealtimeService::capture() const {
    return capture_fails ? &fake_capture_failure : &capture_thread_identity;
}

std::expected<RealtimeHandle, std::string> FakeRealtimeService::promote(const ThreadIdentity& thread,
                                                                        std::uint32_t buffer_frames,
                                                                        std::uint32_t sample_rate) {
    std::lock_guard lock(mutex_);
    // Recorded before the error is looked at, so a refused promotion shows up in the list as well.
    promotions_.push_back({thread, buffer_frames, sample_rate});
    if (promote_error) {
        return std::unexpected(*promote_error);
    }
    return RealtimeHandle{thread, SCHED_OTHER, 0};
}

std::expected<void, std::string> FakeRealtimeService::demote(const RealtimeHandle&) {
    std::lock_guard lock(mutex_);
    ++demotions_;
    if (demote_error) {
        return std::unexpected(*demote_error);
    }
    return {};
}

std::vector<FakeRealtimeService::Promotion> FakeRealtimeService::promotions() const {
    // Returns a copy made under the lock, so the reader can go through it while another thread
    // promotes.
    std::lock_guard lock(mutex_);
    return promotions_;
}

std::uint64_t FakeRealtimeService::demotions() const {
    std::lock_guard lock(mutex_);
    return demotions_;
}

}  // namespace stream_core
