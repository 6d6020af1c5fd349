#include "lorvane_engine/infra/sound/render_memory.hpp"

#include <atomic>

namespace lorvane_engine {

namespace {

std::atomic<std::uint64_t> render_live_bytes{0};
std::atomic<std::uint64_t> render_peak_bytes{0};

void raise_render_peak(std::uint64_t live) {
    std::uint64_t peak = render_peak_bytes.load();
    while (live > peak && !render_peak_bytes.compare_exchange_weak(peak, live)) {
    }
}

}  // namespace

RenderMemory render_memory() {
    return RenderMemory{render_live_bytes.load(), render_peak_bytes.load()};
}

void restart_render_memory_peak() {
    render_peak_bytes.store(render_live_bytes.load());
}

std::shared_ptr<pcm_core::AudioBuffer> counted_render_buffer(std::size_t samples) {
    auto buffer = std::make_unique<pcm_core::AudioBuffer>();
    buffer->samples.reserve(samples);
    const std::uint64_t bytes = buffer->samples.capacity() * sizeof(float);
    // Counted once the room is had (a refused reservation throws before
    // it), uncounted when the buffer is destroyed; a control block that
    // cannot be had destroys it at once.
    raise_render_peak(render_live_bytes.fetch_add(bytes) + bytes);
    return std::shared_ptr<pcm_core::AudioBuffer>(buffer.release(), [bytes](pcm_core::AudioBuffer* gone) {
        delete gone;
        render_live_bytes.fetch_sub(bytes);
    });
}

std::expected<std::shared_ptr<pcm_core::ZeroedSamples>, pcm_core::PcmError> counted_zeroed_samples(
    std::size_t samples) {
    auto made = pcm_core::ZeroedSamples::allocate(samples);
    if (!made) {
        return std::unexpected(made.error());
    }
    auto storage = std::make_unique<pcm_core::ZeroedSamples>(std::move(*made));
    const std::uint64_t bytes = static_cast<std::uint64_t>(storage->size()) * sizeof(float);
    raise_render_peak(render_live_bytes.fetch_add(bytes) + bytes);
    return std::shared_ptr<pcm_core::ZeroedSamples>(storage.release(), [bytes](pcm_core::ZeroedSamples* gone) {
        delete gone;
        render_live_bytes.fetch_sub(bytes);
    });
}

}  // namespace lorvane_engine
