// CancelToken: the one way to stop work that runs on another thread.
//
// Copies share one state. Workers poll is_cancelled() (a lock-free atomic
// read) at fixed strides; work blocked inside a foreign library registers a
// hook that cancel() runs at the moment of cancellation. Cancellation is
// one-way. Any thread may call any operation; hooks run on the cancelling
// thread (or on the registering one when the token is already cancelled),
// never under the token's lock, so a hook may use the token itself. A hook
// that throws ends the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace lorvane_engine {

class CancelRegistration;

class CancelToken {
public:
    using Hook = std::function<void()>;

    CancelToken();

    bool is_cancelled() const;

    // Sets the flag and runs every registered hook once, on this thread.
    // True when this call cancelled the token; false (and nothing else) when
    // it was already cancelled.
    bool cancel() const;

    // Keeps the hook until the registration is released, or runs it at once
    // when the token is already cancelled (the registration is then not
    // armed). Registration numbers count 1, 2, 3, ... per token.
    [[nodiscard]] CancelRegistration register_hook(Hook hook) const;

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

// Removes its hook from the token when released, unless the token is gone or
// has already taken the hook to run it. Releasing does not wait for a hook
// that cancel() is running. Move-only.
class CancelRegistration {
public:
    CancelRegistration(CancelRegistration&& other) noexcept;
    CancelRegistration& operator=(CancelRegistration&& other) noexcept;
    CancelRegistration(const CancelRegistration&) = delete;
    CancelRegistration& operator=(const CancelRegistration&) = delete;
    ~CancelRegistration();

    bool armed() const { return armed_; }
    std::uint64_t id() const { return id_; }

private:
    friend class CancelToken;
    CancelRegistration(bool armed, std::uint64_t id, std::weak_ptr<CancelToken::State> token)
        : armed_(armed), id_(id), token_(std::move(token)) {}
    void release() noexcept;

    bool armed_;
    std::uint64_t id_;
    std::weak_ptr<CancelToken::State> token_;
};

}  // namespace lorvane_engine
