// Helpers of the analysis pipeline tests: a log of every progress change, a
// private temporary directory that TMPDIR points at while a test runs, and
// small buffers.
#pragma once

#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "lorvane_engine/infra/tracks/audio_track.hpp"
#include "lorvane_engine/service/jobs/job_progress.hpp"
#include "pcm_core/audio_buffer.hpp"

namespace lorvane_engine::test {

// Records the cell's reading at every repaint. report_progress repaints on
// each change, so the log is the sequence of distinct reports.
class ProgressLog {
public:
    // The callback keeps the log's state alive, since a worker may repaint
    // after the test has taken its outcome.
    explicit ProgressLog(JobProgress& progress) : state_(std::make_shared<State>()) {
        progress.set_repaint([state = state_, &progress] {
            const ProgressReading reading = progress.read();
            std::lock_guard lock(state->mutex);
            state->readings.push_back(reading);
        });
        clear();  // drop the catch-up repaint of the installation
    }
    std::vector<ProgressReading> readings() const {
        std::lock_guard lock(state_->mutex);
        return state_->readings;
    }
    void clear() {
        std::lock_guard lock(state_->mutex);
        state_->readings.clear();
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<ProgressReading> readings;
    };
    std::shared_ptr<State> state_;
};

// A fresh directory that TMPDIR names for the lifetime of the object (the
// previous value is restored after), so that a test sees exactly what the
// code under test leaves in the temporary directory.
class TemporaryDirScope {
public:
    TemporaryDirScope() {
        if (const char* old = ::getenv("TMPDIR")) {
            previous_ = old;
        }
        std::error_code ignored;
        std::string pattern = (std::filesystem::temp_directory_path(ignored) / "lorvane-analysis-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
        ::setenv("TMPDIR", path_.c_str(), 1);
    }
    TemporaryDirScope(const TemporaryDirScope&) = delete;
    TemporaryDirScope& operator=(const TemporaryDirScope&) = delete;
    ~TemporaryDirScope() {
        if (previous_) {
            ::setenv("TMPDIR", previous_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    const std::filesystem::path& path() const { return path_; }

    // Names of everything directly inside the directory.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(path_, ignored)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

private:
    std::filesystem::path path_;
    std::optional<std::string> previous_;
};

inline pcm_core::AudioBuffer mono_buffer(std::vector<float> samples, std::uint32_t rate) {
    return pcm_core::AudioBuffer{
        .layout = pcm_core::PcmLayout::mono(), .samples = std::move(samples), .sample_rate = rate, .planar = false};
}

inline pcm_core::AudioBuffer stereo_buffer(std::vector<float> samples, std::uint32_t rate) {
    return pcm_core::AudioBuffer{
        .layout = pcm_core::PcmLayout::stereo(), .samples = std::move(samples), .sample_rate = rate, .planar = false};
}

// `frames` of a sine at `hz` with peak `amplitude`.
inline std::vector<float> sine(std::size_t frames, double hz, std::uint32_t rate, double amplitude) {
    std::vector<float> samples(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        samples[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) /
                                                             static_cast<double>(rate)));
    }
    return samples;
}

inline AudioTrack silent_mono_track(double seconds, std::uint32_t rate) {
    const auto frames = static_cast<std::size_t>(std::llround(seconds * rate));
    return build_track_buffer(mono_buffer(std::vector<float>(frames, 0.0F), rate));
}

}  // namespace lorvane_engine::test
