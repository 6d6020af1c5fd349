// The whole analysis with the installed runtime and Basic Pitch model, on
// takes made here: the stages that run side by side (tempo beside the
// notes, the Basic Pitch windows, the tempo library's detectors and its
// spectrogram) must not change one bit of the result, so the bundle saved
// after one worker and after four is the same file.
#include <cmath>
#include <cstdint>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis_test_support.hpp"
#include "job_test_support.hpp"
#include "lorvane_engine/infra/bundle/project_bundle.hpp"
#include "lorvane_engine/service/analysis/model_services.hpp"
#include "lorvane_engine/service/analysis/run_analysis.hpp"

namespace lorvane_engine {
namespace {

struct Tone {
    double start_s;
    double length_s;
    int midi;
    double amplitude;
};

// A struck-string tone: six harmonics, each decaying faster than the one
// below, with a 5 ms attack and a 30 ms release after `length_s`.
void add_tone(std::vector<float>& mono, std::uint32_t rate, const Tone& tone) {
    const double hz = 440.0 * std::pow(2.0, (tone.midi - 69) / 12.0);
    const auto first = static_cast<std::size_t>(tone.start_s * rate);
    const auto count = static_cast<std::size_t>((tone.length_s + 0.03) * rate);
    for (std::size_t i = 0; i < count && first + i < mono.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        const double envelope = std::min(1.0, t / 0.005) *
                                (t > tone.length_s ? std::max(0.0, 1.0 - (t - tone.length_s) / 0.03) : 1.0);
        double value = 0.0;
        for (int h = 1; h <= 6; ++h) {
            value += std::exp(-t * (1.5 + h)) / h * std::sin(2.0 * std::numbers::pi * hz * h * t);
        }
        mono[first + i] += static_cast<float>(tone.amplitude * envelope * value);
    }
}

// A left-hand root and triad on beats 1 and 3 and a right-hand line in
// eighths, bar after bar through C, A minor, F and G.
std::vector<Tone> two_hands(double bpm, int bars) {
    static constexpr int roots[] = {48, 45, 41, 43};
    static constexpr int thirds[] = {4, 3, 4, 4};
    const double beat = 60.0 / bpm;
    std::vector<Tone> tones;
    for (int bar = 0; bar < bars; ++bar) {
        const double t0 = 0.25 + bar * 4 * beat;
        const int root = roots[bar % 4];
        const int third = thirds[bar % 4];
        for (const double at : {0.0, 2.0}) {
            for (const int interval : {0, third, 7}) {
                tones.push_back({t0 + at * beat, 1.8 * beat, root + 12 + interval, 0.18});
            }
        }
        tones.push_back({t0, 3.8 * beat, root, 0.25});
        for (int eighth = 0; eighth < 8; ++eighth) {
            const int step = (eighth * 5 + bar) % 3;
            const int pitch = root + 24 + (step == 0 ? 0 : step == 1 ? third : 7) + (eighth % 4 == 3 ? 12 : 0);
            tones.push_back({t0 + eighth * 0.5 * beat, 0.45 * beat, pitch, 0.3});
        }
    }
    return tones;
}

AudioTrack take(const std::vector<Tone>& tones, double seconds, std::uint32_t rate, bool stereo) {
    std::vector<float> mono(static_cast<std::size_t>(seconds * rate));
    for (const Tone& tone : tones) {
        add_tone(mono, rate, tone);
    }
    if (!stereo) {
        return build_track_buffer(test::mono_buffer(std::move(mono), rate));
    }
    // The right channel a little quieter, so the mix is a real mean.
    std::vector<float> interleaved(2 * mono.size());
    for (std::size_t i = 0; i < mono.size(); ++i) {
        interleaved[2 * i] = mono[i];
        interleaved[2 * i + 1] = 0.8F * mono[i];
    }
    return build_track_buffer(test::stereo_buffer(std::move(interleaved), rate));
}

std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t le32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    }
    return value;
}

std::uint16_t le16(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      static_cast<unsigned char>(bytes[at + 1]) << 8);
}

// The bundle's bytes with the modification time of every entry (in its
// local header and its central directory record) set to zero: the only
// bytes two saves of one project at different moments may differ in. An
// empty text when the archive's records do not follow one another.
std::string without_write_times(std::string zip) {
    std::size_t at = 0;
    while (at + 30 <= zip.size() && le32(zip, at) == 0x04034b50) {
        std::fill_n(zip.begin() + static_cast<std::ptrdiff_t>(at + 10), 4, '\0');
        at += 30 + le16(zip, at + 26) + le16(zip, at + 28) + le32(zip, at + 18);
    }
    while (at + 46 <= zip.size() && le32(zip, at) == 0x02014b50) {
        std::fill_n(zip.begin() + static_cast<std::ptrdiff_t>(at + 12), 4, '\0');
        at += 46 + le16(zip, at + 28) + le16(zip, at + 30) + le16(zip, at + 32);
    }
    if (at + 22 > zip.size() || le32(zip, at) != 0x06054b50) {
        return {};
    }
    return zip;
}

TEST(AnalysisWorkers, OneWorkerAndFourSaveTheSameBundle) {
    struct Case {
        const char* name;
        AudioTrack original;
    };
    const Case cases[] = {
        {"mono 22,050 Hz at 100 BPM", take(two_hands(100.0, 4), 10.5, 22050, false)},
        {"stereo 44,100 Hz at 132 BPM", take(two_hands(132.0, 5), 9.5, 44100, true)},
    };
    const test::ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AnalysisSettings settings{0.5F, 60, false};
        std::vector<AnalysisOutput> outputs;
        for (const unsigned workers : {1U, 4U}) {
            const CancelToken cancel;
            JobProgress progress;
            auto output = run_analysis(installed_model_services(), c.original, "Take", settings, cancel, progress,
                                       workers);
            ASSERT_TRUE(output) << output.error();
            outputs.push_back(std::move(*output));
        }
        ASSERT_GT(outputs[0].project.notes.size(), 10U) << "the take must give notes for the comparison to mean much";
        ASSERT_FALSE(outputs[0].project.chords.empty());
        const auto first = save_bundle(dir.path() / "one.lvpack", outputs[0].project, outputs[0].tracks,
                                       PianoPatch::Acoustic);
        const auto second = save_bundle(dir.path() / "four.lvpack", outputs[1].project, outputs[1].tracks,
                                        PianoPatch::Acoustic);
        ASSERT_TRUE(first) << first.error();
        ASSERT_TRUE(second) << second.error();
        const std::string one = without_write_times(file_bytes(*first));
        const std::string four = without_write_times(file_bytes(*second));
        ASSERT_FALSE(one.empty());
        EXPECT_TRUE(one == four) << "the bundles of one worker and of four differ";
    }
}

}  // namespace
}  // namespace lorvane_engine
