#include "synth_core/voice_workers.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "sync_core/thread_name.hpp"

namespace synth_core {

namespace {

// How long a wait spins before it sleeps. A render calls once per chunk of
// at most 256 frames, some tens of microseconds apart, and waking a helper
// that went to sleep costs about as much as the chunk's work: so the
// helpers spin through the caller's work between two calls and sleep only
// when the render pauses or ends.
constexpr auto spin_before_sleep = std::chrono::microseconds(2000);

constexpr std::uint64_t closed_ticket = 0xFFFFFFFFU;

void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Spins until changed() holds or the spin time is over; whether it holds.
template <class Changed>
bool spin_until(Changed changed) {
    const auto deadline = std::chrono::steady_clock::now() + spin_before_sleep;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (changed()) {
                return true;
            }
            relax();
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return changed();
        }
    }
}

}  // namespace

VoiceWorkers::VoiceWorkers(unsigned workers) {
    const unsigned helpers = std::clamp(workers, 1U, 64U) - 1;
    helpers_.reserve(helpers);
    for (unsigned i = 0; i < helpers; ++i) {
        try {
            helpers_.emplace_back([this] { help(); });
            // A name of its own at once: a helper would otherwise carry its
            // owner's (a job worker's, say) and be taken for one.
            sync_core::set_thread_name(helpers_.back().native_handle(), "synth-voices");
        } catch (const std::system_error&) {
            break;
        }
    }
}

VoiceWorkers::~VoiceWorkers() {
    {
        const std::lock_guard lock(sleep_lock_);
        stopping_.store(true, std::memory_order_release);
        generation_.fetch_add(1, std::memory_order_acq_rel);
    }
    woken_.notify_all();
    for (std::thread& helper : helpers_) {
        helper.join();
    }
}

// An item is taken by moving the ticket from (generation, i) to
// (generation, i + 1). What the call runs is read after the ticket and
// before the move: a move that succeeds proves that the caller had not yet
// closed the ticket for its next call, so what was read is this call's.
void VoiceWorkers::take_items(std::uint32_t generation) {
    for (;;) {
        std::uint64_t ticket = ticket_.load(std::memory_order_acquire);
        const std::uint64_t item = ticket & closed_ticket;
        if ((ticket >> 32) != generation || item == closed_ticket) {
            return;
        }
        const std::size_t count = count_.load(std::memory_order_acquire);
        void* const context = context_.load(std::memory_order_acquire);
        const Trampoline call = call_.load(std::memory_order_acquire);
        if (item >= count) {
            return;
        }
        if (!ticket_.compare_exchange_strong(ticket, ticket + 1, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
            continue;
        }
        call(context, static_cast<std::size_t>(item));
        if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == count) {
            // Taken so that the caller cannot miss the wake between its
            // test and its sleep.
            { const std::lock_guard lock(sleep_lock_); }
            woken_.notify_all();
        }
    }
}

void VoiceWorkers::help() {
    std::uint32_t seen = 0;
    for (;;) {
        if (!spin_until([&] { return generation_.load(std::memory_order_acquire) != seen; })) {
            std::unique_lock lock(sleep_lock_);
            woken_.wait(lock, [&] { return generation_.load(std::memory_order_acquire) != seen; });
            continue;
        }
        seen = generation_.load(std::memory_order_acquire);
        if (stopping_.load(std::memory_order_acquire)) {
            return;
        }
        take_items(seen);
    }
}

void VoiceWorkers::run_erased(std::size_t count, void* context, Trampoline call) {
    if (helpers_.empty() || count < 2) {
        for (std::size_t i = 0; i < count; ++i) {
            call(context, i);
        }
        return;
    }
    const std::uint32_t generation = generation_.load(std::memory_order_relaxed) + 1;
    // Closed first, so that no helper late for the last call takes an item
    // while the call's fields change.
    ticket_.store((std::uint64_t{generation} << 32) | closed_ticket, std::memory_order_release);
    count_.store(count, std::memory_order_release);
    context_.store(context, std::memory_order_release);
    call_.store(call, std::memory_order_release);
    done_.store(0, std::memory_order_release);
    ticket_.store(std::uint64_t{generation} << 32, std::memory_order_release);
    {
        const std::lock_guard lock(sleep_lock_);
        generation_.store(generation, std::memory_order_release);
    }
    woken_.notify_all();
    take_items(generation);
    if (spin_until([&] { return done_.load(std::memory_order_acquire) == count; })) {
        return;
    }
    std::unique_lock lock(sleep_lock_);
    woken_.wait(lock, [&] { return done_.load(std::memory_order_acquire) == count; });
}

}  // namespace synth_core
