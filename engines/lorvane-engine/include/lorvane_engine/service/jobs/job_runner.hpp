// The job runner: one long operation on a new, detached worker thread
// ("lorvane-worker"), with its progress cell, its cancellation token and a
// one-message channel that carries its single outcome back to the UI
// thread, which polls the JobHandle once per frame without blocking.
//
// Outcomes are std::expected<T, std::string> (the error a whole user text,
// passed on as printable text: valid UTF-8, control characters escaped, so
// that bytes a path or a file brought along never reach a display raw).
// Every job sends exactly one outcome: whatever the work returns, or, when
// the work throws, an error outcome with the exception's text, so a failing
// job never takes the process down. Nothing joins a worker; a worker may
// outlive its handle, whose release cancels the token first.
#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "lorvane_engine/service/jobs/cancel_token.hpp"
#include "lorvane_engine/service/jobs/job_progress.hpp"
#include "pcm_core/thread_name.hpp"
#include "text_core/utf8_text.hpp"

namespace lorvane_engine {

// The text of an outcome that never came.
inline constexpr std::string_view worker_exited_text = "The worker exited before returning a result.";

// Names the calling thread for the operating system, cut to the 15 bytes
// Linux keeps; the full name stays with the caller.
using pcm_core::set_current_thread_name;

namespace detail {

// The failure that the next thread start of spawn_job on this thread meets
// instead of starting (tests; see fail_next_thread_start).
inline thread_local std::optional<std::errc> injected_thread_start_failure;

// A channel of capacity 1 with a count of live senders, so that an empty
// channel tells "not yet" from "never".
template <typename Outcome>
struct OutcomeChannel {
    std::mutex mutex;
    std::optional<Outcome> value;
    int senders = 0;
    bool receiver_alive = true;
};

template <typename Outcome>
class OutcomeSender {
public:
    explicit OutcomeSender(std::shared_ptr<OutcomeChannel<Outcome>> channel) : channel_(std::move(channel)) {
        std::lock_guard lock(channel_->mutex);
        ++channel_->senders;
    }
    OutcomeSender(const OutcomeSender&) = delete;
    OutcomeSender& operator=(const OutcomeSender&) = delete;
    ~OutcomeSender() {
        std::lock_guard lock(channel_->mutex);
        --channel_->senders;
    }
    // Never waits; an outcome nobody will receive, or a second one, is
    // dropped.
    void send(Outcome outcome) {
        std::lock_guard lock(channel_->mutex);
        if (channel_->receiver_alive && !channel_->value) {
            channel_->value.emplace(std::move(outcome));
        }
    }

private:
    std::shared_ptr<OutcomeChannel<Outcome>> channel_;
};

}  // namespace detail

template <typename Outcome>
class JobHandle {
public:
    JobHandle(std::shared_ptr<detail::OutcomeChannel<Outcome>> receiver, CancelToken cancel,
              std::shared_ptr<JobProgress> progress)
        : receiver_(std::move(receiver)), cancel_(std::move(cancel)), progress_(std::move(progress)) {}
    JobHandle(JobHandle&&) noexcept = default;
    JobHandle& operator=(JobHandle&& other) noexcept {
        if (this != &other) {
            release();
            receiver_ = std::move(other.receiver_);
            cancel_ = std::move(other.cancel_);
            progress_ = std::move(other.progress_);
        }
        return *this;
    }
    JobHandle(const JobHandle&) = delete;
    JobHandle& operator=(const JobHandle&) = delete;
    // Cancels the token before anything else is released.
    ~JobHandle() { release(); }

    // The outcome once it has arrived (taken out of the channel), the
    // worker-exited error when every sender is gone without one, else none.
    std::optional<Outcome> try_result() {
        std::lock_guard lock(receiver_->mutex);
        if (receiver_->value) {
            return std::exchange(receiver_->value, std::nullopt);
        }
        if (receiver_->senders == 0) {
            return Outcome(std::unexpected(std::string(worker_exited_text)));
        }
        return std::nullopt;
    }

    const CancelToken& cancel() const { return cancel_; }
    JobProgress& progress() const { return *progress_; }

    // Gives the job up as the destructor does (the token cancelled first; an
    // outcome sent later ends on the worker's thread) and hands back the
    // outcome that had already arrived, so that the caller decides where it
    // ends. After it the handle keeps only its (cancelled) token: `cancel()`
    // may still be read; destruction or assignment follow.
    std::optional<Outcome> abandon() {
        std::optional<Outcome> arrived;
        if (!receiver_) {
            return arrived;
        }
        cancel_.cancel();
        {
            std::lock_guard lock(receiver_->mutex);
            receiver_->receiver_alive = false;
            arrived = std::exchange(receiver_->value, std::nullopt);
        }
        receiver_.reset();
        progress_.reset();
        return arrived;
    }

private:
    void release() { (void)abandon(); }

    std::shared_ptr<detail::OutcomeChannel<Outcome>> receiver_;
    CancelToken cancel_;
    std::shared_ptr<JobProgress> progress_;
};

// Makes the next spawn_job on the calling thread fail to start its thread
// with this error, as the system would (EAGAIN: too many threads). Tests.
inline void fail_next_thread_start(std::errc error) { detail::injected_thread_start_failure = error; }

// Starts `work` on a new detached "lorvane-worker" thread and returns at
// once. `work` is called as work(const CancelToken&, JobProgress&) and
// returns the Outcome; it owns its inputs. When the thread cannot start,
// the handle already holds the error outcome with the system's text.
template <typename Outcome, typename Work>
JobHandle<Outcome> spawn_job(ProgressStage initial_stage, Work work) {
    auto channel = std::make_shared<detail::OutcomeChannel<Outcome>>();
    CancelToken token;
    auto progress = std::make_shared<JobProgress>();
    report_progress(*progress, initial_stage, 0.0f);
    auto kept = std::make_unique<detail::OutcomeSender<Outcome>>(channel);
    auto worker_sender = std::make_unique<detail::OutcomeSender<Outcome>>(channel);
    try {
        if (const std::optional<std::errc> injected =
                std::exchange(detail::injected_thread_start_failure, std::nullopt)) {
            throw std::system_error(std::make_error_code(*injected));
        }
        std::thread thread([sender = std::move(worker_sender), token, progress, work = std::move(work)]() mutable {
            set_current_thread_name("lorvane-worker");
            std::optional<Outcome> outcome;
            try {
                outcome.emplace(work(std::as_const(token), *progress));
            } catch (const std::exception& error) {
                outcome.emplace(std::unexpected(std::string(error.what())));
            } catch (...) {
                outcome.emplace(std::unexpected(std::string(worker_exited_text)));
            }
            if (!outcome->has_value()) {
                outcome->error() = text_core::printable_text(outcome->error());
            }
            sender->send(std::move(*outcome));
            progress->notify();
            token = CancelToken();
            progress.reset();
            sender.reset();
        });
        thread.detach();
    } catch (const std::system_error& error) {
        kept->send(Outcome(std::unexpected(error.code().message())));
    }
    kept.reset();
    return JobHandle<Outcome>(std::move(channel), std::move(token), std::move(progress));
}

}  // namespace lorvane_engine
