// The synthesis memory budget: the bytes and allocations that everything the
// synthesizer prepares during construction may hold, counted before it is
// allocated. A budget is a shared handle to one lock-guarded total;
// reservations hold a share of it and give their amount back when they end,
// on whichever thread that happens. The budget only counts; it allocates
// nothing of what it admits.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "dsp_core/storage_error.hpp"

namespace dsp_core {

struct StorageSize {
    std::uint64_t bytes = 0;
    std::uint64_t allocations = 0;

    friend bool operator==(const StorageSize&, const StorageSize&) = default;
};

struct ResourceLimits {
    std::uint64_t maximum_bytes = 0;
    std::uint64_t maximum_allocations = 0;

    friend bool operator==(const ResourceLimits&, const ResourceLimits&) = default;
};

struct LimitExceeded {
    StorageSize required;  // the amount asked for
    StorageSize retained;  // the totals reserved before the request
    ResourceLimits limits;

    friend bool operator==(const LimitExceeded&, const LimitExceeded&) = default;
};

// Layout (a SynthesisStorageError) or LimitExceeded.
struct SynthesisMemoryError {
    std::variant<SynthesisStorageError, LimitExceeded> value;

    static SynthesisMemoryError layout(SynthesisStorageError e) { return {e}; }
    bool is_layout() const { return value.index() == 0; }
    const SynthesisStorageError* layout_error() const { return std::get_if<SynthesisStorageError>(&value); }
    const LimitExceeded* limit_exceeded() const { return std::get_if<LimitExceeded>(&value); }

    friend bool operator==(const SynthesisMemoryError&, const SynthesisMemoryError&) = default;
};

std::string_view to_string(const SynthesisMemoryError& error);
// "Layout(CapacityOverflow)", "LimitExceeded { required: ... }": the amounts
// that the display text leaves out.
std::string debug_string(const SynthesisMemoryError& error);

class SynthesisReservation;

class SynthesisMemoryBudget {
public:
    explicit SynthesisMemoryBudget(ResourceLimits limits);

    // Exactly that amount, or Layout(CapacityOverflow) when a total would
    // overflow, or LimitExceeded when it would pass a limit; a failure
    // changes nothing. Zero always succeeds.
    [[nodiscard]] std::expected<SynthesisReservation, SynthesisMemoryError> reserve(std::uint64_t bytes,
                                                                                    std::uint64_t allocations) const;

    ResourceLimits limits() const;
    StorageSize reserved() const;  // the current totals

    struct State;

private:
    friend class SynthesisReservation;
    explicit SynthesisMemoryBudget(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
};

// A share of a budget. Movable, not copyable; ending it (destruction or
// assignment over it) gives its amount back once. A moved-from reservation
// holds nothing and gives nothing back.
class SynthesisReservation {
public:
    SynthesisReservation() = default;
    SynthesisReservation(SynthesisReservation&& other) noexcept;
    SynthesisReservation& operator=(SynthesisReservation&& other) noexcept;
    SynthesisReservation(const SynthesisReservation&) = delete;
    SynthesisReservation& operator=(const SynthesisReservation&) = delete;
    ~SynthesisReservation();

    std::uint64_t bytes() const { return bytes_; }
    std::uint64_t allocations() const { return allocations_; }
    StorageSize size() const { return {bytes_, allocations_}; }
    // The budget this reservation belongs to, to reserve more from; none
    // for a reservation that holds no share of a budget (default or moved
    // from).
    std::optional<SynthesisMemoryBudget> budget() const;

    // A new reservation of the same budget carved out of this one; Layout
    // (InvalidShape) when this one holds less, and then nothing changes.
    [[nodiscard]] std::expected<SynthesisReservation, SynthesisMemoryError> split_off(std::uint64_t bytes,
                                                                                      std::uint64_t allocations);
    // Moves an amount to `target`: InvalidShape when the two belong to
    // different budgets or this one holds less, CapacityOverflow when the
    // target's amount would overflow. The budget's totals stay.
    [[nodiscard]] std::expected<void, SynthesisMemoryError> transfer_to(SynthesisReservation& target,
                                                                        std::uint64_t bytes,
                                                                        std::uint64_t allocations);
    [[nodiscard]] std::expected<void, SynthesisMemoryError> can_transfer(const SynthesisReservation& target,
                                                                         std::uint64_t bytes,
                                                                         std::uint64_t allocations) const;

private:
    friend class SynthesisMemoryBudget;
    friend struct ReservationTestAccess;  // tests only: amounts changed behind the budget's back
    SynthesisReservation(std::shared_ptr<SynthesisMemoryBudget::State> budget, std::uint64_t bytes,
                         std::uint64_t allocations)
        : budget_(std::move(budget)), bytes_(bytes), allocations_(allocations) {}
    void release();

    std::shared_ptr<SynthesisMemoryBudget::State> budget_;
    std::uint64_t bytes_ = 0;
    std::uint64_t allocations_ = 0;
};

// The start of a block of shared storage that a reservation paid for: its
// own strong count, then the reservation, then the storage.
struct ReservedBlockHeader {
    std::atomic<std::uint64_t> strong_count{1};
    SynthesisReservation reservation;
};

// A handle to shared storage: an ordinary shared pointer, or a block paid
// for by a reservation (the block and its reservation end with the last
// handle).
class SharedBacking {
public:
    // A block's header, padded so that its storage starts at the strictest
    // fundamental alignment.
    static constexpr std::uint64_t block_header_bytes =
        (sizeof(ReservedBlockHeader) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
        alignof(std::max_align_t);
    // What a block of `bytes` takes, header and storage: one allocation of
    // exactly the size its reservation must hold; CapacityOverflow when it
    // cannot be addressed.
    static constexpr std::expected<StorageSize, SynthesisStorageError> block_size(std::uint64_t bytes) {
        if (bytes > SIZE_MAX - block_header_bytes) {
            return std::unexpected(SynthesisStorageError::CapacityOverflow);
        }
        return StorageSize{block_header_bytes + bytes, 1};
    }

    explicit SharedBacking(std::shared_ptr<const void> storage) : storage_(std::move(storage)) {}
    // One block of `bytes` zeroed bytes after its header, paid for by
    // `reservation`, which must hold exactly `block_size(bytes)` ("shared
    // backing must consume its exact reserved layout"); running out of
    // memory stops the program.
    static SharedBacking reserved_block(SynthesisReservation reservation, std::uint64_t bytes);
    // The same block paid for by nothing: for storage built without a
    // budget, which allocates exactly what a reserved one would.
    static SharedBacking unbudgeted_block(std::uint64_t bytes);

    SharedBacking(const SharedBacking&) = delete;
    SharedBacking& operator=(const SharedBacking&) = delete;
    SharedBacking(SharedBacking&& other) noexcept;
    SharedBacking& operator=(SharedBacking&& other) noexcept;
    ~SharedBacking();

    // A second handle of the same form on the same storage. A reservation-
    // backed count beyond 2^63 - 2 stops the program ("shared
    // strong-reference count overflow").
    SharedBacking clone_strong() const;

    // The reservation-backed form's header; null for the ordinary form.
    ReservedBlockHeader* block() const { return block_; }
    const void* data() const;

private:
    explicit SharedBacking(ReservedBlockHeader* block) : block_(block) {}
    void drop();

    std::shared_ptr<const void> storage_;
    ReservedBlockHeader* block_ = nullptr;
};

}  // namespace dsp_core
