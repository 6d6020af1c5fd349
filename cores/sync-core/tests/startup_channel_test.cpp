/*
 * Checks the hand-over between a sending and a receiving thread, and how each end learns that the
 * other is gone. In the first test the spawned thread makes both sends while the test thread
 * receives once and then destroys the receiver. The atomic flag tells the test thread when the
 * first send has returned.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <variant>

#include "sync_core/startup_channel.hpp"

namespace sync_core {
namespace {

using namespace std::chrono_literals;

TEST(Rendezvous, ASendWaitsUntilReceivedAndFailsOnceTheReceiverIsGone) {
    auto [sender, receiver] = make_rendezvous_channel<int>();
    std::atomic<bool> sent{false};
    std::thread sending([&, &sender = sender] {
        EXPECT_TRUE(sender.send(7));
        sent = true;
        // The receiver goes away while this send waits.
        EXPECT_FALSE(sender.send(8));
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(sent.load()) << "a send returned before anyone received";
    auto first = receiver.receive();
    ASSERT_TRUE(std::holds_alternative<int>(first));
    EXPECT_EQ(std::get<int>(first), 7);
    // The receive may return before the sender has set the flag, so dropping the receiver waits
    // for it.
    while (!sent.load()) {
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(10ms);
    { auto gone = std::move(receiver); }
    sending.join();
    EXPECT_FALSE(sender.send(9)) << "a send to a dropped receiver";
}

TEST(Rendezvous, AReceiveTimesOutOrSeesASenderThatEndedSilently) {
    auto [sender, receiver] = make_rendezvous_channel<int>();
    EXPECT_TRUE(std::holds_alternative<ReceiveTimedOut>(receiver.receive_until(std::chrono::steady_clock::now() + 5ms)));
    // The join ensures the sender is destroyed before the next receive starts.
    std::thread([moved = std::move(sender)]() mutable { auto ended = std::move(moved); }).join();
    EXPECT_TRUE(std::holds_alternative<SenderGone>(receiver.receive()));
    EXPECT_TRUE(std::holds_alternative<SenderGone>(receiver.receive_until(std::chrono::steady_clock::now() + 1h)));
}

}  // namespace
}  // namespace sync_core
