/*
 * Renders one audio or project file, or a single audition note, to WAV files through the same jobs
 * the application uses. The words are parsed first, then the open job loads the project, its
 * tracks and its patch, and a second job turns those into track buffers. Both jobs run in the
 * background and are polled until they deliver, so the steps stay strictly in sequence. Each
 * finished track is then written and reported in turn, and a failure at any step ends the run with
 * its text on standard error.
 */
#include "probe_output.hpp"
#include "render_command.hpp"

#include <chrono>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "codec_core/byte_sink.hpp"
#include "codec_core/wav_writer.hpp"
#include "lorvane_engine/service/jobs/open_job.hpp"
#include "lorvane_engine/service/jobs/render_job.hpp"

namespace analysis_probe {
namespace {

int render_usage(std::string_view reason) {
    fmt::print(stderr, "analysis-probe: render: {}\n", reason);
    fmt::print(stderr,
               "usage: analysis-probe render FILE [--patch acoustic|electric|synth] [--audition KEY VEL] --out DIR\n");
    return 2;
}

// An empty result means the name is unknown. Matching is exact and case-sensitive, so "Synth" is
// refused.
std::optional<lorvane_engine::PianoPatch> patch_named(std::string_view name) {
    if (name == "acoustic") {
        return lorvane_engine::PianoPatch::Acoustic;
    }
    if (name == "electric") {
        return lorvane_engine::PianoPatch::Electric;
    }
    if (name == "synth") {
        return lorvane_engine::PianoPatch::Synth;
    }
    return std::nullopt;
}

// Accepts a whole decimal number from 0 to 255 and nothing else: "60" gives 60, "60x" fails
// because parsing stops before the end, "300" fails the range test, and "-1" fails because
// from_chars takes no minus sign for an unsigned type.
std::optional<std::uint8_t> render_byte(std::string_view text) {
    unsigned value = 0;
    const char* end = text.data() + text.size();
    const auto parsed = std::from_chars(text.data(), end, value);
    if (text.empty() || parsed.ec != std::errc() || parsed.ptr != end || value > 255) {
        return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

// The name serves both as the file stem and in the printed lines. Click shares the default branch,
// so a kind without a case of its own would also be called "click".
const char* kind_file_name(lorvane_engine::TrackKind kind) {
    switch (kind) {
        case lorvane_engine::TrackKind::Original:
            return "original";
        case lorvane_engine::TrackKind::Keyboard:
            return "keyboard";
        case lorvane_engine::TrackKind::Backing:
            return "backing";
        case lorvane_engine::TrackKind::Score:
            return "score";
        case lorvane_engine::TrackKind::Click:
        default:
            return "click";
    }
}

// The job's outcome, polled as the application polls it.
template <typename Outcome>
Outcome wait_for(lorvane_engine::JobHandle<Outcome>& job) {
    // There is no time limit; the loop ends only when the job delivers. A failed job delivers too:
    // its error sits inside the Outcome, which callers must test separately.
    while (true) {
        if (auto outcome = job.try_result()) {
            return std::move(*outcome);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

int run_render_command(int argc, char** argv) {
    std::optional<std::string> file;
    std::optional<lorvane_engine::PianoPatch> patch;
    std::optional<std::pair<std::uint8_t, std::uint8_t>> audition;
    std::optional<std::string> out;
    for (int i = 0; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word == "--patch") {
            // Option values are consumed by advancing i inside the branch, so the bounds test has
            // to come before argv[++i]. A repeated option replaces the earlier value.
            if (i + 1 >= argc) {
                return render_usage("--patch needs a value");
            }
            patch = patch_named(argv[++i]);
            if (!patch) {
                return render_usage(fmt::format("unknown patch {}", argv[i]));
            }
        } else if (word == "--audition") {
            if (i + 2 >= argc) {
                return render_usage("--audition needs KEY and VEL");
            }
            // Both words are read before i moves, so the message below can quote the pair even
            // when only one of them is bad.
            const auto key = render_byte(argv[i + 1]);
            const auto velocity = render_byte(argv[i + 2]);
            if (!key || !velocity) {
                return render_usage(fmt::format("bad value for --audition: {} {}", argv[i + 1], argv[i + 2]));
            }
            audition.emplace(*key, *velocity);
            i += 2;
        } else if (word == "--out") {
            if (i + 1 >= argc) {
                return render_usage("--out needs a value");
            }
            out = argv[++i];
        } else if (word.starts_with("--")) {
            return render_usage(fmt::format("unknown option {}", word));
        } else if (!file) {
            file = std::string(word);
        } else {
            return render_usage("one FILE only");
        }
    }
    if (!file) {
        return render_usage("FILE is required");
    }
    if (!out) {
        return render_usage("--out is required");
    }

    // The file is opened even for an audition, because its patch is the default sound and its
    // project supplies the end time printed last.
    auto open_job = lorvane_engine::start_open_job(*file);
    lorvane_engine::LoadOutcome loaded = wait_for(open_job);
    if (!loaded) {
        fmt::print(stderr, "analysis-probe: {}\n", loaded.error());
        return 1;
    }
    // An explicit --patch wins over the patch that came with the file.
    const lorvane_engine::PianoPatch chosen = patch.value_or(loaded->patch);
    // Shared ownership lets the render job hold the project while this function still reads its
    // end after the job is done. Only the project member is moved out here; loaded->tracks stays
    // intact for the render branch.
    auto project = std::make_shared<const lorvane_engine::Project>(std::move(loaded->project));
    lorvane_engine::RenderOutcome rendered;
    if (audition) {
        // The note and patch are captured by value, so the job does not depend on this function's
        // local variables. Its result has the same type as a full render, which lets both branches
        // share the writing code below.
        auto job = lorvane_engine::spawn_job<lorvane_engine::RenderOutcome>(
            lorvane_engine::ProgressStage::Preparing,
            [key = audition->first, velocity = audition->second, chosen](const lorvane_engine::CancelToken& cancel,
                                                                         lorvane_engine::JobProgress&) {
                return lorvane_engine::render_audition(key, velocity, chosen, cancel);
            });
        rendered = wait_for(job);
    } else {
        auto job = lorvane_engine::start_render_job(project, std::move(loaded->tracks), chosen);
        rendered = wait_for(job);
    }
    if (!rendered) {
        fmt::print(stderr, "analysis-probe: {}\n", rendered.error());
        return 1;
    }
    std::error_code made;
    // The error_code overload keeps a failure from throwing. The code is not read here; the result
    // of write_wav_output decides the exit status.
    std::filesystem::create_directories(*out, made);
    // Tracks are written one by one, so files finished before a failure stay on disk.
    for (const lorvane_engine::TrackBuffer& track : *rendered) {
        // A track over zeroed storage (the click) is written from a buffer
        // of its own.
        std::optional<pcm_core::AudioBuffer> gathered;
        if (track.track.zeroed_samples()) {
            auto copied = pcm_core::buffer_of_samples(track.track.buffer(), track.track.samples());
            if (!copied) {
                fmt::print(stderr, "analysis-probe: the {} track does not fit in memory\n", kind_file_name(track.kind));
                return 1;
            }
            gathered.emplace(std::move(*copied));
        }
        // Refers to the gathered copy if there is one, otherwise to the track's own buffer without
        // copying. The copy is declared in the loop body, so it outlives this reference.
        const pcm_core::AudioBuffer& audio = gathered ? *gathered : track.track.buffer();
        // Largest absolute sample over all channels: samples -0.8 and 0.5 give 0.8. An empty
        // buffer gives 0, and a NaN sample leaves the peak as it was because std::max then keeps
        // its first argument.
        float peak = 0.0f;
        for (const float x : audio.samples) {
            peak = std::max(peak, std::abs(x));
        }
        // The name depends on the kind alone, so two tracks of one kind would share a path.
        const std::string path = (std::filesystem::path(*out) / fmt::format("{}.wav", kind_file_name(track.kind))).string();
        if (auto written = write_wav_output(path, audio); !written) {
            fmt::print(stderr, "analysis-probe: {}\n", written.error());
            return 1;
        }
        fmt::print("track {} frames {} channels {} peak {:.6f}\n", kind_file_name(track.kind), audio.frames(),
                   audio.layout.channel_count(), peak);
    }
    // This is the end of the opened project, also after an audition, where it says nothing about
    // the length of the note.
    fmt::print("end {:.6f}\n", project->end_seconds());
    return 0;
}

}  // namespace analysis_probe
