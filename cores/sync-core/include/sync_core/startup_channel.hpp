// A rendezvous channel (capacity 0) between one sender and one receiver: a
// send waits until the receiver has taken the message and fails once the
// receiver is gone (also while it waits); a receive waits without a limit
// or until a deadline, and tells a sender that ended without a message from
// a time-out. The output worker reports its start-up over it.
//
// Threads: one sending and one receiving thread; either end may be dropped
// at any time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace sync_core {

template <typename T>
struct RendezvousState {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<T> offered;
    bool taken = false;
    bool sender_alive = true;
    bool receiver_alive = true;
};

// What a receive gives when no message came: the deadline passed, or the
// sender is gone.
struct ReceiveTimedOut {};
struct SenderGone {};
template <typename T>
using Received = std::variant<T, ReceiveTimedOut, SenderGone>;

template <typename T>
class RendezvousSender {
public:
    explicit RendezvousSender(std::shared_ptr<RendezvousState<T>> state) : state_(std::move(state)) {}
    RendezvousSender(RendezvousSender&&) noexcept = default;
    RendezvousSender& operator=(RendezvousSender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~RendezvousSender() { close(); }

    // Waits until the receiver took the message; false (the message is
    // dropped) when the receiver is gone before it did.
    [[nodiscard]] bool send(T message) {
        std::unique_lock lock(state_->mutex);
        if (!state_->receiver_alive) {
            return false;
        }
        state_->offered.emplace(std::move(message));
        state_->taken = false;
        state_->changed.notify_all();
        state_->changed.wait(lock, [&] { return state_->taken || !state_->receiver_alive; });
        if (state_->taken) {
            state_->taken = false;
            return true;
        }
        state_->offered.reset();
        return false;
    }

private:
    void close() {
        if (state_) {
            const std::lock_guard lock(state_->mutex);
            state_->sender_alive = false;
            state_->changed.notify_all();
        }
    }
    std::shared_ptr<RendezvousState<T>> state_;
};

template <typename T>
class RendezvousReceiver {
public:
    explicit RendezvousReceiver(std::shared_ptr<RendezvousState<T>> state) : state_(std::move(state)) {}
    RendezvousReceiver(RendezvousReceiver&&) noexcept = default;
    RendezvousReceiver& operator=(RendezvousReceiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~RendezvousReceiver() { close(); }

    // The next message, waiting without a time limit.
    [[nodiscard]] Received<T> receive() { return receive_while([](auto& lock, auto& changed, auto ready) {
        changed.wait(lock, ready);
        return true;
    }); }
    // The next message if one comes before `deadline`.
    [[nodiscard]] Received<T> receive_until(std::chrono::steady_clock::time_point deadline) {
        return receive_while([deadline](auto& lock, auto& changed, auto ready) {
            return changed.wait_until(lock, deadline, ready);
        });
    }

private:
    template <typename Wait>
    Received<T> receive_while(Wait wait) {
        std::unique_lock lock(state_->mutex);
        auto ready = [&] { return (state_->offered.has_value() && !state_->taken) || !state_->sender_alive; };
        if (!wait(lock, state_->changed, ready)) {
            return ReceiveTimedOut{};
        }
        if (state_->offered && !state_->taken) {
            T message = std::move(*state_->offered);
            state_->offered.reset();
            state_->taken = true;
            state_->changed.notify_all();
            return message;
        }
        return SenderGone{};
    }

    void close() {
        if (state_) {
            const std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            state_->changed.notify_all();
        }
    }
    std::shared_ptr<RendezvousState<T>> state_;
};

template <typename T>
[[nodiscard]] std::pair<RendezvousSender<T>, RendezvousReceiver<T>> make_rendezvous_channel() {
    auto state = std::make_shared<RendezvousState<T>>();
    return {RendezvousSender<T>(state), RendezvousReceiver<T>(state)};
}

}  // namespace sync_core
