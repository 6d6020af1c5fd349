// Cancelling inference runs through the job's token, on the real runtime.
// The slow model chains element-wise nodes for seconds; the runtime checks
// the terminate flag between nodes, so a cancelled run ends within about one
// node's time.
#include <atomic>
#include <chrono>
#include <thread>

#include "onnx_core/run_options.hpp"
#include "runtime_fixture.hpp"

namespace onnx_core {
namespace {

using testing::BoundRuntime;
using namespace std::chrono_literals;

constexpr const char* terminated = "Exiting due to terminate flag being set to true.";

struct SlowInput {
    std::vector<float> x = std::vector<float>(1024 * 1024, 0.5f);
    std::vector<TensorInput> inputs() const { return {TensorInput::of<float>("x", x, {1024, 1024})}; }
};

using RunCancellation = BoundRuntime;

TEST_F(RunCancellation, CancelBeforeRegisteringRunsTheHookAndTheRunStopsAtOnce) {
    const Session session = open(testing::test_model("slow_chain.onnx"));
    CancelToken token;
    token.cancel();
    auto run_options = create_run_options();
    ASSERT_TRUE(run_options) << to_string(run_options.error());
    std::atomic<int> hook_calls = 0;
    const auto registration = token.register_hook([&, hook = terminate_hook(*run_options)] {
        hook_calls.fetch_add(1);
        hook();
    });
    EXPECT_FALSE(registration);
    EXPECT_EQ(hook_calls.load(), 1);

    const SlowInput input;
    const auto outputs = session.run(input.inputs(), run_options->get());
    ASSERT_FALSE(outputs);
    EXPECT_NE(outputs.error().message().find(terminated), std::string::npos) << outputs.error().message();
    // The flag stays set: a second run with these options stops as well.
    EXPECT_FALSE(session.run(input.inputs(), run_options->get()));
}

TEST_F(RunCancellation, CancelDuringALongRunEndsThatRun) {
    const Session session = open(testing::test_model("slow_chain.onnx"));
    CancelToken token;
    auto run_options = create_run_options();
    ASSERT_TRUE(run_options);
    std::atomic<int> hook_calls = 0;
    std::optional<CancelRegistration> registration =
        token.register_hook([&, hook = weak_terminate_hook(*run_options)] {
            hook_calls.fetch_add(1);
            hook();
        });
    ASSERT_TRUE(registration);

    const SlowInput input;
    std::atomic<bool> started = false;
    std::expected<std::vector<Tensor>, ModelRuntimeError> outputs = std::unexpected(unavailable("not run"));
    std::thread worker([&] {
        started = true;
        outputs = session.run(input.inputs(), run_options->get());
    });
    while (!started) {
        std::this_thread::yield();
    }
    // The full run takes seconds; cancel well inside it.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(token.cancel());
    worker.join();
    ASSERT_FALSE(outputs);
    EXPECT_NE(outputs.error().message().find(terminated), std::string::npos) << outputs.error().message();

    registration.reset();
    EXPECT_FALSE(token.cancel());
    EXPECT_EQ(hook_calls.load(), 1);
}

TEST_F(RunCancellation, AfterANormalRunDroppingTheRegistrationRemovesTheHook) {
    const Session session = open(testing::test_model("scale_by_two.onnx"));
    CancelToken token;
    std::weak_ptr<RunOptions> watch;
    std::atomic<int> hook_calls = 0;
    {
        auto run_options = create_run_options();
        ASSERT_TRUE(run_options);
        watch = *run_options;
        // This hook holds the run options by a shared reference: while it
        // is registered it keeps them alive.
        auto registration = token.register_hook([&, hook = terminate_hook(*run_options)] {
            hook_calls.fetch_add(1);
            hook();
        });
        ASSERT_TRUE(registration);
        EXPECT_EQ(watch.use_count(), 2);
        const std::vector<float> x = {1, 2, 3};
        const std::vector<TensorInput> inputs = {TensorInput::of<float>("x", x, {1, 3})};
        const auto outputs = session.run(inputs, run_options->get());
        ASSERT_TRUE(outputs) << to_string(outputs.error());
        registration.reset();
        EXPECT_EQ(watch.use_count(), 1);  // the hook and its reference are gone
    }
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(token.cancel());
    EXPECT_EQ(hook_calls.load(), 0);
}

TEST_F(RunCancellation, WeakHookDoesNothingOnceTheRunOptionsAreGone) {
    CancelToken token;
    std::optional<CancelRegistration> registration;
    std::weak_ptr<RunOptions> watch;
    {
        auto run_options = create_run_options();
        ASSERT_TRUE(run_options);
        watch = *run_options;
        registration = token.register_hook(weak_terminate_hook(*run_options));
        ASSERT_TRUE(registration);
    }
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(token.cancel());
}

}  // namespace
}  // namespace onnx_core
