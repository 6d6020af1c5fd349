/*
 * Checks how a background job reports progress, delivers its outcome, is cancelled and ends. Each
 * runner test spawns a job whose body is held back by a promise or loops until its token is
 * cancelled, so the main thread decides which side goes first. Outcomes come back through polling
 * or through abandoning the handle, and progress comes back through the repaint callback. That
 * callback can run on the worker, so what it touches is atomic or a promise, shared by pointer so
 * that it outlives the handle.
 */
#include <atomic>
#include <chrono>
#include <cmath>
#include <expected>
#include <future>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "job_test_support.hpp"
#include "lorvane_engine/service/jobs/job_runner.hpp"

namespace lorvane_engine {
namespace {

using IntOutcome = std::expected<int, std::string>;
using test::wait_for;

TEST(JobProgress, StoresClampedFractionsAndNotifiesOnlyOnChange) {
    JobProgress progress;
    EXPECT_EQ(progress.read().stage, ProgressStage::Opening);
    EXPECT_EQ(progress.read().fraction, 0.0f);
    int calls = 0;
    // The counter can be a plain int because every report in this test is made on the test's own
    // thread.
    progress.set_repaint([&] { ++calls; });
    EXPECT_EQ(calls, 1);  // catches up once on installation

    struct Row {
        const char* name;
        ProgressStage stage;
        float fraction;
        // The fraction expected after clamping, which differs from the reported one for values
        // outside 0 to 1 and for NaN.
        float stored;
        int new_calls;
    };
    // NaN fails every ordered comparison and is unequal to itself, so a stored NaN would look like
    // a change on each later report. The two NaN rows expect the previous 1.0 to stay, while a new
    // stage sent along with NaN is still taken over and notified.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Row rows[] = {
        {"same stage and fraction", ProgressStage::Opening, 0.0f, 0.0f, 0},
        {"new fraction", ProgressStage::Opening, 0.25f, 0.25f, 1},
        {"below zero", ProgressStage::Opening, -0.5f, 0.0f, 1},
        {"above one", ProgressStage::Opening, 7.0f, 1.0f, 1},
        {"above one again", ProgressStage::Opening, 3.0f, 1.0f, 0},
        {"not a number keeps the fraction", ProgressStage::Opening, nan, 1.0f, 0},
        {"new stage", ProgressStage::Harmony, 1.0f, 1.0f, 1},
        {"new stage with NaN", ProgressStage::Writing, nan, 1.0f, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Counts from here, so each row sees just its own notifications and not the one made at
        // installation.
        const int before = calls;
        report_progress(progress, row.stage, row.fraction);
        EXPECT_EQ(progress.read().stage, row.stage);
        EXPECT_EQ(progress.read().fraction, row.stored);
        EXPECT_EQ(calls - before, row.new_calls);
    }
}

TEST(JobRunner, DeliversOneOutcomeWithProgressReachingTheRepaint) {
    // Holds the job at its first step until the main thread has read the initial progress and
    // installed the repaint. Without it the job could already have reported Harmony by then.
    std::promise<void> go;
    auto started = go.get_future().share();
    auto handle = spawn_job<IntOutcome>(ProgressStage::Notes, [started](const CancelToken&, JobProgress& progress) {
        started.wait();
        report_progress(progress, ProgressStage::Harmony, 0.5f);
        return IntOutcome(42);
    });
    // The stage given to spawn_job is visible before the job reports anything, with the fraction
    // at 0.
    EXPECT_EQ(handle.progress().read().stage, ProgressStage::Notes);
    EXPECT_EQ(handle.progress().read().fraction, 0.0f);
    // The job still waits on the promise, so polling finds nothing and returns at once instead of
    // blocking.
    EXPECT_FALSE(handle.try_result());
    auto repaints = std::make_shared<std::atomic<int>>(0);
    handle.progress().set_repaint([repaints] { ++*repaints; });
    go.set_value();
    auto outcome = wait_for(handle);
    // Three layers are unwrapped in order: the optional is empty if the wait timed out, the
    // expected holds the job's own success or error, and inside it is the int.
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(*outcome);
    EXPECT_EQ(**outcome, 42);
    EXPECT_EQ(handle.progress().read().stage, ProgressStage::Harmony);
    // Installation, the stage change and the final notify.
    EXPECT_GE(repaints->load(), 3);
}

// Three ways to end without a value: the job sees the token and returns its own text, it throws a
// std::exception whose what() becomes the error, or it throws something that carries no text.
TEST(JobRunner, ACancelledPollingJobEndsCancelledAndAThrowingJobIsAnError) {
    auto polling = spawn_job<IntOutcome>(ProgressStage::Preparing, [](const CancelToken& token, JobProgress&) {
        while (!token.is_cancelled()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return IntOutcome(std::unexpected(std::string("Operation cancelled.")));
    });
    // The first cancel() gives the handle's token and the second sets it. The handle stays alive,
    // so the outcome can still be fetched afterwards.
    polling.cancel().cancel();
    auto cancelled = wait_for(polling);
    ASSERT_TRUE(cancelled);
    ASSERT_FALSE(*cancelled);
    EXPECT_EQ(cancelled->error(), "Operation cancelled.");

    // The return type is spelled out because a body that only throws would otherwise be deduced as
    // void.
    auto throwing = spawn_job<IntOutcome>(ProgressStage::Opening, [](const CancelToken&, JobProgress&) -> IntOutcome {
        throw std::runtime_error("disk on fire");
    });
    auto failed = wait_for(throwing);
    ASSERT_TRUE(failed);
    ASSERT_FALSE(*failed);
    EXPECT_EQ(failed->error(), "disk on fire");

    // An int is not a std::exception and has no message to pass on, so the fixed
    // worker_exited_text stands in for it.
    auto odd = spawn_job<IntOutcome>(ProgressStage::Opening, [](const CancelToken&, JobProgress&) -> IntOutcome {
        throw 7;
    });
    auto unknown = wait_for(odd);
    ASSERT_TRUE(unknown);
    ASSERT_FALSE(*unknown);
    EXPECT_EQ(unknown->error(), worker_exited_text);
}

// The job loops until it is cancelled and nothing here calls cancel(), so it can end only because
// the handle's destruction at the end of the inner block sets the token.
TEST(JobRunner, ReleasingTheHandleCancelsFirstAndTheLastNotifyStillRuns) {
    auto finished = std::make_shared<std::promise<bool>>();
    auto result = finished->get_future();
    auto notified = std::make_shared<std::promise<void>>();
    auto notified_future = notified->get_future();
    {
        auto handle = spawn_job<IntOutcome>(ProgressStage::Preparing,
                                            [finished](const CancelToken& token, JobProgress&) {
                                                while (!token.is_cancelled()) {
                                                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                                }
                                                finished->set_value(true);
                                                return IntOutcome(1);
                                            });
        // The count sits behind a shared pointer because a lambda that is not mutable cannot
        // change its own captures, and because copies of the callback must go on counting
        // together.
        handle.progress().set_repaint([notified, finished_seen = std::make_shared<std::atomic<int>>(0)] {
            // The first call is the installation's; the second is the job's end.
            if (finished_seen->fetch_add(1) == 1) {
                notified->set_value();
            }
        });
    }
    // Waits with a limit before get(), which would block forever if the job were never cancelled.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(result.get());
    EXPECT_EQ(notified_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// An outcome whose end is seen: the thread it ended on.
struct EndSeen {
    explicit EndSeen(std::shared_ptr<std::promise<std::thread::id>> e) : ended(std::move(e)) {}
    // A copy would share the promise and set it a second time when destroyed. That throws
    // std::future_error, and an exception leaving a destructor ends the program.
    EndSeen(const EndSeen&) = delete;
    EndSeen& operator=(const EndSeen&) = delete;
    ~EndSeen() { ended->set_value(std::this_thread::get_id()); }
    std::shared_ptr<std::promise<std::thread::id>> ended;
};
using EndOutcome = std::expected<std::shared_ptr<EndSeen>, std::string>;

// Abandoning cancels the job and settles who destroys the outcome. The two blocks differ only in
// whether the job has sent its outcome before abandon() is called.
TEST(JobRunner, AbandoningHandsBackAnArrivedOutcomeAndALaterOneEndsOnTheWorker) {
    // Arrived before: handed back, alive, to end where the caller wants.
    {
        auto ended = std::make_shared<std::promise<std::thread::id>>();
        auto ended_on = ended->get_future();
        auto sent = std::make_shared<std::promise<void>>();
        auto sent_future = sent->get_future();
        auto go = std::make_shared<std::promise<void>>();
        auto handle = spawn_job<EndOutcome>(ProgressStage::Preparing,
                                            [ended, started = std::shared_future<void>(go->get_future())](
                                                const CancelToken&, JobProgress&) {
                                                started.wait();
                                                return EndOutcome(std::make_shared<EndSeen>(ended));
                                            });
        handle.progress().set_repaint([sent, calls = std::make_shared<std::atomic<int>>(0)] {
            if (calls->fetch_add(1) == 1) sent->set_value();  // the job's end, after its send
        });
        go->set_value();
        // Waits for the second repaint call, so the outcome has surely arrived when abandon()
        // looks for it.
        ASSERT_EQ(sent_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        std::optional<EndOutcome> arrived = handle.abandon();
        ASSERT_TRUE(arrived && *arrived);
        EXPECT_TRUE(handle.cancel().is_cancelled());
        // A wait of zero only asks for the state: a timeout means the outcome handed back has not
        // been destroyed yet.
        EXPECT_EQ(ended_on.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
        // Drops the last reference here, so the destructor runs on the test's thread and records
        // that thread's id.
        arrived.reset();
        ASSERT_EQ(ended_on.wait_for(std::chrono::seconds(1)), std::future_status::ready);
        EXPECT_EQ(ended_on.get(), std::this_thread::get_id());
    }
    // Sent after: nothing handed back; the outcome ends on the worker.
    {
        auto ended = std::make_shared<std::promise<std::thread::id>>();
        auto ended_on = ended->get_future();
        auto go = std::make_shared<std::promise<void>>();
        auto handle = spawn_job<EndOutcome>(ProgressStage::Preparing,
                                            [ended, started = std::shared_future<void>(go->get_future())](
                                                const CancelToken&, JobProgress&) {
                                                started.wait();
                                                return EndOutcome(std::make_shared<EndSeen>(ended));
                                            });
        // The job still waits for go, so there is no outcome to hand back. What it makes later has
        // no receiver and must be destroyed by the worker itself.
        EXPECT_FALSE(handle.abandon().has_value());
        go->set_value();
        ASSERT_EQ(ended_on.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_NE(ended_on.get(), std::this_thread::get_id());
    }
}

TEST(JobRunner, TheWorkerThreadIsNamed) {
    auto handle = spawn_job<std::expected<std::string, std::string>>(
        ProgressStage::Opening, [](const CancelToken&, JobProgress&) -> std::expected<std::string, std::string> {
            // Linux thread names take at most 15 bytes and a terminating zero, so 16 bytes hold
            // any name.
            char name[16] = {};
            ::pthread_getname_np(::pthread_self(), name, sizeof name);
            return std::string(name);
        });
    auto outcome = wait_for(handle);
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_EQ(**outcome, "lorvane-worker");

    // A longer name is cut to the 15 bytes the system keeps.
    std::thread([] {
        // Runs on a thread of its own, so the name of the test's thread stays as it was.
        set_current_thread_name("lorvane-worker-with-a-long-name");
        char name[16] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        EXPECT_STREQ(name, "lorvane-worker-");
    }).join();
}

}  // namespace
}  // namespace lorvane_engine
