#include "synth_core/voice_workers.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace synth_core {

namespace {

// How long a wait spins before it sleeps. A render calls once per chunk of
// at most 256 frames, some tens of microseconds apart, and waking a helper
// that went to sleep costs about as much as the chunk's work: so the
// helpers spin through the caller's work between two calls and sleep only
// when the render pauses or ends.
constexpr auto spin_before_sleep = std::chrono::microseconds(2000);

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
        } catch (const std::system_error&) {
            break;
        }
    }
}

VoiceWorkers::~VoiceWorkers() {
    stopping_.store(true, std::memory_order_release);
    generation_.fetch_add(1, std::memory_order_acq_rel);
    generation_.notify_all();
    for (std::thread& helper : helpers_) {
        helper.join();
    }
}

void VoiceWorkers::take_items(std::uint32_t generation) {
    // The call's fields first, its ticket after: run_erased closes the
    // ticket before it changes a field and opens it after, so a ticket of
    // `generation` with an item left, read after the fields, means they were
    // still this call's when read. A helper late for an ended call reads its
    // used-up ticket or the next call's closed or open one, and takes nothing.
    const std::size_t count = count_.load(std::memory_order_acquire);
    void* const context = context_.load(std::memory_order_acquire);
    const Trampoline call = call_.load(std::memory_order_acquire);
#if defined(__x86_64__) || defined(__i386__)
    const unsigned csr = csr_.load(std::memory_order_acquire);
#endif
    std::uint64_t ticket = ticket_.load(std::memory_order_acquire);
    for (;;) {
        const std::uint64_t item = ticket & 0xFFFFFFFFU;
        if ((ticket >> 32) != generation || item >= count) {
            return;
        }
        if (!ticket_.compare_exchange_weak(ticket, ticket + 1, std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
            continue;
        }
        // The item is taken, so the call has not ended and what was read of
        // it above is its own.
#if defined(__x86_64__) || defined(__i386__)
        // The caller's rounding and denormal modes, which a helper started
        // earlier or on another thread need not have.
        if (_mm_getcsr() != csr) {
            _mm_setcsr(csr);
        }
#endif
        call(context, static_cast<std::size_t>(item));
        if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == count) {
            done_.notify_one();
        }
        ticket = ticket_.load(std::memory_order_acquire);
    }
}

void VoiceWorkers::help() {
    std::uint32_t seen = 0;
    for (;;) {
        if (!spin_until([&] { return generation_.load(std::memory_order_acquire) != seen; })) {
            generation_.wait(seen, std::memory_order_acquire);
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
    if (helpers_.empty() || count < 2 || count >= 0xFFFFFFFFU) {
        for (std::size_t i = 0; i < count; ++i) {
            call(context, i);
        }
        return;
    }
    const std::uint32_t generation = generation_.load(std::memory_order_relaxed) + 1;
    // Closed (its item is past any count) until the fields below are this
    // call's; see take_items.
    ticket_.store((std::uint64_t{generation} << 32) | 0xFFFFFFFFU, std::memory_order_release);
    count_.store(count, std::memory_order_release);
    context_.store(context, std::memory_order_release);
    call_.store(call, std::memory_order_release);
#if defined(__x86_64__) || defined(__i386__)
    csr_.store(_mm_getcsr(), std::memory_order_release);
#endif
    done_.store(0, std::memory_order_release);
    ticket_.store(std::uint64_t{generation} << 32, std::memory_order_release);
    generation_.store(generation, std::memory_order_release);
    generation_.notify_all();
    take_items(generation);
    if (spin_until([&] { return done_.load(std::memory_order_acquire) == count; })) {
        return;
    }
    for (std::size_t done = done_.load(std::memory_order_acquire); done != count;
         done = done_.load(std::memory_order_acquire)) {
        done_.wait(done, std::memory_order_acquire);
    }
}

}  // namespace synth_core
