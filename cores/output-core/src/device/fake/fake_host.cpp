/*
 * Plays the part of an audio host without any hardware, following a setup that scripts devices,
 * errors, timing and faults. Opening a device creates a stream with its own thread, which waits
 * for play, then calls the data callback at the chosen pacing until a limit, a fault, the script's
 * end or close. Each call is logged in a FakeStreamRecord, shared by the stream and the host, so
 * it can be read from other threads and after the stream is gone.
 */
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include "output_core/fake_host.hpp"

namespace output_core {

FakeDeviceSetup fake_stereo_device(std::string name, SampleFormat format) {
    FakeDeviceSetup device;
    device.name = std::move(name);
    // The single range and the default configuration agree in channels, format and frame limits,
    // so asking for a rate from 8000 to 192000 keeps stereo and this format.
    device.ranges = {{2, 8000, 192000, FrameRange{16, 4096}, format}};
    device.default_config = SupportedOutputConfig{2, 48000, format, FrameRange{16, 4096}};
    return device;
}

FakeStreamRecord::FakeStreamRecord(std::size_t device, StreamConfig config, SampleFormat format,
                                   std::uint32_t period_frames)
    : device_(device), config_(config), format_(format), period_frames_(period_frames) {}

std::vector<FakeCallRecord> FakeStreamRecord::calls() const {
    const std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so the caller can walk it while the stream thread adds
    // more calls.
    return calls_;
}

std::uint64_t FakeStreamRecord::call_count() const {
    const std::lock_guard lock(mutex_);
    return call_count_;
}

bool FakeStreamRecord::playing() const {
    const std::lock_guard lock(mutex_);
    return playing_;
}

bool FakeStreamRecord::closed() const {
    const std::lock_guard lock(mutex_);
    return closed_;
}

bool FakeStreamRecord::wait_for_calls(std::uint64_t count) const {
    std::unique_lock lock(mutex_);
    // Also wakes when the stream finishes or closes, or a waiter would hang on calls that never
    // come. With a call limit of 3, waiting for 5 returns false once the thread has finished.
    changed_.wait(lock, [&] { return call_count_ >= count || finished_ || closed_; });
    return call_count_ >= count;
}

void FakeStreamRecord::add_call(FakeCallRecord call) {
    {
        const std::lock_guard lock(mutex_);
        ++call_count_;
        calls_.push_back(std::move(call));
    }
    changed_.notify_all();
}

void FakeStreamRecord::set_playing() {
    // Needs no notification, as wait_for_calls does not look at playing_.
    const std::lock_guard lock(mutex_);
    playing_ = true;
}

void FakeStreamRecord::set_finished() {
    {
        const std::lock_guard lock(mutex_);
        finished_ = true;
    }
    changed_.notify_all();
}

void FakeStreamRecord::set_closed() {
    {
        const std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

// Owned jointly by the host and its devices, so a device stays usable after the host is destroyed.
// The setup is filled in the host's constructor and only read afterwards; the mutex guards the
// list of streams.
struct FakeHost::Shared {
    FakeHostSetup setup;
    // Name reads per device.
    std::unique_ptr<std::atomic<std::uint64_t>[]> name_reads;
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<FakeStreamRecord>> streams;
};

namespace {

// Two threads meet here: the owner calls play and close, and the stream's own thread runs the
// callbacks. mutex_ guards playing_ and closing_, while buffer_ and calls_made_ belong to the
// stream thread once it has started.
class FakeStream final : public OutputStream {
public:
    FakeStream(const FakeDeviceSetup& device, std::shared_ptr<FakeStreamRecord> record, DataCallback data,
               ErrorCallback error)
        : device_(device), record_(std::move(record)), data_(std::move(data)), error_(std::move(error)) {
        const auto& config = record_->config();
        std::uint32_t most_frames = record_->period_frames();
        // The buffer is sized once for the largest call, scripted or regular, since call never
        // grows it. A period of 512 and a scripted call of 1000 stereo i16 frames give 4000 bytes.
        for (const auto& call : device_.script) {
            most_frames = std::max(most_frames, call.frames);
        }
        buffer_.resize(std::size_t{most_frames} * std::max<std::uint16_t>(config.channels, 1) *
                       sample_format_bytes(record_->format()));
        // Started last, because run uses the other members straight away.
        thread_ = std::thread([this] { run(); });
    }

    // A std::thread destroyed while joinable ends the program, so the destructor must join it.
    ~FakeStream() override { close(); }

    std::expected<void, LayerError> play() override {
        if (device_.play_error) {
            return std::unexpected(LayerError{*device_.play_error});
        }
        {
            const std::lock_guard lock(mutex_);
            playing_ = true;
        }
        record_->set_playing();
        changed_.notify_all();
        return {};
    }

    void close() override {
        // Makes a second close do nothing. Close must not be called from a callback, as the stream
        // thread would then try to join itself.
        if (!thread_.joinable()) {
            return;
        }
        {
            const std::lock_guard lock(mutex_);
            closing_ = true;
        }
        changed_.notify_all();
        thread_.join();
        // Comes after the join, so no call is added once the record says closed.
        record_->set_closed();
    }

private:
    // Waits until playing (true) or closing (false).
    bool wait_for_play() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return playing_ || closing_; });
        // Closing wins if both flags are set: a stream closed before its thread wakes makes no
        // calls.
        return !closing_;
    }

    bool closing() {
        const std::lock_guard lock(mutex_);
        return closing_;
    }

    // Sleeps until `instant`; false when the stream closes first.
    bool sleep_until(StreamInstant instant) {
        std::unique_lock lock(mutex_);
        // wait_until returns the predicate's value, so this is true when the instant arrives with
        // the stream still open. An instant already past returns without sleeping.
        return !changed_.wait_until(lock, instant, [&] { return closing_; });
    }

    // One call of `frames` frames. False once the stream calls no more.
    bool call(std::uint32_t frames, const CallbackTiming& timing) {
        // Tested before the data callback: with after_calls at 2, two calls go through and the
        // third attempt reports the failure instead. Returning false ends the loop, so it is
        // reported once.
        if (device_.fault && calls_made_ >= device_.fault->after_calls) {
            if (error_) {
                error_(StreamFailure{device_.fault->kind, device_.fault->text});
            }
            return false;
        }
        const std::size_t samples = std::size_t{frames} * std::max<std::uint16_t>(record_->config().channels, 1);
        OutputBuffer buffer{buffer_.data(), samples, record_->format()};
        // Cleared before each call, so captured bytes never hold leftovers from the previous one.
        std::fill(buffer.bytes().begin(), buffer.bytes().end(), std::byte{0});
        if (data_) {
            data_(buffer, timing);
        }
        ++calls_made_;
        FakeCallRecord made{frames, timing, {}};
        if (device_.capture) {
            // Copied because the next call reuses the buffer. Without capture the record still
            // gets the frame count and timing.
            made.bytes.assign(buffer.bytes().begin(), buffer.bytes().end());
        }
        record_->add_call(std::move(made));
        // Checked after the call is counted, so a limit of 3 stops right after the third call.
        return !(device_.call_limit && calls_made_ >= *device_.call_limit);
    }

    void run() {
        pthread_setname_np(pthread_self(), "fake-output");
        if (wait_for_play()) {
            play_calls();
        }
        // Set as soon as calls end, to release waiters, while the thread itself stays until close.
        // A stream that never played gets here only by closing.
        record_->set_finished();
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return closing_; });
    }

    void play_calls() {
        const std::uint32_t period = record_->period_frames();
        // 480 frames at 48000 Hz make 10 ms. A rate of 0 is taken as 1 to avoid dividing by zero.
        const auto period_time = std::chrono::duration_cast<StreamInstant::duration>(
            std::chrono::duration<double>(static_cast<double>(period) /
                                          static_cast<double>(std::max(record_->config().sample_rate, 1U))));
        switch (device_.pacing) {
            case FakePacing::Scripted:
                for (const auto& scripted : device_.script) {
                    // Scripted calls run back to back without sleeping; the script's instants are
                    // only passed on, not waited for.
                    if (closing() || !call(scripted.frames, {scripted.callback, scripted.playback})) {
                        return;
                    }
                }
                // A fault after the last scripted call is still reported.
                if (device_.fault && calls_made_ >= device_.fault->after_calls && !closing()) {
                    // The condition repeats the one inside call, so this goes to the fault branch
                    // and no empty buffer reaches the data callback. It matters when, say, two
                    // scripted calls meet a fault set after 2.
                    call(0, {});
                }
                return;
            case FakePacing::AsFastAsPossible:
                while (!closing()) {
                    const StreamInstant now = std::chrono::steady_clock::now();
                    if (!call(period, {now, now + period_time})) {
                        return;
                    }
                }
                return;
            case FakePacing::RealTime: {
                StreamInstant next = std::chrono::steady_clock::now();
                while (sleep_until(next)) {
                    if (!call(period, {next, next + period_time})) {
                        return;
                    }
                    // Steps from the planned instant, not from the current time, so delays do not
                    // add up. After a slow callback the next sleeps return at once until the
                    // schedule is caught up.
                    next += period_time;
                }
                return;
            }
        }
    }

    const FakeDeviceSetup device_;
    std::shared_ptr<FakeStreamRecord> record_;
    DataCallback data_;
    ErrorCallback error_;
    std::vector<std::byte> buffer_;
    std::uint64_t calls_made_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool playing_ = false;
    bool closing_ = false;
    std::thread thread_;
};

// A light handle of shared state and an index. Handles for the same device share one count of name
// reads.
class FakeDevice final : public OutputDevice {
public:
    FakeDevice(std::shared_ptr<FakeHost::Shared> shared, std::size_t index)
        : shared_(std::move(shared)), index_(index) {}

    std::expected<std::string, LayerError> name() const override {
        // fetch_add returns the count before this read, so with name_reads at 1 the first read
        // succeeds and the second fails. Failed reads count too.
        const std::uint64_t reads = shared_->name_reads[index_].fetch_add(1);
        if (!setup().name || (setup().name_reads && reads >= *setup().name_reads)) {
            return std::unexpected(LayerError{"the fake device has no readable name"});
        }
        return *setup().name;
    }

    std::expected<std::vector<SupportedOutputRange>, LayerError> supported_output_ranges() override {
        if (setup().ranges_error) {
            return std::unexpected(LayerError{*setup().ranges_error});
        }
        return setup().ranges;
    }

    std::expected<SupportedOutputConfig, LayerError> default_output_config() override {
        if (!setup().default_config) {
            return std::unexpected(LayerError{"the fake device has no default configuration"});
        }
        return *setup().default_config;
    }

    std::expected<std::unique_ptr<OutputStream>, LayerError> build_output_stream(
        const StreamConfig& config, SampleFormat format, DataCallback data, ErrorCallback error) override {
        const FakeDeviceSetup& device = setup();
        // An open error takes precedence over a fixed buffer error, and neither leaves a stream
        // record behind.
        if (device.open_error) {
            return std::unexpected(LayerError{*device.open_error});
        }
        if (config.fixed_buffer_frames && device.fixed_buffer_error) {
            return std::unexpected(LayerError{*device.fixed_buffer_error});
        }
        const std::uint32_t period = config.fixed_buffer_frames.value_or(device.default_period_frames);
        auto record = std::make_shared<FakeStreamRecord>(index_, config, format, period);
        {
            const std::lock_guard lock(shared_->mutex);
            shared_->streams.push_back(record);
        }
        // The host's list keeps its own reference to the record, so moving this one into the
        // stream loses nothing.
        return std::make_unique<FakeStream>(device, std::move(record), std::move(data), std::move(error));
    }

private:
    // The index is not checked here; both places that create devices keep it within the setup's
    // list.
    [[nodiscard]] const FakeDeviceSetup& setup() const { return shared_->setup.devices[index_]; }

    std::shared_ptr<FakeHost::Shared> shared_;
    std::size_t index_;
};

}  // namespace

FakeHost::FakeHost(FakeHostSetup setup) : shared_(std::make_shared<Shared>()) {
    shared_->setup = std::move(setup);
    // Must follow the move above, as it takes the device count from the stored setup. The counters
    // start at 0.
    shared_->name_reads = std::make_unique<std::atomic<std::uint64_t>[]>(shared_->setup.devices.size());
}

std::expected<std::vector<std::unique_ptr<OutputDevice>>, LayerError> FakeHost::output_devices() {
    if (shared_->setup.enumeration_error) {
        return std::unexpected(LayerError{*shared_->setup.enumeration_error});
    }
    std::vector<std::unique_ptr<OutputDevice>> devices;
    for (std::size_t i = 0; i < shared_->setup.devices.size(); ++i) {
        devices.push_back(std::make_unique<FakeDevice>(shared_, i));
    }
    return devices;
}

std::unique_ptr<OutputDevice> FakeHost::default_output_device() {
    const auto& index = shared_->setup.default_device;
    // An index past the end counts as no default device, which choose_output_device turns into an
    // error.
    if (!index || *index >= shared_->setup.devices.size()) {
        return nullptr;
    }
    return std::make_unique<FakeDevice>(shared_, *index);
}

std::vector<std::shared_ptr<FakeStreamRecord>> FakeHost::streams() const {
    const std::lock_guard lock(shared_->mutex);
    // A copy in opening order. Closed streams stay in it, since closing does not remove them.
    return shared_->streams;
}

}  // namespace output_core
