// The score render, the audition and the click track, and the list of
// playback tracks they make with the session's recorded tracks.
#include <algorithm>
#include <cmath>

#include "fx_core/graph/effect_graph_document.hpp"
#include "lorvane_engine/infra/sound/render_tracks.hpp"
#include "lorvane_engine/service/harmony/cancel_check.hpp"
#include "synth_core/bounce.hpp"

namespace lorvane_engine {

namespace {

constexpr float score_tail_seconds = 1.35f;
constexpr float audition_tail_seconds = 0.55f;
constexpr std::size_t click_frames = 918;

std::uint64_t render_frames_of_seconds(double seconds) {
    const double frames = std::round(std::max(seconds, 0.0) * render_sample_rate);
    if (!(frames >= 0.0)) {
        return 0;
    }
    return frames >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                            : static_cast<std::uint64_t>(frames);
}

float audition_gain(PianoPatch patch) {
    switch (patch) {
        case PianoPatch::Electric:
            return 1.35f;
        case PianoPatch::Synth:
            return 1.25f;
        case PianoPatch::Acoustic:
        default:
            return 1.55f;
    }
}

std::vector<synth_core::BounceNote> audition_notes(std::span<const RenderEvent> events) {
    std::vector<synth_core::BounceNote> notes;
    notes.reserve(events.size());
    for (const RenderEvent& event : events) {
        synth_core::BounceNote note;
        note.start_frame = event.start;
        note.length_frames = std::max<std::uint64_t>(event.end > event.start ? event.end - event.start : 0, 1);
        note.velocity = static_cast<float>(event.velocity) / 127.0f;
        note.key = event.key;
        notes.push_back(note);
    }
    return notes;
}

}  // namespace

float score_level_gain(std::span<const float> samples) {
    double sum = 0.0;
    std::uint64_t count = 0;
    for (const float x : samples) {
        if (std::abs(x) > 0.0001f) {
            sum += static_cast<double>(x) * x;
            ++count;
        }
    }
    if (count == 0) {
        return 1.0f;
    }
    const double rms = std::sqrt(sum / static_cast<double>(count));
    return static_cast<float>(std::clamp(0.2 / std::max(rms, 0.0001), 0.75, 3.2));
}

float render_soft_clip(float x, float gain) {
    const float y = x * gain;
    const float magnitude = std::abs(y);
    if (magnitude > 0.82f) {
        return std::copysign(0.82f + 0.13f * std::tanh((magnitude - 0.82f) / 0.13f), y);
    }
    return y;
}

std::expected<AudioTrack, std::string> render_note_track(const Project& project, PianoPatch patch,
                                                         const CancelToken& cancel, bool audition) {
    if (auto checked = cancel_check(cancel); !checked) {
        return std::unexpected(checked.error());
    }
    const std::vector<RenderEvent> events = notes_to_sample_events(project);
    std::vector<synth_core::BounceNote> notes;
    if (audition) {
        notes = audition_notes(events);
    } else {
        const std::vector<ChordSpan> spans = chords_to_sample_spans(project);
        notes = shape_score_notes(events, spans, render_frame_of_tick(project, project.end_tick));
    }
    synth_core::InstrumentSpec instrument = patch_instrument_spec(patch);
    const std::vector<fx_core::EffectBus> chain = patch_effect_chain(patch);
    const float tail = audition ? audition_tail_seconds : score_tail_seconds;
    const double end_seconds = project.end_seconds();

    synth_core::EngineSpec engine_spec;
    engine_spec.transport = synth_core::SetLoop{};
    engine_spec.tracks.push_back({std::move(instrument), synth_core::prepare_bounce_notes(std::move(notes)), 1.0f});
    engine_spec.master_gain = 0.88f;
    engine_spec.voice_limit = 48;
    synth_core::BounceRequest request;
    request.block_frames = 512;
    request.tail_seconds = tail;
    request.max_seconds = static_cast<float>(end_seconds + tail + 0.5);
    request.room_frames = render_frames_of_seconds(end_seconds + tail);
    auto bounced = synth_core::bounce_render(std::move(engine_spec), &chain, request,
                                             static_cast<float>(render_sample_rate));
    if (!bounced) {
        return std::unexpected(synth_core::to_string(bounced.error()));
    }
    if (auto checked = cancel_check(cancel); !checked) {
        return std::unexpected(checked.error());
    }
    pcm_core::AudioBuffer audio = std::move(*bounced);
    const std::uint64_t frames = render_frames_of_seconds(end_seconds + tail);
    audio.samples.resize(static_cast<std::size_t>(2 * frames), 0.0f);
    if (!audio.samples.empty()) {
        const float gain = audition ? audition_gain(patch) : score_level_gain(audio.samples);
        for (float& x : audio.samples) {
            x = render_soft_clip(x, gain);
        }
    }
    audio.sample_rate = static_cast<std::uint32_t>(render_sample_rate);
    return build_track_buffer(std::move(audio));
}

Project audition_project(std::uint8_t key, std::uint8_t velocity) {
    Project project = Project::create("Audition");
    Note note;
    note.start = 0;
    note.end = project.clock.seconds_to_tick(0.36);
    note.pitch = std::clamp<std::uint8_t>(key, 21, 108);
    note.velocity = velocity == 0 ? 1 : std::min<std::uint8_t>(velocity, 127);
    note.hand = NoteHand::Right;
    project.add_note(note);
    return project;
}

std::expected<AudioTrack, std::string> render_note_audition(std::uint8_t key, std::uint8_t velocity,
                                                            PianoPatch patch, const CancelToken& cancel) {
    return render_note_track(audition_project(key, velocity), patch, cancel, true);
}

RenderOutcome render_audition(std::uint8_t key, std::uint8_t velocity, PianoPatch patch, const CancelToken& cancel) {
    auto track = render_note_audition(key, velocity, patch, cancel);
    if (!track) {
        return std::unexpected(track.error());
    }
    return std::vector<TrackBuffer>{TrackBuffer{TrackKind::Score, std::move(*track)}};
}

std::expected<AudioTrack, std::string> render_click_track(const Project& project, const CancelToken& cancel) {
    pcm_core::AudioBuffer audio;
    audio.layout = pcm_core::PcmLayout::mono();
    audio.planar = false;
    audio.sample_rate = static_cast<std::uint32_t>(render_sample_rate);
    const std::uint64_t length = std::max<std::uint64_t>(render_frames_of_seconds(project.end_seconds() + 0.1), 1);
    audio.samples.assign(static_cast<std::size_t>(length), 0.0f);
    const std::uint64_t quarter = project.clock.ppq();
    for (const Measure& measure : project.measures()) {
        if (auto checked = cancel_check(cancel); !checked) {
            return std::unexpected(checked.error());
        }
        // A beat unit of 0 never comes from a validated project: no clicks.
        if (measure.beats == 0 || measure.unit == 0) {
            continue;
        }
        const std::uint64_t limit = std::min(project.end_tick, measure.end);
        for (std::uint64_t m = 0; m < measure.beats; ++m) {
            const std::uint64_t tick = measure.start + quarter * 4 * m / measure.unit;
            if (tick >= limit) {
                break;
            }
            const std::uint64_t p = render_frame_of_tick(project, tick);
            const double w = m == 0 ? 9927.433 : 6157.522;
            // Each click replaces the tail of the one before it: beats closer
            // than a click's length never add up past the click's own peak
            // (0.38), so the track stays below full scale at any tempo.
            for (std::size_t i = 0; i < click_frames && p < length && i < length - p; ++i) {
                const double t = static_cast<double>(i) / render_sample_rate;
                audio.samples[static_cast<std::size_t>(p) + i] =
                    static_cast<float>(std::sin(w * t) * 0.38 * std::exp(-240.0 * t));
            }
        }
    }
    return build_track_buffer(std::move(audio));
}

RenderOutcome render_project_audio(const Project& project, PianoPatch patch, const CancelToken& cancel) {
    std::vector<TrackBuffer> tracks;
    if (!project.notes.empty()) {
        auto score = render_note_track(project, patch, cancel, false);
        if (!score) {
            return std::unexpected(score.error());
        }
        tracks.push_back({TrackKind::Score, std::move(*score)});
    }
    auto click = render_click_track(project, cancel);
    if (!click) {
        return std::unexpected(click.error());
    }
    tracks.push_back({TrackKind::Click, std::move(*click)});
    return tracks;
}

RenderOutcome render_playback_tracks(const Project& project, const TrackSet& set, PianoPatch patch,
                                     const CancelToken& cancel) {
    std::vector<TrackBuffer> tracks;
    for (const TrackKind kind : {TrackKind::Original, TrackKind::Keyboard, TrackKind::Backing}) {
        if (const AudioTrack* track = set.get(kind)) {
            tracks.push_back({kind, *track});
        }
    }
    auto rendered = render_project_audio(project, patch, cancel);
    if (!rendered) {
        return std::unexpected(rendered.error());
    }
    for (TrackBuffer& track : *rendered) {
        tracks.push_back(std::move(track));
    }
    return tracks;
}

}  // namespace lorvane_engine
