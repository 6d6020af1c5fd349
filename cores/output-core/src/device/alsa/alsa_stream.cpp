// The ALSA output stream: one thread polls the PCM and a wake descriptor,
// fills one period per call and writes it.
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "alsa_pcm.hpp"

namespace output_core::alsa {

namespace {

// The buffer of a stream without a fixed period.
constexpr unsigned alsa_default_buffer_us = 100'000;
// A quarter of the default buffer. At 48,000 Hz the two times ask for 4,800 frames of buffer in
// periods of 1,200; the device may settle on values nearby.
constexpr unsigned alsa_default_period_us = 25'000;

// Owns one hardware parameter block. params is null when the allocation failed, which the user
// must check before the first call.
struct HwParams {
    HwParams() { snd_pcm_hw_params_malloc(&params); }
    ~HwParams() { snd_pcm_hw_params_free(params); }
    HwParams(const HwParams&) = delete;
    HwParams& operator=(const HwParams&) = delete;
    snd_pcm_hw_params_t* params = nullptr;
};

// The same ownership and null rule for the software parameters.
struct SwParams {
    SwParams() { snd_pcm_sw_params_malloc(&params); }
    ~SwParams() { snd_pcm_sw_params_free(params); }
    SwParams(const SwParams&) = delete;
    SwParams& operator=(const SwParams&) = delete;
    snd_pcm_sw_params_t* params = nullptr;
};

// Owns a status block. The stream keeps one as a member, so timing() allocates nothing on the
// stream thread.
struct Status {
    Status() { snd_pcm_status_malloc(&status); }
    ~Status() { snd_pcm_status_free(status); }
    Status(const Status&) = delete;
    Status& operator=(const Status&) = delete;
    snd_pcm_status_t* status = nullptr;
};

// Both sizes are in frames. Once set_hardware has returned one, period is at least 1 and buffer is
// at least period.
struct Geometry {
    snd_pcm_uframes_t period = 0;
    snd_pcm_uframes_t buffer = 0;
};

// Interleaved access, the format, channels and rate exactly, and the
// period: fixed with two periods of buffer (or the fewest more the device
// allows), or near the default times.
std::expected<Geometry, LayerError> set_hardware(snd_pcm_t* pcm, const StreamConfig& config,
                                                 snd_pcm_format_t format) {
    HwParams hw;
    if (hw.params == nullptr) {
        return std::unexpected(layer_error(-ENOMEM));
    }
    // Each step runs only if the one before succeeded, so code keeps the first error until the
    // check at the end.
    int code = snd_pcm_hw_params_any(pcm, hw.params);
    if (code >= 0) code = snd_pcm_hw_params_set_access(pcm, hw.params, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (code >= 0) code = snd_pcm_hw_params_set_format(pcm, hw.params, format);
    if (code >= 0) code = snd_pcm_hw_params_set_channels(pcm, hw.params, config.channels);
    // The direction 0 asks for exactly this rate; a device without it fails the build rather than
    // play at another speed.
    if (code >= 0) code = snd_pcm_hw_params_set_rate(pcm, hw.params, config.sample_rate, 0);
    if (code >= 0) {
        if (config.fixed_buffer_frames) {
            // Two periods, or the fewest above that the device allows (the
            // PulseAudio plugin wants three).
            code = snd_pcm_hw_params_set_period_size(pcm, hw.params, *config.fixed_buffer_frames, 0);
            // The period is fixed first, so the period count then decides the buffer: 512 frames
            // and two periods give 1,024, or 1,536 where three are needed.
            unsigned periods = 2;
            int dir = 0;
            if (code >= 0) code = snd_pcm_hw_params_set_periods_near(pcm, hw.params, &periods, &dir);
        } else {
            unsigned buffer_us = alsa_default_buffer_us;
            unsigned period_us = alsa_default_period_us;
            int dir = 0;
            code = snd_pcm_hw_params_set_buffer_time_near(pcm, hw.params, &buffer_us, &dir);
            if (code >= 0) code = snd_pcm_hw_params_set_period_time_near(pcm, hw.params, &period_us, &dir);
        }
    }
    // Installs the chosen space on the PCM and prepares it. The sizes are read back afterwards,
    // because the "near" calls may have settled on values other than those asked for.
    if (code >= 0) code = snd_pcm_hw_params(pcm, hw.params);
    Geometry geometry;
    int dir = 0;
    if (code >= 0) code = snd_pcm_hw_params_get_period_size(hw.params, &geometry.period, &dir);
    if (code >= 0) code = snd_pcm_hw_params_get_buffer_size(hw.params, &geometry.buffer);
    if (code < 0) {
        return std::unexpected(layer_error(code));
    }
    // set_software divides by the period and run() waits for a whole free one, so a zero period or
    // a buffer smaller than one period is refused here.
    if (geometry.period == 0 || geometry.buffer < geometry.period) {
        return std::unexpected(layer_error(-EINVAL));
    }
    return geometry;
}

// Starts once whole periods fill the buffer; wakes for a free period;
// monotonic status timestamps.
std::expected<void, LayerError> set_software(snd_pcm_t* pcm, const Geometry& geometry) {
    SwParams sw;
    if (sw.params == nullptr) {
        return std::unexpected(layer_error(-ENOMEM));
    }
    int code = snd_pcm_sw_params_current(pcm, sw.params);
    if (code >= 0) {
        // The threshold is rounded down to whole periods because run() writes only whole ones.
        // With a buffer of 1,100 and a period of 512 it is 1,024; after two periods only 76 frames
        // are free, so a threshold of 1,100 would never be reached and playback would not start.
        code = snd_pcm_sw_params_set_start_threshold(pcm, sw.params,
                                                     geometry.buffer / geometry.period * geometry.period);
    }
    // Matches the test in run(): a poll that woke for less than a period would only send the
    // thread back to wait.
    if (code >= 0) code = snd_pcm_sw_params_set_avail_min(pcm, sw.params, geometry.period);
    if (code >= 0) code = snd_pcm_sw_params_set_tstamp_mode(pcm, sw.params, SND_PCM_TSTAMP_ENABLE);
    // Puts the status timestamps on the clock behind StreamInstant, so timing() can use them
    // without conversion between clocks.
    if (code >= 0) code = snd_pcm_sw_params_set_tstamp_type(pcm, sw.params, SND_PCM_TSTAMP_TYPE_MONOTONIC);
    if (code >= 0) code = snd_pcm_sw_params(pcm, sw.params);
    if (code < 0) {
        return std::unexpected(layer_error(code));
    }
    return {};
}

// The owner's thread calls start(), play() and close(); run() does the PCM work on the stream's
// own thread. The two share only the atomic flags and the wake descriptor until close() has
// joined, after which the owner may touch the PCM again.
class AlsaStream final : public OutputStream {
public:
    // Takes over both the PCM and wake_fd; close() releases them. The format must be one that
    // pcm_format maps, since the result is dereferenced unchecked; build_alsa_stream makes sure of
    // that.
    AlsaStream(PcmHandle pcm, int wake_fd, const StreamConfig& config, SampleFormat format, Geometry geometry,
               DataCallback data, ErrorCallback error)
        : pcm_(std::move(pcm)),
          wake_fd_(wake_fd),
          rate_(config.sample_rate),
          frame_bytes_(sample_format_bytes(format) * config.channels),
          geometry_(geometry),
          format_(format),
          pcm_format_(*pcm_format(format)),
          data_(std::move(data)),
          error_(std::move(error)),
          buffer_(geometry.period * frame_bytes_),
          descriptors_(static_cast<std::size_t>(std::max(snd_pcm_poll_descriptors_count(pcm_.get()), 0)) + 1) {
        // The PCM's descriptors come first and the wake descriptor last, so wait() can poll either
        // the whole array or just its last entry.
        const int count = static_cast<int>(descriptors_.size() - 1);
        snd_pcm_poll_descriptors(pcm_.get(), descriptors_.data(), static_cast<unsigned>(count));
        descriptors_.back() = {wake_fd_, POLLIN, 0};
    }

    // Starts the polling thread; a system that cannot start one gives its
    // text, and the stream then closes without a thread to join.
    std::expected<void, LayerError> start() {
        try {
            // Kept out of the constructor so that every member exists before run() uses it. The
            // thread then sleeps on the wake descriptor until play().
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error& failure) {
            return std::unexpected(LayerError{failure.code().message()});
        }
        return {};
    }

    ~AlsaStream() override { close(); }

    std::expected<void, LayerError> play() override {
        if (closed_) {
            return std::unexpected(layer_error(-EBADFD));
        }
        // The flag is set before the wake; the other way round, the thread could wake, still see
        // false and go back to sleep for good.
        playing_.store(true, std::memory_order_release);
        wake();
        return {};
    }

    void close() override {
        if (closed_) {
            return;
        }
        closed_ = true;
        // The order matters: flag, wake, join, and only then release. The thread polls with no
        // timeout, so it needs the wake to notice the flag, and it uses the PCM and the descriptor
        // until it is joined.
        closing_.store(true, std::memory_order_release);
        wake();
        if (thread_.joinable()) {
            thread_.join();
        }
        // Discards the frames still queued instead of playing them out, so closing does not wait
        // for the buffer to empty.
        snd_pcm_drop(pcm_.get());
        pcm_.reset();
        ::close(wake_fd_);
    }

private:
    // An eventfd takes exactly eight bytes and adds them to its counter. Several wakes before a
    // read merge: play() followed by close() can leave 2, which one read clears.
    void wake() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake_fd_, &one, sizeof one);
    }

    // Reading sets the counter back to zero. Without it the descriptor would stay readable and
    // each later poll would return at once, turning the wait into a busy loop.
    void drain_wake() const {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto got = ::read(wake_fd_, &count, sizeof count);
    }

    // Waits for the wake descriptor and, when `with_pcm`, for the PCM.
    // False when the PCM reported an error state that could not be
    // recovered.
    bool wait(bool with_pcm) {
        pollfd* first = with_pcm ? descriptors_.data() : &descriptors_.back();
        const auto count = static_cast<nfds_t>(with_pcm ? descriptors_.size() : 1);
        for (auto& descriptor : descriptors_) {
            descriptor.revents = 0;
        }
        // Waits without a timeout. A signal that interrupts it counts as success, as run() checks
        // its flags and waits again if need be.
        if (::poll(first, count, -1) < 0) {
            return errno == EINTR || fail(-errno);
        }
        if (descriptors_.back().revents != 0) {
            drain_wake();
        }
        if (!with_pcm) {
            return true;
        }
        unsigned short events = 0;
        // ALSA has to translate the raw poll results, because a plugin's descriptors may signal
        // something other than plain readiness to write.
        const int code = snd_pcm_poll_descriptors_revents(pcm_.get(), descriptors_.data(),
                                                          static_cast<unsigned>(descriptors_.size() - 1), &events);
        if (code < 0) {
            return fail(code);
        }
        // The poll flags only say that something is wrong; the PCM state says what. An underrun or
        // a suspend can be recovered, a disconnect cannot. In other states the loop goes on, and
        // its next PCM call returns an error if there is one.
        if ((events & (POLLERR | POLLHUP)) != 0) {
            switch (snd_pcm_state(pcm_.get())) {
                case SND_PCM_STATE_XRUN:
                    return recover(-EPIPE);
                case SND_PCM_STATE_SUSPENDED:
                    return recover(-ESTRPIPE);
                case SND_PCM_STATE_DISCONNECTED:
                    return fail(-ENODEV);
                default:
                    break;
            }
        }
        return true;
    }

    // Prepares the PCM again after an underrun, or resumes it after a suspend; the 1 keeps ALSA
    // from printing about it. If that fails, the failure is reported through fail().
    bool recover(int code) {
        const int recovered = snd_pcm_recover(pcm_.get(), code, 1);
        return recovered >= 0 || fail(recovered);
    }

    // Reports the failure once; the stream writes no more. Always false.
    bool fail(int code) {
        // A removed device can surface under other error codes, so the PCM state is checked as
        // well as the code.
        const bool gone = code == -ENODEV || snd_pcm_state(pcm_.get()) == SND_PCM_STATE_DISCONNECTED;
        if (error_) {
            error_(StreamFailure{gone ? StreamFailureKind::DeviceGone : StreamFailureKind::Backend,
                                 snd_strerror(code)});
        }
        return false;
    }

    // Now, and when the next frame written will be heard: the status
    // timestamp plus the delay.
    CallbackTiming timing() {
        // Called just before a period is filled, so the delay covers the frames queued ahead of
        // that period's first frame. If the status cannot be read, playback stays none.
        CallbackTiming timing{std::chrono::steady_clock::now(), std::nullopt};
        Status& status = status_;
        if (status.status == nullptr || snd_pcm_status(pcm_.get(), status.status) < 0) {
            return timing;
        }
        snd_htimestamp_t stamp{};
        snd_pcm_status_get_htstamp(status.status, &stamp);
        StreamInstant base = timing.callback;
        // An all-zero timestamp means ALSA gave none; the time of the callback then serves as the
        // base.
        if (stamp.tv_sec != 0 || stamp.tv_nsec != 0) {
            base = StreamInstant(std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec));
        }
        // The delay can be negative after an underrun and is raised to 0, so playback is not
        // placed before the base. 960 frames at 48,000 Hz add 20 ms.
        const auto delay = std::max<snd_pcm_sframes_t>(snd_pcm_status_get_delay(status.status), 0);
        timing.playback = base + std::chrono::nanoseconds(static_cast<std::int64_t>(
                                     static_cast<double>(delay) * 1e9 / static_cast<double>(std::max(rate_, 1U))));
        return timing;
    }

    // Each turn does one step: wait, fill a period, or write what is left of it. The flags are
    // read again between steps, so close() is delayed at most by the step in progress, including a
    // data callback.
    void run() {
        // Linux allows 15 characters plus the terminator, and this name uses all 15; a longer one
        // would be refused.
        pthread_setname_np(pthread_self(), "lorvane-pcm-out");
        const std::size_t period = geometry_.period;
        const std::size_t samples = buffer_.size() / sample_format_bytes(format_);
        std::size_t pending = 0;  // frames of the current period still to write
        // Turns false after a failure that was reported. The thread then sleeps on the wake
        // descriptor alone until close().
        bool writing = true;
        while (!closing_.load(std::memory_order_acquire)) {
            if (!writing || !playing_.load(std::memory_order_acquire)) {
                // A wait that fails has reported it once; the thread ends
                // rather than report it again on every turn.
                if (!wait(false)) {
                    return;
                }
                continue;
            }
            // New data is asked for only when the last period is fully written, so a partial write
            // or a recovery midway does not lose frames or call back twice.
            if (pending == 0) {
                const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_.get());
                // An underrun often shows up here first, as a negative count. After a successful
                // recovery the next turn asks again.
                if (avail < 0) {
                    writing = recover(static_cast<int>(avail));
                    continue;
                }
                if (static_cast<std::size_t>(avail) < period) {
                    writing = wait(true);
                    continue;
                }
                // A callback that writes nothing plays silence.
                snd_pcm_format_set_silence(pcm_format_, buffer_.data(), static_cast<unsigned>(samples));
                if (data_) {
                    data_(OutputBuffer{buffer_.data(), samples, format_}, timing());
                }
                // The whole period is queued whatever the callback wrote; the parts it left alone
                // are silence.
                pending = period;
            }
            // Skips the frames already taken. With a period of 512 and 200 written, pending is
            // 312, so at 8 bytes a frame the next write starts at byte 1,600.
            const std::size_t offset = (period - pending) * frame_bytes_;
            const snd_pcm_sframes_t written =
                snd_pcm_writei(pcm_.get(), buffer_.data() + offset, static_cast<snd_pcm_uframes_t>(pending));
            // The buffer is full for now; pending is unchanged, so the same frames are tried again
            // after the wait.
            if (written == -EAGAIN) {
                writing = wait(true);
            } else if (written == -EPIPE || written == -ESTRPIPE || written == -EINTR) {
                writing = recover(static_cast<int>(written));
            } else if (written < 0) {
                writing = fail(static_cast<int>(written));
            } else {
                // ALSA may accept fewer frames than offered; the rest goes out on later turns.
                pending -= static_cast<std::size_t>(written);
            }
        }
    }

    // Members are initialised in this order: frame_bytes_ must come before buffer_, and pcm_
    // before descriptors_, as the constructor uses the earlier ones to size the later.
    PcmHandle pcm_;
    int wake_fd_;
    unsigned rate_;
    std::size_t frame_bytes_;
    Geometry geometry_;
    SampleFormat format_;
    snd_pcm_format_t pcm_format_;
    DataCallback data_;
    ErrorCallback error_;
    std::vector<std::byte> buffer_;
    std::vector<pollfd> descriptors_;
    Status status_;
    std::atomic<bool> playing_{false};
    std::atomic<bool> closing_{false};
    // Touched only by the owner's thread, so it needs no atomic; closing_ is its counterpart for
    // the stream thread.
    bool closed_ = false;
    std::thread thread_;
};

}  // namespace

// Checks the arguments before opening the device. Until the stream exists, each early return
// closes the PCM through its handle; afterwards the stream owns both the PCM and the descriptor.
std::expected<std::unique_ptr<OutputStream>, LayerError> build_alsa_stream(const std::string& name,
                                                                          const StreamConfig& config,
                                                                          SampleFormat format, DataCallback data,
                                                                          ErrorCallback error) {
    const auto pcm_format_value = pcm_format(format);
    if (!pcm_format_value) {
        return std::unexpected(LayerError{"ALSA has no " + std::string(sample_format_name(format)) + " samples"});
    }
    if (config.channels == 0) {
        return std::unexpected(layer_error(-EINVAL));
    }
    auto pcm = open_playback_pcm(name);
    if (!pcm) {
        return std::unexpected(pcm.error());
    }
    // The hardware setup comes first, since the software thresholds are computed from the sizes
    // the device settled on.
    auto geometry = set_hardware(pcm->get(), config, *pcm_format_value);
    if (!geometry) {
        return std::unexpected(geometry.error());
    }
    if (auto software = set_software(pcm->get(), *geometry); !software) {
        return std::unexpected(software.error());
    }
    // Non-blocking, so a read of an empty counter returns at once instead of stalling the stream
    // thread.
    const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) {
        return std::unexpected(LayerError{std::strerror(errno)});
    }
    auto stream = std::make_unique<AlsaStream>(std::move(*pcm), wake_fd, config, format, *geometry,
                                               std::move(data), std::move(error));
    // On failure the stream is destroyed here, and its close() releases the PCM and the
    // descriptor.
    if (auto started = stream->start(); !started) {
        return std::unexpected(started.error());
    }
    return stream;
}

}  // namespace output_core::alsa
