// Two non-waiting channels between a control thread and a real-time thread.
//
// SpscRing: a bounded ring of boxed items (heap objects of one type) with
// one pushing and one popping end. Neither end waits: each holds a busy byte
// while it works, and a second user of a busy end backs off. The pushing
// end's holder (SpscPusher) keeps room for one parked item, which a push
// sets aside when the ring is busy or full; the holder pushes it before it
// produces another one.
//
// LatestValueSlot: a latest-value exchange built on the ring. The poster
// (control side) puts each new value into the ring's slot, replacing one
// the consumer never took, and frees the consumed boxes that come back
// through the ring. The consumer (audio side) swaps the slot with null,
// applies the value and pushes the box back, so it never allocates or
// frees. Only the newest posted value matters.
//
// The last owner of a ring frees the box in its slot and every item still
// in the ring. Posting and draining allocate and free (control thread only).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace sync_core {

namespace detail {
// Stops the program with the text (a broken precondition of the channels).
[[noreturn]] void channel_abort(const char* text);
}  // namespace detail

template <typename T>
class SpscRing {
public:
    // `capacity` must be a power of two.
    explicit SpscRing(std::size_t capacity)
        : buffer_(std::make_unique<T*[]>(capacity)), capacity_(capacity), mask_(capacity - 1) {
        if (capacity == 0 || (capacity & (capacity - 1)) != 0) {
            detail::channel_abort("spsc ring capacity must be a power of two");
        }
    }
    SpscRing(const SpscRing&) = delete;
    SpscRing& operator=(const SpscRing&) = delete;
    ~SpscRing() {
        delete slot_.exchange(nullptr);
        while (T* item = try_pop()) {
            delete item;
        }
    }

    // Pushes the item and clears `item`; false (the item stays with the
    // caller) when the pushing end is busy or the ring is full.
    bool try_push(T*& item) {
        if (push_busy_.exchange(1, std::memory_order_acquire) != 0) {
            return false;
        }
        const std::uint64_t head = head_.load(std::memory_order_relaxed);
        if (head - tail_.load(std::memory_order_acquire) == capacity_) {
            push_busy_.store(0, std::memory_order_release);
            return false;
        }
        buffer_[head & mask_] = std::exchange(item, nullptr);
        head_.store(head + 1, std::memory_order_release);
        push_busy_.store(0, std::memory_order_release);
        return true;
    }

    // The oldest item, or null when the ring is empty or the popping end busy.
    T* try_pop() {
        if (pop_busy_.exchange(1, std::memory_order_acquire) != 0) {
            return nullptr;
        }
        const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
        if (head_.load(std::memory_order_acquire) == tail) {
            pop_busy_.store(0, std::memory_order_release);
            return nullptr;
        }
        T* item = std::exchange(buffer_[tail & mask_], nullptr);
        tail_.store(tail + 1, std::memory_order_release);
        pop_busy_.store(0, std::memory_order_release);
        return item;
    }

    // Items pushed and not yet popped (a moment's view).
    std::uint64_t size() const {
        return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_acquire);
    }
    std::size_t capacity() const { return capacity_; }

    // The value slot of a LatestValueSlot (sequentially consistent).
    T* exchange_slot(T* box) { return slot_.exchange(box); }

private:
    std::unique_ptr<T*[]> buffer_;
    std::size_t capacity_;
    std::uint64_t mask_;
    std::atomic<std::uint64_t> head_{0};  // pushes, written by the pushing end
    std::atomic<std::uint64_t> tail_{0};  // pops, written by the popping end
    std::atomic<std::uint8_t> push_busy_{0};
    std::atomic<std::uint8_t> pop_busy_{0};
    std::atomic<T*> slot_{nullptr};
};

// The pushing end of a ring with its pending slot for one parked item.
template <typename T>
class SpscPusher {
public:
    SpscPusher() = default;
    explicit SpscPusher(std::shared_ptr<SpscRing<T>> ring) : ring_(std::move(ring)) {}
    SpscPusher(SpscPusher&& other) noexcept
        : ring_(std::move(other.ring_)), parked_(std::exchange(other.parked_, nullptr)) {}
    SpscPusher& operator=(SpscPusher&& other) noexcept {
        if (this != &other) {
            release_parked_item();
            ring_ = std::move(other.ring_);
            parked_ = std::exchange(other.parked_, nullptr);
        }
        return *this;
    }
    ~SpscPusher() { release_parked_item(); }

    // Pushes the item, or parks it when the ring is busy or full. Nothing
    // may be parked already (push that first, with push_parked).
    void ring_push_or_park(std::unique_ptr<T> item) {
        if (parked_ != nullptr) {
            detail::channel_abort("spsc pusher already holds a parked item");
        }
        T* raw = item.release();
        if (!ring_->try_push(raw)) {
            parked_ = raw;
        }
    }

    // Pushes the parked item without parking it again; true when nothing is
    // parked afterwards.
    bool push_parked() { return parked_ == nullptr || ring_->try_push(parked_); }

    // A last attempt to push the parked item; when the ring is busy or full
    // it is freed here (teardown only, never on the real-time thread).
    void release_parked_item() {
        if (parked_ != nullptr && (ring_ == nullptr || !ring_->try_push(parked_))) {
            delete std::exchange(parked_, nullptr);
        }
    }

    bool has_parked() const { return parked_ != nullptr; }
    SpscRing<T>& ring() const { return *ring_; }

private:
    std::shared_ptr<SpscRing<T>> ring_;
    T* parked_ = nullptr;
};

// The control side of a LatestValueSlot.
template <typename T>
class LatestValuePoster {
public:
    LatestValuePoster() = default;
    explicit LatestValuePoster(std::shared_ptr<SpscRing<T>> ring) : ring_(std::move(ring)) {}

    // Boxes the value, frees the returned boxes, publishes the new box and
    // frees the value it replaced (one the consumer never took).
    void post_latest_state(T value) {
        auto box = std::make_unique<T>(std::move(value));
        drain_returned_boxes();
        delete ring_->exchange_slot(box.release());
    }

    // Pops and frees every box the consumer gave back, until the ring is
    // empty or its popping end busy.
    void drain_returned_boxes() {
        while (T* box = ring_->try_pop()) {
            delete box;
        }
    }

    bool connected() const { return ring_ != nullptr; }
    SpscRing<T>& ring() const { return *ring_; }

private:
    std::shared_ptr<SpscRing<T>> ring_;
};

// The real-time side of a LatestValueSlot.
template <typename T>
class LatestValueConsumer {
public:
    LatestValueConsumer() = default;
    explicit LatestValueConsumer(std::shared_ptr<SpscRing<T>> ring) : returns_(std::move(ring)) {}

    // One consumer step: hand back a parked box first (when that fails, take
    // nothing this time: the newest value waits in the slot); then take the
    // newest value, if any, call apply(const T&) with it and push its box
    // back (parking it when the ring is busy or full). True when a value was
    // applied. Never allocates or frees.
    template <typename Apply>
    bool consume(Apply&& apply) {
        if (!returns_.push_parked()) {
            return false;
        }
        T* box = returns_.ring().exchange_slot(nullptr);
        if (box == nullptr) {
            return false;
        }
        std::unique_ptr<T> owned(box);
        std::forward<Apply>(apply)(static_cast<const T&>(*owned));
        returns_.ring_push_or_park(std::move(owned));
        return true;
    }

    bool has_parked() const { return returns_.has_parked(); }
    SpscRing<T>& ring() const { return returns_.ring(); }

private:
    SpscPusher<T> returns_;
};

template <typename T>
struct LatestValueSlot {
    LatestValuePoster<T> poster;
    LatestValueConsumer<T> consumer;
};

// A slot whose return ring holds `capacity` boxes (a power of two).
template <typename T>
LatestValueSlot<T> make_latest_value_slot(std::size_t capacity) {
    auto ring = std::make_shared<SpscRing<T>>(capacity);
    return {LatestValuePoster<T>(ring), LatestValueConsumer<T>(ring)};
}

}  // namespace sync_core
