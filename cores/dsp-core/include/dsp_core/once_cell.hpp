// A value filled at most once, on first need. Filling a cell again from
// inside its own filling (re-entry) stops the program with "reentrant init".
// A fallible filling (try_fill) may leave the cell failed instead: it then
// holds no value until reset. Not synchronised: a cell belongs to one thread
// at a time.
#pragma once

#include <utility>

namespace dsp_core {

namespace detail {
// Stops the program: a once-filled cell was entered while it was filling.
[[noreturn]] void once_cell_reentered();
}  // namespace detail

template <class T>
class OnceCell {
public:
    bool is_set() const { return state_ == State::filled; }
    bool is_failed() const { return state_ == State::failed; }
    // Neither filled, failed nor filling.
    bool is_empty() const { return state_ == State::unset; }
    // The value, or nullptr while unset.
    const T* get() const { return state_ == State::filled ? &value_ : nullptr; }

    // The stored value; computed by fill() first when the cell is unset.
    template <class Fill>
    const T& get_or_fill(Fill&& fill) {
        if (state_ == State::filled) {
            return value_;
        }
        if (state_ == State::filling) {
            detail::once_cell_reentered();
        }
        state_ = State::filling;
        value_ = fill();
        state_ = State::filled;
        return value_;
    }

    // The stored value, or nullptr for a failed cell; when the cell is
    // empty, fill() (returning an optional T) runs first and leaves it
    // filled or failed.
    template <class Fill>
    const T* try_fill(Fill&& fill) {
        if (state_ == State::unset) {
            state_ = State::filling;
            auto made = fill();
            if (state_ != State::filling) {
                detail::once_cell_reentered();
            }
            if (made) {
                value_ = std::move(*made);
                state_ = State::filled;
            } else {
                state_ = State::failed;
            }
        } else if (state_ == State::filling) {
            detail::once_cell_reentered();
        }
        return get();
    }

    // Back to unset.
    void reset() {
        state_ = State::unset;
        value_ = T{};
    }

private:
    enum class State : unsigned char { unset, filling, filled, failed };
    State state_ = State::unset;
    T value_{};
};

}  // namespace dsp_core
