// A test instrument that only stages: it hands out its staged renderer
// `Source` (built from the constructor's arguments), sounds through it
// alone, counts one active voice and ignores every note and event.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "synth_core/instrument.hpp"

namespace synth_core::fakes {

template <class Source>
class StagedInstrumentOf final : public SynthInstrument {
public:
    template <class... Args>
    explicit StagedInstrumentOf(Args&&... args) : staged_(std::forward<Args>(args)...) {}
    StagedRenderer* staged_renderer() override { return &staged_; }
    void note_on(std::uint8_t, float, float) override {}
    void note_off(std::uint8_t) override {}
    void all_notes_off() override {}
    void all_sound_off() override {}
    void handle_event(const InstrumentEvent&) override {}
    void render(std::span<float>, std::span<float>) override {}
    bool is_idle() const override { return false; }
    std::uint64_t active_voice_count() const override { return 1; }
    bool key_is_active(std::uint8_t) const override { return false; }
    void reset() override {}

private:
    Source staged_;
};

}  // namespace synth_core::fakes
