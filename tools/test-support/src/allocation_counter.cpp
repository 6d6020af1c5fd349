/*
 * Replaces the global operator new and delete with versions over malloc, aligned_alloc and free
 * that count per thread. The forms of new end in allocate or allocate_aligned, which return null
 * on failure; the throwing forms turn that null into std::bad_alloc, the nothrow ones hand it on.
 * The forms of delete all end in release, as std::free accepts blocks from both. The totals only
 * grow, and an AllocationScope subtracts those it saw at its start.
 */
#include "test_support/allocation_counter.hpp"

#include <cstdlib>
#include <new>

namespace test_support {
namespace {

// Trivial thread-locals: no initialisation guard runs inside operator new.
constinit thread_local AllocationCounts counts_of_thread{};
constinit thread_local bool fail_next = false;

// Clears the request as it reports it, so one request fails one allocation and the next goes
// through.
bool take_failure() {
    if (!fail_next) {
        return false;
    }
    fail_next = false;
    return true;
}

void* allocate(std::size_t size) {
    // Comes before the counting, so a forced failure leaves the counts alone.
    if (take_failure()) {
        return nullptr;
    }
    // malloc(0) may return null, which would look like a failure; one byte is asked for instead,
    // while the count adds the 0 requested.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p != nullptr) {
        ++counts_of_thread.allocations;
        counts_of_thread.bytes += size;
    }
    return p;
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment) {
    if (take_failure()) {
        return nullptr;
    }
    const auto align = static_cast<std::size_t>(alignment);
    // Rounds a size above zero up to a multiple of the alignment: 100 bytes at 64 become 128,
    // though 100 are counted.
    const std::size_t rounded = (size == 0 ? 1 : size + align - 1) / align * align;
    void* p = std::aligned_alloc(align, rounded);
    if (p != nullptr) {
        ++counts_of_thread.allocations;
        counts_of_thread.bytes += size;
    }
    return p;
}

void release(void* p) noexcept {
    // Deleting null is legal and is not counted.
    if (p != nullptr) {
        ++counts_of_thread.frees;
        std::free(p);
    }
}

}  // namespace

AllocationCounts thread_allocation_counts() { return counts_of_thread; }

AllocationCounts AllocationScope::counts() const {
    const AllocationCounts now = counts_of_thread;
    return {now.allocations - start_.allocations, now.bytes - start_.bytes, now.frees - start_.frees};
}

// The request is a flag, not a count: two calls before an allocation still fail only one.
void fail_next_allocation() { fail_next = true; }

bool allocation_failure_pending() { return fail_next; }

}  // namespace test_support

void* operator new(std::size_t size) {
    if (void* p = test_support::allocate(size)) {
        return p;
    }
    throw std::bad_alloc();
}

// Forwards to the single-object form, so an array is counted once.
void* operator new[](std::size_t size) { return ::operator new(size); }

void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return test_support::allocate(size); }

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return test_support::allocate(size); }

void* operator new(std::size_t size, std::align_val_t alignment) {
    if (void* p = test_support::allocate_aligned(size, alignment)) {
        return p;
    }
    throw std::bad_alloc();
}

void* operator new[](std::size_t size, std::align_val_t alignment) { return ::operator new(size, alignment); }

void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return test_support::allocate_aligned(size, alignment);
}

void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return test_support::allocate_aligned(size, alignment);
}

// Sizes and alignments are ignored from here on, as std::free needs only the pointer.
void operator delete(void* p) noexcept { test_support::release(p); }
void operator delete[](void* p) noexcept { test_support::release(p); }
void operator delete(void* p, std::size_t) noexcept { test_support::release(p); }
void operator delete[](void* p, std::size_t) noexcept { test_support::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { test_support::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { test_support::release(p); }
void operator delete(void* p, std::align_val_t) noexcept { test_support::release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { test_support::release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { test_support::release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { test_support::release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { test_support::release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { test_support::release(p); }
