// FmInstrument: the FM model behind the instrument interface, a voice pool
// of FmVoice with a 15 ms smoothed output gain.
#pragma once

#include <array>
#include <vector>

#include "fx_core/graph/smoothed_parameter.hpp"
#include "synth_core/fm.hpp"
#include "synth_core/instrument.hpp"
#include "synth_core/pooled_voices.hpp"

namespace synth_core {

class FmInstrument final : public SynthInstrument {
public:
    // 0 voices give 1, more than 64 give 64; the rate 48000 when not finite,
    // else at least 8000.
    FmInstrument(std::size_t voices, const FmControls& controls, float sample_rate);

    void note_on(std::uint8_t key, float cents, float velocity) override;
    void note_off(std::uint8_t key) override;
    void all_notes_off() override;
    void all_sound_off() override;
    void handle_event(const InstrumentEvent& event) override;
    void render(std::span<float> left, std::span<float> right) override;
    bool is_idle() const override;
    std::uint64_t active_voice_count() const override;
    bool key_is_active(std::uint8_t key) const override;
    void reset() override;
    void share_voice_work(VoiceWorkers* workers) override { voices_.share_voice_work(workers); }
    std::unique_ptr<SynthInstrument> checkpoint_copy() const override {
        return std::make_unique<FmInstrument>(*this);
    }
    std::size_t state_bytes() const override { return sizeof(*this) - sizeof(voices_) + voices_.state_bytes(); }

    const VoicePool<FmVoice>& pool() const { return voices_.pool(); }
    const fx_core::SmoothedParameterF32& gain() const { return voices_.gain(); }

private:
    FmControls controls_;
    PooledVoices<FmVoice> voices_;
};

}  // namespace synth_core
