// The replacement hand-over and source programs: groups posted by a
// producer, committed at a block start, old instruments ringing out from
// their retiring slots and coming back to the producer.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "modular_fakes.hpp"
#include "staged_instrument.hpp"
#include "synth_core/engine.hpp"
#include "synth_core/mpe.hpp"
#include "synth_core/source_program.hpp"
#include "test_support/allocation_counter.hpp"

namespace synth_core {
namespace {

using fakes::FakeModularInstrument;
using namespace replacement_status;

// Identity the rig's engine is built with. Members carry it too, and a group whose member names
// another value comes back with wrong_engine, as the last scope of the refusal test shows with 6
// against 5.
constexpr std::uint64_t rig_identity = 5;

// An engine of `tracks` fake tracks with both replacement mailboxes, and
// the producer ends of those mailboxes (declared first: they outlive the
// engine's leases).
struct ReplacementRig {
    explicit ReplacementRig(std::size_t tracks, std::shared_ptr<SourceProgramRuntime> runtime = {},
                            std::uint64_t tail = 0, std::optional<CapacityDemand> demand = std::nullopt,
                            std::size_t slots = 64)
        : groups(slots) {
        // The factory passed to build_engine runs during construction and records each fake in
        // originals, so the position in that vector serves as the track number in original(t).
        EngineSpec description;
        description.tracks.resize(tracks);
        description.transport = Play{};
        EngineOptions options;
        // The channel holds only the consumer ends. The producer ends stay in the rig, which lets
        // a test act as producer and engine on one thread.
        options.replacement_channel = EngineOptions::ReplacementChannel{rig_identity, effects.consumer(),
                                                                        groups.consumer()};
        options.source_programs = std::move(runtime);
        auto built = build_engine(
            std::move(description), nullptr, 48000.0f, std::move(options),
            [&](const InstrumentSpec&, const dsp_core::SynthesisMemoryBudget*, float)
                -> std::expected<std::unique_ptr<SynthInstrument>, PreparationError> {
                auto instrument = std::make_unique<FakeModularInstrument>(0.25f, tail);
                instrument->demand = demand;
                originals.push_back(instrument.get());
                return instrument;
            });
        engine.emplace(std::move(*built));
    }

    // The pointer is not owned. After a replacement the fake lives in a retiring slot or in the
    // returned group, so it must not be used once that group has been dropped.
    FakeModularInstrument& original(std::size_t t) { return *originals[t]; }

    // Leaves expected_generation unset, and such a member commits whatever generation its track
    // has reached. Tests that need the check set the field themselves. The final 0.0f asks for no
    // compensation line.
    ReplacementMember member(std::uint64_t track, float level = 0.5f, std::uint64_t tail = 0) {
        auto instrument = std::make_unique<FakeModularInstrument>(level, tail);
        auto made = make_replacement_member(rig_identity, track, std::move(instrument), 0.0f);
        return std::move(*made);
    }

    // Posting only queues the group. Nothing changes in the engine until the next render_block or
    // a direct commit_replacement picks it up.
    void post(std::unique_ptr<ReplacementGroup> group) { (void)groups.post(std::move(group)); }

    // Every group that came back, in order.
    std::vector<std::unique_ptr<ReplacementGroup>> collect() {
        // Ownership moves to the caller, so the old instruments inside the groups are destroyed
        // when the returned vector is cleared, reassigned or goes out of scope.
        std::vector<std::unique_ptr<ReplacementGroup>> back;
        groups.collect([&](std::unique_ptr<ReplacementGroup> g, std::uint64_t) { back.push_back(std::move(g)); });
        return back;
    }

    // A group posted before this call is committed at the start of the block, so frame 0 already
    // comes from the new instrument plus whatever is retiring. Only the left channel is returned.
    // The two vectors allocate, so the allocation test calls render_block directly.
    std::vector<float> render(std::size_t frames) {
        std::vector<float> left(frames), right(frames);
        render_block(*engine, left, right);
        return left;
    }

    sync_core::MailboxProducer<EffectReplacement> effects{1};
    sync_core::MailboxProducer<ReplacementGroup> groups;
    std::vector<FakeModularInstrument*> originals;
    std::optional<SynthEngine> engine;
};

// The group has no program part. Its own status() therefore reads no_program_part even when its
// members commit or are refused one by one; those outcomes have to be read from each member's
// status.
std::unique_ptr<ReplacementGroup> group_of(std::vector<ReplacementMember> members) {
    auto group = std::make_unique<ReplacementGroup>();
    group->members = std::move(members);
    return group;
}

TEST(Replacement, AnEngineWithoutAMailboxCommitsNothingAndDefaultOptionsGiveNone) {
    auto engine = build_engine(EngineSpec{}, nullptr, 48000.0f);
    ASSERT_TRUE(engine.has_value());
    EXPECT_FALSE(engine->replacement.has_value());
    EXPECT_EQ(engine->source_programs, nullptr);
    EXPECT_TRUE(engine->mpe_receivers.empty());
    EXPECT_FALSE(commit_replacement(*engine, nullptr, 0).has_value());
}

// Each scope builds its own rig and checks the code written into the returned group, together with
// the engine state that a refusal must leave alone.
TEST(Replacement, RefusalsMarkEveryMemberAndLeaveTheEngineUnchanged) {
    {
        SCOPED_TRACE("track 5 of 3: every member 8 with payload 5, the program part too");
        ReplacementRig rig(3);
        std::vector<ReplacementMember> members;
        // This member would be acceptable on its own. Because track 5 does not exist, it is
        // refused as well and gets the same payload 5, which shows that a group does not commit in
        // part.
        members.push_back(rig.member(0));
        members.push_back(rig.member(5));
        auto group = group_of(std::move(members));
        group->program = std::make_unique<ProgramChange>();
        rig.post(std::move(group));
        rig.render(64);
        auto back = rig.collect();
        ASSERT_EQ(back.size(), 1u);
        for (const ReplacementMember& m : back[0]->members) {
            EXPECT_EQ(m.status, track_out_of_range);
            EXPECT_EQ(m.payload[0], 5u);
        }
        EXPECT_EQ(back[0]->status(), track_out_of_range);
        // The original is still the track's instrument and the generation is still 0, so the valid
        // member on track 0 was not installed before the bad one was found.
        EXPECT_EQ(rig.engine->tracks[0].instrument.get(), &rig.original(0));
        EXPECT_EQ(rig.engine->tracks[0].replacement_generation, 0u);
    }
    {
        SCOPED_TRACE("stale expected generation: 11 with (expected, actual)");
        ReplacementRig rig(1);
        ReplacementMember m = rig.member(0);
        // A track that has never been replaced is at generation 0, so expecting 3 fails and the
        // payload comes back as {3, 0}.
        m.expected_generation = 3;
        std::vector<ReplacementMember> members;
        members.push_back(std::move(m));
        rig.post(group_of(std::move(members)));
        rig.render(64);
        auto back = rig.collect();
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back[0]->members[0].status, stale_generation);
        EXPECT_EQ(back[0]->members[0].payload, (std::array<std::uint64_t, 2>{3, 0}));
        EXPECT_EQ(back[0]->status(), no_program_part);
    }
    {
        SCOPED_TRACE("a mapping owner whose track demands another capacity: 14; a refused preflight: 3");
        CapacityDemand demand{};
        demand.counts[0] = 2;
        ReplacementRig rig(1, {}, 0, demand);
        // Filled in by hand because this kind brings no instrument: it hands a mapping to the
        // instrument already on the track. Its demand of 3 differs from the track's 2, which gives
        // mismatch before the mapping is considered.
        ReplacementMember m;
        m.kind = ReplacementMember::Kind::MappingOwner;
        m.engine_identity = rig_identity;
        m.mapping_demand.counts[0] = 3;
        std::vector<ReplacementMember> members;
        members.push_back(std::move(m));
        rig.post(group_of(std::move(members)));
        rig.render(64);
        auto back = rig.collect();
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back[0]->members[0].status, mismatch);

        // The demand now matches, so the refusal moves on to the instrument itself: the fake is
        // told to turn down address 9, the one the member carries.
        rig.original(0).refused_mapping = 9;
        back[0]->members[0].mapping.address = 9;
        back[0]->members[0].mapping_demand = demand;
        // A refused group comes back whole, so the producer can correct its fields and post the
        // same object again. Its status is written anew on each attempt.
        rig.post(std::move(back[0]));
        rig.render(64);
        back = rig.collect();
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back[0]->members[0].status, mapping_refused);

        std::vector<std::uint32_t> installed;
        rig.original(0).installed = &installed;
        back[0]->members[0].mapping.address = 4;
        rig.post(std::move(back[0]));
        rig.render(64);
        back = rig.collect();
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back[0]->members[0].status, committed);
        // Only address 4 reached the fake's install step. A committed mapping also raises the
        // track's generation from 0 to 1, although the instrument stays the same.
        EXPECT_EQ(installed, std::vector<std::uint32_t>{4});
        EXPECT_EQ(rig.engine->tracks[0].replacement_generation, 1u);
    }
    {
        SCOPED_TRACE("a group needing more slots than the mailbox has: 15 for every member");
        // The mailbox has two slots for three members on tracks 0, 1 and 0. No track needs more
        // than two retiring slots of its own, so the shortage lies in the mailbox.
        ReplacementRig rig(2, {}, 0, std::nullopt, 2);
        std::vector<ReplacementMember> members;
        for (int i = 0; i < 3; ++i) {
            members.push_back(rig.member(static_cast<std::uint64_t>(i % 2)));
        }
        rig.post(group_of(std::move(members)));
        rig.render(64);
        auto back = rig.collect();
        ASSERT_EQ(back.size(), 1u);
        for (const ReplacementMember& m : back[0]->members) {
            EXPECT_EQ(m.status, no_room);
        }
        EXPECT_EQ(rig.engine->tracks[0].replacement_generation, 0u);
    }
    {
        SCOPED_TRACE("another engine's identity: 10");
        ReplacementRig rig(1);
        ReplacementMember m = rig.member(0);
        m.engine_identity = rig_identity + 1;
        std::vector<ReplacementMember> members;
        members.push_back(std::move(m));
        rig.post(group_of(std::move(members)));
        rig.render(64);
        auto back = rig.collect();
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back[0]->members[0].status, wrong_engine);
    }
}

TEST(Replacement, AnIdleOldInstrumentIsReleasedAtOnceAndTheGroupReturnsAtTheCommit) {
    ReplacementRig rig(2);
    std::thread::id freed_on;
    // The fake writes the id of the thread that destroys it here, which later shows where the old
    // instrument was freed.
    rig.original(1).freed_on = &freed_on;
    auto modelled = std::make_unique<FakeModularInstrument>();
    modelled->demand = CapacityDemand{};
    modelled->demand->counts[3] = 7;
    std::vector<ReplacementMember> members;
    members.push_back(std::move(*make_replacement_member(rig_identity, 1, std::move(modelled), 0.0f)));
    rig.post(group_of(std::move(members)));
    // The original was built without a demand, so the track's published demand is unknown until
    // the modelled replacement commits and its counts[3] of 7 appears in the status.
    EXPECT_FALSE(rig.engine->status->tracks[1].capacity_demand.known.load());
    // Called directly instead of through a render, so that the report can be inspected. The null
    // argument stands for an engine that runs no source programs.
    const auto report = commit_replacement(*rig.engine, nullptr, 0);
    ASSERT_TRUE(report.has_value());
    ASSERT_EQ(report->committed_count, 1u);
    EXPECT_EQ(report->committed[0].track, 1u);
    EXPECT_EQ(report->committed[0].generation, 1u);
    EXPECT_EQ(rig.engine->tracks[1].replacement_generation, 1u);
    EXPECT_EQ(rig.engine->status->tracks[1].replacement_generation.load(), 1u);
    EXPECT_TRUE(rig.engine->status->tracks[1].capacity_demand.known.load());
    EXPECT_EQ(rig.engine->status->tracks[1].capacity_demand.counts[3].load(), 7u);
    // No key was ever pressed on the original, so it is idle at the commit and needs no retiring
    // slot. It goes straight into the member and the group is ready to collect without a single
    // rendered frame.
    EXPECT_TRUE(rig.engine->tracks[1].retiring[0].empty());
    auto back = rig.collect();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0]->members[0].status, committed);
    // On success payload[0] carries the new generation, 1 here, while previous_generation keeps
    // the one it replaced.
    EXPECT_EQ(back[0]->members[0].payload[0], 1u);
    EXPECT_EQ(back[0]->members[0].previous_generation, 0u);
    // The member came in with the new instrument and leaves with the old one: the commit swaps
    // ownership through the same field.
    EXPECT_EQ(back[0]->members[0].instrument.get(), &rig.original(1));
    // The old instrument is freed where the producer drops the group.
    std::thread([&] { back.clear(); }).join();
    EXPECT_NE(freed_on, std::this_thread::get_id());
    // A default thread id would mean the destructor never ran, so this check is what gives the one
    // above its meaning.
    EXPECT_NE(freed_on, std::thread::id{});
}

TEST(Replacement, TwoMembersOnOneTrackTakeTwoSlotsSoTheFirstOldInstrumentKeepsRinging) {
    // The 100000-frame tail far outlasts the 64 rendered frames, so the original is certain to be
    // ringing still when the slots are examined.
    ReplacementRig rig(1, {}, 100000);
    (void)send_track_message(*rig.engine, 0, TrackMessage::key_on(60, 0.0f, 1.0f));
    std::vector<ReplacementMember> members;
    members.push_back(rig.member(0, 0.0f));
    members.push_back(rig.member(0, 0.0f));
    rig.post(group_of(std::move(members)));
    const auto out = rig.render(64);
    // Both members commit in one block, each raising the generation by one: 0 to 1 to 2.
    EXPECT_EQ(rig.engine->tracks[0].replacement_generation, 2u);
    EXPECT_FALSE(rig.engine->tracks[0].retiring[0].empty());
    EXPECT_EQ(rig.engine->tracks[0].retiring[0].element()->instrument.get(), &rig.original(0));
    // Both new instruments have level 0, so the 0.25 can only come from the original. Had the
    // second member reused the first one's slot, the output would be silent.
    EXPECT_NEAR(out[63], 0.25f, 1e-3f);
}

TEST(Replacement, RetiringInstrumentsCountInTheCapacityUsage) {
    CapacityDemand two{};
    two.counts[0] = 2;
    // The original demands 2 per voice and its replacement 5, so a sum shows at once which voices
    // were counted.
    ReplacementRig rig(1, {}, 100000, two);
    (void)send_track_message(*rig.engine, 0, TrackMessage::key_on(60, 0.0f, 1.0f));
    auto replacement = std::make_unique<FakeModularInstrument>(0.1f, 100000);
    replacement->demand = CapacityDemand{};
    replacement->demand->counts[0] = 5;
    std::vector<ReplacementMember> members;
    members.push_back(std::move(*make_replacement_member(rig_identity, 0, std::move(replacement), 0.0f)));
    rig.post(group_of(std::move(members)));
    (void)rig.render(64);
    ASSERT_TRUE(retiring_demand(rig.engine->tracks[0]).has_value());
    EXPECT_EQ(retiring_demand(rig.engine->tracks[0])->counts[0], 2u) << "the old instrument: one voice of 2";
    (void)send_track_message(*rig.engine, 0, TrackMessage::key_on(62, 0.0f, 1.0f));
    (void)rig.render(64);
    // One ringing voice of the old instrument and one held voice of the new: 2 + 5 = 7. The same
    // total has to appear in the published status.
    EXPECT_EQ(engine_capacity_usage(*rig.engine)->counts[0], 7u);
    EXPECT_TRUE(rig.engine->status->capacity_usage.known.load());
    EXPECT_EQ(rig.engine->status->capacity_usage.counts[0].load(), 7u);
}

TEST(Replacement, ASoundingInstrumentRingsOutFromItsSlotWithTheTracksGainUntilIdle) {
    ReplacementRig rig(1, {}, 300);
    apply_command(*rig.engine, SetTrackGain{0, 2.0f});
    (void)send_track_message(*rig.engine, 0, TrackMessage::key_on(60, 0.0f, 1.0f));
    rig.render(4800);  // the gain has settled at 2
    std::vector<ReplacementMember> members;
    // Level 0 keeps the replacement out of the mix, so the samples below are those of the retiring
    // instrument alone.
    members.push_back(rig.member(0, 0.0f));
    rig.post(group_of(std::move(members)));
    const auto out = rig.render(512);
    // The old note was released at the commit and rings for its 300-frame tail at 0.25 x 2.
    EXPECT_NEAR(out[0], 0.5f, 1e-3f);
    EXPECT_NEAR(out[299], 0.5f, 1e-3f);
    EXPECT_EQ(out[300], 0.0f);
    // The tail ends inside this render call, and by its return the slot is free and the group can
    // be collected.
    EXPECT_TRUE(rig.engine->tracks[0].retiring[0].empty());
    auto back = rig.collect();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0]->members[0].status, committed);
    // The member also takes over the track's gain smoother. It comes back near 2, which shows that
    // the old instrument rang out under the track's gain and not under a default one.
    EXPECT_NEAR(back[0]->members[0].gain.current, 2.0, 1e-2);
}

TEST(Replacement, NoFreeRetiringSlotRefusesWith15AndCommitAndRetirementAllocateNothing) {
    // A tail of 600 frames outlasts the five 64-frame blocks below. When the fifth commit is tried
    // at frame 256, the original still has 344 frames to ring, so none of the earlier slots has
    // been freed.
    ReplacementRig rig(1, {}, 600);
    // The groups and the output buffers are made before the AllocationScope opens, because it
    // counts every allocation from there on, including the test's own.
    std::vector<std::unique_ptr<ReplacementGroup>> prepared;
    for (int i = 0; i < 5; ++i) {
        std::vector<ReplacementMember> members;
        members.push_back(rig.member(0, 0.1f, 600));
        prepared.push_back(group_of(std::move(members)));
    }
    std::vector<float> left(64), right(64);
    test_support::AllocationScope scope;
    // Each round presses a key so that the current instrument is sounding when it is replaced and
    // must take a slot. Rounds 0 to 3 fill the four slots and round 4 finds none, which leaves the
    // generation at 4.
    for (int i = 0; i < 5; ++i) {
        (void)send_track_message(*rig.engine, 0, TrackMessage::key_on(60, 0.0f, 1.0f));
        (void)rig.groups.post(std::move(prepared[i]));
        render_block(*rig.engine, left, right);
    }
    std::size_t occupied = 0;
    for (const auto& slot : rig.engine->tracks[0].retiring) {
        occupied += slot.empty() ? 0 : 1;
    }
    EXPECT_EQ(occupied, 4u);
    EXPECT_EQ(rig.engine->tracks[0].replacement_generation, 4u);
    // Twenty blocks of 64 are 1280 frames, more than the 600-frame tails, so all four slots run
    // empty while the scope is still counting.
    for (int i = 0; i < 20; ++i) {
        render_block(*rig.engine, left, right);
    }
    EXPECT_EQ(scope.counts().allocations, 0u);
    // Zero frees means that the render side never destroys an old instrument. It hands the object
    // back inside its group and leaves the destruction to the producer.
    EXPECT_EQ(scope.counts().frees, 0u);
    for (const auto& slot : rig.engine->tracks[0].retiring) {
        EXPECT_TRUE(slot.empty());
    }
    // Collected after the counts have been read, since filling the vector allocates.
    auto back = rig.collect();
    ASSERT_EQ(back.size(), 5u);
    std::size_t refused = 0;
    for (const auto& group : back) {
        refused += group->members[0].status == no_room ? 1 : 0;
        EXPECT_EQ(group->status(), no_program_part);
    }
    EXPECT_EQ(refused, 1u);
}

// Track 0 of `rig` with a ringing retiring instrument: the original, which
// held key 60 and its note id 9 when `next` replaced it.
void retire_a_ringing_original(ReplacementRig& rig, ReplacementMember next) {
    (void)send_track_message(*rig.engine, 0, TrackMessage::key_on(60, 0.0f, 1.0f));
    IdentifiedNote note;
    note.note_id = 9;
    note.velocity = 0.8f;
    // ASSERT macros return from this helper only, so after a failure here the calling test carries
    // on with whatever state the rig has reached.
    ASSERT_TRUE(send_track_message(*rig.engine, 0, TrackMessage::identified_start(note)));
    std::vector<ReplacementMember> members;
    members.push_back(std::move(next));
    rig.post(group_of(std::move(members)));
    (void)rig.render(64);
    ASSERT_FALSE(rig.engine->tracks[0].retiring[0].empty());
    ASSERT_EQ(rig.engine->tracks[0].retiring[0].element()->instrument.get(), &rig.original(0));
}

TEST(Replacement, CommandsReachRetiringInstruments) {
    ReplacementRig rig(1, {}, 100000);
    retire_a_ringing_original(rig, rig.member(0, 0.0f));
    // The reference points into the slot, so it may be used only while the slot is occupied, that
    // is until the render at the end of this test.
    const ReplacementMember& retiring = *rig.engine->tracks[0].retiring[0].element();

    apply_command(*rig.engine, SetTrackGain{0, 3.0f});
    EXPECT_EQ(rig.engine->tracks[0].gain_smoother.target, 3.0);
    EXPECT_EQ(retiring.gain.target, 3.0) << "the retiring instrument glides to the same gain";

    // Its note id is still owned by the retiring instrument: a new start with
    // it is declined before the new instrument sees it.
    IdentifiedNote again;
    again.note_id = 9;
    again.velocity = 0.8f;
    EXPECT_FALSE(send_track_message(*rig.engine, 0, TrackMessage::identified_start(again)));
    // A refusal alone could come from the new instrument. That it does not hold id 9 either shows
    // that the start was stopped earlier; id 10, which nobody owns, then passes.
    EXPECT_FALSE(rig.engine->tracks[0].instrument->identified_note_active(9));
    again.note_id = 10;
    EXPECT_TRUE(send_track_message(*rig.engine, 0, TrackMessage::identified_start(again)));

    TrackMessage silence;
    silence.kind = 11;
    // The message goes to the track, yet it has to reach the retiring instrument too. Otherwise an
    // all sound off would leave the 100000-frame tail audible.
    EXPECT_TRUE(send_track_message(*rig.engine, 0, silence));
    EXPECT_EQ(rig.original(0).sound_offs, 1) << "all sound off reaches the retiring instrument";
    (void)rig.render(64);
    EXPECT_TRUE(rig.engine->tracks[0].retiring[0].empty()) << "silenced, it is released at the next block";
}

TEST(Replacement, RetiringInstrumentsCountInTheVoiceTotalTheCapacityBudgetAndTheFlushLength) {
    // Demands of 2 for the original and 5 for both replacements give distinct sums: 7 while the
    // two old ones ring, and 12 once the current one plays as well.
    CapacityDemand two{};
    two.counts[0] = 2;
    ReplacementRig rig(1, {}, 100000, two);
    // The first replacement brings a 100-frame compensation line with it...
    auto delayed = std::make_unique<FakeModularInstrument>(0.0f, 100000);
    delayed->demand = CapacityDemand{};
    delayed->demand->counts[0] = 5;
    retire_a_ringing_original(rig, std::move(*make_replacement_member(rig_identity, 0, std::move(delayed), 100.0f)));
    // The retiring original has no line, so the 100 frames come from the line that the new member
    // brought to the track.
    EXPECT_EQ(effect_flush_length(*rig.engine), 100u);
    // ...and keeps it when it retires in turn, ringing behind a plain one.
    (void)send_track_message(*rig.engine, 0, TrackMessage::key_on(61, 0.0f, 1.0f));
    auto plain = std::make_unique<FakeModularInstrument>(0.0f);
    plain->demand = CapacityDemand{};
    plain->demand->counts[0] = 5;
    std::vector<ReplacementMember> members;
    members.push_back(std::move(*make_replacement_member(rig_identity, 0, std::move(plain), 0.0f)));
    rig.post(group_of(std::move(members)));
    (void)rig.render(64);
    EngineTrack& track = rig.engine->tracks[0];
    // The delayed instrument was sounding through key 61, so it had to retire, and slot 0 is still
    // held by the original. It therefore lands in slot 1 and takes its line along.
    ASSERT_FALSE(track.retiring[1].empty());
    // The track's own line is now that of the plain replacement, with no frames. A flush length
    // taken from the track alone would be 0 and would cut off what the retiring line still holds.
    EXPECT_EQ(track.alignment.ring_frames(), 0u);
    EXPECT_EQ(effect_flush_length(*rig.engine), 100u) << "the retiring line still has to be flushed";

    // Two retiring instruments sound, the track's own is idle.
    EXPECT_EQ(rig.engine->status->active_voices.load(), 2u);

    // The capacity in use holds the two retiring voices (2 + 5): one more
    // voice of 5 fits under 12 and not under 11.
    rig.engine->capacity_limits = CapacityLimits{};
    rig.engine->capacity_limits->limits[0] = 11;
    EXPECT_EQ(build_admission_budget(*rig.engine, 0).in_use.counts[0], 7u);
    (void)send_track_message(*rig.engine, 0, TrackMessage::key_on(64, 0.0f, 1.0f));
    // 7 in use plus 5 for the new voice is 12, over the limit of 11. The refusal is counted once,
    // and the unchanged count further down shows that the limit of 12 is inclusive.
    EXPECT_EQ(rig.engine->refused_by_capacity, 1u);
    EXPECT_TRUE(track.instrument->is_idle());
    rig.engine->capacity_limits->limits[0] = 12;
    (void)send_track_message(*rig.engine, 0, TrackMessage::key_on(64, 0.0f, 1.0f));
    EXPECT_EQ(rig.engine->refused_by_capacity, 1u);
    EXPECT_FALSE(track.instrument->is_idle());
    track.instrument->all_sound_off();
    // With the track's own voice silenced and the capacity limit removed, only the voice limit
    // below can refuse the next note.
    rig.engine->capacity_limits.reset();

    // The render loop's voice limit counts them too: with a limit of 2 the
    // scheduled note is refused.
    rig.engine->voice_limit = 2;
    const std::uint64_t at = rig.engine->timeline.position + 10;
    // Ten frames ahead of the current position puts the start inside the next 64-frame render. The
    // two retiring voices already fill the limit of 2, so key 67 must not begin.
    track.schedule.notes = {BounceNote{at, 100, 0.0f, 0.8f, 67}};
    track.schedule.cursor = 0;
    const std::uint32_t refused = rig.engine->refused_starts;
    (void)rig.render(64);
    EXPECT_EQ(rig.engine->refused_starts, refused + 1);
    EXPECT_FALSE(track.instrument->key_is_active(67));
}

// The retiring original has no demand while its replacement has one, so the missing figure is on
// the retiring side. The setup runs inside the death statement because the abort is expected in
// the child process.
TEST(ReplacementDeathTest, ACapacityBudgetNeedsModelledTails) {
    EXPECT_DEATH(
        {
            ReplacementRig rig(1, {}, 100000);  // the original has no capacity demand
            auto modelled = std::make_unique<FakeModularInstrument>(0.0f);
            modelled->demand = CapacityDemand{};
            retire_a_ringing_original(rig, std::move(*make_replacement_member(rig_identity, 0, std::move(modelled), 0.0f)));
            rig.engine->capacity_limits = CapacityLimits{};
            (void)build_admission_budget(*rig.engine, 0);
        },
        "budget requires modelled tails");
}

// A staged source of 0.25 per frame that faults at one frame of its own count.
class RetiringStagedSource final : public StagedRenderer {
public:
    // fault_at counts frames over the source's whole life, not within one block, so frames 0 to
    // fault_at - 1 are produced and the next step fails.
    explicit RetiringStagedSource(std::uint64_t fault_at) : fault_at_(fault_at) {}
    // Only the block's fill level is reset. total_ must survive, or a fault at frame 700 would
    // never be reached by blocks of at most 256 frames.
    void prepare(std::size_t, const MusicalClock&) override { count_ = 0; }
    // Decides whether the next frame can be produced and changes nothing itself. The sample is
    // written by commit_frame, so a faulting frame leaves no trace and abandon has nothing to
    // undo.
    std::expected<void, InstrumentRenderFault> step_frame(StagedBlockStatistics&) override {
        if (total_ == fault_at_) {
            return std::unexpected(InstrumentRenderFault{4, std::nullopt, std::nullopt, {}});
        }
        return {};
    }
    void commit_frame() override {
        // There is no bounds check, so at most 256 frames may be committed between two prepare
        // calls.
        buffer_[count_++] = 0.25f;
        ++total_;
    }
    void abandon() override {}
    StagedBlock block() const override {
        // Both channels view the same buffer. The spans stay valid only as long as the source
        // lives, and their content is overwritten after the next prepare.
        return {std::span(buffer_.data(), count_), std::span(buffer_.data(), count_), false};
    }

private:
    std::array<float, 256> buffer_{};
    std::size_t count_ = 0;
    std::uint64_t total_ = 0;
    std::uint64_t fault_at_;
};

using RetiringStagedInstrument = fakes::StagedInstrumentOf<RetiringStagedSource>;

TEST(Replacement, ARetiringStagedSourceKeepsStagingAndItsFaultNamesItsSlot) {
    // Built by hand because the rig's factory makes only the modular fake. The producers are again
    // declared before the engine, so that they are destroyed after it.
    sync_core::MailboxProducer<EffectReplacement> effects{1};
    sync_core::MailboxProducer<ReplacementGroup> groups{4};
    EngineSpec description;
    description.tracks.resize(1);
    EngineOptions options;
    options.replacement_channel = EngineOptions::ReplacementChannel{rig_identity, effects.consumer(), groups.consumer()};
    auto engine = build_engine(std::move(description), nullptr, 48000.0f, std::move(options),
                               [](const InstrumentSpec&, const dsp_core::SynthesisMemoryBudget*, float)
                                   -> std::expected<std::unique_ptr<SynthInstrument>, PreparationError> {
                                   return std::make_unique<RetiringStagedInstrument>(700);
                               });
    ASSERT_TRUE(engine.has_value());
    std::vector<float> left(512), right(512);
    // The source plays these 512 frames as the track's own instrument, so it enters its retiring
    // slot with 512 of its 700 frames used up.
    render_block(*engine, left, right);
    auto group = std::make_unique<ReplacementGroup>();
    group->members.push_back(
        std::move(*make_replacement_member(rig_identity, 0, std::make_unique<FakeModularInstrument>(), 0.0f)));
    (void)groups.post(std::move(group));
    render_block(*engine, left, right);
    EXPECT_FALSE(engine->tracks[0].retiring[0].empty());
    // The replacement has had no key, so this level comes from the retiring source, which goes on
    // from its 512th frame without a gap.
    EXPECT_NEAR(left[0], 0.25f, 1e-6f);
    EXPECT_NEAR(left[187], 0.25f, 1e-6f);
    ASSERT_TRUE(engine->last_report.has_value());
    // The source fails after 700 - 512 = 188 more frames, which is why index 187 above is the last
    // sample checked. The report counts frames of this render call, not of the source.
    EXPECT_EQ(engine->last_report->frames, 700u - 512u);
    EXPECT_EQ(engine->last_report->source, FaultSource::RetiringInstrument);
    EXPECT_EQ(engine->last_report->slot, 0u);
    EXPECT_EQ(engine->last_report->fault->voice, 4);
}

// Producer side of programs: a program on `tracks` with one command at frame 0, then a repeating cycle.
std::unique_ptr<SourceProgram> program_on(std::vector<std::uint8_t> tracks) {
    auto program = std::make_unique<SourceProgram>();
    program->tracks = std::move(tracks);
    // Only sized here. The values are filled in when the program is installed, as the {1, 1, 1} in
    // the install test shows.
    program->track_generations.resize(program->tracks.size());
    program->timeline.lead_in[0] = {{EngineCommand{Nop{}}, 0}};
    program->timeline.cycle = {{EngineCommand{Nop{}}, 0}};
    program->timeline.repeat = true;
    program->timeline.cycle_length = 4096;
    program->timeline.identity = 3;
    // The cursor must carry the identity of its own timeline. A cursor set to 9 against the
    // timeline's 3 is refused with program_argument in the refusal test.
    program->cursor.timeline_identity = 3;
    return program;
}

// Makes one member per entry of tracks and reads each track's generation at the time of the call,
// so the group goes stale if another replacement on those tracks commits before it. generation is
// the count expected of the program runtime, not of a track. An empty list suits Stop and Restart.
std::unique_ptr<ReplacementGroup> program_group(ReplacementRig& rig, std::uint8_t kind,
                                                std::unique_ptr<SourceProgram> program, std::uint64_t generation,
                                                const std::vector<std::uint8_t>& tracks) {
    std::vector<ReplacementMember> members;
    for (const std::uint8_t t : tracks) {
        ReplacementMember m = rig.member(t);
        m.expected_generation = rig.engine->tracks[t].replacement_generation;
        members.push_back(std::move(m));
    }
    auto group = group_of(std::move(members));
    group->program = std::make_unique<ProgramChange>();
    group->program->identity = {1, 2};
    group->program->expected_generation = generation;
    group->program->kind = kind;
    group->program->program = std::move(program);
    return group;
}

TEST(SourcePrograms, AnInstallSilencesTheSoundingTracksAscendingAndMarksItsTracks) {
    auto runtime = std::make_shared<SourceProgramRuntime>(std::array<std::uint64_t, 2>{1, 2});
    ReplacementRig rig(4, runtime);
    (void)send_track_message(*rig.engine, 3, TrackMessage::key_on(60, 0.0f, 1.0f));
    (void)send_track_message(*rig.engine, 1, TrackMessage::key_on(60, 0.0f, 1.0f));
    // The keys were pressed on track 3 first, then 1, and the list runs 3, 1, 2. The rows in the
    // report must still come out as 1, 3, and track 2, being idle, gets no message.
    rig.post(program_group(rig, ProgramChange::Install, program_on({3, 1, 2}), 0, {3, 1, 2}));
    const auto report = commit_replacement(*rig.engine, runtime.get(), 512);
    ASSERT_TRUE(report.has_value());
    ASSERT_EQ(report->command_count, 2u);
    EXPECT_EQ(std::get<SendTrackMessage>(report->commands[0]).row, 1);
    EXPECT_EQ(std::get<SendTrackMessage>(report->commands[1]).row, 3);
    EXPECT_EQ(std::get<SendTrackMessage>(report->commands[1]).message.kind, 11);
    // The fakes may still be inspected, because the replaced originals are held by a group that
    // this test has not dropped yet.
    EXPECT_EQ(rig.original(1).sound_offs, 1);
    EXPECT_EQ(rig.original(3).sound_offs, 1);
    EXPECT_EQ(rig.original(2).sound_offs, 0);
    EXPECT_TRUE(runtime->marked(1) && runtime->marked(2) && runtime->marked(3));
    EXPECT_FALSE(runtime->marked(0));
    EXPECT_EQ(runtime->generation(), 1u);
    EXPECT_EQ(runtime->status().generation.load(), 1u);
    EXPECT_EQ(runtime->status().running.load(), 1);
    ASSERT_NE(runtime->current(), nullptr);
    EXPECT_EQ(runtime->current()->cursor.first_block_count, 1u);
    // Each of the three members raised its track from 0 to 1, and the program records the
    // generations after the commit, not before.
    EXPECT_EQ(runtime->current()->track_generations, (std::vector<std::uint64_t>{1, 1, 1}));
    auto back = rig.collect();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0]->status(), group_committed);

    SCOPED_TRACE("a marked track refuses a replacement without a program part while its program runs");
    std::vector<ReplacementMember> members;
    // No expected generation is set, so the refusal can only come from the mark that the running
    // program keeps on track 2.
    members.push_back(rig.member(2));
    rig.post(group_of(std::move(members)));
    EXPECT_FALSE(commit_replacement(*rig.engine, runtime.get(), 512).has_value());
    back = rig.collect();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0]->members[0].status, group_failed);

    SCOPED_TRACE("after a stop, a replacement on its track commits");
    // The install raised the runtime's generation to 1, so the stop has to expect 1. It needs no
    // members.
    rig.post(program_group(rig, ProgramChange::Stop, nullptr, 1, {}));
    ASSERT_TRUE(commit_replacement(*rig.engine, runtime.get(), 512).has_value());
    back = rig.collect();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0]->status(), group_committed);
    ASSERT_NE(back[0]->program->program, nullptr);  // the stopped program comes back
    EXPECT_EQ(runtime->current(), nullptr);
    EXPECT_FALSE(runtime->marked(2));
    // The vector was moved from above, so it is cleared to bring it back to a known empty state
    // before reuse.
    members.clear();
    members.push_back(rig.member(2));
    rig.post(group_of(std::move(members)));
    ASSERT_TRUE(commit_replacement(*rig.engine, runtime.get(), 512).has_value());
    back = rig.collect();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0]->members[0].status, committed);
}

TEST(SourcePrograms, RefusalsAndTheirCodes) {
    {
        SCOPED_TRACE("a program part without a runtime: 33");
        ReplacementRig rig(1);
        rig.post(program_group(rig, ProgramChange::Install, program_on({0}), 0, {0}));
        EXPECT_FALSE(commit_replacement(*rig.engine, nullptr, 512).has_value());
        auto back = rig.collect();
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back[0]->status(), no_program_runtime);
        // The member itself is acceptable. It is marked group_failed because the program part was
        // refused, and that part's code becomes the group's status.
        EXPECT_EQ(back[0]->members[0].status, group_failed);
    }
    // The scopes below share this runtime. None before the last one commits a program, so the last
    // can still install at generation 0 and then expect 1.
    auto runtime = std::make_shared<SourceProgramRuntime>(std::array<std::uint64_t, 2>{1, 2});
    {
        SCOPED_TRACE("a restart without a program: 33; the program commit alone answers 33 (the group's 21)");
        ReplacementRig rig(1, runtime);
        rig.post(program_group(rig, ProgramChange::Restart, nullptr, 0, {}));
        EXPECT_FALSE(commit_replacement(*rig.engine, runtime.get(), 512).has_value());
        auto back = rig.collect();
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back[0]->status(), no_program_runtime);
        ReplacementReport report;
        // The runtime's own commit answers with a general failure code and leaves the cause in
        // payload[0]. The group's status() above gave that cause directly.
        EXPECT_EQ(runtime->commit(*back[0]->program, back[0]->members, *rig.engine, report), program_commit_failed);
        EXPECT_EQ(back[0]->program->payload[0], no_program_runtime);
    }
    {
        SCOPED_TRACE("identity 27, generation 28, a cursor fault 30, an argument beyond 32 bits 30");
        ReplacementRig rig(1, runtime);
        auto group = program_group(rig, ProgramChange::Install, program_on({0}), 0, {0});
        group->program->identity = {1, 3};
        rig.post(std::move(group));
        (void)commit_replacement(*rig.engine, runtime.get(), 512);
        auto back = rig.collect();
        EXPECT_EQ(back.at(0)->status(), program_identity);
        // The same group is posted four times, and each time the previous field is put right
        // before the next is spoilt, so exactly one thing is wrong per attempt.
        back[0]->program->identity = {1, 2};
        back[0]->program->expected_generation = 4;
        rig.post(std::move(back[0]));
        (void)commit_replacement(*rig.engine, runtime.get(), 512);
        back = rig.collect();
        EXPECT_EQ(back.at(0)->status(), program_generation);
        // As with tracks, the payload holds the expected and the actual generation: 4 against 0.
        EXPECT_EQ(back[0]->program->payload, (std::array<std::uint64_t, 2>{4, 0}));
        back[0]->program->expected_generation = 0;
        back[0]->program->program->cursor.timeline_identity = 9;
        rig.post(std::move(back[0]));
        (void)commit_replacement(*rig.engine, runtime.get(), 512);
        back = rig.collect();
        EXPECT_EQ(back.at(0)->status(), program_argument);
        back[0]->program->program->cursor.timeline_identity = 3;
        rig.post(std::move(back[0]));
        (void)commit_replacement(*rig.engine, runtime.get(), std::uint64_t{1} << 32);
        back = rig.collect();
        EXPECT_EQ(back.at(0)->status(), program_argument);
    }
    {
        SCOPED_TRACE("65 sounding marked tracks (the running program's 64 and a member's): 22");
        // The first install has 64 members, just as many as the rig's default of 64 mailbox slots,
        // so it still fits.
        ReplacementRig rig(65, runtime);
        std::vector<std::uint8_t> tracks;
        for (std::uint8_t t = 0; t < 64; ++t) {
            tracks.push_back(t);
        }
        rig.post(program_group(rig, ProgramChange::Install, program_on(tracks), 0, tracks));
        ASSERT_TRUE(commit_replacement(*rig.engine, runtime.get(), 512).has_value());
        EXPECT_EQ(rig.collect().at(0)->status(), group_committed);
        // All 65 tracks are made to sound only after the first install. That install thus had
        // nothing to silence, while the second would have to silence 64 marked tracks and the
        // member's own track 64.
        for (std::uint8_t t = 0; t < 65; ++t) {
            (void)send_track_message(*rig.engine, t, TrackMessage::key_on(60, 0.0f, 1.0f));
        }
        rig.post(program_group(rig, ProgramChange::Install, program_on({64}), 1, {64}));
        (void)commit_replacement(*rig.engine, runtime.get(), 512);
        auto back = rig.collect();
        EXPECT_EQ(back.at(0)->status(), program_refused);
        // The refusal comes before any silencing: track 0 belongs to the running program and is
        // still sounding.
        EXPECT_FALSE(rig.engine->tracks[0].instrument->is_idle());
    }
}

TEST(EngineMpe, ReceiversFromTheOptionsTakeTheEnginesMpeCommands) {
    EngineSpec description;
    description.tracks.resize(2);
    EngineOptions options;
    options.mpe_receivers.push_back(std::make_shared<MpeReceiver>(7, 7, 0, 1, 9));
    // An empty entry keeps its place in the list, so the status has two receivers and the second
    // is shown as not present.
    options.mpe_receivers.push_back(nullptr);
    std::vector<FakeModularInstrument*> instruments;
    auto engine = build_engine(std::move(description), nullptr, 48000.0f, std::move(options),
                               [&](const InstrumentSpec&, const dsp_core::SynthesisMemoryBudget*, float)
                                   -> std::expected<std::unique_ptr<SynthInstrument>, PreparationError> {
                                   auto instrument = std::make_unique<FakeModularInstrument>();
                                   instruments.push_back(instrument.get());
                                   return instrument;
                               });
    ASSERT_TRUE(engine.has_value());
    ASSERT_EQ(engine->status->receivers.size(), 2u);
    EXPECT_TRUE(engine->status->receivers[0].present.load());
    EXPECT_FALSE(engine->status->receivers[1].present.load());

    // The fields are packed from the low byte up: 1 for the kind, 3 for the channel counted from
    // zero, 60 for the key and 100 for the velocity, together 0x643C0301.
    apply_command(*engine, MpeInput{0, 1u | 3u << 8 | 60u << 16 | 100u << 24});   // note on, channel 4
    // The bend value is wider than a byte and takes the upper 16 bits. Its largest value, 16383,
    // shows up below as 2.0 in the track's control 0.
    apply_command(*engine, MpeInput{0, 6u | 0u << 8 | 16383u << 16});             // master bend
    apply_command(*engine, MpeInput{1, 1u | 3u << 8 | 61u << 16 | 100u << 24});   // an empty entry: nothing
    apply_command(*engine, MpeInput{5, 1u | 3u << 8 | 62u << 16 | 100u << 24});   // beyond the list: nothing
    EXPECT_FALSE(engine->tracks[0].instrument->is_idle());
    // The id has 9 ^ 128 = 137 in its top byte, with 9 being the receiver's last constructor
    // argument, and zero in the bits below.
    EXPECT_TRUE(instruments[0]->identified_note_active((std::uint64_t{9 ^ 128} << 56) + 0));
    // A count of 1 confirms that the two commands sent to the empty entry and past the end of the
    // list were dropped and did not fall through to receiver 0.
    EXPECT_EQ(engine->status->receivers[0].notes.load(), 1);
    EXPECT_EQ(engine->tracks[0].latched, 1u);
    EXPECT_FLOAT_EQ(engine->tracks[0].latched_controls[0], 2.0f);

    apply_command(*engine, MpeReset{0});
    EXPECT_EQ(instruments[0]->sound_offs, 1);
    // Track 1 never played a note, yet the reset silences it as well, so a reset does not depend
    // on which tracks hold notes.
    EXPECT_EQ(instruments[1]->sound_offs, 1);
    EXPECT_EQ(engine->status->receivers[0].notes.load(), 0);
}

}  // namespace
}  // namespace synth_core
