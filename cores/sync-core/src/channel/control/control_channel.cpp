/*
 * Carries a one-time stop signal from a sender to a receiver through one shared state. Sending
 * stop, destroying the sender and assigning over it all go through close(), which sets the flag
 * and wakes the waiters. The flag is not set back, so a wait that starts after the stop returns at
 * once.
 */
#include "sync_core/control_channel.hpp"

namespace sync_core {

class ControlState {
public:
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;  // stop sent or sender gone
};

ControlSender::ControlSender(std::shared_ptr<ControlState> state) : state_(std::move(state)) {}

ControlSender& ControlSender::operator=(ControlSender&& other) noexcept {
    if (this != &other) {
        // End the old channel first, or its receiver would lose its sender without being told.
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

ControlSender::~ControlSender() { close(); }

void ControlSender::send_stop() { close(); }

void ControlSender::close() {
    // A sender whose state was moved away has nothing to signal.
    if (!state_) {
        return;
    }
    {
        std::lock_guard lock(state_->mutex);
        // Set under the mutex, so a waiter can't miss it between testing the flag and going to
        // sleep.
        state_->ended = true;
    }
    state_->changed.notify_all();
}

ControlReceiver::ControlReceiver(std::shared_ptr<ControlState> state) : state_(std::move(state)) {}

bool ControlReceiver::wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    // True when the channel has ended, false when the timeout passes first.
    return state_->changed.wait_for(lock, timeout, [&] { return state_->ended; });
}

void ControlReceiver::wait() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->ended; });
}

std::pair<ControlSender, ControlReceiver> make_control_channel() {
    auto state = std::make_shared<ControlState>();
    return {ControlSender(state), ControlReceiver(state)};
}

}  // namespace sync_core
