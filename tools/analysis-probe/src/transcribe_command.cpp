/*
 * Turns one audio file into a list of notes on standard output and, on request, a MIDI file.
 * run_transcribe_command decodes the audio, finds the model and the runtime, loads a session, runs
 * the model and decodes its activations into notes, in that order. The first step that fails ends
 * the run through fail with status 1, so no note is printed until all of them have succeeded.
 * write_midi then converts the same notes from milliseconds to ticks at one fixed tempo.
 */
#include "probe_output.hpp"
#include "transcribe_command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "codec_core/audio_decode.hpp"
#include "lorvane_engine/infra/resources/resources_lookup.hpp"
#include "midi_core/smf_export.hpp"
#include "onnx_core/cancel_token.hpp"
#include "pcm_core/parallel_for.hpp"
#include "pitch_core/basic_pitch_decoder.hpp"
#include "pitch_core/basic_pitch_inference.hpp"
#include "pitch_core/basic_pitch_model.hpp"
#include "pitch_core/basic_pitch_settings.hpp"
#include "text_core/utf8_text.hpp"

namespace analysis_probe {

namespace {

int fail(const std::string& text) {
    fmt::print(stderr, "analysis-probe: {}\n", text);
    return 1;
}

// At 120 quarter notes per minute and 960 ticks per quarter, 1 ms is 1.92
// ticks.
constexpr std::uint32_t midi_tempo_micros = 500000;
constexpr std::uint16_t midi_ppq = 960;

// Rounds to the nearest tick by adding half the divisor first: 10 ms gives (9600000 + 250000) /
// 500000 = 19, for an exact 19.2. The product is taken in 128 bits because a large ms times 960000
// would not fit in 64.
std::uint64_t ms_to_ticks(std::uint64_t ms) {
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(ms) * midi_ppq * 1000 + midi_tempo_micros / 2) /
                                      midi_tempo_micros);
}

int write_midi(const std::vector<pitch_core::TranscribedNote>& notes, const std::filesystem::path& out) {
    midi_core::SmfTrack track;
    track.name = "Basic Pitch";
    track.program = 0;
    // Starts at 1, so an empty note list still gives a length of one tick.
    std::uint64_t end_tick = 1;
    for (const auto& note : notes) {
        const std::uint64_t start = ms_to_ticks(note.start_ms);
        // A note whose two ends round to the same tick is stretched to one tick, so its end stays
        // after its start.
        const std::uint64_t end = std::max(ms_to_ticks(note.end_ms), start + 1);
        // The decoder may give velocity 0; a note-on needs 1..127.
        const auto velocity = static_cast<std::uint8_t>(std::clamp<int>(note.velocity, 1, 127));
        track.notes.push_back({start, end, note.pitch, velocity});
        end_tick = std::max(end_tick, end);
    }
    const midi_core::SmfTiming timing{end_tick, midi_tempo_micros, midi_ppq};
    const std::vector<midi_core::SmfTrack> tracks = {std::move(track)};
    const std::vector<midi_core::Tempo> tempos = {{0, midi_tempo_micros}};
    auto bytes = midi_core::export_smf(timing, tracks, tempos, midi_core::SmfMeter{}, {});
    if (!bytes) {
        return fail(bytes.error().display());
    }
    if (auto written = write_bytes_output(out, *bytes); !written) {
        return fail(written.error());
    }
    return 0;
}

}  // namespace

int run_transcribe_command(const std::filesystem::path& file, const std::optional<std::filesystem::path>& midi_out) {
    const auto audio = codec_core::decode_audio_path_unlimited(file);
    if (!audio) {
        return fail(codec_core::to_string(audio.error()));
    }
    const auto status = pitch_core::locate_basic_pitch_model({lorvane_engine::locate_resources(), std::nullopt});
    if (!status.ready) {
        return fail(status.message);
    }
    const auto runtime = lorvane_engine::locate_onnx_runtime();
    if (!runtime) {
        return fail(runtime.error());
    }
    // As in the analysis: one runtime thread per run and the windows side by
    // side on the processors this process may use, so one core runs one
    // thread and the activations are the analysis's own.
    const auto session = pitch_core::load_basic_pitch_model(*status.path, *runtime, 1);
    if (!session) {
        return fail(pitch_core::to_string(session.error()));
    }
    // Nothing here cancels this token; inference and note decoding both take one.
    const onnx_core::CancelToken token;
    const auto activations =
        pitch_core::run_basic_pitch(*session, *audio, token, {}, pcm_core::available_processors());
    if (!activations) {
        return fail(pitch_core::to_string(activations.error()));
    }
    const auto notes =
        pitch_core::decode_basic_pitch(*activations, pitch_core::basic_pitch_config_for_sensitivity(0.5F), &token);
    if (!notes) {
        return fail(pitch_core::to_string(notes.error()));
    }
    // Printed before the MIDI file is written, so a failed write still leaves the full list on
    // standard output, with status 1.
    for (const auto& note : *notes) {
        fmt::print("{} {} {} {} {}\n", note.label, note.start_ms, note.end_ms, note.pitch, note.velocity);
    }
    return midi_out ? write_midi(*notes, *midi_out) : 0;
}

}  // namespace analysis_probe
