// The owned mailbox: claims, group claims, leases and mapped leases, and a
// producer and a consumer on two threads passing 100,000 objects.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sync_core/mailbox.hpp"

namespace {

using sync_core::MailboxClaim;
using sync_core::MailboxLease;
using sync_core::MailboxProducer;
using sync_core::MappedLease;

// touched counts the writes made through element leases, so a member handed out twice would show.
struct MailboxMember {
    std::uint64_t id = 0;
    std::uint64_t touched = 0;
};

// The object passed through the mailbox. Its need for slots equals its member count, which the
// group claims below rely on.
struct MailboxGroup {
    using value_type = MailboxMember;
    std::uint64_t id = 0;
    std::vector<MailboxMember> members;

    std::size_t slot_need() const { return members.size(); }
    std::size_t size() const { return members.size(); }
    MailboxMember& operator[](std::size_t i) { return members[i]; }
};

// Member ids come from the group id: the third member of group 7 is 702.
std::unique_ptr<MailboxGroup> mailbox_group(std::uint64_t id, std::size_t members) {
    auto group = std::make_unique<MailboxGroup>();
    group->id = id;
    for (std::size_t i = 0; i < members; ++i) {
        group->members.push_back({id * 100 + i, 0});
    }
    return group;
}

using Claim = MailboxClaim<MailboxGroup>;

// Uses a mailbox with a single slot, so one held lease is enough to make it full.
TEST(Mailbox, ClaimsTakeThePendingObjectIntoTheFirstFreeSlot) {
    MailboxProducer<MailboxGroup> producer(1);
    auto mailbox = producer.consumer();
    // Nothing pending: the slot is claimed in passing and freed again.
    EXPECT_EQ(mailbox.claim().kind, Claim::Kind::Nothing);
    EXPECT_TRUE(producer.finished());

    producer.post(mailbox_group(1, 1));
    Claim first = mailbox.claim();
    ASSERT_EQ(first.kind, Claim::Kind::Claimed);
    EXPECT_EQ(first.lease.index(), 0u);
    // The stamp has one bit for each slot held: slot 0 alone gives 1, and slot 3 alone gives
    // 0b1000 in the next test.
    EXPECT_EQ(first.lease.stamp(), 1u);
    EXPECT_EQ(first.lease.value().id, 1u);
    // Every slot busy: the next object stays pending.
    EXPECT_EQ(producer.post(mailbox_group(2, 1)), nullptr);
    EXPECT_EQ(mailbox.claim().kind, Claim::Kind::Nothing);
    // A second post replaces the pending object and gives the older one back.
    auto replaced = producer.post(mailbox_group(3, 1));
    ASSERT_NE(replaced, nullptr);
    EXPECT_EQ(replaced->id, 2u);

    // Nothing is back before the lease ends; then the object with its stamp.
    EXPECT_EQ(producer.collect([](std::unique_ptr<MailboxGroup>, std::uint64_t) {}), 0u);
    first.lease.release();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> back;
    producer.collect([&](std::unique_ptr<MailboxGroup> g, std::uint64_t stamp) { back.emplace_back(g->id, stamp); });
    EXPECT_EQ(back, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 1}}));
    EXPECT_FALSE(producer.finished());  // object 3 is pending
    // Closing hands back the object that was still pending, so the producer gets it without any
    // claim.
    EXPECT_EQ(producer.close()->id, 3u);
    EXPECT_TRUE(mailbox.closed());
    EXPECT_EQ(mailbox.claim().kind, Claim::Kind::Nothing);
    EXPECT_TRUE(producer.finished());
}

TEST(Mailbox, GroupClaimsHoldOneSlotPerMember) {
    MailboxProducer<MailboxGroup> producer(4);
    auto mailbox = producer.consumer();
    producer.post(mailbox_group(1, 3));
    Claim three = mailbox.claim_group();
    ASSERT_EQ(three.kind, Claim::Kind::Claimed);
    EXPECT_EQ(three.lease.index(), 0u);
    // Three members hold slots 0, 1 and 2 of the four.
    EXPECT_EQ(three.lease.stamp(), 0b111u);
    // One slot is free: a group of two is refused with its primary slot only,
    // and its extra claim is given back.
    producer.post(mailbox_group(2, 2));
    Claim two = mailbox.claim_group();
    // A refused claim still carries the object and one slot, so the object returns to the producer
    // through the usual release.
    ASSERT_EQ(two.kind, Claim::Kind::Refused);
    EXPECT_EQ(two.lease.index(), 3u);
    EXPECT_EQ(two.lease.stamp(), 0b1000u);
    // A group without members needs no slot and is refused too.
    two.lease.release();
    three.lease.release();
    std::vector<std::uint64_t> stamps;
    producer.collect([&](std::unique_ptr<MailboxGroup>, std::uint64_t stamp) { stamps.push_back(stamp); });
    // Objects come back in slot order here, although the lease on slot 3 was released first.
    EXPECT_EQ(stamps, (std::vector<std::uint64_t>{0b111, 0b1000}));
    EXPECT_TRUE(producer.finished());
    producer.post(mailbox_group(3, 0));
    Claim none = mailbox.claim_group();
    EXPECT_EQ(none.kind, Claim::Kind::Refused);
    EXPECT_EQ(none.lease.stamp(), 1u);
}

// Splits one lease into element leases; the group may come back only when the last of them is
// released.
TEST(Mailbox, SplitsReturnTheArrayAfterTheLastElement) {
    MailboxProducer<MailboxGroup> producer(2);
    auto mailbox = producer.consumer();
    // Five members fit a mailbox of two slots because claim() takes one slot for the whole object,
    // unlike claim_group().
    producer.post(mailbox_group(7, 5));
    Claim claim = mailbox.claim();
    ASSERT_EQ(claim.kind, Claim::Kind::Claimed);
    auto parts = MappedLease<MailboxGroup>::split(std::move(claim.lease));
    std::size_t filled = 0;
    for (const auto& part : parts) {
        filled += part.empty() ? 0 : 1;
    }
    // The split gives a fixed array in which the places past the last member are empty.
    EXPECT_EQ(filled, 5u);
    std::size_t back = 0;
    const auto count_back = [&] {
        // Returns how many objects came back, but adds to back only for group 7.
        return producer.collect([&](std::unique_ptr<MailboxGroup> g, std::uint64_t) { back += g->id == 7; });
    };
    // Out of order and without element 2, to show that the number of releases counts and not their
    // order.
    for (const std::size_t k : {3u, 0u, 4u, 1u}) {
        parts[k].element()->touched = 1;
        parts[k].release();
        EXPECT_EQ(count_back(), 0u) << k;
    }
    parts[63].release();  // an empty element lease releases nothing
    EXPECT_EQ(count_back(), 0u);
    parts[2].release();
    EXPECT_EQ(count_back(), 1u);
    EXPECT_EQ(back, 1u);

    producer.post(mailbox_group(8, 0));
    Claim empty = mailbox.claim();
    // The result stays in scope, so the return checked next comes from the split itself and not
    // from destroying the parts.
    auto none = MappedLease<MailboxGroup>::split(std::move(empty.lease));
    EXPECT_EQ(count_back(), 1u);  // at once
}

// The producer posts faster than it waits for anything, so an object may be replaced while
// pending, claimed or refused. Whichever way it goes, it must come back once.
TEST(Mailbox, AProducerAndAConsumerPassEveryObjectBackExactlyOnce) {
    constexpr std::uint64_t objects = 100000;
    MailboxProducer<MailboxGroup> producer(8);
    std::vector<std::uint8_t> returned(objects, 0);
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> taken{0};
    std::thread consumer([mailbox = producer.consumer(), &done, &taken]() mutable {
        std::vector<MailboxLease<MailboxGroup>> held;
        std::uint64_t round = 0;
        // Runs on after done until the held leases are gone, or their objects would not be back
        // for the final collect.
        while (!done.load() || !held.empty()) {
            ++round;
            // Every third round claims one slot for the whole object; the others claim one for
            // each member.
            Claim claim = round % 3 == 0 ? mailbox.claim() : mailbox.claim_group();
            if (claim.kind == Claim::Kind::Claimed && claim.lease.value().size() > 0 && round % 2 == 0) {
                auto parts = MappedLease<MailboxGroup>::split(std::move(claim.lease));
                // Releases from last to first, empty places included, which must have no effect.
                for (std::size_t k = parts.size(); k-- > 0;) {
                    if (!parts[k].empty()) {
                        parts[k].element()->touched += 1;
                    }
                    parts[k].release();
                }
                taken.fetch_add(1);
            } else if (claim.kind != Claim::Kind::Nothing) {
                // Uses write access without changing the id, which receive needs to recognise the
                // object. This branch also takes refused claims.
                claim.lease.value_mut().id += 0;
                taken.fetch_add(1);
                held.push_back(std::move(claim.lease));  // returned a little later
            }
            // Keeps up to two leases between rounds so that slots run short: two groups of three
            // hold 6 of the 8, and a third such group is refused. After done, one lease goes each
            // round.
            if (held.size() > 2 || (done.load() && !held.empty())) {
                held.erase(held.begin());
            }
        }
    });
    // A failed ASSERT leaves only this lambda; the test itself goes on.
    const auto receive = [&](std::unique_ptr<MailboxGroup> g) {
        ASSERT_NE(g, nullptr);
        ASSERT_LT(g->id, objects);
        EXPECT_EQ(returned[g->id], 0) << g->id;
        returned[g->id] += 1;
        for (const MailboxMember& m : g->members) {
            // An object is claimed at most once, so no member can be touched twice.
            EXPECT_LE(m.touched, 1u);
        }
    };
    for (std::uint64_t id = 0; id < objects; ++id) {
        // A replaced object was not seen by the consumer, but it counts as returned.
        if (auto replaced = producer.post(mailbox_group(id, id % 4))) {
            receive(std::move(replaced));
        }
        producer.collect([&](std::unique_ptr<MailboxGroup> g, std::uint64_t) { receive(std::move(g)); });
    }
    if (auto last = producer.close()) {
        receive(std::move(last));
    }
    // Set after close(), so nothing is pending any more when the consumer begins to drain its
    // leases.
    done.store(true);
    consumer.join();
    // Picks up what the consumer released after the last collect in the loop; the join makes sure
    // that no more can follow.
    producer.collect([&](std::unique_ptr<MailboxGroup> g, std::uint64_t) { receive(std::move(g)); });
    EXPECT_TRUE(producer.finished());
    // Guards against a run in which each object was merely replaced and the consumer took none.
    EXPECT_GT(taken.load(), 0u);
    for (std::uint64_t id = 0; id < objects; ++id) {
        ASSERT_EQ(returned[id], 1) << id;
    }
}

}  // namespace
