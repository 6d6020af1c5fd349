/*
 * Accounts for synthesis memory as bytes and allocation counts under a shared limit, and manages
 * reference-counted blocks that can carry their own charge. A budget and its reservations share
 * one State, so the totals outlive the budget object itself. Reserving adds to the totals and
 * releasing subtracts from them, both under the State's mutex, while splitting and transferring
 * only move amounts between reservations. A reserved block keeps its reservation in its header, so
 * the charge returns to the budget when the last strong reference is dropped.
 */
#include "dsp_core/memory.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <fmt/format.h>

#include "pcm_core/precondition.hpp"

namespace dsp_core {

// Held through a shared_ptr by budget handles and reservations. The mutex guards `reserved`;
// `limits` is const, so it is read without the lock.
struct SynthesisMemoryBudget::State {
    explicit State(ResourceLimits l) : limits(l) {}

    const ResourceLimits limits;
    mutable std::mutex mutex;
    StorageSize reserved;
};

namespace {

SynthesisMemoryError layout_error(SynthesisStorageError e) { return SynthesisMemoryError::layout(e); }

std::string debug_size(StorageSize s) {
    return fmt::format("StorageSize {{ bytes: {}, allocations: {} }}", s.bytes, s.allocations);
}

}  // namespace

std::string_view to_string(SynthesisStorageError error) {
    switch (error) {
    case SynthesisStorageError::InvalidShape:
        return "synthesis storage does not match a valid construction shape";
    case SynthesisStorageError::CapacityOverflow:
        return "synthesis storage exceeds an addressable allocation layout";
    }
    return "synthesis storage does not match a valid construction shape";
}

std::string_view to_string(const SynthesisMemoryError& error) {
    if (const SynthesisStorageError* e = error.layout_error()) {
        return to_string(*e);
    }
    return "synthesis memory budget exceeded";
}

std::string debug_string(SynthesisStorageError error) {
    return error == SynthesisStorageError::CapacityOverflow ? "CapacityOverflow" : "InvalidShape";
}

std::string debug_string(const SynthesisMemoryError& error) {
    if (const SynthesisStorageError* e = error.layout_error()) {
        return fmt::format("Layout({})", debug_string(*e));
    }
    // Reached only when there is no layout error, so the dereference relies on the error then
    // holding a limit failure.
    const LimitExceeded& l = *error.limit_exceeded();
    return fmt::format(
        "LimitExceeded {{ required: {}, retained: {}, limits: ResourceLimits {{ maximum_bytes: {}, "
        "maximum_allocations: {} }} }}",
        debug_size(l.required), debug_size(l.retained), l.limits.maximum_bytes, l.limits.maximum_allocations);
}

SynthesisMemoryBudget::SynthesisMemoryBudget(ResourceLimits limits) : state_(std::make_shared<State>(limits)) {}

std::expected<SynthesisReservation, SynthesisMemoryError> SynthesisMemoryBudget::reserve(
    std::uint64_t bytes, std::uint64_t allocations) const {
    {
        // The check and the update share one critical section. Otherwise two callers could both
        // pass against the same old total and together exceed the limit.
        const std::lock_guard lock(state_->mutex);
        StorageSize next;
        // The sums go into a local, so a failed request leaves the totals as they were. A wrapped
        // sum would look small and pass the limit test below.
        if (__builtin_add_overflow(state_->reserved.bytes, bytes, &next.bytes) ||
            __builtin_add_overflow(state_->reserved.allocations, allocations, &next.allocations)) {
            return std::unexpected(layout_error(SynthesisStorageError::CapacityOverflow));
        }
        // Reaching a limit exactly is allowed: with a limit of 100 and 60 reserved, a request for
        // 40 passes and one for 41 fails.
        if (next.bytes > state_->limits.maximum_bytes || next.allocations > state_->limits.maximum_allocations) {
            return std::unexpected(
                SynthesisMemoryError{LimitExceeded{{bytes, allocations}, state_->reserved, state_->limits}});
        }
        state_->reserved = next;
    }
    // The amounts are already in the totals, so this object now carries the duty to give them
    // back.
    return SynthesisReservation(state_, bytes, allocations);
}

ResourceLimits SynthesisMemoryBudget::limits() const { return state_->limits; }

StorageSize SynthesisMemoryBudget::reserved() const {
    const std::lock_guard lock(state_->mutex);
    return state_->reserved;
}

SynthesisReservation::SynthesisReservation(SynthesisReservation&& other) noexcept
    : budget_(std::move(other.budget_)), bytes_(other.bytes_), allocations_(other.allocations_) {
    // With the pointer moved out and the amounts at zero, the source's destructor gives nothing
    // back, so the charge is not returned twice.
    other.bytes_ = 0;
    other.allocations_ = 0;
}

SynthesisReservation& SynthesisReservation::operator=(SynthesisReservation&& other) noexcept {
    if (this != &other) {
        // The old charge must go back before the fields are overwritten, or the totals would count
        // it for good.
        release();
        budget_ = std::move(other.budget_);
        bytes_ = other.bytes_;
        allocations_ = other.allocations_;
        other.bytes_ = 0;
        other.allocations_ = 0;
    }
    return *this;
}

SynthesisReservation::~SynthesisReservation() { release(); }

// Can be called repeatedly: the first call clears the pointer, and later ones return at once.
void SynthesisReservation::release() {
    if (!budget_) {
        return;
    }
    {
        // The inner scope unlocks before budget_.reset(), which may destroy the State and its
        // mutex if this was the last owner.
        const std::lock_guard lock(budget_->mutex);
        StorageSize& totals = budget_->reserved;
        // The totals are unsigned, so subtracting more than they hold would wrap to a huge value
        // and block later requests.
        pcm_core::require(totals.bytes >= bytes_ && totals.allocations >= allocations_,
                          "each synthesis reservation is released exactly once");
        totals.bytes -= bytes_;
        totals.allocations -= allocations_;
    }
    budget_.reset();
    bytes_ = 0;
    allocations_ = 0;
}

std::optional<SynthesisMemoryBudget> SynthesisReservation::budget() const {
    if (!budget_) {
        return std::nullopt;
    }
    return SynthesisMemoryBudget(budget_);
}

std::expected<SynthesisReservation, SynthesisMemoryError> SynthesisReservation::split_off(std::uint64_t bytes,
                                                                                          std::uint64_t allocations) {
    // The split leaves the budget's totals alone, so no lock is taken. Splitting 30 bytes and 1
    // allocation from 100 and 2 leaves 70 and 1.
    if (!budget_ || bytes_ < bytes || allocations_ < allocations) {
        return std::unexpected(layout_error(SynthesisStorageError::InvalidShape));
    }
    bytes_ -= bytes;
    allocations_ -= allocations;
    return SynthesisReservation(budget_, bytes, allocations);
}

std::expected<void, SynthesisMemoryError> SynthesisReservation::can_transfer(const SynthesisReservation& target,
                                                                             std::uint64_t bytes,
                                                                             std::uint64_t allocations) const {
    // Compares State pointers, not limits: two budgets with equal limits are still different, and
    // moving amounts between them would unbalance both totals.
    if (!budget_ || budget_ != target.budget_ || bytes_ < bytes || allocations_ < allocations) {
        return std::unexpected(layout_error(SynthesisStorageError::InvalidShape));
    }
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(target.bytes_, bytes, &sum) ||
        __builtin_add_overflow(target.allocations_, allocations, &sum)) {
        return std::unexpected(layout_error(SynthesisStorageError::CapacityOverflow));
    }
    return {};
}

std::expected<void, SynthesisMemoryError> SynthesisReservation::transfer_to(SynthesisReservation& target,
                                                                            std::uint64_t bytes,
                                                                            std::uint64_t allocations) {
    // All checks run before the first change, so a failed transfer leaves both reservations
    // untouched. The sum of the two stays equal, which is why the totals need no update.
    if (auto checked = can_transfer(target, bytes, allocations); !checked) {
        return checked;
    }
    bytes_ -= bytes;
    allocations_ -= allocations;
    target.bytes_ += bytes;
    target.allocations_ += allocations;
    return {};
}

namespace {

constexpr std::size_t kBlockDataOffset = SharedBacking::block_header_bytes;

}  // namespace

SharedBacking SharedBacking::reserved_block(SynthesisReservation reservation, std::uint64_t bytes) {
    // Must come before the next check, whose sum of header and payload sizes could otherwise wrap.
    pcm_core::require(bytes <= SIZE_MAX - kBlockDataOffset, "shared block must have an addressable layout");
    pcm_core::require(reservation.size() == StorageSize{kBlockDataOffset + bytes, 1},
                      "shared backing must consume its exact reserved layout");
    // If this allocation throws, the by-value reservation is destroyed during unwinding and its
    // charge returns to the budget.
    SharedBacking block = unbudgeted_block(bytes);
    block.block_->reservation = std::move(reservation);
    return block;
}

SharedBacking SharedBacking::unbudgeted_block(std::uint64_t bytes) {
    pcm_core::require(bytes <= SIZE_MAX - kBlockDataOffset, "shared block must have an addressable layout");
    // Header and payload share one allocation. The alignment given here has to match the one in
    // the delete call of drop().
    void* memory = ::operator new(kBlockDataOffset + bytes, std::align_val_t{alignof(std::max_align_t)});
    std::memset(static_cast<std::byte*>(memory) + kBlockDataOffset, 0, bytes);
    return SharedBacking(new (memory) ReservedBlockHeader{});
}

SharedBacking::SharedBacking(SharedBacking&& other) noexcept
    : storage_(std::move(other.storage_)), block_(other.block_) {
    other.block_ = nullptr;
}

SharedBacking& SharedBacking::operator=(SharedBacking&& other) noexcept {
    if (this != &other) {
        drop();
        storage_ = std::move(other.storage_);
        block_ = other.block_;
        other.block_ = nullptr;
    }
    return *this;
}

SharedBacking::~SharedBacking() { drop(); }

// A handle holds either a plain shared pointer or a counted block; a null block_ means the first
// kind.
void SharedBacking::drop() {
    if (block_ == nullptr) {
        storage_.reset();
        return;
    }
    // An old value of 1 marks the last owner. The acquire-release order lets that owner see the
    // other threads' writes before it destroys the block.
    if (block_->strong_count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // The header was built by placement new, so it is destroyed by hand; this also destroys
        // its reservation and gives back the charge.
        block_->~ReservedBlockHeader();
        ::operator delete(static_cast<void*>(block_), std::align_val_t{alignof(std::max_align_t)});
    }
    block_ = nullptr;
}

SharedBacking SharedBacking::clone_strong() const {
    if (block_ == nullptr) {
        return SharedBacking(storage_);
    }
    // Relaxed order is enough because this handle already keeps the block alive. A
    // compare-exchange loop replaces a plain increment so that the cap is checked before the count
    // changes; a failed exchange reloads `count`.
    std::uint64_t count = block_->strong_count.load(std::memory_order_relaxed);
    for (;;) {
        pcm_core::require(count <= (std::uint64_t{1} << 63) - 2, "shared strong-reference count overflow");
        if (block_->strong_count.compare_exchange_weak(count, count + 1, std::memory_order_relaxed)) {
            return SharedBacking(block_);
        }
    }
}

const void* SharedBacking::data() const {
    if (block_ == nullptr) {
        return storage_.get();
    }
    return reinterpret_cast<const std::byte*>(block_) + kBlockDataOffset;
}

}  // namespace dsp_core
