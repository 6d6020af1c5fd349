// A value filled at most once, on first need. Filling a cell again from
// inside its own filling (re-entry) stops the program. Not synchronised:
// a cell belongs to one thread at a time.
#pragma once

namespace dsp_core {

namespace detail {
// Stops the program: a once-filled cell was entered while it was filling.
[[noreturn]] void once_cell_reentered();
}  // namespace detail

template <class T>
class OnceCell {
public:
    bool is_set() const { return state_ == State::filled; }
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

    // Back to unset.
    void reset() {
        state_ = State::unset;
        value_ = T{};
    }

private:
    enum class State : unsigned char { unset, filling, filled };
    State state_ = State::unset;
    T value_{};
};

}  // namespace dsp_core
