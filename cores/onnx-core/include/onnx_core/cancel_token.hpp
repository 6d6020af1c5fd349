// CancelToken: the cancellation token of one job. Copies share one state: a
// cancelled flag (set once, never cleared), a registration counter (starts
// at 1) and, under one mutex, the hooks registered for the length of a model
// run. Long work polls is_cancelled() (one atomic read, no lock); a run
// blocked inside the inference runtime registers a hook that cancel() runs
// at the moment of cancellation to tell the runtime to stop.
//
// Any thread may call any operation. Hooks run on the cancelling thread, or
// on the registering thread when the token was already cancelled, never
// under the token's lock; a hook that throws ends the process. Registering
// allocates the hook's shared holder.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace onnx_core {

class CancelRegistration;

class CancelToken {
public:
    using Hook = std::function<void()>;

    CancelToken();

    bool is_cancelled() const;

    // Sets the flag and runs every registered hook once, on this thread, in
    // no fixed order. True when this call cancelled the token; false (and
    // nothing else happens) when it was cancelled already.
    bool cancel() const;

    // Stores the hook until the registration is dropped. On a token that is
    // already cancelled the hook runs at once, on this thread, and there is
    // no registration. Registration numbers count 1, 2, 3, ... per token.
    [[nodiscard]] std::optional<CancelRegistration> register_hook(Hook hook) const;

private:
    friend class CancelRegistration;
    struct State {
        std::atomic<std::uint64_t> next_id{1};
        std::mutex mutex;
        std::map<std::uint64_t, std::shared_ptr<const Hook>> hooks;
        std::atomic<bool> cancelled{false};
    };

    std::shared_ptr<State> state_;
};

// Dropping a registration removes its hook from the token, unless the token
// is gone or cancel() has taken the hook already. It does not wait for a
// hook that cancel() is running at that moment, so a hook must own (or hold
// weakly) whatever it touches. Move-only.
class CancelRegistration {
public:
    CancelRegistration(CancelRegistration&& other) noexcept;
    CancelRegistration& operator=(CancelRegistration&& other) noexcept;
    CancelRegistration(const CancelRegistration&) = delete;
    CancelRegistration& operator=(const CancelRegistration&) = delete;
    ~CancelRegistration();

    std::uint64_t id() const { return id_; }

private:
    friend class CancelToken;
    CancelRegistration(std::uint64_t id, std::weak_ptr<CancelToken::State> token)
        : armed_(true), id_(id), token_(std::move(token)) {}
    void release() noexcept;

    bool armed_;
    std::uint64_t id_;
    std::weak_ptr<CancelToken::State> token_;
};

}  // namespace onnx_core
