// A node state too large for the node record, kept in one allocation made
// at construction. Copying a box into another copies the state into the
// existing allocation (a checkpoint twin never allocates), through the
// state's own copy_checkpoint when it has one.
#pragma once

#include <memory>
#include <utility>

namespace synth_core::modular {

template <class T>
class BoxedState {
public:
    explicit BoxedState(T value) : state_(std::make_unique<T>(std::move(value))) {}
    BoxedState(const BoxedState& other) : state_(std::make_unique<T>(*other.state_)) {}
    BoxedState(BoxedState&&) noexcept = default;
    BoxedState& operator=(BoxedState&&) noexcept = default;
    BoxedState& operator=(const BoxedState& other) {
        if (this != &other) {
            if constexpr (requires(T& to, const T& from) { to.copy_checkpoint(from); }) {
                state_->copy_checkpoint(*other.state_);
            } else {
                *state_ = *other.state_;
            }
        }
        return *this;
    }
    ~BoxedState() = default;

    T& operator*() { return *state_; }
    const T& operator*() const { return *state_; }
    T* operator->() { return state_.get(); }
    const T* operator->() const { return state_.get(); }

private:
    std::unique_ptr<T> state_;
};

}  // namespace synth_core::modular
