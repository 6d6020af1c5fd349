#include <gtest/gtest.h>

#include <pthread.h>

#include <latch>
#include <thread>

#include "sync_core/thread_name.hpp"

namespace sync_core {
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

}  // namespace
}  // namespace sync_core
