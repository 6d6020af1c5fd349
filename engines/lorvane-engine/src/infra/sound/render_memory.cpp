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

// `made`, whose room takes `bytes`, counted from now until it is
// destroyed; a control block that cannot be had destroys it at once.
template <typename T>
std::shared_ptr<T> counted_while_alive(std::unique_ptr<T> made, std::uint64_t bytes) {
    raise_render_peak(render_live_bytes.fetch_add(bytes) + bytes);
    return std::shared_ptr<T>(made.release(), [bytes](T* gone) {
        delete gone;
        render_live_bytes.fetch_sub(bytes);
    });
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

std::shared_ptr<const void> counted_bytes(std::uint64_t bytes) {
    return counted_while_alive(std::make_unique<const char>('\0'), bytes);
}

}  // namespace lorvane_engine
