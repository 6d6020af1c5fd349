// The analysis pipeline: runtime lookup, optional separation, the analysis
// mix, tempo and project, notes along one of two routes, rhythm grid, notes
// into the project, harmony, with progress and cancellation between steps.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "lorvane_engine/service/analysis/run_analysis.hpp"
#include "lorvane_engine/service/attacks/refine_attacks.hpp"
#include "lorvane_engine/service/harmony/cancel_check.hpp"
#include "lorvane_engine/service/harmony/recognize_chords.hpp"
#include "lorvane_engine/service/jobs/open_job.hpp"
#include "lorvane_engine/service/piano/piano_transcription.hpp"
#include "lorvane_engine/service/rhythm/rhythm_grid.hpp"
#include "pitch_core/basic_pitch_decoder.hpp"
#include "pcm_core/parallel_for.hpp"
#include "pitch_core/basic_pitch_settings.hpp"

namespace lorvane_engine {
namespace {

// Below this tempo confidence the analysis keeps the default 120 BPM.
constexpr float min_tempo_confidence = 0.12F;
constexpr float default_bpm = 120.0F;

// The progress of a solo take (no separation) follows the time its steps
// take: on a 10-minute take the analysis mix and the tempo take a tenth of
// the time before the passages, Basic Pitch the rest. So the mix reports
// 0.02, the new project 0.10 and Basic Pitch 0.10 + 0.53 x; the piano
// passages (0.64 + 0.18 x) and the harmony (0.85, then 1) keep their places.
// A separated take keeps its plan: the separation runs to 0.44 and the
// project follows at 0.45.
constexpr float solo_mix_fraction = 0.02F;
constexpr float solo_project_fraction = 0.10F;
constexpr float solo_basic_pitch_span = 0.53F;
constexpr float separated_project_fraction = 0.45F;

// One more than the project takes, so that the limit check still rejects an
// over-long list rather than the pipeline cutting it silently.
constexpr std::size_t max_transcribed_notes = ProjectLimits::max_notes + 1;

// A separated keyboard stem that yields no notes, or fewer than this many in
// a recording of at least weak_stem_seconds, is reported as weak.
constexpr std::size_t weak_stem_min_notes = 3;
constexpr double weak_stem_seconds = 30.0;

float project_bpm(const std::expected<bpm_core::TempoAnalysis, std::string>& tempo) {
    if (tempo && std::isfinite(tempo->bpm) && tempo->confidence >= min_tempo_confidence) {
        return tempo->bpm;
    }
    return default_bpm;
}

// The tempo analysis's estimate when the project did not take it. A clean
// metronomic take can come with a low confidence (neighbouring tempi of one
// peak score alike): the rhythm grid then tests the estimate against the
// notes before the project settles for 120 BPM.
std::optional<float> untaken_tempo_estimate(const std::expected<bpm_core::TempoAnalysis, std::string>& tempo) {
    if (tempo && std::isfinite(tempo->bpm) && tempo->bpm > 0.0F && !(tempo->confidence >= min_tempo_confidence)) {
        return tempo->bpm;
    }
    return std::nullopt;
}

std::uint8_t note_velocity(std::uint8_t velocity) {
    return std::clamp(velocity, ProjectLimits::min_velocity, ProjectLimits::max_velocity);
}

// A confidence the decoders could not give (NaN) counts as none at all.
float note_confidence(float strength) {
    if (std::isnan(strength)) {
        return 0.0F;
    }
    return std::clamp(strength, 0.0F, 1.0F);
}

void add_transcribed_notes(Project& project, std::span<const pitch_core::TranscribedNote> notes) {
    const std::size_t count = std::min(notes.size(), max_transcribed_notes);
    project.notes.reserve(project.notes.size() + count);
    for (const pitch_core::TranscribedNote& note : notes.first(count)) {
        const std::uint64_t start = project.clock.seconds_to_tick(static_cast<double>(note.start_ms) / 1000.0);
        std::uint64_t end = project.clock.seconds_to_tick(static_cast<double>(note.end_ms) / 1000.0);
        if (start < std::numeric_limits<std::uint64_t>::max()) {
            end = std::max(end, start + 1);
        }
        end = std::min(end, project.end_tick);
        if (end <= start) {
            continue;
        }
        project.add_note(Note{
            .id = 0,
            .start = start,
            .end = end,
            .pitch = note.pitch,
            .velocity = note_velocity(note.velocity),
            .hand = note.pitch < project.split ? NoteHand::Left : NoteHand::Right,
            .confidence = note_confidence(note.strength),
        });
    }
}

// The solo keyboard route: Basic Pitch over the mix, decoded with the
// sensitivity's settings (thresholds 0.5 - 0.26 s' and 0.3 - 0.16 s' with
// s' = clamp(sensitivity, 0, 1) - 0.5, pitches 21..108), attacks refined, piano passages merged in.
std::expected<NoteList, std::string> transcribe_solo(ModelServices& models, const pcm_core::AudioBuffer& mix,
                                                     const RuntimeLibraryIdentity& runtime, const CancelToken& cancel,
                                                     JobProgress& progress, float sensitivity, unsigned workers) {
    auto model = models.basic_pitch_model_path();
    if (!model) {
        return std::unexpected(std::move(model.error()));
    }
    NoteList refined;
    {
        const ModelProgress inference = [&progress](float x) {
            report_progress(progress, ProgressStage::Notes, solo_project_fraction + solo_basic_pitch_span * x);
        };
        auto activations = models.run_basic_pitch(*model, runtime, mix, cancel, inference, workers);
        if (!activations) {
            return std::unexpected(std::move(activations.error()));
        }
        const pitch_core::BasicPitchConfig config = pitch_core::basic_pitch_config_for_sensitivity(sensitivity);
        auto raw = pitch_core::decode_basic_pitch(*activations, config, &cancel);
        if (!raw) {
            return std::unexpected(pitch_core::to_string(raw.error()));
        }
        refined = refine_attacks(std::move(*raw), *activations);
    }
    return transcribe_solo_keyboard(models, mix, std::move(refined), runtime, cancel, progress, sensitivity);
}

bool is_weak_keyboard_stem(bool separated, std::size_t note_count, double duration_seconds) {
    if (!separated) {
        return false;
    }
    return note_count == 0 || (duration_seconds >= weak_stem_seconds && note_count < weak_stem_min_notes);
}

std::expected<void, std::string> validate_project(const Project& project) {
    if (auto valid = project.validate(); !valid) {
        return std::unexpected(std::string(to_string(valid.error())));
    }
    return {};
}

}  // namespace

std::expected<AnalysisOutput, std::string> run_analysis(ModelServices& models, const AudioTrack& original,
                                                        std::string title, AnalysisSettings settings,
                                                        const CancelToken& cancel, JobProgress& progress) {
    return run_analysis(models, original, std::move(title), settings, cancel, progress,
                        pcm_core::available_processors());
}

std::expected<AnalysisOutput, std::string> run_analysis(ModelServices& models, const AudioTrack& original,
                                                        std::string title, AnalysisSettings settings,
                                                        const CancelToken& cancel, JobProgress& progress,
                                                        unsigned workers) {
    // A take longer than a project may be is refused before any of the work,
    // with the text that opening such a file gives.
    if (auto refusal = recording_length_refusal(original.buffer())) {
        return std::unexpected(std::move(*refusal));
    }
    auto runtime = models.locate_runtime();
    if (!runtime) {
        return std::unexpected(std::move(runtime.error()));
    }

    TrackSet tracks;
    tracks.set(TrackKind::Original, original);
    if (settings.separate) {
        auto separated = separate_keyboard(models, original, *runtime, cancel, progress);
        if (!separated) {
            return std::unexpected(std::move(separated.error()));
        }
        tracks.set(TrackKind::Keyboard, std::move(separated->keyboard));
        tracks.set(TrackKind::Backing, std::move(separated->backing));
    }
    if (auto open = cancel_check(cancel); !open) {
        return std::unexpected(std::move(open.error()));
    }

    auto mix = analysis_mono_mix(original.buffer(), workers);
    if (!mix) {
        return std::unexpected(std::move(mix.error()));
    }
    if (!settings.separate) {
        report_progress(progress, ProgressStage::Notes, solo_mix_fraction);
    }
    const double duration = original.duration();
    report_progress(progress, ProgressStage::Notes,
                    settings.separate ? separated_project_fraction : solo_project_fraction);

    // The tempo and the notes do not depend on each other: the tempo
    // analysis runs on a thread of its own while the notes are transcribed
    // (which report the progress), both with every worker, and the project
    // takes the tempo once both are done.
    const AudioTrack* keyboard = tracks.get(TrackKind::Keyboard);
    std::expected<bpm_core::TempoAnalysis, std::string> tempo;
    std::expected<NoteList, std::string> notes;
    pcm_core::run_side_by_side(
        workers,
        [&] {
            if (keyboard != nullptr) {
                auto keyboard_mix = analysis_mono_mix(keyboard->buffer(), workers);
                if (!keyboard_mix) {
                    notes = std::unexpected(std::move(keyboard_mix.error()));
                    return;
                }
                notes = transcribe_piano(models, *mix, *keyboard_mix, *runtime, cancel, progress,
                                         settings.sensitivity);
            } else {
                notes = transcribe_solo(models, *mix, *runtime, cancel, progress, settings.sensitivity, workers);
            }
        },
        [&] { tempo = models.analyze_tempo(*mix, workers); });
    if (!notes) {
        return std::unexpected(std::move(notes.error()));
    }
    const float bpm = project_bpm(tempo);
    const std::optional<float> tempo_estimate = untaken_tempo_estimate(tempo);

    Project project = Project::create(std::move(title));
    project.clock = TempoClock::single_tempo(4, 4, bpm);
    project.end_tick = recording_end_tick(project.clock, duration);
    project.split = std::clamp(settings.split_pitch, ProjectLimits::min_pitch, ProjectLimits::max_pitch);

    const bool weak = is_weak_keyboard_stem(keyboard != nullptr, notes->size(), duration);
    build_rhythm_grid(project, *notes, *mix, tempo_estimate);
    add_transcribed_notes(project, *notes);
    notes->clear();
    project.normalize();
    if (auto valid = validate_project(project); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    if (auto open = cancel_check(cancel); !open) {
        return std::unexpected(std::move(open.error()));
    }
    report_progress(progress, ProgressStage::Harmony, 0.85F);

    if (keyboard != nullptr) {
        auto harmony = recognize_chords(models, *mix, project, cancel);
        if (!harmony) {
            return std::unexpected(std::move(harmony.error()));
        }
        project.chords = std::move(harmony->chords);
        project.key = harmony->key;
    } else {
        project.detect_harmony();
    }
    if (auto open = cancel_check(cancel); !open) {
        return std::unexpected(std::move(open.error()));
    }
    if (auto valid = validate_project(project); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    report_progress(progress, ProgressStage::Harmony, 1.0F);
    return AnalysisOutput{.project = std::move(project), .tracks = std::move(tracks), .weak_keyboard_stem = weak};
}

}  // namespace lorvane_engine
