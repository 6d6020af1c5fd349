// Allocation counter for tests. Linking test_support replaces the global
// operator new and delete (all forms) with versions over std::malloc and
// std::free that count, per thread, the allocations (calls and bytes) and
// the frees. A test measures a piece of code with an AllocationScope and
// expects zero calls: processing, settings, reset and silence tests of the
// real-time code must neither allocate nor free.
//
// fail_next_allocation() makes the next allocation of the calling thread
// fail: operator new throws std::bad_alloc, the nothrow forms return null.
#pragma once

#include <cstdint>

namespace test_support {

struct AllocationCounts {
    std::uint64_t allocations = 0;  // operator new calls
    std::uint64_t bytes = 0;        // bytes they asked for
    std::uint64_t frees = 0;        // operator delete calls with a non-null pointer

    friend bool operator==(const AllocationCounts&, const AllocationCounts&) = default;
};

// Everything counted on the calling thread since it started.
AllocationCounts thread_allocation_counts();

// The calling thread's counts between construction and each call of counts().
class AllocationScope {
public:
    AllocationScope() : start_(thread_allocation_counts()) {}
    AllocationCounts counts() const;

private:
    AllocationCounts start_;
};

void fail_next_allocation();
// Whether a failure asked for has not happened yet (on this thread).
bool allocation_failure_pending();

}  // namespace test_support
