// The non-waiting ring and the latest-value slot: coalesced posts, boxes
// parked while the return ring is full, release of everything still held,
// and a poster and a consumer on two threads (the consumer never allocating
// or freeing).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sync_core/spsc_ring.hpp"
#include "sync_core/transport_settings.hpp"
#include "test_support/allocation_counter.hpp"

namespace sync_core {
namespace {

// A box that counts the live instances, so a lost or doubly freed box shows.
struct SlotValue {
    explicit SlotValue(int v) : value(v) { ++live; }
    SlotValue(SlotValue&& other) noexcept : value(other.value) { ++live; }
    SlotValue(const SlotValue&) = delete;
    ~SlotValue() { --live; }
    int value;
    static inline int live = 0;
};

TEST(SpscRing, PushParksWhenFullAndPopsInOrder) {
    auto ring = std::make_shared<SpscRing<SlotValue>>(4);
    SpscPusher<SlotValue> pusher(ring);
    for (int i = 0; i < 4; ++i) {
        pusher.ring_push_or_park(std::make_unique<SlotValue>(i));
        EXPECT_FALSE(pusher.has_parked());
    }
    pusher.ring_push_or_park(std::make_unique<SlotValue>(4));
    EXPECT_TRUE(pusher.has_parked());
    EXPECT_FALSE(pusher.push_parked());  // still full
    std::unique_ptr<SlotValue> first(ring->try_pop());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->value, 0);
    EXPECT_TRUE(pusher.push_parked());
    EXPECT_FALSE(pusher.has_parked());
    for (int expected = 1; expected <= 4; ++expected) {
        std::unique_ptr<SlotValue> item(ring->try_pop());
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->value, expected);
    }
    EXPECT_EQ(ring->try_pop(), nullptr);
    first.reset();
    EXPECT_EQ(SlotValue::live, 0);
}

TEST(LatestValueSlot, ThreePostsBeforeOneStepApplyOnlyTheThird) {
    auto slot = make_latest_value_slot<SlotValue>(8);
    {
        test_support::AllocationScope poster_scope;
        slot.poster.post_latest_state(SlotValue(1));
        slot.poster.post_latest_state(SlotValue(2));
        slot.poster.post_latest_state(SlotValue(3));
        // Three boxes made, the first two freed by the poster.
        EXPECT_EQ(poster_scope.counts().allocations, 3u);
        EXPECT_EQ(poster_scope.counts().frees, 2u);
        EXPECT_EQ(SlotValue::live, 1);
    }
    std::vector<int> applied;
    applied.reserve(4);
    test_support::AllocationScope consumer_scope;
    EXPECT_TRUE(slot.consumer.consume([&](const SlotValue& v) { applied.push_back(v.value); }));
    EXPECT_FALSE(slot.consumer.consume([&](const SlotValue& v) { applied.push_back(v.value); }));
    EXPECT_EQ(consumer_scope.counts(), test_support::AllocationCounts{});
    EXPECT_EQ(applied, std::vector<int>{3});
    EXPECT_EQ(slot.consumer.ring().size(), 1u);  // the consumed box on its way back
    slot.poster.drain_returned_boxes();
    EXPECT_EQ(SlotValue::live, 0);
}

TEST(LatestValueSlot, AFullReturnRingParksTheBoxUntilThePosterDrains) {
    auto slot = make_latest_value_slot<SlotValue>(8);
    SpscRing<SlotValue>& ring = slot.poster.ring();
    slot.poster.post_latest_state(SlotValue(100));
    // Eight boxes returned earlier and not drained yet.
    for (int i = 0; i < 8; ++i) {
        SlotValue* returned = new SlotValue(i);
        ASSERT_TRUE(ring.try_push(returned));
    }
    std::vector<int> applied;
    applied.reserve(4);
    const auto apply = [&](const SlotValue& v) { applied.push_back(v.value); };
    EXPECT_TRUE(slot.consumer.consume(apply));
    EXPECT_TRUE(slot.consumer.has_parked());

    // While the box stays parked nothing new is taken; the value waits.
    delete ring.exchange_slot(new SlotValue(200));
    EXPECT_FALSE(slot.consumer.consume(apply));
    EXPECT_EQ(applied, std::vector<int>{100});

    // The next post drains the ring (and replaces the waiting value); the
    // next step pushes the parked box before it takes the new value.
    slot.poster.post_latest_state(SlotValue(300));
    EXPECT_EQ(ring.size(), 0u);
    EXPECT_TRUE(slot.consumer.consume(apply));
    EXPECT_FALSE(slot.consumer.has_parked());
    EXPECT_EQ(applied, (std::vector<int>{100, 300}));
    std::unique_ptr<SlotValue> first_back(ring.try_pop());
    std::unique_ptr<SlotValue> second_back(ring.try_pop());
    ASSERT_NE(first_back, nullptr);
    ASSERT_NE(second_back, nullptr);
    EXPECT_EQ(first_back->value, 100);
    EXPECT_EQ(second_back->value, 300);
}

TEST(LatestValueSlot, ReleaseFreesTheSlotTheRingAndTheParkedBoxOnce) {
    struct ReleaseCase {
        const char* name;
        bool consumer_first;
    };
    for (const ReleaseCase c : {ReleaseCase{"poster released first", false}, ReleaseCase{"consumer first", true}}) {
        SCOPED_TRACE(c.name);
        {
            auto slot = make_latest_value_slot<SlotValue>(2);
            slot.poster.post_latest_state(SlotValue(1));
            EXPECT_TRUE(slot.consumer.consume([](const SlotValue&) {}));
            SlotValue* returned = new SlotValue(2);
            ASSERT_TRUE(slot.poster.ring().try_push(returned));
            slot.poster.post_latest_state(SlotValue(3));  // drains both
            EXPECT_TRUE(slot.consumer.consume([](const SlotValue&) {}));
            slot.poster.ring().exchange_slot(new SlotValue(4));
            returned = new SlotValue(5);
            ASSERT_TRUE(slot.poster.ring().try_push(returned));  // ring full: 3 and 5
            // Box 4 is taken and parked; 6 waits in the slot.
            EXPECT_TRUE(slot.consumer.consume([](const SlotValue&) {}));
            EXPECT_TRUE(slot.consumer.has_parked());
            slot.poster.ring().exchange_slot(new SlotValue(6));
            EXPECT_EQ(SlotValue::live, 4);
            if (c.consumer_first) {
                // Its last push finds the ring full: the parked box is freed.
                LatestValueConsumer<SlotValue> gone = std::move(slot.consumer);
            } else {
                LatestValuePoster<SlotValue> gone = std::move(slot.poster);
            }
            EXPECT_EQ(SlotValue::live, c.consumer_first ? 3 : 4);
        }
        EXPECT_EQ(SlotValue::live, 0);
    }
}

// The transport record posted from one thread while another runs consumer
// steps as the renderer does: values arrive in posting order, the newest is
// always taken eventually, and the consumer's thread neither allocates nor
// frees.
TEST(LatestValueSlot, APosterAndAConsumerOnTwoThreads) {
    constexpr int posts = 20000;
    auto slot = make_latest_value_slot<TransportSettings>(8);
    std::atomic<bool> posting_done{false};
    std::vector<float> gains(5, 0.0f);
    double last_rate = 0.0;
    int applied = 0;
    bool in_order = true;
    test_support::AllocationCounts consumer_counts;
    std::thread consumer([&] {
        test_support::AllocationScope scope;
        const auto apply = [&](const TransportSettings& record) {
            in_order = in_order && record.rate > last_rate;
            last_rate = record.rate;
            for (std::size_t t = 0; t < gains.size() && t < record.channel_gains.size(); ++t) {
                gains[t] = record.channel_gains[t];
            }
            ++applied;
        };
        for (;;) {
            const bool done = posting_done.load();
            slot.consumer.consume(apply);
            if (done && !slot.consumer.has_parked() && last_rate == posts) {
                break;
            }
            if (done) {
                std::this_thread::yield();
            }
        }
        consumer_counts = scope.counts();
    });
    for (int i = 1; i <= posts; ++i) {
        TransportSettings record;
        record.rate = i;
        record.channel_gains.assign(5, static_cast<float>(i));
        slot.poster.post_latest_state(std::move(record));
    }
    posting_done.store(true);
    consumer.join();
    EXPECT_TRUE(in_order);
    EXPECT_GE(applied, 1);
    EXPECT_EQ(gains[4], static_cast<float>(posts));
    EXPECT_EQ(consumer_counts, test_support::AllocationCounts{});
}

}  // namespace
}  // namespace sync_core
