/*
 * Carries a one-way cancel signal between threads, with hooks that run when it fires. Copies of a
 * token share one State, and a CancelRegistration removes its hook from that State when it is
 * released or destroyed. The mutex guards the hook map, while the flag is atomic and can be read
 * without it.
 */
#include "lorvane_engine/service/jobs/cancel_token.hpp"

#include <utility>

namespace lorvane_engine {

namespace {

// A hook that throws has no one to report to: noexcept turns that into a
// process end instead of an exception crossing into the canceller.
void run_hook(const CancelToken::Hook& hook) noexcept { hook(); }

}  // namespace

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

bool CancelToken::is_cancelled() const { return state_->cancelled.load(); }

bool CancelToken::cancel() const {
    // The exchange lets exactly one caller through; later or concurrent calls return false,
    // possibly while the hooks are still running.
    if (state_->cancelled.exchange(true)) {
        return false;
    }
    std::map<std::uint64_t, std::shared_ptr<const Hook>> taken;
    {
        const std::lock_guard lock(state_->mutex);
        // Taking the whole map under the lock and running the hooks after it lets a hook register
        // or release on the same token without deadlock.
        taken.swap(state_->hooks);
    }
    for (auto& [id, hook] : taken) {
        run_hook(*hook);
        hook.reset();
    }
    return true;
}

CancelRegistration CancelToken::register_hook(Hook hook) const {
    auto shared = std::make_shared<const Hook>(std::move(hook));
    const std::uint64_t id = state_->next_id.fetch_add(1);
    std::unique_lock lock(state_->mutex);
    // Tested under the lock: a hook stored while the flag is still false is there for cancel() to
    // take. Once the flag is set the map may already have been taken, so the hook runs here, on
    // the registering thread, and the registration comes back unarmed.
    if (state_->cancelled.load()) {
        lock.unlock();
        run_hook(*shared);
        return CancelRegistration(false, id, {});
    }
    state_->hooks.insert_or_assign(id, std::move(shared));
    lock.unlock();
    return CancelRegistration(true, id, state_);
}

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : armed_(std::exchange(other.armed_, false)), id_(other.id_), token_(std::move(other.token_)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
    if (this != &other) {
        release();
        armed_ = std::exchange(other.armed_, false);
        id_ = other.id_;
        token_ = std::move(other.token_);
    }
    return *this;
}

CancelRegistration::~CancelRegistration() { release(); }

void CancelRegistration::release() noexcept {
    const std::shared_ptr<CancelToken::State> state = token_.lock();
    const bool was_armed = std::exchange(armed_, false);
    // The State may be gone already, since the registration does not keep it alive. A hook that
    // cancel() has taken is no longer in the map, and the search below then finds nothing.
    if (state && was_armed) {
        std::shared_ptr<const CancelToken::Hook> removed;
        const std::lock_guard lock(state->mutex);
        const auto it = state->hooks.find(id_);
        if (it != state->hooks.end()) {
            removed = std::move(it->second);
            state->hooks.erase(it);
        }
        removed.reset();  // the hook is released while the lock is held
    }
}

}  // namespace lorvane_engine
