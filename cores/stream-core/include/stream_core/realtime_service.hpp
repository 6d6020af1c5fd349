// The real-time thread-priority service: the audio thread captures its own
// identity (ThreadCapture, clock_probe.hpp); the output worker promotes the
// captured thread to real-time scheduling for a buffer size and rate, and
// demotes it with the handle it got. The system's service asks RealtimeKit
// on the system D-Bus (DBUS_SYSTEM_BUS_ADDRESS names another bus).
//
// Threads: promote and demote run on the worker, never on the audio thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sync_core/clock_probe.hpp"

namespace stream_core {

using sync_core::capture_thread_identity;
using sync_core::ThreadCapture;
using sync_core::ThreadIdentity;

// A promoted thread and the scheduling it had before.
struct RealtimeHandle {
    ThreadIdentity identity;
    int previous_policy = 0;
    int previous_priority = 0;
};

class RealtimeService {
public:
    virtual ~RealtimeService() = default;
    // How the audio thread captures itself.
    [[nodiscard]] virtual ThreadCapture capture() const { return &capture_thread_identity; }
    // Errors: the service's text.
    [[nodiscard]] virtual std::expected<RealtimeHandle, std::string> promote(const ThreadIdentity& thread,
                                                                            std::uint32_t buffer_frames,
                                                                            std::uint32_t sample_rate) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> demote(const RealtimeHandle& handle) = 0;
};

// RealtimeKit (org.freedesktop.RealtimeKit1) on the system bus: the limit
// RLIMIT_RTTIME is set to its "RTTimeUSecMax" first, then the thread is
// made real-time at a priority within its "MaxRealtimePriority"; demotion
// restores the scheduling the thread had.
[[nodiscard]] std::unique_ptr<RealtimeService> make_realtimekit_service();

// A service for tests: records what it is asked and fails where told.
class FakeRealtimeService final : public RealtimeService {
public:
    struct Promotion {
        ThreadIdentity thread;
        std::uint32_t buffer_frames = 0;
        std::uint32_t sample_rate = 0;
    };

    std::optional<std::string> promote_error;
    std::optional<std::string> demote_error;
    bool capture_fails = false;

    [[nodiscard]] ThreadCapture capture() const override;
    [[nodiscard]] std::expected<RealtimeHandle, std::string> promote(const ThreadIdentity& thread,
                                                                    std::uint32_t buffer_frames,
                                                                    std::uint32_t sample_rate) override;
    [[nodiscard]] std::expected<void, std::string> demote(const RealtimeHandle& handle) override;

    [[nodiscard]] std::vector<Promotion> promotions() const;
    [[nodiscard]] std::uint64_t demotions() const;

private:
    mutable std::mutex mutex_;
    std::vector<Promotion> promotions_;
    std::uint64_t demotions_ = 0;
};

}  // namespace stream_core
