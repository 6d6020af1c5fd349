#include <gtest/gtest.h>

#include <pthread.h>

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

}  // namespace
}  // namespace sync_core
