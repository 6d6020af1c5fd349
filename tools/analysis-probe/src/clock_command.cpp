/*
 * Plays silence on one ALSA device and reports whether its callback thread yielded a playback
 * clock, along with what the realtime promotion gave. The audio callback fills a shared slot, a
 * supervisor thread acts on it through a service wrapper that records the promotion, and the main
 * thread polls the same slot until it leaves Pending or the limit passes. The stream has to be
 * playing before the supervisor and the polling start. The supervisor is then stopped and joined
 * before the stream is closed and the results are printed.
 */
#include "clock_command.hpp"

#include <charconv>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "output_core/alsa_host.hpp"
#include "output_core/device_callback.hpp"
#include "output_core/device_choice.hpp"
#include "playback_core/studio_renderer.hpp"
#include "stream_core/stream_supervision.hpp"

namespace analysis_probe {

namespace {

// The system's service, remembering what promotion and demotion gave.
class RecordingRealtimeService final : public stream_core::RealtimeService {
public:
    explicit RecordingRealtimeService(std::unique_ptr<stream_core::RealtimeService> inner) : inner_(std::move(inner)) {}

    sync_core::ThreadCapture capture() const override { return inner_->capture(); }
    // The inner call runs outside the lock, so a slow promotion does not hold up a reader of the
    // outcome. A later attempt overwrites the text of an earlier one.
    std::expected<stream_core::RealtimeHandle, std::string> promote(const sync_core::ThreadIdentity& thread,
                                                                 std::uint32_t buffer_frames,
                                                                 std::uint32_t sample_rate) override {
        auto handle = inner_->promote(thread, buffer_frames, sample_rate);
        const std::lock_guard lock(mutex_);
        outcome_ = handle ? std::string("granted") : "refused: " + handle.error();
        return handle;
    }
    // Demotion leaves outcome_ alone, so the promotion's result can still be printed after the
    // supervisor has stopped.
    std::expected<void, std::string> demote(const stream_core::RealtimeHandle& handle) override {
        return inner_->demote(handle);
    }
    std::string outcome() const {
        const std::lock_guard lock(mutex_);
        return outcome_;
    }

private:
    std::unique_ptr<stream_core::RealtimeService> inner_;
    // Guards outcome_, because the supervisor thread is handed this service while the main thread
    // reads the text; mutable lets the const reader lock it.
    mutable std::mutex mutex_;
    std::string outcome_ = "not attempted";
};

// The kernel id of this process's thread named `name`; 0 when none.
pid_t clock_thread_named(std::string_view name) {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return 0;
    }
    pid_t found = 0;
    while (dirent* entry = readdir(tasks)) {
        std::ifstream comm(fmt::format("/proc/self/task/{}/comm", entry->d_name));
        std::string thread_name;
        if (std::getline(comm, thread_name) && thread_name == name) {
            found = static_cast<pid_t>(std::stol(entry->d_name));
        }
    }
    closedir(tasks);
    return found;
}

int clock_usage() {
    fmt::print(stderr, "usage: analysis-probe devices --clock NAME [--seconds LIMIT]\n");
    return 2;
}

}  // namespace

// Exit codes: 2 for bad arguments, 1 when a step fails or the probe stays undecided, and 0 for
// both "clock" and "no clock".
int run_clock_command(std::string_view device_name, int argc, char** argv) {
    double limit_seconds = 10.0;
    if (argc == 2 && std::string_view(argv[0]) == "--seconds") {
        const std::string_view value = argv[1];
        const auto parsed = std::from_chars(value.data(), value.data() + value.size(), limit_seconds);
        // The whole word has to be a number, so "5s" is refused. Writing the test as !(x > 0) also
        // refuses NaN, which a plain x <= 0 would let through. The accepted range is above 0 up to
        // 3600.
        if (parsed.ec != std::errc{} || parsed.ptr != value.data() + value.size() || !(limit_seconds > 0) ||
            limit_seconds > 3600) {
            return clock_usage();
        }
    } else if (argc != 0) {
        return clock_usage();
    }
    auto host = output_core::make_alsa_host();
    auto choice = output_core::choose_output(*host, {std::string(device_name), std::nullopt, 2048, true});
    if (!choice) {
        fmt::print(stderr, "analysis-probe: {}\n", sync_core::to_string(choice.error()));
        return 1;
    }
    const sync_core::OutputDescription& described = choice->description;
    // Declared before the supervisor thread that uses it by reference, and still needed after the
    // join for its outcome text.
    RecordingRealtimeService service(stream_core::make_realtimekit_service());
    stream_core::RealtimeStart start = stream_core::new_realtime_plan(true, described, service);
    // Silence: a renderer without tracks.
    auto renderer =
        playback_core::build_renderer(described.sample_rate, {}, sync_core::TransportSettings::initial(), 0).renderer;
    // The renderer and the probe are moved into this one context. The shared cell lets both
    // attempts at opening the stream use it, since neither could be moved a second time.
    auto cell = std::make_shared<output_core::CallbackContextCell>(output_core::make_callback_context(
        std::move(renderer), described.sample_rate, described.channels, described.buffer_frames,
        std::make_shared<sync_core::PitchCell>(), std::move(start.probe)));
    auto errors = std::make_shared<sync_core::StreamErrorSlot>(true);
    const output_core::StreamConfig fixed{described.channels, described.sample_rate, described.buffer_frames};
    auto stream = output_core::build_output_stream(*choice->device, fixed, choice->config.format, cell, errors);
    if (!stream) {
        // Second attempt with the same channels, rate and format but no fixed buffer size. If it
        // fails too, only this second error is printed.
        auto retry = output_core::build_output_stream(*choice->device, {fixed.channels, fixed.sample_rate, std::nullopt},
                                                      choice->config.format, cell, errors);
        if (!retry) {
            fmt::print(stderr, "analysis-probe: {}\n", sync_core::to_string(retry.error()));
            return 1;
        }
        stream = std::move(retry);
    }
    fmt::print("device {}\nconfig {} ch {} Hz {}\n", described.device_label, described.channels,
               described.sample_rate, output_core::sample_format_name(choice->config.format));
    // Taken before play(), so the printed seconds include the time the device needs to start.
    const auto started = std::chrono::steady_clock::now();
    if (auto played = (*stream)->play(); !played) {
        fmt::print(stderr, "analysis-probe: could not start the output stream: {}\n", played.error().text);
        return 1;
    }
    auto [sender, receiver] = sync_core::make_control_channel();
    stream_core::RealtimePlan plan = start.plan;
    // The lambda holds references to locals of this function, so each path after this point has to
    // reach the join; a joinable std::thread that is destroyed ends the process. The failure
    // returns above all come before the thread exists.
    std::thread supervisor([&] { stream_core::supervise_output_stream(receiver, plan, *errors, service); });
    // The plan handed to the supervisor is a copy, while the slot and the hardware flag are read
    // through start.plan, which therefore has to stay alive to the end.
    const auto& slot = *start.plan.watch->slot;
    sync_core::CallbackThreadSlot::Report report;
    // Polls every 5 ms, so the measured time can exceed the moment of the report by about that
    // much. Reaching the limit leaves the last report Pending, which becomes "undecided".
    while (std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() < limit_seconds) {
        report = sync_core::read_callback_thread_slot(slot);
        if (report.state != sync_core::CallbackThreadState::Pending) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Let the supervisor act on the report before it is told to stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Looked up while the stream is still open, because a thread that has ended has no entry to
    // find. The name is exactly 15 characters, the longest a Linux thread name can be, so a longer
    // one could not match.
    const pid_t stream_thread = clock_thread_named("lorvane-pcm-out");
    sender.send_stop();
    supervisor.join();
    (*stream)->close();
    using State = sync_core::CallbackThreadState;
    const char* verdict = report.state == State::NoClock ? "no clock"
                          : report.state == State::Pending ? "undecided"
                                                           : "clock";
    fmt::print("{}\ndirect hardware {}\npromotion {}\nseconds {:.3f}\n", verdict,
               start.plan.watch->direct_hardware ? "yes" : "no", service.outcome(), seconds);
    // The two ids are printed together so that the thread the callback reported can be compared
    // with the one found by name.
    if (report.state == State::Captured) {
        fmt::print("callback thread {}\nstream thread {}\n", report.identity.thread, stream_thread);
    }
    const auto text = sync_core::stream_error_text(errors->load());
    fmt::print("stream error {}\n", text ? *text : "none");
    // A stream error is printed but does not change the exit code.
    return report.state == State::Pending ? 1 : 0;
}

}  // namespace analysis_probe
