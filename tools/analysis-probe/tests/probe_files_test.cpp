// The probe's readers and writers against hostile and unlucky files: every
// case ends with its refusal text or its result, in a child process with a
// time limit and an address-space limit (the memory a refused file must
// never take); and a fixed-seed mutation loop over a valid patch.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "fx_chain.hpp"
#include "fx_core/graph/effect_compile.hpp"
#include "fx_core/graph/runtime.hpp"
#include "modular_plan_command.hpp"
#include "probe_output.hpp"
#include "dsp_core/memory.hpp"
#include "synth_core/instrument.hpp"
#include "synth_core/modular_storage.hpp"
#include "synth_core/prepared_sample.hpp"
#include "test_support/bounded_run.hpp"

namespace analysis_probe {
namespace {

namespace fs = std::filesystem;
namespace modular = synth_core::modular;
using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1024 * 1024;

// A fresh directory for one test, removed with all its contents at the end of the scope. Each test
// declares it first, so it is destroyed after the locals that follow it.
class ScratchDir {
public:
    ScratchDir() {
        // mkdtemp overwrites the six X characters in place with a unique suffix, so the pattern
        // has to be a writable string and not a literal or a temporary path's text.
        std::string pattern = (fs::temp_directory_path() / "probe-files-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~ScratchDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void write_file(const fs::path& path, std::string_view bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and a
    // reader called next sees the whole file. An older file of the name is truncated.
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A 16-bit mono WAV of `frames` frames of a quiet ramp at 44.1 kHz.
void write_wav(const fs::path& path, std::uint32_t frames) {
    // WAV fields are little-endian: the low byte goes out first, so 44100 (0xAC44) is written as
    // 44 AC 00 00 whatever the byte order of the host.
    const auto u32 = [](std::string& out, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    const auto u16 = [](std::string& out, std::uint16_t v) {
        out += static_cast<char>(v & 0xFF);
        out += static_cast<char>(v >> 8);
    };
    std::string bytes = "RIFF";
    // The RIFF size leaves out its own 8 leading bytes: 44 bytes of header less 8 is 36, plus 2
    // bytes a frame. For 2000 frames it is 4036 and the file has 4044 bytes.
    u32(bytes, 36 + 2 * frames);
    bytes += "WAVEfmt ";
    u32(bytes, 16);
    u16(bytes, 1);
    u16(bytes, 1);
    u32(bytes, 44100);
    // Bytes per second: 44100 frames of one 2-byte sample.
    u32(bytes, 88200);
    u16(bytes, 2);
    u16(bytes, 16);
    bytes += "data";
    u32(bytes, 2 * frames);
    // The ramp climbs by 40 a frame and restarts after 200 frames, so it peaks at 199 x 40 = 7960,
    // about a quarter of full scale, and never goes negative.
    for (std::uint32_t i = 0; i < frames; ++i) u16(bytes, static_cast<std::uint16_t>((i % 200) * 40));
    write_file(path, bytes);
}

// `count` SamplePlayer nodes naming `sample`, the first returned.
std::string sample_patch(std::size_t count, std::string_view sample) {
    // Ids run from 1 to count in order, so the "return": 1 below names a node that exists as long
    // as count is at least 1.
    std::string nodes;
    for (std::size_t i = 1; i <= count; ++i) {
        nodes += fmt::format(R"({}{{"id": {}, "kind": "SamplePlayer", "sample": "{}"}})", i == 1 ? "" : ", ", i, sample);
    }
    return fmt::format(R"({{"nodes": [{}], "return": 1}})", nodes);
}

// A mixer whose first input takes `connections` connections from a noise
// node, and whose level takes `modulations` modulation terms from it.
std::string wired_patch(std::size_t connections, std::size_t modulations) {
    std::string from;
    // The same connection is repeated, so the input's length is the only thing that varies between
    // the cases; with a count of 0 the list is empty but still present.
    for (std::size_t i = 0; i < connections; ++i) from += i == 0 ? R"({"node": 2})" : R"(, {"node": 2})";
    std::string terms;
    for (std::size_t i = 0; i < modulations; ++i) {
        terms += fmt::format(R"({}{{"parameter": "Input 1", "node": 2, "depth": 0.1}})", i == 0 ? "" : ", ");
    }
    return fmt::format(R"({{"nodes": [{{"id": 1, "kind": "Mixer", "inputs": [{{"from": [{}]}}], "modulation": [{}]}},)"
                       R"( {{"id": 2, "kind": "Noise"}}], "return": 1}})",
                       from, terms);
}

// One Oscillator whose `field` holds `count` copies of `record`, in an
// object (`map`) or an array.
std::string many_records(std::string_view field, std::string_view record, std::size_t count, bool map) {
    std::string records;
    // The million-record cases would otherwise regrow the string many times; each record takes its
    // own length plus the two characters of the separator.
    records.reserve(count * (record.size() + 2));
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) records += ", ";
        records += record;
    }
    // With map set, the records are key and value pairs and the same key is repeated count times,
    // which still counts as count values in the expected refusal.
    return fmt::format(R"({{"nodes": [{{"id": 1, "kind": "Oscillator", "{}": {}{}{}}}], "return": 1}})", field,
                       map ? "{" : "[", records, map ? "}" : "]");
}

// A wavetable bank of `frames` one-harmonic frames, one level, `length`
// samples a frame: frames x length samples.
std::string bank(std::uint32_t id, std::size_t frames, std::uint32_t length) {
    std::string records;
    // Each frame holds a single amplitude, so the text stays short however many samples the bank
    // would take once built: 128 frames at length 65536 stand for 8388608 samples in a few
    // kilobytes of JSON.
    for (std::size_t i = 0; i < frames; ++i) records += i == 0 ? R"({"amplitudes": [1]})" : R"(, {"amplitudes": [1]})";
    return fmt::format(R"({{"id": {}, "frames": [{}], "levels": [1], "length": {}}})", id, records, length);
}

// The banks declared, and one Wavetable node for each bank in `read`
// ("bank" left out for a negative id), the first returned.
std::string bank_patch(const std::vector<std::string>& banks, const std::vector<int>& read) {
    std::string nodes;
    for (std::size_t i = 0; i < read.size(); ++i) {
        // Node ids are the positions in read plus 1 and are independent of the bank ids, so {2, 1}
        // makes node 1 read bank 2 and node 2 read bank 1.
        nodes += fmt::format(R"({}{{"id": {}, "kind": "Wavetable"{}}})", i == 0 ? "" : ", ", i + 1,
                             read[i] < 0 ? std::string() : fmt::format(R"(, "bank": {})", read[i]));
    }
    return fmt::format(R"({{"wavetables": [{}], "nodes": [{}], "return": 1}})", fmt::join(banks, ", "), nodes);
}

// "ok" with the node count, or "error | reason".
std::string outcome(const std::expected<modular::SharedModularGraph, PatchRefusal>& graph) {
    // Flattens both ends of a load into one string, because a bounded run hands back text and the
    // cases compare text. The graph itself stays in the child.
    if (graph) return fmt::format("ok {} nodes", (*graph)->nodes.size());
    return graph.error().error + " | " + graph.error().reason;
}

// Runs a table of patches through the loader, each in its own bounded child, and compares the
// outcome's text. The limits are part of the check: a loader that waits, or that allocates before
// it has counted, does not come back with Returned and fails the case even if its message would
// have been right.
TEST(PatchFiles, HostileFilesEndWithTheirRefusalInBoundedTimeAndMemory) {
    ScratchDir dir;
    const fs::path& d = dir.path();
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here,
    // so the loader has to look at the file's type first.
    ASSERT_EQ(::mkfifo((d / "fifo.json").c_str(), 0600), 0);
    {
        // Larger than the limit without a byte written: refused by its size.
        std::ofstream(d / "huge.json").close();
        // Growing an empty file this way sets its size without writing data: 17 x 1048576 =
        // 17825792 bytes, the number the refusal must quote, against a limit of 16777216.
        fs::resize_file(d / "huge.json", 17 * kMiB);
    }
    // The two recordings have the same bytes but are separate files. The hard link below is a
    // second name for the first file. Together they tell sharing by file apart from sharing by
    // name or by content.
    write_wav(d / "a.wav", 2000);
    write_wav(d / "b.wav", 2000);
    fs::create_hard_link(d / "a.wav", d / "a-again.wav");
    write_wav(d / "empty.wav", 0);
    // Confirms that the file is a complete header with no frames, so the refusal below is about
    // missing audio and not a truncated file.
    ASSERT_EQ(fs::file_size(d / "empty.wav"), 44u);
    // Both things are wrong with this patch: too many nodes and a sample without audio. The
    // expected text names the node count, which shows that the count is checked before a sample is
    // opened.
    write_file(d / "many-empty.json", sample_patch(200, "empty.wav"));
    write_file(d / "empty.json", sample_patch(1, "empty.wav"));

    // Built once outside the table. The refusal must quote only the first 64 bytes of the name
    // together with its full length.
    const std::string fifty_mb_kind = R"({"nodes": [{"id": 1, "kind": ")" + std::string(50'000'000, 'K') +
                                      R"("}], "return": 1})";
    // One row of the table: a label for the trace, a load to run in the child, and the text it
    // must return.
    struct Case {
        const char* name;
        std::function<std::string()> run;
        std::string expected;  // the whole outcome, or its start when `prefix`
        bool prefix = false;
    };
    // Returns a closure that holds its own copy of the path, because the argument may be a
    // temporary that is gone by the time the table is run.
    const auto file = [&](const fs::path& path) { return [path] { return outcome(load_modular_patch(path.string())); }; };
    // The patch is moved into the closure and the directory copied, so the row owns what it loads.
    // The two budgets default to the loader's own limits; rows lower them to reach an edge with
    // small files, such as 3000 frames against two recordings of 2000.
    const auto text = [&](std::string patch, std::uint64_t budget = max_patch_sample_frames,
                          std::uint64_t bank_budget = max_patch_wavetable_samples) {
        return [patch = std::move(patch), budget, bank_budget, d] {
            return outcome(load_modular_patch_text(patch, d, budget, bank_budget));
        };
    };
    // 128 frames of 65536 samples: a bank at the builder's limit, some
    // 1.1 GB once built.
    const std::string full_bank_2 = bank(2, 128, 65536);
    // Most limits are tried on both sides or far past them, such as 64, 65 and a million
    // connections. With a budget of 3000 frames, 128 nodes on one 2000-frame file pass only if it
    // is decoded once, while two files need 4000 and the second is refused. The bank rows work
    // alike: 1 x 64 plus 2 x 32 samples is 128, which passes at 128 and fails at 127. A full bank
    // would outgrow the child's memory limit, so rows that hold one also show that it was not
    // built.
    const Case cases[] = {
        {"a FIFO is refused without waiting for a writer", file(d / "fifo.json"),
         "the patch is not readable | cannot read " + (d / "fifo.json").string() + ": not a regular file"},
        {"/dev/zero is refused by its type", file("/dev/zero"),
         "the patch is not readable | cannot read /dev/zero: not a regular file"},
        {"a file past 16 MiB is refused by its size", file(d / "huge.json"),
         "the patch is not readable | " + (d / "huge.json").string() + " is 17825792 bytes (at most 16777216)"},
        {"a missing file", file(d / "none.json"),
         "the patch is not readable | cannot read " + (d / "none.json").string() + ": No such file or directory"},
        {"a 50 MB kind is echoed cut", text(fifty_mb_kind),
         "the patch is not readable | unknown kind \"" + std::string(64, 'K') + "… (50000000 bytes)\""},
        {"control characters in a kind are escaped",
         text(R"({"nodes": [{"id": 1, "kind": "\u001b[31mOsc\u0007"}], "return": 1})"),
         "the patch is not readable | unknown kind \"\\x1b[31mOsc\\x07\""},
        {"a payload name is echoed cut",
         text(R"({"nodes": [{"id": 1, "kind": "Oscillator", "waveform": ")" + std::string(1000, 'w') +
              R"("}], "return": 1})"),
         "the patch is not readable | node 1: Oscillator has no waveform \"" + std::string(64, 'w') +
             "… (1000 bytes)\""},
        {"a sample without frames is refused, not a fatal stop", file(d / "empty.json"),
         "the sample is not readable | empty.wav: The file contains no audio samples."},
        {"200 nodes are counted before any sample is loaded", file(d / "many-empty.json"),
         "the patch is not readable | 200 nodes (at most 128)"},
        {"128 nodes naming one recording decode it once", text(sample_patch(128, "a.wav"), 3000), "ok 128 nodes"},
        {"two names of one file decode it once",
         text(R"({"nodes": [{"id": 1, "kind": "SamplePlayer", "sample": "a.wav"},)"
              R"( {"id": 2, "kind": "SamplePlayer", "sample": "a-again.wav"}], "return": 1})",
              3000),
         "ok 2 nodes"},
        {"distinct recordings share the budget",
         text(R"({"nodes": [{"id": 1, "kind": "SamplePlayer", "sample": "a.wav"},)"
              R"( {"id": 2, "kind": "SamplePlayer", "sample": "b.wav"}], "return": 1})",
              3000),
         "the sample is not readable | b.wav: audio decoded frame count exceeds its limit (", true},
        {"a million connections into one input", text(wired_patch(1'000'000, 0)),
         "the patch is not readable | node 1: input 0 has 1000000 connections (at most 64)"},
        {"64 connections into one input", text(wired_patch(64, 0)), "ok 2 nodes"},
        {"65 connections into one input", text(wired_patch(65, 0)),
         "the patch is not readable | node 1: input 0 has 65 connections (at most 64)"},
        {"256 modulation terms", text(wired_patch(1, 256)), "ok 2 nodes"},
        {"300 modulation terms", text(wired_patch(1, 300)),
         "the patch is not readable | node 1: 300 modulation terms (at most 256)"},
        {"a million inputs", text(many_records("inputs", "{}", 1'000'000, false)),
         "the patch is not readable | node 1: 1000000 inputs (at most 32)"},
        {"a million values", text(many_records("values", "\"Level\": 1", 1'000'000, true)),
         "the patch is not readable | node 1: 1000000 values (at most 4096)"},
        {"four banks at the builder's limit are refused before any is built",
         text(bank_patch({bank(1, 128, 65536), full_bank_2, bank(3, 128, 65536), bank(4, 128, 65536)}, {1, 2, 3, 4})),
         "the wavetable is not playable | wavetable 2: 8388608 samples take the patch's banks to 16777216 samples "
         "(at most 8388608)"},
        {"a bank no node reads is never built", text(bank_patch({bank(1, 1, 64), full_bank_2}, {1})), "ok 1 nodes"},
        {"banks within the budget to the sample", text(bank_patch({bank(1, 1, 64), bank(2, 2, 32)}, {2, 1}), 0, 128),
         "ok 2 nodes"},
        {"banks one sample past the budget", text(bank_patch({bank(1, 1, 64), bank(2, 2, 32)}, {2, 1}), 0, 127),
         "the wavetable is not playable | wavetable 2: 64 samples take the patch's banks to 128 samples (at most "
         "127)"},
        {"a Wavetable node without a bank reads bank 0", text(bank_patch({bank(0, 1, 64)}, {-1}), 0, 63),
         "the wavetable is not playable | wavetable 0: 64 samples take the patch's banks to 64 samples (at most 63)"},
        {"a bank's own refusal comes before any build",
         text(bank_patch({full_bank_2, bank(5, 1, 100)}, {2, 5})),
         "the wavetable is not playable | wavetable 5: level 0: a frame length of 100 (a power of two from 8 to "
         "65536)"},
        {"two banks under one id", text(bank_patch({bank(7, 1, 64), bank(8, 1, 64), bank(7, 1, 64)}, {8})),
         "the patch is not readable | wavetable 7 is declared twice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 1024 MiB is 1 GiB, less than one full bank takes once built, so building even one of
        // them would break the limit.
        const test_support::BoundedRun run = test_support::run_bounded(c.run, 60s, 1024 * kMiB);
        // A timeout or a crash shows here with its description, before the text of an incomplete
        // run is compared.
        ASSERT_EQ(run.end, test_support::BoundedRun::End::Returned) << test_support::describe(run);
        // The middle of this message carries a decoder limit that the test does not pin, so only
        // its start and its end are compared. The end holds for the one prefix row: 3000 frames
        // less the 2000 of a.wav leaves 1000. Another prefix row would need its own ending.
        if (c.prefix) {
            EXPECT_TRUE(run.text.starts_with(c.expected)) << run.text;
            EXPECT_TRUE(run.text.ends_with("(1000 of the patch's 3000 sample frames are left)")) << run.text;
        } else {
            EXPECT_EQ(run.text, c.expected);
        }
    }
}

// Checks sharing by identity and not by content: every node's inner sample pointer must equal the
// first node's, so 20 nodes hold one decoded recording. Equal samples in separate buffers would
// fail.
TEST(PatchFiles, NodesNamingOneRecordingShareOneDecodedSample) {
    ScratchDir dir;
    write_wav(dir.path() / "a.wav", 2000);
    const auto graph = load_modular_patch_text(sample_patch(20, "a.wav"), dir.path());
    ASSERT_TRUE(graph) << graph.error().reason;
    const auto* first = (*graph)->nodes.front().sample->sample.get();
    for (const modular::GraphNode& node : (*graph)->nodes) {
        ASSERT_NE(node.sample, nullptr);
        EXPECT_EQ(node.sample->sample.get(), first) << modular::describe(node.id);
    }
    // The shared sample keeps the length of the file, so the sharing has not cut or padded it.
    EXPECT_EQ(first->frame_count(), 2000u);
}

// Mutations of a valid patch, a fixed seed: values, names and numbers put
// where the reader expects others (most mutants still read, so the builder
// and the voices meet them), and byte flips, cuts and copies. Every mutant
// ends with a graph or a refusal; a graph is planned, built within a budget
// and rendered for a few blocks with finite output. The sanitizers watch.
TEST(PatchFiles, MutatedPatchesEndWithAGraphOrARefusal) {
    ScratchDir dir;
    write_wav(dir.path() / "s.wav", 600);
    // Two valid patches to start from. The first covers wiring, fallbacks, modulation and voice
    // settings without files; its node 1 is modulated by node 3, which is declared later. The
    // second has the nodes that read s.wav.
    const std::string seeds[] = {
        R"({"voice_mode": {"law": 3, "rise": 0.01}, "oversampling": 1, "nodes": [)"
        R"({"id": 1, "kind": "Oscillator", "waveform": "Saw", "values": {"Level": 0.5},)"
        R"( "inputs": [{"fallback": "frequency"}], "modulation": [{"parameter": "Level", "node": 3, "depth": 0.2}]},)"
        R"( {"id": 2, "kind": "Filter", "mode": "Lowpass", "values": {"Cutoff": 900, "Resonance": 0.3},)"
        R"( "inputs": [{"from": [{"node": 1, "gain": 0.8}]}]},)"
        R"( {"id": 3, "kind": "Lfo", "values": {"Rate": 2}},)"
        R"( {"id": 4, "kind": "Mixer", "inputs": [{"from": [{"node": 2}, {"node": 1, "offset": 0.1}]}, {"from": [{"node": 3}]}]},)"
        R"( {"id": 5, "kind": "UnitDelay", "inputs": [{"from": [{"node": 4}]}]}], "return": 4})",
        R"({"nodes": [{"id": 1, "kind": "SamplePlayer", "sample": "s.wav", "root_key": 60},)"
        R"( {"id": 2, "kind": "Granular", "count": 8, "sample": "s.wav", "reference_hz": 261.6},)"
        R"( {"id": 3, "kind": "Mixer", "inputs": [{"from": [{"node": 1}, {"node": 2}]}]}], "return": 3})",
    };
    // Both seeds must load unchanged. Otherwise every mutant of a broken seed could be refused for
    // that one reason and the loop would test very little.
    for (const std::string& seed : seeds) {
        const auto graph = load_modular_patch_text(seed, dir.path());
        ASSERT_TRUE(graph) << graph.error().reason;
    }
    // Tokens that keep the text JSON where they replace a value.
    const std::string_view values[] = {"null", "true", "-1", "0", "1", "1.5", "255", "256", "65536", "4294967295",
                                       "4294967296", "1e308", "-1e308", "1e-320", "\"\"", "\"Moment20\"",
                                       "\"WideValue\"", "\"Saw\"", "\"Highpass\"", "\"gate\"", "\"\\u0000\"", "[]", "{}"};
    // Names to put in place of a key. The quotes are part of each token, as they are part of the
    // span that token_at returns for a key.
    const std::string_view names[] = {"\"count\"", "\"id\"", "\"node\"", "\"output\"", "\"sample\"", "\"kind\"",
                                      "\"source_law\"", "\"signal_law\"", "\"oscillator_law\"", "\"step_flag\"",
                                      "\"mode\"", "\"Level\"", "\"Rate\"", "\"Cutoff\""};
    const std::string_view kinds[] = {"\"Wavetable\"", "\"FunctionGenerator\"", "\"CombResonator\"", "\"Unison\"",
                                      "\"SpectralMorph\"", "\"StepSequencer\"", "\"MusicalClock\"", "\"Granular\"",
                                      "\"Performance\"", "\"Output\"", "\"ContourEnvelope\"", "\"LadderFilter\""};
    // Mild numbers that many fields can accept, so that a fair share of mutants gets past the
    // reader and reaches planning and rendering.
    const std::string_view numbers[] = {"0", "1", "2", "3", "4", "5", "7", "64", "0.5", "0.001", "1000", "1e6",
                                        "20000", "2.5"};
    // A value after a colon, from `from` on (a number, a string or a
    // literal), or the key before that colon: where it starts and its length.
    const auto token_at = [](const std::string& text, std::size_t from, bool key) -> std::pair<std::size_t, std::size_t> {
        // Walks from colon to colon until one has a usable token. In "Level": 0.5} the value span
        // is the three characters 0.5, ended by the brace, and the key span is the seven
        // characters of "Level" with its quotes. The key lies before the colon, so it can start
        // before from.
        for (std::size_t colon = text.find(':', from); colon != std::string::npos; colon = text.find(':', colon + 1)) {
            if (key) {
                const std::size_t close = text.rfind('"', colon);
                // The test for 0 keeps close - 1 from wrapping round to a huge position.
                const std::size_t open = close == std::string::npos || close == 0 ? std::string::npos
                                                                                   : text.rfind('"', close - 1);
                if (open != std::string::npos) return {open, close - open + 1};
                continue;
            }
            const std::size_t begin = text.find_first_not_of(' ', colon + 1);
            // A value that opens an object or an array is passed over, and the search goes on to
            // the next colon, which is often inside it.
            if (begin == std::string::npos || text[begin] == '{' || text[begin] == '[') continue;
            std::size_t end = text[begin] == '"' ? text.find('"', begin + 1) : text.find_first_of(",}]", begin);
            // An earlier edit may have removed the closing quote or delimiter; the token then runs
            // to the end of the text. A closing quote that is found is counted in, while a comma
            // or bracket is left out.
            end = end == std::string::npos ? text.size() : end + (text[begin] == '"' ? 1 : 0);
            return {begin, end - begin};
        }
        return {std::string::npos, 0};
    };
    std::mt19937_64 random(0x5eed'1a7c);
    // Gives 0 to n - 1 and divides by n, so n must not be 0. The callers check for an empty string
    // before they pick a position in it.
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    std::size_t graphs = 0;
    std::size_t rendered = 0;
    std::size_t refusals = 0;
    constexpr int kCases = 4000;
    // Declared outside the loop because every instrument is given its address; it has to outlive
    // them all.
    const dsp_core::SynthesisMemoryBudget budget(dsp_core::ResourceLimits{std::uint64_t{64} << 20, 1u << 16});
    for (int i = 0; i < kCases; ++i) {
        // One case in ten mutates the patch with samples (each decodes its file).
        std::string patch = seeds[i % 10 == 0 ? 1 : 0];
        const int edits = 1 + static_cast<int>(pick(3));
        // An erase can take the last bytes of the patch, and picking a position in an empty string
        // would divide by zero, so the edits stop there.
        for (int e = 0; e < edits && !patch.empty(); ++e) {
            const std::size_t at = pick(patch.size());
            // Looked up again for each edit, since the previous one may have moved or destroyed
            // the tokens.
            const auto [begin, length] = token_at(patch, at, false);
            const auto [key_begin, key_length] = token_at(patch, at, true);
            // Out of twelve equal chances, three put in an arbitrary value, one a key, one a node
            // kind and four a plain number; byte change, cut and copy get one each. The weight is
            // on edits that leave the text readable as JSON.
            switch (pick(12)) {
                case 0:
                case 1:
                case 2:
                    if (begin != std::string::npos) patch.replace(begin, length, values[pick(std::size(values))]);
                    break;
                case 3:
                    if (key_begin != std::string::npos) {
                        patch.replace(key_begin, key_length, names[pick(std::size(names))]);
                    }
                    break;
                case 4:
                    if (begin != std::string::npos) patch.replace(begin, length, kinds[pick(std::size(kinds))]);
                    break;
                case 5:
                case 6:
                case 7:
                case 8:
                    // A number changed to another that the reader may take.
                    if (begin != std::string::npos && patch[begin] != '"') {
                        patch.replace(begin, length, numbers[pick(std::size(numbers))]);
                    }
                    break;
                case 9:
                    // Any byte may land here, including a zero byte, a quote or one that is not
                    // valid UTF-8.
                    patch[at] = static_cast<char>(random() % 256);
                    break;
                case 10:
                    // Takes 1 to 12 bytes; near the end of the text, erase stops at the last one.
                    patch.erase(at, 1 + pick(12));
                    break;
                default: {
                    // An element of an array (a node, an input, a connection) repeated.
                    const std::size_t open = patch.rfind('{', at);
                    // This is the first closing brace after the opening one, so an object that
                    // holds another can be copied short of its own end. Such a mutant is usually
                    // broken JSON and tests the refusal; an innermost object is copied whole.
                    const std::size_t close = open == std::string::npos ? open : patch.find('}', open);
                    const std::size_t before =
                        open == std::string::npos || open == 0 ? std::string::npos : patch.find_last_not_of(' ', open - 1);
                    if (close != std::string::npos && before != std::string::npos &&
                        (patch[before] == '[' || patch[before] == ',')) {
                        // Only an object right after a bracket or a comma is copied, which keeps
                        // out the value of a key. [{"node": 2}] becomes [{"node": 2}, {"node":
                        // 2}].
                        patch.insert(open, patch.substr(open, close - open + 1) + ", ");
                    }
                }
            }
        }
        // Any failure below prints the mutant itself, so it can be replayed without running the
        // loop up to it.
        SCOPED_TRACE(patch);
        const auto graph = load_modular_patch_text(patch, dir.path());
        if (!graph) {
            ++refusals;
            // A refusal has to say something, and its size stays bounded even where the mutant
            // holds a long name, since the whole patch may be far longer than the message.
            ASSERT_FALSE(graph.error().reason.empty());
            ASSERT_LE(graph.error().reason.size(), 1100u);
            continue;
        }
        ++graphs;
        // From 1 to 4 voices, drawn anew for each graph, so planning and building meet different
        // sizes.
        const std::uint32_t voices = 1 + static_cast<std::uint32_t>(pick(4));
        (void)modular::plan_modular_storage(**graph, voices, false, 48000.0f);
        const synth_core::InstrumentSpec spec{synth_core::ModularSpec{
            voices, std::make_shared<const modular::SharedModularGraph>(graph->clone_strong())}};
        auto instrument = synth_core::make_instrument(spec, &budget, true, 48000.0f);
        // A graph that reads well may still be refused as an instrument, for example because it
        // does not fit the budget. That is an accepted end, and it is why graphs and rendered are
        // counted apart.
        if (!instrument) continue;
        ++rendered;
        std::vector<float> left(128, 0.0f);
        std::vector<float> right(128, 0.0f);
        (*instrument)->note_on(static_cast<std::uint8_t>(40 + pick(40)), 0.0f, 0.8f);
        for (int block = 0; block < 3; ++block) {
            (*instrument)->render(left, right);
            if (block == 1) (*instrument)->note_off(60);
        }
        // Looks at the buffers as they stand after the third block. NaN and both infinities fail,
        // and the index of the first bad frame is printed.
        for (std::size_t n = 0; n < left.size(); ++n) {
            ASSERT_TRUE(std::isfinite(left[n]) && std::isfinite(right[n])) << n;
        }
    }
    // Every outcome is met often enough for the loop to mean something.
    EXPECT_GT(graphs, kCases / 10u);
    EXPECT_GT(rendered, kCases / 10u);
    EXPECT_GT(refusals, kCases / 2u);
}

// The probe's output files are published whole: a write that fails (here a
// file-size limit, as on a full disk) leaves the older file of the name as
// it was and no partial file beside it.
TEST(ProbeOutputs, AFailedWriteLeavesTheOlderFileAndNoPartialFile) {
    // The same target is written twice, first in a child under a file-size limit and then here
    // without one. The limit set in the child does not reach this process, so the second write can
    // succeed.
    ScratchDir dir;
    const fs::path target = dir.path() / "out.wav";
    write_file(target, "an older render");
    pcm_core::AudioBuffer audio;
    audio.layout = pcm_core::PcmLayout::stereo();
    audio.sample_rate = 48000;
    // One second of stereo, 96000 samples. Even at 2 bytes each that is 192000 bytes, well past
    // the child's 65536, so the write has to fail part of the way.
    audio.samples.assign(2 * 48000, 0.25f);
    const test_support::BoundedRun run = test_support::run_bounded(
        [&] {
            ::signal(SIGXFSZ, SIG_IGN);
            // Crossing this limit raises SIGXFSZ, which by default ends the process. With the
            // signal ignored above, the write fails with EFBIG instead and the writer can report
            // it.
            const rlimit size{64 * 1024, 64 * 1024};
            ::setrlimit(RLIMIT_FSIZE, &size);
            auto written = write_wav_output(target, audio);
            return written ? std::string("written") : written.error();
        },
        30s, 512 * kMiB);
    ASSERT_EQ(run.end, test_support::BoundedRun::End::Returned) << test_support::describe(run);
    // The system's text for EFBIG. Finding it shows that the write failed at the size limit and
    // not for some other reason, such as a missing directory.
    EXPECT_NE(run.text.find("File too large"), std::string::npos) << run.text;
    EXPECT_EQ(read_file(target), "an older render");
    std::vector<std::string> names;
    // Lists the whole directory, so a temporary file left beside the target under whatever name
    // makes the comparison fail.
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"out.wav"});

    // Without the limit the file is replaced whole.
    ASSERT_TRUE(write_wav_output(target, audio));
    EXPECT_TRUE(read_file(target).starts_with("RIFF"));
    // More than 4 bytes a sample, 384000 in all, so the header and all the samples are there in a
    // 32-bit format.
    EXPECT_GT(fs::file_size(target), 4u * audio.samples.size());
}


// Mutations of a valid effect chain as the command line gives it, a fixed
// seed: kinds, payloads, keys and values put in a node's place, and in one
// case in four byte flips, cuts and copies after. Every mutant ends with a
// document or a reason; a document compiles or is refused with a text, and
// a compiled bus runs a few blocks with finite output. The sanitizers watch.
TEST(EffectChains, MutatedChainsEndWithABusOrARefusal) {
    // Eight nodes in the command line's form: a kind, perhaps with a colon and a payload, then
    // key=value words. Some have no words at all, which sends the edits below through their
    // fallback.
    const std::string seed =
        "eq-band:1 2=190, echo:400 5=120 6=0.4, compressor 46=5, phaser:4 25=2, limiter, chorus, drive:2, gain-pan";
    const auto parsed = parse_effect_chain(seed, std::nullopt);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    // The unedited chain must both parse and compile, so that refusals in the loop come from the
    // edits.
    const auto seed_bus = fx_core::compile_effect_bus(std::make_shared<const fx_core::EffectGraphDocument>(*parsed), 48000.0f);
    ASSERT_TRUE(seed_bus.has_value()) << fx_core::to_string(seed_bus.error());
    // Known kinds with and without payloads, payloads that may be out of range or not a number,
    // and names that are not kinds. Parser and compiler thus both get something to refuse.
    const std::string_view kinds[] = {"echo", "echo:0.5", "echo:5000", "echo:nan", "phaser:0", "phaser:17",
                                      "eq-band:4", "eq-band:5", "drive:3", "expander:2", "plate", "bus-imager",
                                      "room", "pattern-delay", "multiband", "level", "auto-pan", "octave",
                                      "limiter", "unknown", "echo:", ":"};
    // Some of these hold commas, which split a node in two or leave an empty one once the chain is
    // joined again.
    const std::string_view words[] = {"2=1000", "6=0.5", "7=0.5", "16=-10", "0=1", "2=20000", "5=nan", "6=inf",
                                      "7=-1e300", "46=64", "25=0", "255=0.5", "256=1", "=1", "3=", "x=1",
                                      "1=1e-320", "215=1.5", ",", ", ,", "::"};
    const std::string_view values[] = {"nan", "inf", "-inf", "-1e300", "1e300", "-1", "0", "0.5", "1", "20",
                                       "1000", "20000", "5000.5", "1e-320", ""};
    // Schema numbers to force on the parser in place of its own choice; the document or the reason
    // may depend on them.
    const std::uint32_t schemas[] = {0, 1, 2, 3, 99};
    std::mt19937_64 random(0xc4a1'17e5);
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    // The seed's nodes, each its words.
    std::vector<std::vector<std::string>> seed_nodes;
    // Splits on commas. The last piece has no comma, so its end is the end of the text; from then
    // moves one past it and ends the loop.
    for (std::size_t from = 0; from <= seed.size();) {
        const std::size_t comma = std::min(seed.find(',', from), seed.size());
        std::vector<std::string>& node = seed_nodes.emplace_back();
        for (std::size_t at = from; at < comma;) {
            // Leading and repeated spaces are skipped, so " echo:400 5=120 6=0.4" becomes
            // echo:400, 5=120 and 6=0.4. When only spaces are left, or nothing is found, begin is
            // not below comma and the node is done.
            const std::size_t begin = seed.find_first_not_of(' ', at);
            if (begin >= comma) break;
            const std::size_t space = std::min(seed.find(' ', begin), comma);
            node.emplace_back(seed.substr(begin, space - begin));
            at = space;
        }
        from = comma + 1;
    }
    std::size_t compiled = 0;
    std::size_t refused = 0;
    constexpr int kCases = 4000;
    for (int i = 0; i < kCases; ++i) {
        // Kinds and words edited node by node; one case in four then damaged
        // byte by byte.
        std::vector<std::vector<std::string>> nodes = seed_nodes;
        const int edits = 1 + static_cast<int>(pick(2));
        for (int e = 0; e < edits; ++e) {
            std::vector<std::string>& node = nodes[pick(nodes.size())];
            // Index 0 is the kind, so 0 here means that the node has no words to edit; otherwise
            // it is one of 1 to size - 1.
            const std::size_t word = node.size() > 1 ? 1 + pick(node.size() - 1) : 0;
            switch (pick(6)) {
                case 0:
                case 1:
                    // Another kind, with or without the node's keys.
                    node[0] = kinds[pick(std::size(kinds))];
                    // Half the time the old node's keys stay on the new kind, which then meets
                    // keys that were meant for another effect.
                    if (pick(2) == 0) node.resize(1);
                    break;
                case 2:
                case 3:
                    // The key kept, another value.
                    if (word != 0) {
                        // Keeps the text up to and including the equals sign: 5=120 with nan
                        // becomes 5=nan. For a word without one, npos + 1 wraps to 0, so nothing
                        // is kept and the value stands alone.
                        node[word] = node[word].substr(0, node[word].find('=') + 1).append(values[pick(std::size(values))]);
                        break;
                    }
                    // A node without words has no value to change and no word to replace, so it
                    // falls through both cases and gets a new word at its end.
                    [[fallthrough]];
                case 4:
                    if (word != 0) {
                        node[word] = words[pick(std::size(words))];
                        break;
                    }
                    [[fallthrough]];
                default:
                    node.emplace_back(words[pick(std::size(words))]);
            }
        }
        std::string chain;
        for (const auto& node : nodes) {
            // Rebuilds the command line form, with a comma between nodes and a space between
            // words, so the parser always starts from text as a user would give it.
            chain += chain.empty() ? "" : ", ";
            for (std::size_t w = 0; w < node.size(); ++w) chain += (w == 0 ? "" : " ") + node[w];
        }
        if (pick(4) == 0 && !chain.empty()) {
            const std::size_t at = pick(chain.size());
            switch (pick(3)) {
                case 0:
                    chain[at] = static_cast<char>(random() % 256);
                    break;
                case 1:
                    chain.erase(at, 1 + pick(12));
                    break;
                default:
                    // Copies 1 to 24 bytes from a random place in the chain to another, which can
                    // repeat a comma, half a word or a whole node.
                    chain.insert(at, chain.substr(pick(chain.size()), 1 + pick(24)));
            }
        }
        // One case in eight names a schema; the others leave the choice to the parser.
        const std::optional<std::uint32_t> schema =
            pick(8) == 0 ? std::optional(schemas[pick(std::size(schemas))]) : std::nullopt;
        const auto document = parse_effect_chain(chain, schema);
        if (!document) {
            ++refused;
            ASSERT_FALSE(document.error().empty()) << chain;
            continue;
        }
        // One case in five compiles for 8000 Hz, where the highest representable frequency is 4000
        // Hz and a setting such as 2=20000 lies far above it if it is a frequency.
        const float rate = pick(5) == 0 ? 8000.0f : 48000.0f;
        auto bus = fx_core::compile_effect_bus(std::make_shared<const fx_core::EffectGraphDocument>(*document), rate);
        // A document that parses may still be refused by the compiler. Both kinds of refusal go
        // into one count, so compiled and refused add up to the number of cases.
        if (!bus) {
            ++refused;
            ASSERT_FALSE(fx_core::to_string(bus.error()).empty()) << chain;
            continue;
        }
        ++compiled;
        // Running is the slow part, so only every third case goes on, and only with at most 8 MiB
        // of state. The bus has already been counted as compiled. The size is read here because
        // the next line moves the bus away.
        if (bus->state_bytes > (std::uint64_t{8} << 20) || i % 3 != 0) continue;
        fx_core::EffectGraphRuntime runtime = fx_core::EffectGraphRuntime::instantiate(std::move(*bus));
        std::vector<float> left(256);
        std::vector<float> right(256);
        for (int block = 0; block < 4; ++block) {
            // Refilled for every block, because process_block works on these same buffers. The
            // phase runs on across blocks through 256 * block, so the input has no jump at a
            // block's edge, and the right channel is the left one inverted.
            for (std::size_t n = 0; n < left.size(); ++n) {
                left[n] = static_cast<float>(std::sin(0.05 * static_cast<double>(n + 256 * block)));
                right[n] = -left[n];
            }
            ASSERT_TRUE(runtime.process_block(left, right).has_value()) << chain;
            // Checked after every block, so a value that turns infinite or NaN is caught in the
            // block where it first comes out.
            for (std::size_t n = 0; n < left.size(); ++n) {
                ASSERT_TRUE(std::isfinite(left[n]) && std::isfinite(right[n])) << chain;
            }
        }
    }
    // Both ends are reached: some mutants still run, most are refused.
    EXPECT_GT(compiled, kCases / 20u);
    EXPECT_GT(refused, kCases / 2u);
}

}  // namespace
}  // namespace analysis_probe
