// The host snapshot a mapping installs: the new patch's host state, with the
// performer's current values kept where the new patch did not change them.
#include <bit>

#include "synth/modular/mapping/mapping_install.hpp"

namespace synth_core::modular {
namespace {

bool same_value(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

}  // namespace

PerformanceSnapshot merge_mapping_snapshot(const PerformanceSnapshot& base, const PerformanceSnapshot& current,
                                           const PerformanceSnapshot& target) {
    const StoredGlideSettings base_glide = base.stored_glide();
    const StoredGlideSettings target_glide = target.stored_glide();
    PerformanceSnapshot result = target;
    result.take_stored_glide(merge_host_snapshots(base_glide, current.stored_glide(), target_glide));

    // Whether the new patch leaves parameter `id` as the old one had it:
    // its value and both its stored and mono-setting parts.
    const auto unchanged = [&](std::uint8_t id) {
        return same_value(target.get(id), base.get(id)) &&
               host_mapping_snapshot(id, target_glide) == host_mapping_snapshot(id, base_glide);
    };
    const bool mode_kept = unchanged(6);
    const bool law_changed = !unchanged(11);
    const bool override_changed = !unchanged(18);

    std::array<std::uint8_t, common_parameter_count> order{6, 11, 18};
    std::size_t next = 3;
    for (std::uint8_t id = 0; id < common_parameter_count; ++id) {
        if (id != 6 && id != 11 && id != 18) {
            order[next++] = id;
        }
    }
    for (const std::uint8_t id : order) {
        const bool mono_part = id >= 7 && id <= 15;
        const bool glide_time = id >= 12 && id <= 15;
        if (!unchanged(id) || (mono_part && !mode_kept) || (id == 19 && override_changed) ||
            (glide_time && law_changed)) {
            continue;
        }
        const double kept = current.get(id);
        if (!same_value(result.get(id), kept)) {
            // A refused set leaves the result as it was.
            (void)result.set(id, kept);
        }
    }
    return result;
}

}  // namespace synth_core::modular
