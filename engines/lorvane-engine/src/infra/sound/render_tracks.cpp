// The score render, the audition and the click track, and the list of
// playback tracks they make with the session's recorded tracks.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>

#include "fx_core/graph/effect_graph_document.hpp"
#include "lorvane_engine/infra/sound/playback_render.hpp"
#include "lorvane_engine/infra/sound/render_memory.hpp"
#include "lorvane_engine/infra/sound/render_tracks.hpp"
#include "lorvane_engine/service/harmony/cancel_check.hpp"
#include "pcm_core/huge_pages.hpp"
#include "pcm_core/parallel_for.hpp"
#include "pcm_core/waveform_levels.hpp"
#include "pcm_core/zeroed_samples.hpp"
#include "synth_core/bounce.hpp"

namespace lorvane_engine {

namespace {

constexpr float score_tail_seconds = 1.35f;
constexpr float audition_tail_seconds = 0.55f;
constexpr std::size_t click_frames = 918;
constexpr std::string_view click_too_long_text = "the click track does not fit in memory";

std::uint64_t render_frames_of_seconds(double seconds) {
    const double frames = std::round(std::max(seconds, 0.0) * render_sample_rate);
    if (!(frames >= 0.0)) {
        return 0;
    }
    return frames >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                            : static_cast<std::uint64_t>(frames);
}

// Room for `count` samples, none of them there yet (the old ones dropped).
void reserve_samples(std::vector<float>& samples, std::size_t count) {
    samples.clear();
    samples.reserve(count);
    // A long track is written in huge pages where the system allows: far
    // fewer page faults before the first block can be handed out.
    pcm_core::advise_huge_pages(samples.data(), count * sizeof(float));
}

}  // namespace

void assign_silence(std::vector<float>& samples, std::size_t count) {
    reserve_samples(samples, count);
    samples.resize(count);  // value-initialised: zeros
}

namespace {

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

unsigned render_voice_workers() {
    // Up to three processors one is left to playback and the interface,
    // whose threads the spinning helpers would otherwise crowd; from four
    // on the render takes four (the helpers run below the normal priority
    // and give their processor up while they wait, so that playback and the
    // interface get one as soon as they wake, and a fourth worker shortens
    // the render by more than a sixth); past four the chunks' voices are
    // too few to gain more.
    const unsigned processors = pcm_core::available_processors();
    return processors <= 2 ? 1U : processors == 3 ? 2U : 4U;
}

float render_soft_clip(float x, float gain) {
    const float y = x * gain;
    const float magnitude = std::abs(y);
    if (magnitude > 0.82f) {
        return std::copysign(0.82f + 0.13f * std::tanh((magnitude - 0.82f) / 0.13f), y);
    }
    return y;
}

NoteRenderPlan plan_note_render(const Project& project, PianoPatch patch, bool audition) {
    const std::vector<RenderEvent> events = notes_to_sample_events(project);
    std::vector<synth_core::BounceNote> notes;
    if (audition) {
        notes = audition_notes(events);
    } else {
        const std::vector<ChordSpan> spans = chords_to_sample_spans(project);
        notes = shape_score_notes(events, spans, render_frame_of_tick(project, project.end_tick));
    }
    const float tail = audition ? audition_tail_seconds : score_tail_seconds;
    const double end_seconds = project.end_seconds();

    NoteRenderPlan plan;
    plan.patch = patch;
    plan.notes = synth_core::prepare_bounce_notes(std::move(notes));
    plan.chain = patch_effect_chain(patch);
    plan.request.block_frames = 512;
    plan.request.tail_seconds = tail;
    plan.request.max_seconds = static_cast<float>(end_seconds + tail + 0.5);
    plan.request.room_frames = render_frames_of_seconds(end_seconds + tail);
    plan.request.workers = render_voice_workers();
    plan.frames = render_frames_of_seconds(end_seconds + tail);
    plan.gain = audition ? audition_gain(patch) : score_level_estimate(plan.notes.notes, patch);
    plan.measured_level = !audition;
    return plan;
}

synth_core::EngineSpec note_render_engine(const NoteRenderPlan& plan) {
    synth_core::EngineSpec engine_spec;
    engine_spec.transport = synth_core::SetLoop{};
    engine_spec.tracks.push_back({patch_instrument_spec(plan.patch), plan.notes, 1.0f});
    engine_spec.master_gain = 0.88f;
    engine_spec.voice_limit = 48;
    return engine_spec;
}

std::expected<std::uint64_t, std::string> run_note_render(const NoteRenderPlan& plan, std::span<float> levelled,
                                                          std::vector<float>* unlevelled,
                                                          playback_core::RenderProgress* progress,
                                                          const CancelToken& cancel) {
    synth_core::EngineSpec engine_spec = note_render_engine(plan);
    const std::uint64_t frames =
        unlevelled != nullptr ? plan.frames : std::min<std::uint64_t>(plan.frames, levelled.size() / 2);
    const bool levels = levelled.size() >= 2 * frames;
    if (unlevelled != nullptr) {
        reserve_samples(*unlevelled, static_cast<std::size_t>(2 * frames));
    }
    // The sink below runs on the render's owner thread, its longest path
    // when the voices are shared: the pages of the unlevelled samples, only
    // reserved so far, are faulted in ahead of it by another processor (the
    // levelled ones come already written with silence).
    std::optional<pcm_core::PageFaultAhead> unlevelled_ahead;
    if (plan.request.workers > 1 && unlevelled != nullptr) {
        unlevelled_ahead.emplace(unlevelled->data(), unlevelled->capacity() * sizeof(float));
    }
    // Frames whose sample was not finite and became 0; the trim may cut
    // some of them, and those were never part of the track.
    std::vector<std::uint64_t> replaced;
    std::uint64_t published = 0;
    // Each block is written as it comes; the frames past what the trim
    // certainly keeps are written too but published only once a later block
    // keeps them, and set back to 0 when the trim cuts them.
    auto streamed = synth_core::bounce_render_stream(
        std::move(engine_spec), &plan.chain, plan.request, static_cast<float>(render_sample_rate),
        [&](const synth_core::BounceBlock& block) {
            const std::uint64_t first = std::min(block.first_frame, frames);
            const std::uint64_t last = std::min<std::uint64_t>(block.first_frame + block.interleaved.size() / 2, frames);
            for (std::uint64_t i = 2 * first; i < 2 * last; ++i) {
                float x = block.interleaved[static_cast<std::size_t>(i - 2 * block.first_frame)];
                float y = levels ? render_soft_clip(x, plan.gain) : 0.0f;
                if (!std::isfinite(x) || !std::isfinite(y)) {
                    x = 0.0f;
                    y = 0.0f;
                    replaced.push_back(i / 2);
                }
                if (levels) levelled[static_cast<std::size_t>(i)] = y;
                if (unlevelled != nullptr) unlevelled->push_back(x);
            }
            if (progress != nullptr && std::min(block.kept_frames, frames) > published) {
                published = std::min(block.kept_frames, frames);
                progress->publish(published);
            }
            return !cancel.is_cancelled();
        });
    unlevelled_ahead.reset();
    if (!streamed) {
        return std::unexpected(synth_core::to_string(streamed.error()));
    }
    if (auto checked = cancel_check(cancel); streamed->stopped || !checked) {
        return std::unexpected(std::string(operation_cancelled_text));
    }
    const std::uint64_t kept = std::min(streamed->kept_frames, frames);
    const std::uint64_t written = std::min(streamed->rendered_frames, frames);
    if (levels) {
        std::fill(levelled.begin() + static_cast<std::ptrdiff_t>(2 * kept),
                  levelled.begin() + static_cast<std::ptrdiff_t>(2 * written), 0.0f);
    }
    if (unlevelled != nullptr) {
        // What the trim cuts goes, and the track ends in silence at its length.
        unlevelled->resize(static_cast<std::size_t>(2 * kept));
        unlevelled->resize(static_cast<std::size_t>(2 * frames), 0.0f);
    }
    return static_cast<std::uint64_t>(
        std::count_if(replaced.begin(), replaced.end(), [&](std::uint64_t frame) { return frame < kept; }));
}

void apply_measured_level(std::span<float> samples) {
    const float gain = score_level_gain(samples);
    for (float& x : samples) {
        x = render_soft_clip(x, gain);
    }
}

std::expected<AudioTrack, std::string> render_note_track(const Project& project, PianoPatch patch,
                                                         const CancelToken& cancel, bool audition) {
    if (auto checked = cancel_check(cancel); !checked) {
        return std::unexpected(checked.error());
    }
    const NoteRenderPlan plan = plan_note_render(project, patch, audition);
    std::shared_ptr<pcm_core::AudioBuffer> audio = counted_render_buffer(static_cast<std::size_t>(2 * plan.frames));
    audio->layout = pcm_core::PcmLayout::stereo();
    audio->planar = false;
    audio->sample_rate = static_cast<std::uint32_t>(render_sample_rate);
    // An audition is levelled as it renders; a score once it is whole.
    if (!plan.measured_level) {
        assign_silence(audio->samples, static_cast<std::size_t>(2 * plan.frames));
    }
    auto replaced = plan.measured_level ? run_note_render(plan, {}, &audio->samples, nullptr, cancel)
                                        : run_note_render(plan, audio->samples, nullptr, nullptr, cancel);
    if (!replaced) {
        return std::unexpected(std::move(replaced.error()));
    }
    if (plan.measured_level) {
        apply_measured_level(audio->samples);
    }
    return track_over_buffer(std::move(audio), *replaced);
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

std::expected<ClickPlan, std::string> plan_click_track(const Project& project, const CancelToken& cancel) {
    ClickPlan plan;
    plan.frames = std::max<std::uint64_t>(render_frames_of_seconds(project.end_seconds() + 0.1), 1);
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
            plan.beats.emplace_back(render_frame_of_tick(project, tick), m == 0);
        }
    }
    return plan;
}

std::expected<AudioTrack, std::string> render_click_plan(const ClickPlan& plan) {
    auto shape = std::make_shared<pcm_core::AudioBuffer>();
    shape->layout = pcm_core::PcmLayout::mono();
    shape->planar = false;
    shape->sample_rate = static_cast<std::uint32_t>(render_sample_rate);
    const std::uint64_t length = plan.frames;
    // Zeros that are never written: the clicks touch a page in every few
    // dozen of a long project's, and the rest stays the system's zero page.
    auto made = length > std::numeric_limits<std::size_t>::max()
                    ? std::unexpected(pcm_core::PcmError::OutOfMemory)
                    : counted_zeroed_samples(static_cast<std::size_t>(length));
    if (!made) {
        return std::unexpected(std::string(click_too_long_text));
    }
    std::shared_ptr<pcm_core::ZeroedSamples> zeroed = std::move(*made);
    const std::span<float> samples = zeroed->span();
    // The stretch of frames each click writes.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> written;
    written.reserve(plan.beats.size());
    for (std::size_t b = 0; b < plan.beats.size(); ++b) {
        const auto& [p, first] = plan.beats[b];
        const double w = first ? 9927.433 : 6157.522;
        // Each click replaces the tail of the one before it: beats closer
        // than a click's length never add up past the click's own peak
        // (0.38), so the track stays below full scale at any tempo. So a
        // click is written only up to the next beat's frame (the beats come
        // in time order), and the work stays within the track's length
        // however many beats share its frames.
        std::uint64_t stop = std::min<std::uint64_t>(length - std::min(p, length), click_frames);
        if (b + 1 < plan.beats.size() && plan.beats[b + 1].first >= p) {
            stop = std::min(stop, plan.beats[b + 1].first - p);
        }
        written.emplace_back(std::min(p, length), std::min(p, length) + stop);
        for (std::size_t i = 0; i < stop; ++i) {
            const double t = static_cast<double>(i) / render_sample_rate;
            samples[static_cast<std::size_t>(p) + i] =
                static_cast<float>(std::sin(w * t) * 0.38 * std::exp(-240.0 * t));
        }
    }
    // The outline reads only the stretches the clicks wrote; the zeros
    // between them are counted, not read (reading them would bring in a
    // page of zeros for every page the clicks never touched).
    std::sort(written.begin(), written.end());
    pcm_core::WaveformLevels levels(length, track_waveform_bins, 1);
    std::uint64_t outlined = 0;
    for (const auto& [start, end] : written) {
        if (end <= outlined) {
            continue;
        }
        const std::uint64_t from = std::max(start, outlined);
        levels.push_silence(from - outlined);
        levels.push_interleaved(samples.subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(end - from)));
        outlined = end;
    }
    levels.push_silence(length - outlined);
    auto peaks = std::make_shared<const std::vector<float>>(std::move(levels).finish().peaks);
    return AudioTrack(std::move(shape), std::move(zeroed), std::move(peaks));
}

std::expected<AudioTrack, std::string> render_click_track(const Project& project, const CancelToken& cancel) {
    auto plan = plan_click_track(project, cancel);
    if (!plan) {
        return std::unexpected(std::move(plan.error()));
    }
    return render_click_plan(*plan);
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
