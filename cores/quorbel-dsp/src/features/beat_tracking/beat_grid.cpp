/*
 * Builds a beat grid from onset times and a tempo estimate. A first pass tracks beats over all
 * onsets, and the result is examined for segments of varying tempo. In those segments beats are
 * tracked again from the onsets, at a tempo refitted by one tracker that runs through the segments
 * in order. The final beats decide the meter, the meter decides the downbeats, and stability is
 * measured on the same beats, so refinement must be complete before these steps.
 */
#include "quorbel_dsp/features/beat_tracking/beat_grid.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "lib/log.hpp"
#include "quorbel_dsp/features/beat_tracking/bayesian.hpp"
#include "quorbel_dsp/features/beat_tracking/hmm.hpp"
#include "quorbel_dsp/features/beat_tracking/time_signature.hpp"

namespace quorbel {
namespace {

constexpr std::string_view kBeatGridTarget = "quorbel_dsp::features::beat_tracking";

using detail::F32;
using detail::log;

// The values of an ascending list within [start, end], both inclusive.
std::span<const float> between(std::span<const float> sorted, float start, float end) {
    // Both searches are binary, so the list must be ascending. The second starts where the first
    // ended, which keeps hi from falling before lo and gives an empty span when nothing lies in
    // range.
    const auto lo = std::lower_bound(sorted.begin(), sorted.end(), start);
    const auto hi = std::upper_bound(lo, sorted.end(), end);
    return {lo, hi};
}

// Neighbouring segments share half their window, and a steady segment's
// lattice beats and a refined segment's beats at a slightly different tempo
// both land in the overlap: one onset would give two beats, at the same
// time or a few milliseconds apart. Of beats (ascending) closer than half a
// beat period at `bpm` to the last one kept, only that first one stays.
std::vector<float> one_beat_per_period(std::vector<float> sorted, float bpm) {
    // At 120 BPM the gap is 0.25 s: of beats at 1.0, 1.2 and 1.3 the second is dropped and the
    // third stays, because it is measured against 1.0 and not against the dropped 1.2.
    const float min_gap = 0.5f * 60.0f / bpm;
    std::vector<float> kept;
    kept.reserve(sorted.size());
    for (const float t : sorted) {
        if (kept.empty() || t - kept.back() >= min_gap) {
            kept.push_back(t);
        }
    }
    return kept;
}

// The first beat is a downbeat; each later one is when it lies within a
// tenth of a bar of the bar line after the last downbeat.
std::vector<float> downbeats_of(std::vector<float> times, float bpm, TimeSignature signature) {
    std::sort(times.begin(), times.end());
    std::vector<float> out;
    if (times.empty()) {
        return out;
    }
    const float bar = 60.0f / bpm * static_cast<float>(beats_per_bar(signature));
    // In 4/4 at 120 BPM a bar lasts 2 s and the tolerance is 0.2 s. After a downbeat at 0 a beat
    // at 2.1 is accepted, and the next bar line is expected at 4.1: counting from the beat found,
    // not from a fixed grid, lets the downbeats follow small drift.
    const float tolerance = 0.1f * bar;
    out.push_back(times.front());
    for (std::size_t i = 1; i < times.size(); ++i) {
        const float expected = out.back() + bar;
        if (std::fabs(times[i] - expected) <= tolerance) {
            out.push_back(times[i]);
        } else if (times[i] > expected + tolerance) {
            break;  // later beats lie further still from the bar line
        }
    }
    return out;
}

}  // namespace

std::expected<BeatTrackingResult, AnalysisError> generate_beat_grid(std::span<const float> onset_times,
                                                                    std::uint32_t /*sample_rate*/, float bpm,
                                                                    float bpm_confidence) {
    // The negated comparison also rejects NaN, and the check keeps the later divisions by bpm away
    // from zero.
    if (!(bpm > 0.0f) || bpm > 300.0f) {
        return std::unexpected(AnalysisError::invalid_input(fmt::format("Invalid BPM estimate: {:.2}", F32{bpm})));
    }
    if (onset_times.empty()) {
        return std::unexpected(AnalysisError::invalid_input("Cannot generate beat grid: no onsets provided"));
    }
    // This must come before the sort: NaN has no place in an ordering, and std::sort and the
    // binary searches in between() depend on one.
    for (std::size_t i = 0; i < onset_times.size(); ++i) {
        if (!std::isfinite(onset_times[i])) {
            return std::unexpected(AnalysisError::invalid_input(
                fmt::format("Onset times must be finite, got {} at index {}", F32{onset_times[i]}, i)));
        }
    }
    log(LogLevel::Debug, kBeatGridTarget, "Generating beat grid: BPM={:.2}, confidence={:.3}, {} onsets", F32{bpm},
        F32{bpm_confidence}, onset_times.size());

    // A sorted copy, since the input may come in any order and is read-only here; between() relies
    // on the order later.
    std::vector<float> onsets(onset_times.begin(), onset_times.end());
    std::sort(onsets.begin(), onsets.end());

    auto hmm = track_beats_hmm(onsets, bpm);
    if (!hmm) {
        return std::unexpected(hmm.error());
    }
    // After this check beats holds at least one entry to the end, because refinement replaces it
    // only with a non-empty list.
    if (hmm->empty()) {
        return std::unexpected(AnalysisError::processing("HMM beat tracking produced no beats"));
    }
    std::vector<float> beats = std::move(*hmm);

    auto segments = detect_tempo_variation(beats, bpm);
    if (!segments) {
        return std::unexpected(segments.error());
    }
    const bool has_variation =
        std::any_of(segments->begin(), segments->end(), [](const TempoSegment& s) { return s.variable; });
    log(LogLevel::Debug, kBeatGridTarget, "Tempo variation detection: {} segments, has_variation={}", segments->size(),
        has_variation);

    if (has_variation) {
        log(LogLevel::Debug, kBeatGridTarget, "Tempo variation detected, refining beats with Bayesian tracker");
        // One tracker serves the variable segments in turn, so the tempo found in one is the
        // starting point for the next. Creating it inside the loop would restart each search from
        // the global estimate.
        BayesianTempoTracker tracker = BayesianTempoTracker::create(bpm, bpm_confidence);
        std::vector<float> collected;
        for (const TempoSegment& segment : *segments) {
            if (!segment.variable) {
                // Steady segments reuse the beats of the first pass and do not touch the tracker.
                const auto steady = between(beats, segment.start, segment.end);
                collected.insert(collected.end(), steady.begin(), steady.end());
                continue;
            }
            const auto inside = between(onsets, segment.start, segment.end);
            // update() reports an error for an empty list, which would end the whole call, so a
            // segment without onsets is passed over and adds no beats.
            if (inside.empty()) {
                continue;
            }
            auto updated = tracker.update(inside);
            if (!updated) {
                return std::unexpected(updated.error());
            }
            log(LogLevel::Debug, kBeatGridTarget, "Segment [{:.2}s-{:.2}s]: BPM {:.2} → {:.2} (confidence: {:.3})",
                F32{segment.start}, F32{segment.end}, F32{segment.bpm}, F32{updated->first}, F32{updated->second});
            // A failing run only drops this segment's contribution.
            if (auto refined = track_beats_hmm(inside, updated->first)) {
                collected.insert(collected.end(), refined->begin(), refined->end());
            }
        }
        // If no segment yielded a beat, those of the first pass stay in place.
        if (!collected.empty()) {
            // Overlapping segments append their beats out of order, and one_beat_per_period()
            // needs them ascending.
            std::sort(collected.begin(), collected.end());
            collected = one_beat_per_period(std::move(collected), bpm);
            log(LogLevel::Debug, kBeatGridTarget, "Refined beats using Bayesian tracker: {} beats", collected.size());
            beats = std::move(collected);
        }
    }

    auto meter = detect_time_signature(beats, bpm);
    if (!meter) {
        return std::unexpected(meter.error());
    }
    log(LogLevel::Debug, kBeatGridTarget, "Time signature detected: {} (confidence: {:.3})",
        time_signature_label(meter->first), F32{meter->second});

    BeatTrackingResult result;
    result.time_signature = meter->first;
    result.time_signature_confidence = meter->second;
    // Works on a copy, as beats is still needed below. The bar length comes from the bpm argument,
    // even when segments were refitted to other tempi.
    result.downbeats = downbeats_of(beats, bpm, meter->first);
    auto stability = compute_beat_stability(beats, bpm);
    if (!stability) {
        return std::unexpected(stability.error());
    }
    result.stability = *stability;
    result.bar_starts = result.downbeats;
    log(LogLevel::Debug, kBeatGridTarget, "Beat grid generated: {} beats, {} downbeats, stability={:.3}, time_sig={}",
        beats.size(), result.downbeats.size(), F32{result.stability}, time_signature_label(meter->first));
    // Moved last, because the stability measure and the log line above still read beats.
    result.beats = std::move(beats);
    return result;
}

}  // namespace quorbel
