// The keyboard separation step: the six-stem model runs on the original in a
// private scratch directory; its piano stem becomes the keyboard track and
// the original minus that stem the backing track.
#include <memory>
#include <mutex>
#include <utility>

#include "backing_subtraction.hpp"
#include "lorvane_engine/service/analysis/run_analysis.hpp"
#include "lorvane_engine/service/harmony/cancel_check.hpp"
#include "resample_core/whole_clip_resample.hpp"
#include "infra/files/scratch_directory.hpp"

namespace lorvane_engine {
namespace {

constexpr std::uint32_t stem_rate_hz = 44100;
constexpr float separation_base = 0.05F;
constexpr float separation_span = 0.39F;

// The progress cell as the separation's shared callback sees it. The
// callback may be kept by whoever holds the request, so the step detaches
// the cell when it ends; a report after that is dropped.
class ProgressRelay {
public:
    explicit ProgressRelay(JobProgress& progress) : progress_(&progress) {}

    void report(float fraction) {
        std::lock_guard lock(mutex_);
        if (progress_ != nullptr) {
            report_progress(*progress_, ProgressStage::Isolating, separation_base + separation_span * fraction);
        }
    }
    void detach() {
        std::lock_guard lock(mutex_);
        progress_ = nullptr;
    }

private:
    std::mutex mutex_;
    JobProgress* progress_;
};

class DetachOnExit {
public:
    explicit DetachOnExit(std::shared_ptr<ProgressRelay> relay) : relay_(std::move(relay)) {}
    DetachOnExit(const DetachOnExit&) = delete;
    DetachOnExit& operator=(const DetachOnExit&) = delete;
    ~DetachOnExit() { relay_->detach(); }

private:
    std::shared_ptr<ProgressRelay> relay_;
};

demix_core::SeparationRequest separation_request(const std::shared_ptr<ProgressRelay>& relay,
                                                 const CancelToken& cancel) {
    demix_core::SeparationRequest request;
    request.output_sample_rate = stem_rate_hz;
    request.progress = std::make_shared<const demix_core::SeparationProgressCallback>(
        [relay](const demix_core::SeparationProgress& event) { relay->report(event.fraction); });
    request.cancel = cancel;
    request.mode = demix_core::SeparationMode::SixStemExperimental;
    return request;
}

// The stem the separation gave, interleaved stereo. A stem in another
// layout is folded to stereo so that the subtraction pairs like samples.
std::expected<pcm_core::AudioBuffer, std::string> stereo_stem(pcm_core::AudioBuffer stem) {
    if (stem.channels() == 0 || stem.sample_rate == 0) {
        return std::unexpected(std::string("The separated piano stem holds no audio."));
    }
    stem = std::move(stem).into_interleaved();
    if (stem.layout.kind() != pcm_core::PcmLayout::Kind::Stereo) {
        stem = stem.to_stereo();
    }
    return stem;
}

}  // namespace

std::expected<SeparatedTracks, std::string> separate_keyboard(ModelServices& models, const AudioTrack& original,
                                                              const RuntimeLibraryIdentity& runtime,
                                                              const CancelToken& cancel, JobProgress& progress) {
    report_progress(progress, ProgressStage::Isolating, separation_base);

    auto model = models.stem_model_path();
    if (!model) {
        return std::unexpected(std::move(model.error()));
    }
    auto scratch = ScratchDirectory::create();
    if (!scratch) {
        return std::unexpected(std::move(scratch.error()));
    }

    auto relay = std::make_shared<ProgressRelay>(progress);
    const DetachOnExit detach(relay);
    pcm_core::AudioBuffer piano;
    {
        const demix_core::SeparationRequest request = separation_request(relay, cancel);
        auto separated = models.separate_piano(*model, runtime, original.buffer(), scratch->path(), request);
        if (!separated) {
            return std::unexpected(std::move(separated.error()));
        }
        auto stem = stereo_stem(std::move(*separated));
        if (!stem) {
            return std::unexpected(std::move(stem.error()));
        }
        piano = std::move(*stem);
    }

    resample_core::ResampleTarget target;
    target.layout = pcm_core::PcmLayout::stereo();
    target.sample_rate = piano.sample_rate;
    auto resampled = resample_core::resample_buffer(target, original.buffer());
    if (!resampled) {
        return std::unexpected(resample_core::to_string(resampled.error()));
    }
    pcm_core::AudioBuffer backing = std::move(*resampled).into_interleaved();

    const ChunkGate gate = [&cancel] { return cancel_check(cancel); };
    if (auto done = subtract_keyboard(backing.samples, piano.samples, gate); !done) {
        return std::unexpected(std::move(done.error()));
    }

    AudioTrack keyboard_track = build_track_buffer(std::move(piano));
    AudioTrack backing_track = build_track_buffer(std::move(backing));
    return SeparatedTracks{.keyboard = std::move(keyboard_track), .backing = std::move(backing_track)};
}

}  // namespace lorvane_engine
