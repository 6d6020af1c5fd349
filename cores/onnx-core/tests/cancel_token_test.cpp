// The job's cancellation token on its own (no runtime involved).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "onnx_core/cancel_token.hpp"

namespace onnx_core {
namespace {

TEST(CancelTokenHooks, CancelsOnceAndRunsEachHookOnceOnTheCancellingThread) {
    CancelToken token;
    // Recording thread ids checks two things in one comparison: a vector equal to {canceller}
    // means one call, made on that thread.
    std::vector<std::thread::id> calls_a, calls_b;
    auto a = token.register_hook([&] { calls_a.push_back(std::this_thread::get_id()); });
    auto b = token.register_hook([&] { calls_b.push_back(std::this_thread::get_id()); });
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(token.is_cancelled());

    std::thread::id canceller;
    bool first = false, second = true;
    // Cancelling from a separate thread makes its id differ from that of the registering thread.
    // The join makes the plain variables readable afterwards.
    std::thread([&] {
        canceller = std::this_thread::get_id();
        first = token.cancel();
        second = token.cancel();
    }).join();
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    EXPECT_TRUE(token.is_cancelled());
    EXPECT_EQ(calls_a, std::vector<std::thread::id>{canceller});
    EXPECT_EQ(calls_b, std::vector<std::thread::id>{canceller});
    a.reset();  // dropping after the cancel removes nothing and runs nothing
    EXPECT_EQ(calls_a.size(), 1u);
}

TEST(CancelTokenHooks, HookRegisteredAfterCancelRunsAtOnceWithoutRegistration) {
    CancelToken token;
    token.cancel();
    int calls = 0;
    // An empty result means there is nothing left to unregister, because the hook has already run
    // inside this call.
    const auto registration = token.register_hook([&] { ++calls; });
    EXPECT_FALSE(registration);
    EXPECT_EQ(calls, 1);
}

TEST(CancelTokenHooks, DroppedRegistrationIsNeverCalled) {
    CancelToken token;
    int calls = 0;
    {
        // The registration ends with this block, before the cancel, and takes its hook with it.
        auto registration = token.register_hook([&] { ++calls; });
        ASSERT_TRUE(registration);
    }
    token.cancel();
    EXPECT_EQ(calls, 0);
}

TEST(CancelTokenHooks, RegistrationOutlivingItsTokenDoesNothing) {
    int calls = 0;
    std::optional<CancelRegistration> registration;
    {
        CancelToken token;
        registration = token.register_hook([&] { ++calls; });
        ASSERT_TRUE(registration);
    }
    // Dropped when the token is already gone, so unregistering has to cope without it and must not
    // run the hook.
    registration.reset();
    EXPECT_EQ(calls, 0);
}

TEST(CancelTokenHooks, RegistrationNumbersCountFromOne) {
    CancelToken token;
    std::vector<std::uint64_t> ids;
    std::vector<CancelRegistration> kept;
    for (int i = 0; i < 3; ++i) {
        auto registration = token.register_hook([] {});
        ASSERT_TRUE(registration);
        ids.push_back(registration->id());
        // Kept alive so that the numbers are counted with all earlier hooks still registered.
        kept.push_back(std::move(*registration));
    }
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3}));
    // A copy shares the state and so the counter.
    const CancelToken copy = token;
    EXPECT_EQ(copy.register_hook([] {})->id(), 4u);
}

TEST(CancelTokenHooks, HooksSeeTheFlagSetAndMayUseTheTokenThemselves) {
    CancelToken token;
    bool seen_cancelled = false;
    int inner_calls = 0;
    // The outer hook runs on the thread that calls cancel, so a lock held by the token at that
    // point would block the inner registration for good.
    auto registration = token.register_hook([&] {
        seen_cancelled = token.is_cancelled();
        // No lock is held while a hook runs, so registering from inside one
        // cannot deadlock; the token is cancelled, so it runs at once.
        EXPECT_FALSE(token.register_hook([&] { ++inner_calls; }));
    });
    token.cancel();
    EXPECT_TRUE(seen_cancelled);
    EXPECT_EQ(inner_calls, 1);
}

// Four threads register 200 hooks each while a fifth cancels. Some hooks land before the
// cancellation and some after it, and the repeated rounds vary where the cut falls.
TEST(CancelTokenHooks, EveryHookRegisteredAroundACancellationRunsExactlyOnce) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        CancelToken token;
        constexpr int per_thread = 200;
        std::vector<std::atomic<int>> calls(4 * per_thread);
        std::vector<std::thread> registrars;
        std::vector<std::vector<CancelRegistration>> kept(4);
        for (int t = 0; t < 4; ++t) {
            registrars.emplace_back([&, t] {
                for (int i = 0; i < per_thread; ++i) {
                    // Each hook has a counter of its own: thread 2 with i = 5 uses index 405. The
                    // vector is never resized, so the captured references stay valid.
                    auto& counter = calls[static_cast<std::size_t>(t * per_thread + i)];
                    if (auto registration = token.register_hook([&counter] { counter.fetch_add(1); })) {
                        // Dropping the registration here would remove the hook and leave its
                        // counter at 0. No registration means that the hook already ran. Each
                        // thread fills only its own list.
                        kept[static_cast<std::size_t>(t)].push_back(std::move(*registration));
                    }
                }
            });
        }
        std::thread canceller([&] { token.cancel(); });
        for (auto& thread : registrars) {
            thread.join();
        }
        canceller.join();
        for (const auto& counter : calls) {
            // Checked after all joins. A 0 would be a hook lost between registering and
            // cancelling, a 2 one that ran on both sides.
            ASSERT_EQ(counter.load(), 1);
        }
    }
}

}  // namespace
}  // namespace onnx_core
