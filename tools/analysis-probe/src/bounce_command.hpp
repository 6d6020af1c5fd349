// `analysis-probe bounce --sound electric --note START:LEN:KEY:VEL[:CENTS] ...
// [--rate R] [--block N] [--tail S] [--cap S] [--voice-limit N]
// [--master-gain G] --out OUT.wav`: the notes (in frames) bounced offline
// with a sound's preset on one track (or, with `--modular PATCH.json
// [--polyphony N] [--budget BYTES] [--staged]`, the modular-plan patch as a
// modular instrument, a refused patch or budget printing its reason, exit 1;
// `--staged` renders it frame by frame through its staged storage and
// prints a second JSON line with its staged report; `--observe ID:OUT,...
// [--every N] [--bounds ID]` prints, every N frames (default 480, also the
// block), one JSON line with those node outputs of the newest voice, each
// in binary64 with a flag for the voice's binary64 carrier, and with
// `--bounds` the enclosure and error bound of the last sample of the
// Moment20 wavetable source ID; or the probe's refusal code),
// written as 32-bit float stereo WAV,
// and one JSON line: frames, rate, peak, non-finite samples, the first frame
// with a non-zero sample (null when none) and the refused note starts.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "synth_core/engine.hpp"

namespace analysis_probe {

// `args` are the words after "bounce". 0 on success, 1 when the bounce or
// writing fails (its text on standard error), 2 with the usage otherwise.
int run_bounce_command(int argc, char** argv);

// A recording decoded as two channels (mono on both, more than two give
// their first two), any sample rate, at most `max_frames` frames (and the
// open job's limits); the error is the decoder's text, or "The file
// contains no audio samples." for a recording without frames.
std::expected<std::shared_ptr<const synth_core::SampleFrames>, std::string> load_recording(
    std::string_view path, std::uint64_t max_frames = std::numeric_limits<std::uint64_t>::max());

// START:LEN:KEY:VEL[:CENTS] in frames; the engine sanitises the values themselves.
std::optional<synth_core::BounceNote> parse_bounce_note(std::string_view text);

// The voice limit and master gain a bounce plays with unless told otherwise.
inline constexpr std::uint64_t bounce_voice_limit = 48;
inline constexpr float bounce_master_gain = 0.88f;

// The engine a bounce plays: one track of `description` with the notes, and
// whether it renders in a loop. The error is the preparation's text.
struct BounceEngine {
    synth_core::SynthEngine engine;
    bool looping = false;
};
std::expected<BounceEngine, std::string> build_bounce_engine(
    synth_core::InstrumentSpec description, std::vector<synth_core::BounceNote> notes,
    std::shared_ptr<const dsp_core::SynthesisMemoryBudget> budget, float rate, std::uint64_t voice_limit,
    float master_gain);

}  // namespace analysis_probe
