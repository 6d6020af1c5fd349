/*
 * Renders a mix to a WAV file without an output device, driving the studio renderer block by block
 * in a plain loop. The options become a transport record, each file is decoded and prepared at the
 * device rate, and the record and any seek are posted to the renderer, which takes them with a
 * first empty block. Only after that block are the renderer's position, rate and end behaviour
 * meaningful for the loop. The length comes from --seconds when given, else from the renderer
 * reporting its end, and a one-line JSON summary follows the written file.
 */
#include "probe_output.hpp"
#include "render_block_command.hpp"

#include <algorithm>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "codec_core/audio_decode.hpp"
#include "codec_core/byte_sink.hpp"
#include "codec_core/wav_writer.hpp"
#include "lorvane_engine/service/jobs/open_job.hpp"
#include "playback_core/studio_renderer.hpp"
#include "probe_number.hpp"
#include "stream_core/output_worker.hpp"
#include "sync_core/transport_settings.hpp"

namespace analysis_probe {
namespace {

using sync_core::EndBehaviour;

int render_block_usage(std::string_view reason) {
    fmt::print(stderr, "analysis-probe: render-block: {}\n", reason);
    fmt::print(stderr,
               "usage: analysis-probe render-block FILE... --out OUT.wav [--device-rate HZ] [--rate R] "
               "[--loop START:END] [--gain G]... [--master G] [--ramp S] "
               "[--end rewind|hold|wrap|stop-at:SECONDS] [--seek SECONDS] [--block N] [--seconds S]\n");
    return 2;
}

// Loop, seek and length stay in seconds, and the end behaviour stays text, because the device rate
// that turns them into frames may come later on the command line. The files, the output name and
// the end text are views into argv.
struct RenderBlockRequest {
    std::vector<std::string_view> files;
    std::optional<std::string_view> out;
    std::uint32_t device_rate = 48000;
    std::optional<std::pair<double, double>> loop_seconds;
    std::optional<double> seek_seconds;
    std::optional<double> seconds;
    std::uint64_t block = 2048;
    std::string_view end = "rewind";
    sync_core::TransportSettings record;
};

std::optional<EndBehaviour> end_behaviour_named(std::string_view name, std::uint32_t device_rate) {
    if (name == "rewind") return EndBehaviour::rewind();
    if (name == "hold") return EndBehaviour::hold();
    if (name == "wrap") return EndBehaviour::wrap();
    constexpr std::string_view stop_prefix = "stop-at:";
    if (name.starts_with(stop_prefix)) {
        // "stop-at:2" at 48000 Hz means frame 96000. A number that does not parse falls through to
        // the empty result, the same as an unknown name.
        if (const auto at = probe_number<double>(name.substr(stop_prefix.size()))) {
            return EndBehaviour::stop_at(sync_core::seconds_to_frame(*at, device_rate));
        }
    }
    return std::nullopt;
}

// The options into a request; the text of the first problem otherwise.
std::expected<RenderBlockRequest, std::string> parse_render_block(int argc, char** argv) {
    RenderBlockRequest request;
    // Set before the options are read: --ramp can replace the ramp time, while no option changes
    // playing.
    request.record.playing = 1;
    request.record.ramp_seconds = sync_core::application_ramp_seconds;
    for (int i = 0; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (!option.starts_with("--")) {
            request.files.push_back(option);
            continue;
        }
        // Each option here takes a value, so one check serves them all and the unknown ones too.
        if (i + 1 >= argc) {
            return std::unexpected(fmt::format("{} needs a value", option));
        }
        const std::string_view value = argv[++i];
        bool ok = true;
        if (option == "--out") {
            request.out = value;
        } else if (option == "--device-rate") {
            // The player's own range, checked here before any track is
            // resampled: a rate of 4 GHz would ask for gigabytes first.
            const auto v = probe_number<std::uint32_t>(value);
            // Only a number that parsed is compared with the range and gets the detailed message;
            // other text leaves `ok` false and ends in the general "bad value" message.
            if (v && (*v < stream_core::lowest_output_rate || *v > stream_core::highest_output_rate)) {
                return std::unexpected(fmt::format("--device-rate {} Hz is outside {} to {} Hz", *v,
                                                   stream_core::lowest_output_rate, stream_core::highest_output_rate));
            }
            ok = v.has_value();
            request.device_rate = v.value_or(request.device_rate);
        } else if (option == "--rate") {
            const auto v = probe_number<double>(value);
            ok = v.has_value();
            request.record.rate = v.value_or(1.0);
        } else if (option == "--loop") {
            const std::size_t colon = value.find(':');
            const auto start = probe_number<double>(value.substr(0, colon));
            const auto end = colon == std::string_view::npos ? std::nullopt
                                                             : probe_number<double>(value.substr(colon + 1));
            ok = start.has_value() && end.has_value();
            if (ok) {
                request.loop_seconds = std::pair(*start, *end);
            }
        } else if (option == "--gain") {
            const auto v = probe_number<float>(value);
            ok = v.has_value();
            // Gains are appended, so the first --gain is entry 0, the second entry 1. The 1.0
            // pushed for a bad value is never used, since the request is dropped below.
            request.record.channel_gains.push_back(v.value_or(1.0f));
        } else if (option == "--master") {
            const auto v = probe_number<float>(value);
            ok = v.has_value();
            request.record.master_gain = v.value_or(1.0f);
        } else if (option == "--ramp") {
            const auto v = probe_number<float>(value);
            ok = v.has_value();
            request.record.ramp_seconds = v.value_or(0.0f);
        } else if (option == "--end") {
            request.end = value;
        } else if (option == "--seek") {
            request.seek_seconds = probe_number<double>(value);
            ok = request.seek_seconds.has_value();
        } else if (option == "--block") {
            const auto v = probe_number<std::uint64_t>(value);
            // Accepts 1 to 1048576 frames. A block of 0 would leave the render loop without
            // progress, and the upper bound keeps each channel buffer at 4 MiB.
            ok = v.has_value() && *v > 0 && *v <= 1u << 20;
            request.block = v.value_or(request.block);
        } else if (option == "--seconds") {
            request.seconds = probe_number<double>(value);
            ok = request.seconds.has_value() && *request.seconds >= 0.0;
        } else {
            return std::unexpected(fmt::format("unknown option {}", option));
        }
        if (!ok) {
            return std::unexpected(fmt::format("bad value for {}: {}", option, value));
        }
    }
    if (request.files.empty()) {
        return std::unexpected(std::string("at least one FILE is required"));
    }
    if (!request.out) {
        return std::unexpected(std::string("--out is required"));
    }
    // Resolved only now that the device rate is final: "--end stop-at:2 --device-rate 44100" must
    // give frame 88200, not the 96000 of the default rate.
    const auto end = end_behaviour_named(request.end, request.device_rate);
    if (!end) {
        return std::unexpected(fmt::format("bad value for --end: {}", request.end));
    }
    request.record.end_behaviour = *end;
    if (request.loop_seconds) {
        // Both ends are converted at the final device rate: "1:2.5" at 48000 Hz gives frames 48000
        // and 120000.
        request.record.loop =
            sync_core::transport_loop(sync_core::seconds_to_frame(request.loop_seconds->first, request.device_rate),
                                      sync_core::seconds_to_frame(request.loop_seconds->second, request.device_rate));
    }
    // Without --seconds the render loop waits for the renderer to end, so these two cases have to
    // be refused here. The test looks at the loop in the record, which is what the renderer will
    // see.
    if (!request.seconds && (request.record.loop || end->kind == sync_core::EndBehaviourKind::Wrap)) {
        return std::unexpected(std::string("a loop or --end wrap never ends: give --seconds"));
    }
    return request;
}

// The frames of a block from playhead `start` before the end is reached,
// advancing as the renderer does (used without a loop or a skip range).
std::size_t frames_before_end(double start, double rate, double end_limit, std::size_t block) {
    // The rate is added step by step instead of multiplied, so rounding builds up as it does in
    // the renderer. From 95 at rate 1.5 with the limit at 100, the positions are 95, 96.5, 98,
    // 99.5 and 101, so 4 frames count. A start at or past the limit gives 0.
    double position = start;
    for (std::size_t i = 0; i < block; ++i) {
        if (position >= end_limit) {
            return i;
        }
        position += rate;
    }
    return block;
}

}  // namespace

int run_render_block_command(int argc, char** argv) {
    auto parsed = parse_render_block(argc, argv);
    if (!parsed) {
        return render_block_usage(parsed.error());
    }
    RenderBlockRequest& request = *parsed;

    // Recordings' limits, but any sample rate: the tracks are resampled.
    codec_core::AudioDecodeLimits limits = lorvane_engine::recording_decode_limits();
    limits.min_sample_rate = 1;
    limits.max_sample_rate = std::numeric_limits<std::uint32_t>::max();
    std::vector<playback_core::PlayerTrack> tracks;
    std::vector<std::string_view> kinds;
    for (const std::string_view file : request.files) {
        auto decoded = codec_core::decode_audio_path(std::string(file), limits);
        if (!decoded) {
            fmt::print(stderr, "analysis-probe: {}: {}\n", file, codec_core::to_string(decoded.error()));
            return 1;
        }
        auto buffer = std::make_shared<const pcm_core::AudioBuffer>(std::move(*decoded));
        auto track = playback_core::prepare_shared_track({std::string(file), buffer, nullptr}, request.device_rate);
        if (!track) {
            fmt::print(stderr, "analysis-probe: {}: {}\n", file, sync_core::to_string(track.error()));
            return 1;
        }
        // Kept as text for the summary, in file order, because the tracks themselves are moved
        // into the renderer below.
        kinds.push_back(std::holds_alternative<playback_core::DirectTrack>(*track) ? "direct" : "resampled");
        tracks.push_back(std::move(*track));
    }

    // As the player starts: the initial record at the mix's gains (so that
    // no channel ramps down from 1), then the application's.
    sync_core::TransportSettings initial = sync_core::TransportSettings::initial();
    initial.channel_gains = request.record.channel_gains;
    initial.master_gain = request.record.master_gain;
    playback_core::BuiltRenderer built =
        playback_core::build_renderer(request.device_rate, std::move(tracks), initial, 0);
    playback_core::StudioRenderer& renderer = built.renderer;
    built.control.transport.post_latest_state(request.record);
    if (request.seek_seconds) {
        renderer.shared->request_seek(sync_core::seconds_to_frame(*request.seek_seconds, request.device_rate));
    }
    // An empty block takes the record and the seek.
    playback_core::render_studio_block(renderer, {}, {});

    // An empty value means "until the renderer ends"; the loop below branches on it throughout.
    const std::optional<std::uint64_t> wanted =
        request.seconds ? std::optional(sync_core::seconds_to_frame(*request.seconds, request.device_rate))
                        : std::nullopt;
    // Read after the empty block: before it, the renderer would still show the initial record's
    // end behaviour instead of the requested one.
    const sync_core::EndBehaviour end = renderer.end_behaviour;
    const double end_limit = static_cast<double>(
        end.kind == sync_core::EndBehaviourKind::StopAt ? std::min(end.stop_frame, renderer.longest_frames)
                                                        : renderer.longest_frames);
    std::vector<float> left(request.block);
    std::vector<float> right(request.block);
    std::vector<float> interleaved;
    std::uint64_t rendered = 0;
    // With a wanted length the loop runs on even if the renderer ends earlier, so the file has
    // exactly that many frames; 0 skips the loop. For 4800 frames and blocks of 2048 the passes
    // render 2048, 2048 and 704.
    while (wanted ? rendered < *wanted : !renderer.ended) {
        const std::size_t n = wanted ? static_cast<std::size_t>(std::min<std::uint64_t>(request.block, *wanted - rendered))
                                     : left.size();
        // Saved before rendering, which moves the playhead; the trimming below needs the position
        // where this block began.
        const double start = renderer.position;
        playback_core::render_studio_block(renderer, std::span(left).first(n), std::span(right).first(n));
        // Only the block in which the end is reached is cut, so that the file stops with the
        // material and not at a block boundary. With --seconds nothing is trimmed.
        const std::size_t kept =
            !wanted && renderer.ended ? frames_before_end(start, renderer.rate, end_limit, n) : n;
        for (std::size_t i = 0; i < kept; ++i) {
            interleaved.push_back(left[i]);
            interleaved.push_back(right[i]);
        }
        rendered += kept;
        // A renderer that has stopped playing without reporting its end would otherwise keep this
        // loop running forever.
        if (!wanted && !renderer.playing && !renderer.ended) {
            break;  // nothing moves any more
        }
    }

    const pcm_core::AudioBuffer mix{pcm_core::PcmLayout::stereo(), std::move(interleaved), request.device_rate,
                                    false};
    // Written before the summary is printed, so a JSON line on standard output means that the file
    // was published.
    if (auto written = write_wav_output(std::filesystem::path(std::string(*request.out)), mix); !written) {
        fmt::print(stderr, "analysis-probe: {}\n", written.error());
        return 1;
    }
    const sync_core::PlaybackSnapshot snapshot = sync_core::read_snapshot(*renderer.shared, request.device_rate);
    // The doubled braces print as single ones. The join separator carries the inner quotes and the
    // format the outer ones, so two tracks print as ["direct", "resampled"]. "frames" counts the
    // output frames written, while "position_frames" is the playhead from the shared state, so the
    // two need not agree, for example at a rate other than 1.
    fmt::print("{{\"frames\": {}, \"rate\": {}, \"tracks\": [\"{}\"], \"position_frames\": {}, \"playing\": {}, "
               "\"ended\": {}}}\n",
               rendered, request.device_rate, fmt::join(kinds, "\", \""), snapshot.position_frames, snapshot.playing,
               snapshot.ended);
    return 0;
}

}  // namespace analysis_probe
