// The batched sinc reads: four or eight voices through one kernel call.
#include <algorithm>
#include <array>

#include "dsp_core/sample_sinc.hpp"
#include "sample_sinc/lane.hpp"

namespace dsp_core {

namespace {

// Chooses a table row and a window start for each request, points every lane at its samples, then
// makes one kernel call for the whole batch.
template <std::size_t Lanes>
void sinc_batch_read(StereoFrame* out, const SincWindow& window, std::span<const SincReadRequest, Lanes> requests,
                     bool loop, SincKernel4 kernel, SincPrepareHook8 hook) {
    for (std::size_t i = 0; i < Lanes; ++i) {
        detail::require_sinc_channels(requests[i].left, requests[i].right);
    }
    std::array<SincRowSelection, Lanes> selections;
    std::array<std::int64_t, Lanes> starts;
    bool prepared = false;
    // The hook takes exactly eight requests, so this branch must be left out at compile time for
    // four lanes, where the span would not compile.
    if constexpr (Lanes == 8) {
        if (hook != nullptr) {
            // The hook sees the positions already brought into their samples.
            std::array<SincReadRequest, Lanes> normalized;
            for (std::size_t i = 0; i < Lanes; ++i) {
                normalized[i] = requests[i];
                normalized[i].position =
                    detail::normalize_huge_sinc_position(requests[i].position, requests[i].left.size(), loop);
            }
            prepared = hook(window, std::span<const SincReadRequest, 8>(normalized), loop, selections.data(),
                            starts.data());
        }
    }
    // This path also runs when the hook declines. It plans from the original requests and
    // overwrites every selection and start, so nothing the hook wrote survives.
    if (!prepared) {
        // plan_sinc_read brings huge positions into the sample itself.
        for (std::size_t i = 0; i < Lanes; ++i) {
            const SincReadPlan plan =
                plan_sinc_read(requests[i].position, requests[i].rate_ratio, requests[i].left.size(), loop);
            selections[i] = plan.selection;
            starts[i] = plan.window_start;
        }
    }
    std::array<const float*, Lanes> left;
    std::array<const float*, Lanes> right;
    // Holds assembled windows, left channel in the first half of a row and right in the second.
    // The kernel reads through pointers into it, so it must live until that call is done.
    float scratch[Lanes][2 * sinc_taps];
    for (std::size_t i = 0; i < Lanes; ++i) {
        const auto& request = requests[i];
        const std::uint64_t length = request.left.size();
        const std::int64_t start = starts[i];
        // The sign is tested first because a negative start would turn into a huge unsigned
        // number. If there were 16 taps and 100 samples, start 84 would read in place and 85 would
        // need an assembled window.
        if (start >= 0 && static_cast<std::uint64_t>(start) + sinc_taps <= length) {
            left[i] = request.left.data() + start;
            right[i] = request.right.data() + start;
        } else {
            // Windows reaching past either end are built in scratch, with loop passed on; both
            // channels use the left channel's length.
            assemble_sinc_window(request.left, length, start, loop, scratch[i]);
            assemble_sinc_window(request.right, length, start, loop, scratch[i] + sinc_taps);
            left[i] = scratch[i];
            right[i] = scratch[i] + sinc_taps;
        }
    }
    kernel(*window.table, selections.data(), left.data(), right.data(), out);
}

}  // namespace

// Eight voices, offering the window's prepare hook first; a null hook means planning lane by lane.
void sample_sinc_read_batch(std::span<StereoFrame, 8> out, const SincWindow& window,
                            std::span<const SincReadRequest, 8> requests, bool loop) {
    sinc_batch_read<8>(out.data(), window, requests, loop, window.kernel8, window.prepare8);
}

// Four voices, with no hook, so each lane goes through plan_sinc_read.
void sample_sinc_read_batch_addressed(std::span<StereoFrame, 4> out, const SincWindow& window,
                                      std::span<const SincReadRequest, 4> requests, bool loop) {
    sinc_batch_read<4>(out.data(), window, requests, loop, window.kernel4, nullptr);
}

}  // namespace dsp_core
