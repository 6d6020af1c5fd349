/*
 * Turns the words after the subcommand into a request, decodes the named files into memory, starts
 * one output over them and polls the player until it fails, ends or has run long enough. Arguments
 * are checked in full before any file is opened, and every file is decoded before the output
 * starts, so no sound is heard from a command that is refused. The tracks and their kinds are
 * collected in command-line order and in step: entry i of one list belongs to entry i of the
 * other.
 */
#include "play_command.hpp"

#include <chrono>
#include <cstdio>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "codec_core/audio_decode.hpp"
#include "lorvane_engine/infra/sound/session_player.hpp"
#include "lorvane_engine/service/jobs/open_job.hpp"
#include "probe_number.hpp"

namespace analysis_probe {
namespace {

using lorvane_engine::TrackKind;

int play_usage(std::string_view reason) {
    fmt::print(stderr, "analysis-probe: play: {}\n", reason);
    fmt::print(stderr,
               "usage: analysis-probe play [--device NAME] [--no-realtime] [--rate R] [--loop A:B] [--seek S] "
               "[--seconds S] KIND=FILE...\n"
               "       KIND: original, keyboard, backing, score, click\n");
    return 2;
}

// The file names are views into argv and must not outlive it, while the device name is an owned
// copy. An empty optional means the option was not given.
struct PlayRequest {
    std::optional<std::string> device;
    bool realtime = true;
    double rate = 1.0;
    std::optional<std::pair<double, double>> loop;
    std::optional<double> seek;
    std::optional<double> seconds;
    std::vector<std::pair<TrackKind, std::string_view>> files;
};

std::optional<TrackKind> play_kind_named(std::string_view name) {
    if (name == "original") return TrackKind::Original;
    if (name == "keyboard") return TrackKind::Keyboard;
    if (name == "backing") return TrackKind::Backing;
    if (name == "score") return TrackKind::Score;
    if (name == "click") return TrackKind::Click;
    return std::nullopt;
}

std::expected<PlayRequest, std::string> parse_play(int argc, char** argv) {
    PlayRequest request;
    for (int i = 0; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (!word.starts_with("--")) {
            const std::size_t equals = word.find('=');
            const auto kind = equals == std::string_view::npos ? std::nullopt : play_kind_named(word.substr(0, equals));
            // The order of the tests matters: without an equals sign the kind is empty and the
            // check stops before npos + 1, which would wrap to 0. In "score=a.wav" the sign is at
            // 5, so the file is "a.wav"; "score=" has 5 + 1 == 6, its whole size, and is refused
            // for its empty name. Only the first sign splits, so a file name may contain more of
            // them.
            if (!kind || equals + 1 == word.size()) {
                return std::unexpected(fmt::format("not KIND=FILE: {}", word));
            }
            request.files.emplace_back(*kind, word.substr(equals + 1));
            continue;
        }
        // The one option without a value, so it is handled before the check below; as the last
        // word it would otherwise be refused for lacking one.
        if (word == "--no-realtime") {
            request.realtime = false;
            continue;
        }
        if (i + 1 >= argc) {
            return std::unexpected(fmt::format("{} needs a value", word));
        }
        // Stepping the index here consumes the value, so the loop does not read it again as an
        // option or a file.
        const std::string_view value = argv[++i];
        bool ok = true;
        if (word == "--device") {
            request.device = std::string(value);
        } else if (word == "--rate") {
            const auto rate = probe_number<double>(value);
            ok = rate.has_value();
            request.rate = rate.value_or(1.0);
        } else if (word == "--loop") {
            // "1.5:4" gives 1.5 and 4. Without a colon the first substr takes the whole text and
            // may parse, but the end stays empty, so the option is refused.
            const std::size_t colon = value.find(':');
            const auto start = probe_number<double>(value.substr(0, colon));
            const auto end =
                colon == std::string_view::npos ? std::nullopt : probe_number<double>(value.substr(colon + 1));
            ok = start.has_value() && end.has_value();
            if (ok) {
                request.loop = std::pair(*start, *end);
            }
        } else if (word == "--seek") {
            request.seek = probe_number<double>(value);
            ok = request.seek.has_value();
        } else if (word == "--seconds") {
            request.seconds = probe_number<double>(value);
            // Zero is accepted and stops playback at the first poll. The comparison also refuses
            // "nan", which from_chars reads as a number.
            ok = request.seconds.has_value() && *request.seconds >= 0.0;
        } else {
            return std::unexpected(fmt::format("unknown option {}", word));
        }
        if (!ok) {
            return std::unexpected(fmt::format("bad value for {}: {}", word, value));
        }
    }
    if (request.files.empty()) {
        return std::unexpected(std::string("at least one KIND=FILE is required"));
    }
    return request;
}

int play_fail(std::string_view text) {
    fmt::print(stderr, "analysis-probe: {}\n", text);
    return 1;
}

}  // namespace

int run_play_command(int argc, char** argv) {
    auto parsed = parse_play(argc, argv);
    if (!parsed) {
        return play_usage(parsed.error());
    }
    const PlayRequest& request = *parsed;

    // Recordings' limits, but any sample rate: the player resamples.
    codec_core::AudioDecodeLimits limits = lorvane_engine::recording_decode_limits();
    limits.min_sample_rate = 1;
    limits.max_sample_rate = std::numeric_limits<std::uint32_t>::max();
    std::vector<lorvane_engine::TrackBuffer> tracks;
    std::vector<TrackKind> kinds;
    for (const auto& [kind, file] : request.files) {
        auto decoded = codec_core::decode_audio_path(std::string(file), limits);
        if (!decoded) {
            return play_fail(fmt::format("{}: {}", file, codec_core::to_string(decoded.error())));
        }
        tracks.push_back({kind, lorvane_engine::build_track_buffer(std::move(*decoded))});
        kinds.push_back(kind);
    }

    const sync_core::OutputConfig config{request.device, std::nullopt, 2048, request.realtime};
    auto started = stream_core::start_playback(config, lorvane_engine::playback_sources(tracks),
                                             sync_core::TransportSettings::initial(), 0);
    if (!started) {
        return play_fail(sync_core::to_string(started.error()));
    }
    auto output = std::make_shared<stream_core::PlaybackHandle>(std::move(*started));
    auto [wake, observer] = lorvane_engine::make_wake_channel();
    // Fetched while this function still holds the output: the construction below moves the pointer
    // into the player and leaves the local one null.
    auto pitch = output->pitch();
    lorvane_engine::SessionPlayer player{std::move(wake), std::make_shared<std::atomic<bool>>(false), kinds,
                                         std::move(output), std::move(pitch)};

    lorvane_engine::MixerSettings mix = lorvane_engine::MixerSettings::defaults();
    for (const TrackKind kind : kinds) {
        // The mute table is indexed by the kind's numeric value, so naming a kind twice just
        // clears the same entry again.
        mix.muted[static_cast<std::size_t>(kind)] = false;
        mix.click_enabled = mix.click_enabled || kind == TrackKind::Click;
    }
    mix.rate = request.rate;
    mix.loop = request.loop;
    mix.playing = true;
    if (request.seek) {
        // The seek is requested before the settings that ask for playing, so it is already posted
        // when playback is told to begin.
        player.seek(*request.seek);
    }
    player.apply_settings(mix);
    fmt::print("device rate {}\n", player.output->sample_rate());

    const auto begun = std::chrono::steady_clock::now();
    auto next = begun;
    for (;;) {
        // The deadline advances from the previous deadline, not from the current time, so the time
        // spent polling and printing does not add up: wake-ups stay due at 100, 200 and 300 ms.
        next += std::chrono::milliseconds(100);
        std::this_thread::sleep_until(next);
        if (const auto failure = player.stream_error()) {
            return play_fail(*failure);
        }
        const lorvane_engine::PlayerPosition position = player.position();
        fmt::print("position {:.3f}\n", position.seconds);
        std::fflush(stdout);
        if (position.ended) {
            fmt::print("ended\n");
            break;
        }
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        // Checked only once per tick and after the end of the material: --seconds 0.25 normally
        // stops at the 300 ms tick, after three position lines, and a tick that meets both
        // conditions reports "ended".
        if (request.seconds && elapsed >= *request.seconds) {
            fmt::print("stopped\n");
            break;
        }
    }
    return 0;
}

}  // namespace analysis_probe
