// The output worker's control channel: the playback handle sends the stop
// message; the worker waits for it (with or without a time limit). The
// channel also counts as ended when its sender is gone.
//
// Threads: one sender and one receiver, on any two threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace sync_core {

class ControlState;

class ControlSender {
public:
    explicit ControlSender(std::shared_ptr<ControlState> state);
    ControlSender(ControlSender&&) noexcept = default;
    ControlSender& operator=(ControlSender&&) noexcept;
    ~ControlSender();  // closes the channel

    // A send to a receiver that is gone is ignored.
    void send_stop();

private:
    void close();
    std::shared_ptr<ControlState> state_;
};

class ControlReceiver {
public:
    explicit ControlReceiver(std::shared_ptr<ControlState> state);
    ControlReceiver(ControlReceiver&&) noexcept = default;
    ControlReceiver& operator=(ControlReceiver&&) noexcept = default;

    // True when the stop message came or the sender is gone, waiting up
    // to `timeout` for either.
    [[nodiscard]] bool wait_for(std::chrono::milliseconds timeout);
    // Waits without a time limit for the stop message or the sender's end.
    void wait();

private:
    std::shared_ptr<ControlState> state_;
};

[[nodiscard]] std::pair<ControlSender, ControlReceiver> make_control_channel();

}  // namespace sync_core
