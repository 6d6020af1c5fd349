#include "lorvane_engine/infra/sound/render_memory.hpp"

#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>

namespace lorvane_engine {

namespace {

std::atomic<std::uint64_t> render_live_bytes{0};
std::atomic<std::uint64_t> render_peak_bytes{0};
std::atomic<std::uint64_t> releasing_holder_count{0};
std::atomic<std::uint64_t> room_wait_count{0};
std::atomic<std::uint64_t> waiting_render_count{0};

// A render waiting for room sleeps here; whatever may give it room (a
// buffer let go, a holder going away that ended, its cancellation) wakes it.
// The count it tests is read without the lock: a waiter counts itself in
// waiting_render_count under the lock before it tests, and whoever changes
// the count looks at waiting_render_count after, so that either the waiter
// sees the change or the change's wake finds the waiter.
// Never destroyed: detached threads (a retired player's, a job's worker)
// may let go of their holders while the process exits.
struct RoomSignal {
    std::mutex mutex;
    std::condition_variable changed;
};
RoomSignal& room_signal() {
    static RoomSignal* const signal = new RoomSignal;
    return *signal;
}

void wake_room_waiters() {
    if (waiting_render_count.load() != 0) {
        RoomSignal& room = room_signal();
        { const std::lock_guard lock(room.mutex); }
        room.changed.notify_all();
    }
}

void raise_render_peak(std::uint64_t live) {
    std::uint64_t peak = render_peak_bytes.load();
    while (live > peak && !render_peak_bytes.compare_exchange_weak(peak, live)) {
    }
}

// `made`, whose room takes `bytes`, counted from now until it is
// destroyed; a control block that cannot be had destroys it at once.
template <typename T>
std::shared_ptr<T> counted_while_alive(std::unique_ptr<T> made, std::uint64_t bytes) {
    raise_render_peak(render_live_bytes.fetch_add(bytes) + bytes);
    return std::shared_ptr<T>(made.release(), [bytes](T* gone) {
        delete gone;
        render_live_bytes.fetch_sub(bytes);
        wake_room_waiters();
    });
}

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

RenderMemory render_memory() {
    return RenderMemory{render_live_bytes.load(), render_peak_bytes.load(), releasing_holder_count.load(),
                        room_wait_count.load(), waiting_render_count.load()};
}

void restart_render_memory_peak() {
    render_peak_bytes.store(render_live_bytes.load());
}

std::shared_ptr<pcm_core::AudioBuffer> counted_render_buffer(std::size_t samples) {
    auto buffer = std::make_unique<pcm_core::AudioBuffer>();
    buffer->samples.reserve(samples);  // a refused reservation throws before anything is counted
    const std::uint64_t bytes = buffer->samples.capacity() * sizeof(float);
    return counted_while_alive(std::move(buffer), bytes);
}

std::expected<std::shared_ptr<pcm_core::ZeroedSamples>, pcm_core::PcmError> counted_zeroed_samples(
    std::size_t samples) {
    auto made = pcm_core::ZeroedSamples::allocate(samples);
    if (!made) {
        return std::unexpected(made.error());
    }
    auto storage = std::make_unique<pcm_core::ZeroedSamples>(std::move(*made));
    const std::uint64_t bytes = static_cast<std::uint64_t>(storage->size()) * sizeof(float);
    return counted_while_alive(std::move(storage), bytes);
}

std::uint64_t render_bytes(const AudioTrack& track) {
    const std::shared_ptr<const pcm_core::ZeroedSamples>& zeroed = track.zeroed_samples();
    const std::size_t samples = zeroed ? zeroed->size() : track.buffer().samples.capacity();
    return static_cast<std::uint64_t>(samples) * sizeof(float);
}

ReleasingHolder::~ReleasingHolder() {
    if (let_go_.load()) {
        releasing_holder_count.fetch_sub(1);
        wake_room_waiters();
    }
}

void ReleasingHolder::let_go() {
    if (!let_go_.exchange(true)) {
        releasing_holder_count.fetch_add(1);
    }
}

bool wait_for_render_room(std::uint64_t bytes, std::uint64_t worth, const CancelToken& cancel) {
    const std::uint64_t bound = saturating_sum(worth, worth);
    const auto room = [&] {
        return releasing_holder_count.load() == 0 || saturating_sum(render_live_bytes.load(), bytes) <= bound;
    };
    if (room()) {
        return true;
    }
    // Registered before the lock is taken: on a token cancelled already the
    // hook runs here at once.
    RoomSignal& signal = room_signal();
    const std::optional<CancelRegistration> woken_on_cancel = cancel.register_hook([&signal] {
        { const std::lock_guard lock(signal.mutex); }
        signal.changed.notify_all();
    });
    std::unique_lock lock(signal.mutex);
    waiting_render_count.fetch_add(1);
    room_wait_count.fetch_add(1);
    signal.changed.wait(lock, [&] { return cancel.is_cancelled() || room(); });
    waiting_render_count.fetch_sub(1);
    return !cancel.is_cancelled();
}

bool wait_for_score_room(std::uint64_t frames, std::uint64_t click_bytes, const CancelToken& cancel) {
    // Two Score buffers of 2 x frames samples each.
    constexpr std::uint64_t bytes_per_frame = 2 * 2 * sizeof(float);
    const std::uint64_t score_bytes = frames > std::numeric_limits<std::uint64_t>::max() / bytes_per_frame
                                          ? std::numeric_limits<std::uint64_t>::max()
                                          : frames * bytes_per_frame;
    return wait_for_render_room(score_bytes, saturating_sum(score_bytes, click_bytes), cancel);
}

std::shared_ptr<const void> counted_bytes(std::uint64_t bytes) {
    return counted_while_alive(std::make_unique<const char>('\0'), bytes);
}

}  // namespace lorvane_engine
