/*
 * Checks the contract between a CancelToken, its copies and the registrations that hold its hooks.
 * Copies share one state: cancelling through one sets the flag, runs the registered hooks on the
 * calling thread and affects the others. A registration owns its hook until it is released, so the
 * tests keep it in a variable for as long as the hook should count.
 */
#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lorvane_engine/service/jobs/cancel_token.hpp"

namespace lorvane_engine {
namespace {

TEST(CancelToken, CancelsOnceAndRunsEachHookOnce) {
    const CancelToken token;
    const CancelToken copy = token;
    int first = 0;
    int second = 0;
    std::thread::id ran_on;
    const CancelRegistration a = token.register_hook([&] { ++first, ran_on = std::this_thread::get_id(); });
    // Registered through the copy, yet numbered 2 after the hook of `token`: the ids come from the
    // shared state.
    const CancelRegistration b = copy.register_hook([&] { ++second; });
    EXPECT_TRUE(a.armed());
    EXPECT_EQ(a.id(), 1u);
    EXPECT_EQ(b.id(), 2u);
    EXPECT_FALSE(copy.is_cancelled());

    EXPECT_TRUE(copy.cancel());
    EXPECT_TRUE(token.is_cancelled());
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_FALSE(token.cancel());
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
}

TEST(CancelToken, LateRegistrationRunsAtOnce) {
    const CancelToken token;
    (void)token.cancel();
    int calls = 0;
    {
        const CancelRegistration late = token.register_hook([&] { ++calls; });
        EXPECT_EQ(calls, 1);
        // The hook has already run, so the registration holds nothing, and leaving the scope must
        // not run it a second time.
        EXPECT_FALSE(late.armed());
    }
    EXPECT_EQ(calls, 1);
}

TEST(CancelToken, ReleasedRegistrationIsNeverCalled) {
    const CancelToken token;
    int calls = 0;
    auto kept = std::make_shared<int>(0);
    // The hook captures a copy of `kept`. Once the local pointer is reset, `watch` can expire only
    // if the closure itself was destroyed.
    std::weak_ptr<int> watch = kept;
    {
        const CancelRegistration r = token.register_hook([&calls, kept] { ++calls; });
    }
    kept.reset();
    EXPECT_TRUE(watch.expired());  // the hook was released with its registration
    EXPECT_TRUE(token.cancel());
    EXPECT_EQ(calls, 0);
}

TEST(CancelToken, RegistrationOutlivingItsTokenDoesNothing) {
    std::optional<CancelRegistration> r;
    int calls = 0;
    {
        const CancelToken token;
        r.emplace(token.register_hook([&] { ++calls; }));
    }
    r.reset();
    EXPECT_EQ(calls, 0);
}

TEST(CancelToken, HookMayUseTheTokenAndMovedRegistrationsReleaseOnce) {
    const CancelToken token;
    int nested = 0;
    std::optional<CancelRegistration> inner;
    CancelRegistration outer = token.register_hook([&] {
        EXPECT_TRUE(token.is_cancelled());  // the flag is set before hooks run
        // Registers while `cancel()` is still running hooks. The flag is already set, so the
        // nested hook runs at once, before `cancel()` returns.
        inner.emplace(token.register_hook([&] { ++nested; }));
    });
    CancelRegistration moved = std::move(outer);
    EXPECT_FALSE(outer.armed());
    EXPECT_TRUE(moved.armed());
    EXPECT_TRUE(token.cancel());
    EXPECT_EQ(nested, 1);
    ASSERT_TRUE(inner);
    EXPECT_FALSE(inner->armed());
}

TEST(CancelToken, ConcurrentRegistrationsRunExactlyOnce) {
    // Workers register while another thread cancels: every hook runs once,
    // either from cancel() or from its own registration.
    const CancelToken token;
    std::atomic<int> calls{0};
    constexpr int per_thread = 200;
    std::vector<std::thread> workers;
    std::atomic<bool> go{false};
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&] {
            while (!go.load()) {
            }
            // Releasing a registration before cancellation drops its hook, so each worker holds
            // its 200 until it sees the flag; otherwise the total could fall short of 800.
            std::vector<CancelRegistration> kept;
            for (int i = 0; i < per_thread; ++i) kept.push_back(token.register_hook([&] { calls.fetch_add(1); }));
            while (!token.is_cancelled()) {
            }
        });
    }
    go.store(true);
    // Gives the workers a chance to register some hooks before the cancel and some after it.
    std::this_thread::yield();
    EXPECT_TRUE(token.cancel());
    for (std::thread& w : workers) w.join();
    EXPECT_EQ(calls.load(), 4 * per_thread);
}

}  // namespace
}  // namespace lorvane_engine
