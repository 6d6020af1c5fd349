#include "synth_core/voice_workers.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <sys/resource.h>
#include <unistd.h>

#include "pcm_core/precondition.hpp"
#include "pcm_core/thread_name.hpp"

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

// A round of relax() and then the core given up to any other thread that
// is ready on it: with more workers than cores a spinning thread must not
// keep the one it waits for (a helper inside a stage, the owner) off the
// core for its whole time slice.
void relax_and_yield() {
    for (int i = 0; i < 16; ++i) {
        relax();
    }
    std::this_thread::yield();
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
        std::this_thread::yield();
        if (std::chrono::steady_clock::now() >= deadline) {
            return changed();
        }
    }
}

// How far below its owner's priority a helper runs. A render may take
// every processor, its helpers spinning between calls; threads at the
// owner's priority (playback's output worker, the interface) must still
// get a processor the moment they wake, which the scheduler then gives
// them nearly whole. On processors nobody else wants the helpers run as
// fast as before, and the samples do not depend on who runs an item.
constexpr int helper_nice_step = 10;

// Lowers the calling thread's priority (a thread's nice value on Linux is
// its own); raising the nice value needs no privilege. A failure leaves
// the priority as it was.
void run_below_owner() {
    const auto self = static_cast<id_t>(gettid());
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, self);
    if (nice == -1 && errno != 0) {
        return;
    }
    (void)setpriority(PRIO_PROCESS, self, std::min(nice + helper_nice_step, 19));
}

}  // namespace

VoiceWorkers::VoiceWorkers(unsigned workers) {
    const unsigned helpers = std::clamp(workers, 1U, 64U) - 1;
    helpers_.reserve(helpers);
    for (unsigned i = 0; i < helpers; ++i) {
        try {
            // A name of its own from the start: a helper would otherwise
            // carry its owner's (a job worker's, say) and be taken for one.
            helpers_.push_back(pcm_core::start_named_thread("synth-voices", [this, i] { help(i + 1); }));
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

// The items of a call are shared out in lanes, one per worker, each a run
// of consecutive items with a ticket of its own: a worker takes the items
// of its own lane first, so that from one call to the next it tends to
// render the same voices (their state stays in its cache), and then those
// left in the other lanes. An item is taken by moving a lane's ticket from
// (generation, i) to (generation, i + 1). What the call runs is read after
// the ticket and before the move: a move that succeeds proves that the
// caller had not yet closed the lane for its next call (it closes every
// lane before it rewrites the call), so what was read is this call's.
bool VoiceWorkers::take_from(std::size_t lane, std::uint32_t generation) {
    const std::size_t lanes = workers();
    for (;;) {
        std::uint64_t ticket = lanes_[lane].ticket.load(std::memory_order_acquire);
        const std::uint64_t item = ticket & closed_ticket;
        if ((ticket >> 32) != generation || item == closed_ticket) {
            return false;
        }
        const std::size_t count = count_.load(std::memory_order_acquire);
        void* const context = context_.load(std::memory_order_acquire);
        const Trampoline call = call_.load(std::memory_order_acquire);
        if (item >= count * (lane + 1) / lanes) {
            return false;
        }
        if (!lanes_[lane].ticket.compare_exchange_strong(ticket, ticket + 1, std::memory_order_acq_rel,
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
        return true;
    }
}

void VoiceWorkers::take_items(std::size_t own, std::uint32_t generation) {
    const std::size_t lanes = workers();
    for (std::size_t k = 0; k < lanes; ++k) {
        const std::size_t lane = (own + k) % lanes;
        while (take_from(lane, generation)) {
        }
    }
}

bool VoiceWorkers::run_side() {
    if (side_.load(std::memory_order_acquire) == nullptr) {
        return false;
    }
    // Counted in before the work is read again, so that lend(nullptr),
    // which clears it before it reads the count, either sees this helper
    // or is seen to have cleared it.
    in_side_.fetch_add(1, std::memory_order_seq_cst);
    const SideWork* const work = side_.load(std::memory_order_seq_cst);
    const bool ran = work != nullptr && work->run_one(work->context);
    in_side_.fetch_sub(1, std::memory_order_release);
    return ran;
}

void VoiceWorkers::help(std::size_t lane) {
    run_below_owner();
    std::uint32_t seen = 0;
    for (;;) {
        // Spins for a call, doing lent work meanwhile, and sleeps once it has
        // found neither for the spin time. The nudge count is read before
        // the last look at the work, so that a piece made ready after that
        // look moves it and ends the sleep.
        bool called = false;
        std::uint32_t epoch = side_epoch_.load(std::memory_order_seq_cst);
        auto deadline = std::chrono::steady_clock::now() + spin_before_sleep;
        for (;;) {
            if (generation_.load(std::memory_order_acquire) != seen) {
                called = true;
                break;
            }
            if (run_side()) {
                epoch = side_epoch_.load(std::memory_order_seq_cst);
                deadline = std::chrono::steady_clock::now() + spin_before_sleep;
                continue;
            }
            for (int i = 0; i < 16 && generation_.load(std::memory_order_acquire) == seen; ++i) {
                relax();
            }
            std::this_thread::yield();
            if (std::chrono::steady_clock::now() >= deadline) {
                epoch = side_epoch_.load(std::memory_order_seq_cst);
                if (run_side()) {
                    deadline = std::chrono::steady_clock::now() + spin_before_sleep;
                    continue;
                }
                break;
            }
        }
        if (!called) {
            std::unique_lock lock(sleep_lock_);
            sleepers_.fetch_add(1, std::memory_order_seq_cst);
            woken_.wait(lock, [&] {
                return generation_.load(std::memory_order_acquire) != seen ||
                       side_epoch_.load(std::memory_order_seq_cst) != epoch;
            });
            sleepers_.fetch_sub(1, std::memory_order_seq_cst);
            continue;
        }
        seen = generation_.load(std::memory_order_acquire);
        if (stopping_.load(std::memory_order_acquire)) {
            return;
        }
        take_items(lane, seen);
    }
}

void VoiceWorkers::lend(const SideWork* work) {
    side_.store(work, std::memory_order_seq_cst);
    if (work == nullptr) {
        // Reading 0 takes the helpers' last counts out (releases), so what
        // their last pieces wrote is the owner's to read.
        while (in_side_.load(std::memory_order_seq_cst) != 0) {
            relax_and_yield();
        }
    } else {
        nudge();
    }
}

void VoiceWorkers::nudge() {
    side_epoch_.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) != 0) {
        { const std::lock_guard lock(sleep_lock_); }
        woken_.notify_all();
    }
}

BlockPipeline::BlockPipeline(VoiceWorkers& workers, std::size_t slots, std::size_t stages, void* context,
                             Trampoline call)
    : workers_(workers),
      slots_(std::max<std::size_t>(slots, 2)),
      stages_(std::clamp<std::size_t>(stages, 1, max_stages)),
      context_(context),
      call_(call) {
    side_.run_one = &BlockPipeline::run_one_of;
    side_.context = this;
    workers_.lend(&side_);
}

BlockPipeline::~BlockPipeline() { stop(); }

bool BlockPipeline::run_one_of(void* pipeline) { return static_cast<BlockPipeline*>(pipeline)->run_one(); }

// A stage is taken by setting its busy flag; its next block is read after,
// and is ready when the stage before (or the owner) is done with it. The
// flag's release hands the stage's state to whichever thread takes it next.
bool BlockPipeline::run_one() {
    const std::uint64_t limit = limit_.load(std::memory_order_acquire);
    for (std::size_t s = stages_; s-- > 0;) {
        const auto before = [&] {
            return s == 0 ? ready_.load(std::memory_order_acquire) : done_[s - 1].load(std::memory_order_acquire);
        };
        const std::uint64_t next = done_[s].load(std::memory_order_acquire);
        if (next >= before() || next >= limit || busy_[s].load(std::memory_order_relaxed)) {
            continue;
        }
        bool idle = false;
        if (!busy_[s].compare_exchange_strong(idle, true, std::memory_order_acq_rel, std::memory_order_relaxed)) {
            continue;
        }
        const std::uint64_t block = done_[s].load(std::memory_order_acquire);
        if (block < before() && block < limit_.load(std::memory_order_acquire)) {
            call_(context_, s, static_cast<std::size_t>(block % slots_));
            done_[s].store(block + 1, std::memory_order_release);
            busy_[s].store(false, std::memory_order_release);
            return true;
        }
        busy_[s].store(false, std::memory_order_release);
    }
    return false;
}

std::size_t BlockPipeline::next_slot() const {
    pcm_core::require(published_ - collected_ < slots_, "a free slot in the block ring");
    return static_cast<std::size_t>(published_ % slots_);
}

void BlockPipeline::publish() {
    ++published_;
    ready_.store(published_, std::memory_order_release);
    workers_.nudge();
}

std::optional<std::size_t> BlockPipeline::finished(bool wait) {
    for (;;) {
        if (collected_ == published_) {
            return std::nullopt;
        }
        if (done_[stages_ - 1].load(std::memory_order_acquire) > collected_) {
            return static_cast<std::size_t>(collected_ % slots_);
        }
        if (!wait) {
            return std::nullopt;
        }
        if (!run_one()) {
            relax_and_yield();
        }
    }
}

void BlockPipeline::collect() { ++collected_; }

void BlockPipeline::stop() {
    limit_.store(0, std::memory_order_seq_cst);
    workers_.lend(nullptr);
    // A stage the owner itself is running cannot be here; one a helper ran
    // has ended within lend.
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
    const std::size_t lanes = workers();
    for (std::size_t lane = 0; lane < lanes; ++lane) {
        lanes_[lane].ticket.store((std::uint64_t{generation} << 32) | closed_ticket, std::memory_order_release);
    }
    count_.store(count, std::memory_order_release);
    context_.store(context, std::memory_order_release);
    call_.store(call, std::memory_order_release);
    done_.store(0, std::memory_order_release);
    for (std::size_t lane = 0; lane < lanes; ++lane) {
        lanes_[lane].ticket.store((std::uint64_t{generation} << 32) | (count * lane / lanes),
                                  std::memory_order_release);
    }
    {
        const std::lock_guard lock(sleep_lock_);
        generation_.store(generation, std::memory_order_release);
    }
    woken_.notify_all();
    take_items(0, generation);
    if (const SideWork* const work = waiting_work_; work != nullptr) {
        while (done_.load(std::memory_order_acquire) != count && work->run_one(work->context)) {
        }
    }
    if (spin_until([&] { return done_.load(std::memory_order_acquire) == count; })) {
        return;
    }
    std::unique_lock lock(sleep_lock_);
    woken_.wait(lock, [&] { return done_.load(std::memory_order_acquire) == count; });
}

}  // namespace synth_core
