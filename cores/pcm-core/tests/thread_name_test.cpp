#include <gtest/gtest.h>

#include <pthread.h>

#include <latch>
#include <string>
#include <thread>

#include "pcm_core/thread_name.hpp"
#include "threads_named.hpp"

namespace pcm_core {
namespace {

TEST(ThreadName, IsCutToTheFifteenBytesTheSystemKeeps) {
    std::thread([] {
        set_current_thread_name("audio-core output worker");
        char name[16] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        EXPECT_STREQ(name, "audio-core outp");
    }).join();
}

// A thread named by its maker while it has not gone on yet has the new
// name from then on (cut the same way), not its maker's.
TEST(ThreadName, AMakerNamesItsNewThreadBeforeItRuns) {
    // The maker is a thread of its own, so the test program's main thread
    // keeps its name for the cases after this one.
    char before[16] = {};
    char seen[16] = {};
    std::thread([&] {
        set_current_thread_name("name-test-maker");
        std::latch named(1);
        std::thread made([&] {
            named.wait();
            ::pthread_getname_np(::pthread_self(), seen, sizeof seen);
        });
        ::pthread_getname_np(made.native_handle(), before, sizeof before);
        set_thread_name(made.native_handle(), "synth-voices of a long render");
        named.count_down();
        made.join();
    }).join();
    EXPECT_STREQ(before, "name-test-maker") << "a new thread starts with its maker's name";
    EXPECT_STREQ(seen, "synth-voices of");
}

// A thread started named never goes by its maker's name, not even before
// its maker has gone on; the maker has its own name back once it has made
// it, for std::thread and std::jthread alike, and a long name is cut as
// above.
TEST(ThreadName, AThreadStartedNamedNeverGoesByItsMakersName) {
    const auto check = [](auto tag) {
        using Thread = decltype(tag);
        std::thread([] {
            set_current_thread_name("name-test-maker");
            std::latch counted(1);
            char first[16] = {};
            Thread made = start_named_thread<Thread>("lorvane-test-helper of a render", [&] {
                ::pthread_getname_np(::pthread_self(), first, sizeof first);
                counted.wait();
            });
            // The new thread is alive here (it cannot end before the latch),
            // whichever of the two the system ran first.
            EXPECT_EQ(tests::threads_named("name-test-maker"), 1);
            EXPECT_EQ(tests::threads_named("lorvane-test-he"), 1);
            counted.count_down();
            made.join();
            EXPECT_STREQ(first, "lorvane-test-he") << "its name at its own first moment";
            char own[16] = {};
            ::pthread_getname_np(::pthread_self(), own, sizeof own);
            EXPECT_STREQ(own, "name-test-maker");
        }).join();
    };
    check(std::thread{});
    check(std::jthread{});
}

}  // namespace
}  // namespace pcm_core
