// The owned mailbox: hands owned heap objects from a preparing thread (the
// producer) to a real-time thread (the consumer) and gives every object
// back. The consumer claims a slot, takes the pending object and uses it
// through a lease; the lease's end puts the object back into its slot,
// where the producer collects it (with the claim's mask as its stamp) and
// frees or reuses it. A group claim holds as many slots as the object
// needs; a mapped lease splits a leased array into one lease per element,
// the array returning after the last one.
//
// The consumer never allocates, frees, locks or waits. The producer keeps
// its share of the mailbox until every object is back, so the consumer's
// thread never frees one. At most 64 slots.
#pragma once

#include <array>
#include <atomic>
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

namespace sync_core {

inline constexpr std::size_t mailbox_max_slots = 64;

namespace detail {

// Stops the program with the text (a broken precondition or a share count
// that would overflow).
[[noreturn]] void mailbox_abort(const char* text);

template <typename T>
struct MailboxSlot {
    std::atomic<T*> value{nullptr};
    std::uint64_t stamp = 0;
    std::atomic<std::uint64_t> outstanding{0};
    std::atomic<std::uint8_t> busy{0};
};

template <typename T>
struct MailboxState {
    explicit MailboxState(std::size_t count) : slot_count(count) {}
    ~MailboxState() {
        delete pending.load();
        for (std::size_t i = 0; i < slot_count; ++i) {
            delete slots[i].value.load();
        }
    }

    std::array<MailboxSlot<T>, mailbox_max_slots> slots{};
    std::size_t slot_count;
    std::atomic<T*> pending{nullptr};
    std::atomic<std::uint8_t> closed{0};
    std::atomic<std::uint64_t> shares{1};
};

template <typename T>
MailboxState<T>* share(MailboxState<T>* state) {
    if (state->shares.fetch_add(1) == UINT64_MAX) {
        mailbox_abort("mailbox share count overflow");
    }
    return state;
}

template <typename T>
void unshare(MailboxState<T>* state) {
    if (state != nullptr && state->shares.fetch_sub(1) == 1) {
        delete state;
    }
}

}  // namespace detail

template <typename T>
class MappedLease;
template <typename T>
class Mailbox;

// A taken object on its way back to its slot.
template <typename T>
class MailboxLease {
public:
    MailboxLease() = default;
    MailboxLease(detail::MailboxState<T>* state, T* object, std::size_t index, std::uint64_t stamp)
        : state_(state), object_(object), index_(index), stamp_(stamp) {}
    MailboxLease(MailboxLease&& other) noexcept
        : state_(std::exchange(other.state_, nullptr)),
          object_(std::exchange(other.object_, nullptr)),
          index_(other.index_),
          stamp_(other.stamp_) {}
    MailboxLease& operator=(MailboxLease&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::exchange(other.state_, nullptr);
            object_ = std::exchange(other.object_, nullptr);
            index_ = other.index_;
            stamp_ = other.stamp_;
        }
        return *this;
    }
    MailboxLease(const MailboxLease&) = delete;
    MailboxLease& operator=(const MailboxLease&) = delete;
    ~MailboxLease() { release(); }

    const T& value() const {
        if (object_ == nullptr) {
            detail::mailbox_abort("active lease value");
        }
        return *object_;
    }
    T& value_mut() {
        if (object_ == nullptr) {
            detail::mailbox_abort("active lease value");
        }
        return *object_;
    }
    std::size_t index() const { return index_; }
    std::uint64_t stamp() const { return stamp_; }

    // The object back into its slot (stamp first, the value last), then the
    // lease's share given up. Nothing is freed here unless the producer has
    // already given up its share.
    void release() {
        if (state_ == nullptr) {
            return;
        }
        if (T* object = std::exchange(object_, nullptr)) {
            detail::MailboxSlot<T>& slot = state_->slots[index_];
            slot.stamp = stamp_;
            slot.value.store(object, std::memory_order_release);
        }
        detail::unshare(std::exchange(state_, nullptr));
    }

private:
    friend class MappedLease<T>;
    friend class Mailbox<T>;

    detail::MailboxState<T>* state_ = nullptr;
    T* object_ = nullptr;
    std::size_t index_ = 0;
    std::uint64_t stamp_ = 0;
};

template <typename T>
struct MailboxClaim {
    enum class Kind : std::uint8_t { Claimed, Refused, Nothing };
    Kind kind = Kind::Nothing;
    MailboxLease<T> lease;  // Claimed and Refused: the object, its primary slot and mask
};

// The consumer's end: a share of the mailbox.
template <typename T>
class Mailbox {
public:
    Mailbox() = default;
    explicit Mailbox(detail::MailboxState<T>* state) : state_(state) {}
    Mailbox(const Mailbox& other) : state_(other.state_ ? detail::share(other.state_) : nullptr) {}
    Mailbox(Mailbox&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    Mailbox& operator=(Mailbox other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Mailbox() { detail::unshare(state_); }

    bool closed() const { return state_ == nullptr || state_->closed.load() != 0; }
    std::size_t slot_count() const { return state_ ? state_->slot_count : 0; }

    // The pending object into the first free slot.
    MailboxClaim<T> claim() {
        std::size_t index = 0;
        T* object = take(index);
        if (object == nullptr) {
            return {};
        }
        return {MailboxClaim<T>::Kind::Claimed,
                MailboxLease<T>(detail::share(state_), object, index, std::uint64_t{1} << index)};
    }

    // The pending object with as many slots as object.slot_need() asks.
    MailboxClaim<T> claim_group() {
        std::size_t index = 0;
        T* object = take(index);
        if (object == nullptr) {
            return {};
        }
        const std::uint64_t primary = std::uint64_t{1} << index;
        MailboxLease<T> refused(detail::share(state_), object, index, primary);
        const std::size_t need = static_cast<std::size_t>(object->slot_need());
        if (need == 0 || need > state_->slot_count) {
            return {MailboxClaim<T>::Kind::Refused, std::move(refused)};
        }
        std::uint64_t mask = primary;
        for (std::size_t j = 0; j < state_->slot_count && static_cast<std::size_t>(std::popcount(mask)) < need; ++j) {
            std::uint8_t expected = 0;
            if (j != index && state_->slots[j].busy.compare_exchange_strong(expected, 1)) {
                mask |= std::uint64_t{1} << j;
            }
        }
        if (static_cast<std::size_t>(std::popcount(mask)) == need) {
            refused.stamp_ = mask;
            return {MailboxClaim<T>::Kind::Claimed, std::move(refused)};
        }
        for (std::size_t j = 0; j < state_->slot_count; ++j) {
            if (j != index && (mask >> j & 1) != 0) {
                state_->slots[j].busy.store(0);
            }
        }
        return {MailboxClaim<T>::Kind::Refused, std::move(refused)};
    }

private:
    template <typename>
    friend class MailboxProducer;

    // Steps 1 to 3 of a claim: closed, a free slot, the pending object.
    T* take(std::size_t& index) {
        if (state_ == nullptr || state_->closed.load() != 0) {
            return nullptr;
        }
        for (std::size_t i = 0; i < state_->slot_count; ++i) {
            std::uint8_t expected = 0;
            if (state_->slots[i].busy.compare_exchange_strong(expected, 1)) {
                T* object = state_->pending.exchange(nullptr);
                if (object == nullptr) {
                    state_->slots[i].busy.store(0);
                }
                index = i;
                return object;
            }
        }
        return nullptr;
    }

    detail::MailboxState<T>* state_ = nullptr;
};

// One element of a leased array; the array goes back to its slot once the
// last element lease of a split has been released.
template <typename T>
class MappedLease {
public:
    using Element = typename T::value_type;

    MappedLease() = default;
    MappedLease(MappedLease&& other) noexcept
        : element_(std::exchange(other.element_, nullptr)),
          array_(std::exchange(other.array_, nullptr)),
          state_(std::exchange(other.state_, nullptr)),
          index_(other.index_) {}
    MappedLease& operator=(MappedLease&& other) noexcept {
        if (this != &other) {
            release();
            element_ = std::exchange(other.element_, nullptr);
            array_ = std::exchange(other.array_, nullptr);
            state_ = std::exchange(other.state_, nullptr);
            index_ = other.index_;
        }
        return *this;
    }
    MappedLease(const MappedLease&) = delete;
    MappedLease& operator=(const MappedLease&) = delete;
    ~MappedLease() { release(); }

    Element* element() const { return element_; }
    bool empty() const { return element_ == nullptr; }

    // 64 element leases of the lease's array (at most 64 elements; the
    // leases past its length are empty). An empty array returns at once.
    static std::array<MappedLease, mailbox_max_slots> split(MailboxLease<T>&& lease) {
        T* array = std::exchange(lease.object_, nullptr);
        if (array == nullptr) {
            detail::mailbox_abort("active lease");
        }
        detail::MailboxState<T>* state = lease.state_;
        detail::MailboxSlot<T>& slot = state->slots[lease.index_];
        std::array<MappedLease, mailbox_max_slots> parts;
        const std::size_t n = std::min<std::size_t>(array->size(), mailbox_max_slots);
        if (n == 0) {
            slot.stamp = lease.stamp_;
            slot.value.store(array, std::memory_order_release);
        } else {
            slot.outstanding.store(n);
            slot.stamp = lease.stamp_;
            for (std::size_t k = 0; k < n; ++k) {
                parts[k].element_ = &(*array)[k];
                parts[k].array_ = array;
                parts[k].state_ = detail::share(state);
                parts[k].index_ = lease.index_;
            }
        }
        lease.release();
        return parts;
    }

    void release() {
        if (element_ == nullptr) {
            return;
        }
        element_ = nullptr;
        detail::MailboxSlot<T>& slot = state_->slots[index_];
        if (slot.outstanding.fetch_sub(1) == 1) {
            slot.value.store(array_, std::memory_order_release);
        }
        array_ = nullptr;
        detail::unshare(std::exchange(state_, nullptr));
    }

private:
    Element* element_ = nullptr;
    T* array_ = nullptr;
    detail::MailboxState<T>* state_ = nullptr;
    std::size_t index_ = 0;
};

// The producer's end: creates the mailbox, posts objects, collects the
// returned ones with their stamps (freeing their slots) and closes. Its
// destruction closes the mailbox and waits until every object is back.
template <typename T>
class MailboxProducer {
public:
    // 1 to 64 slots (others are clamped into that range).
    explicit MailboxProducer(std::size_t slots)
        : state_(new detail::MailboxState<T>(std::clamp<std::size_t>(slots, 1, mailbox_max_slots))) {}
    MailboxProducer(const MailboxProducer&) = delete;
    MailboxProducer& operator=(const MailboxProducer&) = delete;
    ~MailboxProducer() {
        close();
        while (!finished()) {
            collect([](std::unique_ptr<T>, std::uint64_t) {});
            std::this_thread::yield();
        }
        detail::unshare(state_);
    }

    // A share for the consumer.
    Mailbox<T> consumer() const { return Mailbox<T>(detail::share(state_)); }

    // Replaces the pending object; the one it replaced (not taken) comes back.
    std::unique_ptr<T> post(std::unique_ptr<T> object) {
        return std::unique_ptr<T>(state_->pending.exchange(object.release()));
    }

    // Every returned object (value set, no element out), with the claim mask
    // it was taken with; the slots of that mask become free. The count.
    template <typename Receive>
    std::size_t collect(Receive&& receive) {
        std::size_t count = 0;
        for (std::size_t i = 0; i < state_->slot_count; ++i) {
            detail::MailboxSlot<T>& slot = state_->slots[i];
            T* object = slot.value.load(std::memory_order_acquire);
            if (object == nullptr || slot.outstanding.load() != 0) {
                continue;
            }
            const std::uint64_t stamp = slot.stamp;
            slot.value.store(nullptr, std::memory_order_relaxed);
            for (std::size_t j = 0; j < state_->slot_count; ++j) {
                if ((stamp >> j & 1) != 0 || j == i) {
                    state_->slots[j].busy.store(0);
                }
            }
            receive(std::unique_ptr<T>(object), stamp);
            ++count;
        }
        return count;
    }

    // Consumers take nothing more; the object still pending comes back.
    std::unique_ptr<T> close() {
        state_->closed.store(1);
        return std::unique_ptr<T>(state_->pending.exchange(nullptr));
    }

    // Nothing pending, no slot busy: every object is back and collected.
    bool finished() const {
        if (state_->pending.load() != nullptr) {
            return false;
        }
        for (std::size_t i = 0; i < state_->slot_count; ++i) {
            if (state_->slots[i].busy.load() != 0) {
                return false;
            }
        }
        return true;
    }

private:
    detail::MailboxState<T>* state_;
};

}  // namespace sync_core
