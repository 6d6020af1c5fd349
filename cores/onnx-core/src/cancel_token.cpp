#include "onnx_core/cancel_token.hpp"

#include <utility>

namespace onnx_core {

namespace {

// noexcept turns a throwing hook into the end of the process rather than an
// exception escaping into whoever cancelled.
void run_hook(const CancelToken::Hook& hook) noexcept { hook(); }

}  // namespace

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

bool CancelToken::is_cancelled() const { return state_->cancelled.load(); }

bool CancelToken::cancel() const {
    if (state_->cancelled.exchange(true)) {
        return false;
    }
    std::map<std::uint64_t, std::shared_ptr<const Hook>> taken;
    {
        const std::lock_guard lock(state_->mutex);
        taken.swap(state_->hooks);
    }
    for (auto& [id, hook] : taken) {
        run_hook(*hook);
        hook.reset();
    }
    return true;
}

std::optional<CancelRegistration> CancelToken::register_hook(Hook hook) const {
    auto shared = std::make_shared<const Hook>(std::move(hook));
    // Numbers are taken before the lock: unique, though they may enter the
    // map out of order.
    const std::uint64_t id = state_->next_id.fetch_add(1);
    std::unique_lock lock(state_->mutex);
    if (state_->cancelled.load()) {
        lock.unlock();
        run_hook(*shared);
        return std::nullopt;
    }
    std::shared_ptr<const Hook> replaced = std::exchange(state_->hooks[id], std::move(shared));
    lock.unlock();
    return CancelRegistration(id, state_);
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
    const bool was_armed = std::exchange(armed_, false);
    if (!was_armed) {
        return;
    }
    const std::shared_ptr<CancelToken::State> state = token_.lock();
    if (!state) {
        return;
    }
    const std::lock_guard lock(state->mutex);
    const auto it = state->hooks.find(id_);
    if (it != state->hooks.end()) {
        // The hook is released here, before the lock is.
        state->hooks.erase(it);
    }
}

}  // namespace onnx_core
