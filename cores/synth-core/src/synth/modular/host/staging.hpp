// Staged block rendering of the modular instrument: one output frame at a
// time, every frame first checkpointed into a private cold twin, then
// committed or rolled back. Everything is prepared at admission; nothing
// allocates while staging. One owner, one thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "synth_core/errors.hpp"
#include "synth_core/instrument.hpp"
#include "synth/modular/host/modular_instrument.hpp"
#include "synth/modular/runtime/checked_frame.hpp"

namespace synth_core::modular {

inline constexpr std::size_t STAGED_BLOCK_FRAMES = 256;
inline constexpr std::size_t staged_voice_limit = 64;

struct StagedRenderReport {
    std::expected<void, InstrumentRenderFault> outcome{};
    RenderWorkTotals work{};
    std::uint64_t frames = 0;
};

// What one step answers: success or the fault, and the frame's work.
struct StagedStep {
    std::expected<void, InstrumentRenderFault> outcome{};
    RenderWorkTotals work{};
};

// The engine's view of the staged renderer.
class ModularStagedRenderer final : public StagedRenderer {
public:
    explicit ModularStagedRenderer(ModularInstrument& owner) : owner_(&owner) {}
    void prepare(std::size_t frames, const MusicalClock& clock) override;
    std::expected<void, InstrumentRenderFault> step_frame(StagedBlockStatistics& statistics) override;
    void commit_frame() override;
    void abandon() override;
    StagedBlock block() const override;

private:
    ModularInstrument* owner_;
};

struct StagedStorage {
    std::array<float, STAGED_BLOCK_FRAMES> left{};
    std::array<float, STAGED_BLOCK_FRAMES> right{};
    std::array<std::pair<float, float>, staged_voice_limit> voice_frames{};
    std::array<std::uint8_t, staged_voice_limit> voice_sounded{};
    MusicalClock begin_transport{};
    StagedRenderReport last_report{};
    std::array<std::uint8_t, staged_voice_limit> checkpoint_flags{};
    // Inside the record: the staged storage is one allocation besides the
    // twin's bank and rows.
    std::optional<ModularInstrument> twin;
    bool clock_flag = false;
    std::uint64_t frames = 0;
    std::uint64_t count = 0;
    std::optional<std::pair<float, float>> pending;
    bool idle_at_begin = false;
    bool attempted = false;
    bool record_voices = false;
    CheckedRenderContext context{};
    // After a fault: the voice the next begin_block resets (every voice
    // when the fault named none).
    std::optional<std::optional<std::uint8_t>> reset_after_fault;
    std::optional<ModularStagedRenderer> renderer;
};

}  // namespace synth_core::modular
