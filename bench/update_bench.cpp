// The update service's installer road on a 256 MiB AppImage from the
// loopback HTTPS server of the kit's tests: the verified download beside
// `curl -o` from the same server, the cached-file verification beside
// `sha256sum`, and the in-place replacement beside `cp` then `sync`.
// Everything lives in one scratch directory under TMPDIR, removed at exit.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "project_core/bundle_digest.hpp"
#include "update_kit/appimage.hpp"
#include "update_kit/release.hpp"

namespace {

// Exactly 268,435,456 bytes, a multiple of 8, so the 8-byte fill loop in the rig's constructor
// leaves no tail unfilled.
constexpr std::size_t kInstallerBytes = 256u << 20;

// The fixture the six benchmarks below share. `ready` turns true only at the end of a complete
// set-up, and each benchmark checks it before touching anything else. The paths double as progress
// marks for the destructor: an empty `dir` or `state` means there is nothing to undo.
struct UpdateBenchRig {
    std::filesystem::path dir, state, payload, installed;
    update_kit::UpdateEndpoints endpoints;
    update_kit::Download download;
    std::string url;
    bool ready = false;

    UpdateBenchRig() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/update-bench-XXXXXX";
        // mkdtemp writes the chosen name over the X's, which is why the pattern is a mutable
        // string and becomes `dir` afterwards. On failure both paths stay empty and the destructor
        // does nothing.
        if (!::mkdtemp(pattern.data())) return;
        dir = pattern;
        state = dir / "state";
        payload = dir / "lorvane-1.4.0-linux-x64.AppImage";
        installed = dir / "apps" / "Lorvane.AppImage";
        std::filesystem::create_directories(installed.parent_path());
        std::string bytes(kInstallerBytes, '\0');
        // The fixed seed gives the same payload on every run, so timings of different runs are
        // over identical bytes.
        std::mt19937_64 random(256);
        for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            const std::uint64_t v = random();
            std::memcpy(bytes.data() + i, &v, 8);
        }
        const unsigned char head[11] = {0x7f, 'E', 'L', 'F', 2, 1, 1, 0, 'A', 'I', 2};
        // Overwrites the first 11 random bytes. This has to precede both the file write and the
        // hashing below, or the file and the digest in `download` would describe different
        // contents.
        std::memcpy(bytes.data(), head, sizeof head);
        // The temporary stream is closed at the end of this statement, so the payload is flushed
        // from the stream before the server starts.
        std::ofstream(payload, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        const std::string start = fmt::format("/usr/bin/python3 {} start {}", UPDATE_BENCH_FIXTURE, state.string());
        // std::system waits for the start command, and the port file is read only after it
        // succeeded. When it fails, `state` is already set, so the destructor still runs the stop
        // command.
        if (std::system(start.c_str()) != 0) return;
        std::string port;
        std::ifstream(state / "port") >> port;
        endpoints.feed_base = endpoints.download_base = "https://127.0.0.1:" + port;
        endpoints.publisher_key = std::string(64, '0');
        endpoints.ca_file = (state / "ca.pem").string();
        const std::string path = "/downloads/lorvane/lorvane-1.4.0-linux-x64.AppImage";
        // The route file is named after the request path with each slash turned into an
        // underscore, so it must change together with `path`. The doubled braces in the format
        // string are fmt's escape for literal JSON braces.
        std::ofstream(state / "routes" / "_downloads_lorvane_lorvane-1.4.0-linux-x64.AppImage.json")
            << fmt::format(R"({{"status":200,"body_file":"{}"}})", payload.string());
        url = endpoints.download_base + path;
        project_core::Sha256Hasher hasher;
        // Hashes the buffer the payload was written from, so the file need not be read back.
        hasher.update({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
        download = {"1.4.0", payload.filename().string(), kInstallerBytes, hasher.finish_hex(), url,
                    "linux-x64", "x86_64", "appimage", ""};
        ready = true;
    }
    // Stops the server before deleting the directory, because the stop command is given the state
    // path inside it. The error_code overload keeps a failed removal from throwing out of the
    // destructor.
    ~UpdateBenchRig() {
        if (!state.empty()) {
            (void)std::system(fmt::format("/usr/bin/python3 {} stop {}", UPDATE_BENCH_FIXTURE, state.string()).c_str());
        }
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

// Builds the rig on the first call and destroys it at process exit. Benchmarks call this before
// their timed loop, so generating and hashing the payload is not measured. A failed set-up is not
// retried: every later caller sees `ready` false and skips.
UpdateBenchRig& update_bench_rig() {
    static UpdateBenchRig rig;
    return rig;
}

void BM_UpdateDownload(benchmark::State& state) {
    UpdateBenchRig& rig = update_bench_rig();
    if (!rig.ready) return state.SkipWithError("no loopback server");
    // Created once outside the loop, so its construction is not part of the timing.
    auto runtime = update_kit::update_worker_runtime();
    const auto cache = rig.dir / "cache";
    for (auto _ : state) {
        // Removes the file left by the previous pass, so each pass starts without it. On the first
        // pass nothing is there, which remove reports as false and not as an error.
        std::filesystem::remove(cache / rig.download.file_name);
        auto path = update_kit::download_update_into(*runtime, rig.endpoints, cache, rig.download, {},
                                                     std::chrono::steady_clock::now());
        if (!path) return state.SkipWithError(path.error().c_str());
    }
    // Total over all passes, from which the library derives bytes per second: 3 passes give
    // 805,306,368 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInstallerBytes));
}
// Wall time is the measure because transfers wait on the server, and in the peer benchmarks the
// work happens in child processes whose CPU time this thread does not see. The fixed count stops
// the library from choosing its own number of 256 MiB passes.
BENCHMARK(BM_UpdateDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_UpdateDownloadCurlPeer(benchmark::State& state) {
    UpdateBenchRig& rig = update_bench_rig();
    if (!rig.ready) return state.SkipWithError("no loopback server");
    // `--noproxy '*'` keeps proxy settings of the environment away from the loopback request, and
    // `--cacert` lets curl accept the certificate of the local server.
    const std::string command = fmt::format("curl -s --noproxy '*' --cacert {} -o {} {}", rig.endpoints.ca_file,
                                            (rig.dir / "curl-out").string(), rig.url);
    for (auto _ : state) {
        // Each pass also pays for starting a shell and curl, a cost the in-process download does
        // not have.
        if (std::system(command.c_str()) != 0) return state.SkipWithError("curl failed");
    }
    std::filesystem::remove(rig.dir / "curl-out");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInstallerBytes));
}
BENCHMARK(BM_UpdateDownloadCurlPeer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Checks the rig's own payload against the size and digest computed at set-up. The sha256sum peer
// reads the same file, so the two differ in the hashing road and the process start, not in the
// data.
void BM_UpdateVerify(benchmark::State& state) {
    UpdateBenchRig& rig = update_bench_rig();
    if (!rig.ready) return state.SkipWithError("no loopback server");
    for (auto _ : state) {
        if (!update_kit::verify_saved_installer(rig.payload, rig.download)) return state.SkipWithError("mismatch");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInstallerBytes));
}
BENCHMARK(BM_UpdateVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_UpdateVerifySha256sumPeer(benchmark::State& state) {
    UpdateBenchRig& rig = update_bench_rig();
    if (!rig.ready) return state.SkipWithError("no loopback server");
    const std::string command = fmt::format("sha256sum {} > /dev/null", rig.payload.string());
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) return state.SkipWithError("sha256sum failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInstallerBytes));
}
BENCHMARK(BM_UpdateVerifySha256sumPeer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Each pass first restores an installed file with the clock paused, then times the replacement.
// The new contents equal the old ones, so the cost measured is that of the replacement steps and
// not of any difference in data.
void BM_UpdateReplace(benchmark::State& state) {
    UpdateBenchRig& rig = update_bench_rig();
    if (!rig.ready) return state.SkipWithError("no loopback server");
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::copy_file(rig.payload, rig.installed, std::filesystem::copy_options::overwrite_existing);
        ::chmod(rig.installed.c_str(), 0750);
        ::sync();  // the set-up copy's writeback is not the replacement's
        auto install = update_kit::detect_appimage_install_from(rig.installed, rig.dir, rig.dir / "usr" / "bin" / "x");
        state.ResumeTiming();
        if (!install) return state.SkipWithError("no AppImage");
        // The payload is also the source of the next pass's set-up copy, so the loop relies on it
        // still being in place after the replacement.
        auto done = update_kit::replace_appimage(*install, rig.payload, rig.download);
        if (!done) return state.SkipWithError(done.error().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInstallerBytes));
}
BENCHMARK(BM_UpdateReplace)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_UpdateReplaceCpSyncPeer(benchmark::State& state) {
    UpdateBenchRig& rig = update_bench_rig();
    if (!rig.ready) return state.SkipWithError("no loopback server");
    // The target sits in the same directory as the installed AppImage, which puts both benchmarks
    // on the same file system. The first pass creates it, later ones overwrite it, and it goes
    // away with the scratch directory.
    const std::string command =
        fmt::format("cp {} {} && sync", rig.payload.string(), (rig.installed.parent_path() / "copy").string());
    for (auto _ : state) {
        // Flushes data left dirty by earlier work off the clock; otherwise the timed `sync`, which
        // is system-wide, would pay for it.
        state.PauseTiming();
        ::sync();
        state.ResumeTiming();
        if (std::system(command.c_str()) != 0) return state.SkipWithError("cp failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInstallerBytes));
}
BENCHMARK(BM_UpdateReplaceCpSyncPeer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
