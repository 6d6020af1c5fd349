// The engraving driver: input clean-up, the choice of the staff space (fixed
// by the zoom or fitted to the view) and the cache in temporary memory.
#include <algorithm>
#include <cmath>

#include "components/staff/engraving_prep.hpp"
#include "score_core/measures_equal.hpp"
#include "tessix_kit/state/memory.hpp"
#include "tessix_ui/ui.hpp"

namespace tessix_notation_kit {

// Takes the largest lane count of any measure, held between 1 and 2, so one two-staff measure
// gives the whole part two staves. A missing or empty part counts as one staff.
std::uint8_t part_staff_count(const score_core::ScorePart* part) {
    if (part == nullptr || part->measures.empty()) return 1;
    std::uint8_t most = 1;
    for (const auto& m : part->measures) most = std::max(most, score_core::score_lane_count(m.attributes));
    return std::min<std::uint8_t>(most, 2);
}

std::vector<StaffFrame> staff_frames(const StaffSystem& system, float sp, std::uint8_t staff_count) {
    std::vector<StaffFrame> frames;
    staff_frames_into(frames, system, sp, staff_count);
    return frames;
}

// Clearing keeps the vector's capacity, so a caller can pass the same list again without a new
// allocation. A staff is four spaces high: at a space of 8.5 the second one starts 34 plus the gap
// below the first.
void staff_frames_into(std::vector<StaffFrame>& out, const StaffSystem& system, float sp, std::uint8_t staff_count) {
    out.clear();
    out.reserve(staff_count);
    for (std::uint8_t i = 0; i < staff_count; ++i) {
        out.push_back({system.top + system.staff_top + static_cast<float>(i) * (4.0f * sp + system.staff_gap), sp});
    }
}

bool layout_slots_equal(std::span<const MeasureSlot> a, std::span<const MeasureSlot> b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

namespace {

float bottom_of(const std::vector<StaffSystem>& systems) { return systems.empty() ? 0.0f : systems.back().bottom; }

// Tests the bottom of the last system alone, so the systems must run from top to bottom. Widths
// may exceed the view by one unit, and an empty list fits.
bool fits(const std::vector<StaffSystem>& systems, float width, float height) {
    if (!systems.empty() && systems.back().bottom > height) return false;
    return std::none_of(systems.begin(), systems.end(), [&](const StaffSystem& s) { return s.width > width + 1.0f; });
}

}  // namespace

// With a zoom the staff space is fixed and the systems are broken once. Without one, the systems
// are broken at the base space of 8.5 and a larger space is then tried, kept if the result still
// fits the view.
std::shared_ptr<const StaffLayout> build_staff_layout(const StaffScoreRef& input, const score_core::ScorePart* part,
                                                      std::optional<float> zoom, float width, float height) {
    auto layout = std::make_shared<StaffLayout>();
    width = std::isfinite(width) && width > 0.0f ? width : 0.0f;
    if (zoom && !std::isfinite(*zoom)) zoom.reset();
    if (zoom) zoom = std::clamp(*zoom, 0.55f, 2.4f);
    // The height plays no part once a zoom is set. Storing 0 lets engrave_staff_layout, which does
    // the same, find the cached layout again after the view's height has changed.
    height = zoom ? 0.0f : (std::isfinite(height) ? std::max(height, 0.0f) : 0.0f);

    const EngravingInput engraving{input.slots, part, input.ticks_per_quarter, !input.chord_symbols.empty(),
                                   part_staff_count(part)};
    // Made once, before the staff space is known, and shared by all the breakings below and by the
    // placement.
    const EngravingPrep prep = prepare_engraving(engraving);
    float sp = 8.5f;
    std::vector<StaffSystem> systems;
    if (zoom) {
        sp = 8.5f * *zoom;
        systems = break_prepared_systems(prep, width, sp);
    } else {
        std::vector<StaffSystem> base = break_prepared_systems(prep, width, 8.5f);
        const float n = static_cast<float>(std::max<std::size_t>(base.size(), 1));
        // Scales the base space by how far the base system count would fill the height, up to
        // 9.775. For 640 units and 6 systems this is 640 / 597 x 8.5, or about 9.11.
        float h = std::clamp(height / (n * 99.5f) * 8.5f, 8.5f, 9.775f);
        bool taken = false;
        for (int tries = 0; tries < 6 && !taken; ++tries) {
            // At the base size there is nothing new to try, since that breaking already exists.
            if (h <= 8.5f) break;
            std::vector<StaffSystem> grown = break_prepared_systems(prep, width, h);
            if (fits(grown, width, height)) {
                sp = h;
                systems = std::move(grown);
                taken = true;
            } else {
                // A larger space can need more systems, so the guess may fail. From 9.775 the next
                // try is 8.7975, and after that the base size.
                h = std::max(h * 0.9f, 8.5f);
            }
        }
        if (!taken) {
            if (h <= 8.5f) {
                // The base breaking is taken without a fit test, so the content may be higher than
                // the view.
                systems = std::move(base);
            } else {
                sp = h;
                systems = break_prepared_systems(prep, width, h);
            }
        }
    }
    const float k = sp / 8.5f;
    // Starts at the view's width, so the content is never narrower than the view, but one overwide
    // system can widen it.
    float widest = width;
    for (const StaffSystem& s : systems) widest = std::max(widest, s.width);
    layout->slots.assign(input.slots.begin(), input.slots.end());
    layout->content_width = widest;
    // The floor of 120 also covers a score without systems, for which the sum would be negative.
    layout->content_height = std::max(120.0f, bottom_of(systems) - 26.0f * k + 8.0f);
    // Must run before the move below, because it reads the systems that the move takes away.
    place_prepared_systems(*layout, prep, systems, sp);
    layout->systems = std::move(systems);
    // Without a part the key stays empty, which same_score accepts as equal to a null part.
    if (part != nullptr) layout->score_key = StaffScoreKey{part->id, part->name, part->measures, part->midi_program};
    layout->zoom = zoom;
    layout->width = width;
    layout->height = height;
    layout->ticks_per_quarter = input.ticks_per_quarter;
    layout->staff_space = sp;
    layout->has_chord_row = engraving.chord_row;
    layout->staff_count = engraving.staff_count;
    return layout;
}

namespace {

// Two absent scores are equal, and one absent score is not. The sizes are compared before
// measures_equal, which is given a single count for both lists.
bool same_score(const std::optional<StaffScoreKey>& key, const score_core::ScorePart* part) {
    if (!key || part == nullptr) return !key && part == nullptr;
    return key->id == part->id && key->name == part->name && key->midi_program == part->midi_program &&
           key->measures.size() == part->measures.size() &&
           score_core::measures_equal(key->measures, part->measures, part->measures.size());
}

}  // namespace

// Keeps one layout per id in memory. An unchanged view and score return the stored one. A changed
// zoom on the same score builds a new one and hands back the old beside it; other changes give no
// previous layout.
EngravedLayout engrave_staff_layout(const tessix_ui::Context& ctx, tessix_ui::Id id, const StaffScoreRef& input,
                                    const score_core::ScorePart* part, std::optional<float> zoom, float width,
                                    float height) {
    const tessix_ui::Id key = tessix_ui::id_hash_str(id, staff_engraving_id);
    // The same clean-up as the engraving, so that the test compares like with like.
    const float w = std::isfinite(width) && width > 0.0f ? width : 0.0f;
    // Without the clamp, a requested zoom of 3.0 would never equal the stored 2.4, and the layout
    // would be rebuilt on each call.
    std::optional<float> z = zoom && std::isfinite(*zoom) ? std::optional<float>(std::clamp(*zoom, 0.55f, 2.4f))
                                                          : std::nullopt;
    const float h = z ? 0.0f : (std::isfinite(height) ? std::max(height, 0.0f) : 0.0f);

    const auto stored = tessix_kit::memory_get<std::shared_ptr<const StaffLayout>>(ctx, key);
    std::shared_ptr<const StaffLayout> previous;
    if (stored && *stored) {
        const StaffLayout& old = **stored;
        const bool same_view = old.width == w && old.height == h &&
                               ((!old.zoom && !z) || (old.zoom && z && *old.zoom == *z));
        // Also true when switching between a fixed zoom and fitting to the view. Width and height
        // are not looked at, so they may have changed as well.
        const bool zoom_changed = (old.zoom && z && *old.zoom != *z) || (old.zoom.has_value() != z.has_value());
        if (same_view || zoom_changed) {
            // The score is compared only if the result can matter, and the cheap tests come first,
            // since same_score may walk through all measures.
            const bool same_content = old.ticks_per_quarter == input.ticks_per_quarter &&
                                      old.has_chord_row == !input.chord_symbols.empty() &&
                                      same_score(old.score_key, part) && layout_slots_equal(old.slots, input.slots);
            if (same_content && same_view) return {*stored, nullptr};
            if (same_content) previous = *stored;
        }
    }
    std::shared_ptr<const StaffLayout> built = build_staff_layout(input, part, z, w, h);
    // Replaces the entry under the same key. The old layout lives on as long as the shared pointer
    // in previous is held.
    tessix_kit::memory_insert(ctx, key, built);
    return {std::move(built), std::move(previous)};
}

EngravedLayout engrave_staff_layout(const tessix_ui::Ui& ui, const StaffScoreRef& input,
                                    const score_core::ScorePart* part, std::optional<float> zoom, float width,
                                    float height) {
    return engrave_staff_layout(ui.ctx(), ui.id(), input, part, zoom, width, height);
}

}  // namespace tessix_notation_kit
