/*
 * Stores the roll's notes in insertion order and answers lookups by id, by time and pitch window,
 * and by selection. An insert extends four structures together: the entries, the shared bend
 * points, a hash table from id to entry, and two levels of bounding blocks. The window cursor uses
 * the blocks to skip notes, and the selected cursor uses the id table. A source can also be a
 * plain sequence, which is scanned from front to back instead. The functions near the end fold the
 * notes those cursors yield into bounds and ranges.
 */
#include "tessix_studio_kit/piano_roll/content.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <new>
#include <random>
#include <utility>

#include "tessix_studio_kit/piano_roll/events.hpp"

namespace tessix_studio_kit {

// The pitch range covers all of uint8_t rather than 0 to 127, so a note with an out-of-range pitch
// still passes the pitch bounds.
NoteWindow NoteWindow::all() {
  return {-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(), 0, 255};
}

namespace {

// A NaN bound takes the next value, so one NaN note cannot hide a block.
void widen_note_block(NoteBlock& b, const RollNote& note) {
  if (std::isnan(b.earliest_start) || note.start < b.earliest_start) b.earliest_start = note.start;
  if (std::isnan(b.latest_end) || note.end > b.latest_end) b.latest_end = note.end;
  b.lowest_pitch = std::min(b.lowest_pitch, note.pitch);
  b.highest_pitch = std::max(b.highest_pitch, note.pitch);
}

// Counts from 1, which leaves 0 to mean a content that holds nothing. Relaxed order is enough
// because callers need distinct numbers and nothing else is published through the counter.
std::uint64_t next_content_generation() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The key of the ids' keyed hash, made once per process, so that no file
// can know which ids share a slot.
std::uint64_t id_seed() {
  static const std::uint64_t seed = [] {
    std::uint64_t value = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    try {
      std::random_device device;
      value ^= (static_cast<std::uint64_t>(device()) << 32) ^ device();
    } catch (...) {
      // No entropy source: the clock alone still changes the key per run.
    }
    return value;
  }();
  return seed;
}

}  // namespace

// The generation travels with the data and the source falls back to 0, so a stamp taken of the
// source while it held notes no longer matches it.
RollContent::RollContent(RollContent&& other) noexcept
    : entries_(std::move(other.entries_)),
      bends_(std::move(other.bends_)),
      blocks_(std::move(other.blocks_)),
      block_groups_(std::move(other.block_groups_)),
      id_slots_(std::move(other.id_slots_)),
      id_count_(other.id_count_),
      id_shift_(other.id_shift_),
      id_keyed_(other.id_keyed_),
      generation_(std::exchange(other.generation_, 0)) {
  other.clear_moved_from();
}

RollContent& RollContent::operator=(const RollContent& other) {
  // The copy is made in a temporary and then moved in, so an allocation that throws leaves this
  // content as it was.
  if (this != &other) *this = RollContent(other);
  return *this;
}

RollContent& RollContent::operator=(RollContent&& other) noexcept {
  // Without this test a self-move would end in clear_moved_from and empty the content.
  if (this != &other) {
    entries_ = std::move(other.entries_);
    bends_ = std::move(other.bends_);
    blocks_ = std::move(other.blocks_);
    block_groups_ = std::move(other.block_groups_);
    id_slots_ = std::move(other.id_slots_);
    id_count_ = other.id_count_;
    id_shift_ = other.id_shift_;
    id_keyed_ = other.id_keyed_;
    generation_ = std::exchange(other.generation_, 0);
    other.clear_moved_from();
  }
  return *this;
}

// The standard leaves moved-from containers valid but unspecified; a
// moved-from content must be the empty one its generation 0 says.
void RollContent::clear_moved_from() {
  entries_.clear();
  bends_.clear();
  blocks_.clear();
  block_groups_.clear();
  id_slots_.clear();
  id_count_ = 0;
  // Shifting a 64-bit value by 64 is undefined, so id_home must not run until rebuild_id_slots has
  // set a real shift. note() returns early while no id is mapped, and insert() makes the table
  // before it maps one.
  id_shift_ = 64;
  id_keyed_ = false;
}

void RollContent::reserve(std::size_t notes, std::size_t bends) {
  entries_.reserve(notes);
  bends_.reserve(bends);
  // Both divisions round up, since a block or group that is only partly filled still needs its own
  // bounds.
  blocks_.reserve((notes + kNoteBlockSize - 1) / kNoteBlockSize);
  block_groups_.reserve((notes + kNoteBlockSize * kNoteBlockSize - 1) / (kNoteBlockSize * kNoteBlockSize));
  reserve_ids(notes);
}

std::size_t RollContent::id_home(std::uint64_t id) const {
  // The product's top bits pick the slot where probing begins. With 16 slots the shift is 60,
  // which leaves four bits, 0 to 15.
  if (!id_keyed_) return static_cast<std::size_t>((id * 0x9E3779B97F4A7C15ull) >> id_shift_);
  // The keyed id through a 64-bit finaliser; the top bits pick the slot.
  std::uint64_t x = id + id_seed();
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return static_cast<std::size_t>((x ^ (x >> 31)) >> id_shift_);
}

// A table of `slot_count` slots (a power of two) with every mapped id
// placed again under the plain or the keyed hash; on a failed allocation
// nothing changes.
void RollContent::rebuild_id_slots(std::size_t slot_count, bool keyed) {
  // Allocated before any member changes; this is what lets a throw leave the old table in use.
  std::vector<std::uint32_t> slots(slot_count, 0);
  slots.swap(id_slots_);
  // For 1024 slots this gives 64 - 10 = 54, so id_home yields 0 to 1023. The shift and the keyed
  // flag must be set before the loop below, because id_home reads both.
  id_shift_ = 64 - std::countr_zero(slot_count);
  id_keyed_ = keyed;
  const std::size_t mask = slot_count - 1;
  for (const std::uint32_t slot : slots) {
    // A slot holds the entry index plus one, and 0 marks it free. Mapped ids are distinct, so
    // placing them again needs no comparison of ids.
    if (slot == 0) continue;
    std::size_t at = id_home(entries_[slot - 1].id);
    while (id_slots_[at] != 0) at = (at + 1) & mask;
    id_slots_[at] = slot;
  }
}

void RollContent::reserve_ids(std::size_t count) {
  // Finds a power of two that leaves the table at most half full: 8 ids fit 16 slots, 9 need 32.
  // The table grows here and never shrinks.
  std::size_t wanted = 16;
  while (wanted / 2 < count) wanted *= 2;
  if (wanted > id_slots_.size()) rebuild_id_slots(wanted, id_keyed_);
}

// Maps the id of entry `index` by linear probing. The entry must already be stored and a free slot
// must exist, or the loop would not end; insert() sees to both.
void RollContent::map_first(std::size_t index) {
  // index + 1 has to fit a 32-bit slot. Entries past that stay in the content and in window scans
  // but are not mapped by id.
  if (index >= std::numeric_limits<std::uint32_t>::max()) return;
  // Probes longer than this do not happen to ids that spread.
  constexpr std::size_t kLongProbe = 64;
  const std::uint64_t id = entries_[index].id;
  std::size_t mask = id_slots_.size() - 1;
  std::size_t steps = 0;
  for (std::size_t at = id_home(id);; at = (at + 1) & mask) {
    const std::uint32_t slot = id_slots_[at];
    if (slot == 0) {
      id_slots_[at] = static_cast<std::uint32_t>(index + 1);
      ++id_count_;
      return;
    }
    if (entries_[slot - 1].id == id) return;  // the first entry keeps the id
    // Tried at most once per call: after a successful rebuild the table is keyed, and after a
    // failed one `steps` has passed the limit. The new id is not in the table yet, so the rebuild
    // moves earlier ids only.
    if (++steps == kLongProbe && !id_keyed_) {
      try {
        rebuild_id_slots(id_slots_.size(), true);
        mask = id_slots_.size() - 1;
        at = id_home(id) - 1;  // the loop steps on to the new home (the mask wraps -1)
        steps = 0;
      } catch (const std::bad_alloc&) {
        // Without the memory for a new table the plain hash stays: slower,
        // still right.
      }
    }
  }
}

// Appends a note and brings the derived structures up to date. A repeated id is stored and found
// by window scans, while lookup by id keeps returning the first entry that had it.
void RollContent::insert(const RollNote& note) {
  static_assert(sizeof(Entry) == 32);
  const std::size_t index = entries_.size();
  const std::size_t first = bends_.size();
  // Bend indices are 32-bit: a storage that would pass 2^32 points (64 GiB)
  // takes no more; the note keeps no bends.
  if (note.bends.size() <= std::numeric_limits<std::uint32_t>::max() - first) {
    bends_.insert(bends_.end(), note.bends.begin(), note.bends.end());
  }
  generation_ = next_content_generation();
  // Room first, so that a failed allocation leaves no slot without its entry.
  if (2 * (id_count_ + 1) > id_slots_.size()) reserve_ids(id_count_ + 1);
  // The test above keeps the bend storage within the 32-bit range, so neither this cast nor the
  // subtraction in that test can wrap.
  entries_.push_back({note.start, note.end, note.id, static_cast<std::uint32_t>(first), note.pitch, note.velocity});
  map_first(index);
  const NoteBlock own{note.start, note.end, note.pitch, note.pitch};
  // Entry i belongs to block i / kNoteBlockSize, and kNoteBlockSize blocks form a group. The first
  // entry of either opens it with its own bounds and later ones widen the last; the window cursor
  // relies on this numbering.
  if (index % (kNoteBlockSize * kNoteBlockSize) == 0) {
    block_groups_.push_back(own);
  } else {
    widen_note_block(block_groups_.back(), note);
  }
  if (index % kNoteBlockSize == 0) {
    blocks_.push_back(own);
  } else {
    widen_note_block(blocks_.back(), note);
  }
}

// The index is not checked and must be below the number of entries.
RollNote RollContent::entry(std::size_t index) const {
  const Entry& e = entries_[index];
  return {bends_of(index),
          e.id,
          e.start,
          e.end,
          e.pitch,
          e.velocity};
}

std::optional<RollNote> RollContent::note(std::uint64_t id) const {
  // Also keeps the lookup away from a table that has no slots. Otherwise the probe ends at the id
  // or at a free slot, which a table at most half full always has.
  if (id_count_ == 0) return std::nullopt;
  const std::size_t mask = id_slots_.size() - 1;
  for (std::size_t at = id_home(id);; at = (at + 1) & mask) {
    const std::uint32_t slot = id_slots_[at];
    if (slot == 0) return std::nullopt;
    if (entries_[slot - 1].id == id) return entry(slot - 1);
  }
}

// Resumes at `index`, which is moved on before a note is returned, so the following call starts
// after it. A plain sequence has no blocks and is tested note by note.
std::optional<RollNote> WindowCursor::next() {
  if (content == nullptr) {
    while (index < plain.size()) {
      const RollNote& n = plain[index++];
      if (window.overlaps(n)) return n;
    }
    return std::nullopt;
  }
  const std::span<const NoteBlock> blocks = content->blocks();
  const std::size_t count = content->len();
  while (index < count) {
    if (index % kNoteBlockSize == 0) {
      // Skip whole blocks that cannot hold an overlapping note.
      const std::span<const NoteBlock> groups = content->block_groups();
      std::size_t block = index / kNoteBlockSize;
      while (block < blocks.size()) {
        // A group is tested at its first block, where a miss rules out kNoteBlockSize blocks at
        // once. From the middle of a group, blocks are tested one at a time.
        if (block % kNoteBlockSize == 0 && !window.overlaps(groups[block / kNoteBlockSize])) {
          block += kNoteBlockSize;
        } else if (!window.overlaps(blocks[block])) {
          ++block;
        } else {
          break;
        }
      }
      index = block * kNoteBlockSize;
      // Skipping a whole group can carry the index beyond the last note.
      if (index >= count) break;
    }
    const std::size_t at = index++;
    // Block bounds are a union of their notes, so a note in an overlapping block can still lie
    // outside the window.
    if (content->entry_overlaps(at, window)) return content->entry(at);
  }
  index = count;
  return std::nullopt;
}

std::optional<RollNote> NoteSource::find(std::uint64_t id) const {
  if (content_ != nullptr) return content_->note(id);
  for (const RollNote& n : plain_) {
    if (n.id == id) return n;
  }
  return std::nullopt;
}

// Tells whether more than about 3n notes overlap the window. A plain sequence is counted exactly,
// while a content counts overlapping blocks as if they were full, which avoids visiting notes. The
// factor saturates so that a huge n cannot wrap to a small limit.
bool NoteSource::is_dense(const NoteWindow& window, std::size_t n) const {
  const std::size_t k = n > std::numeric_limits<std::size_t>::max() / 3 ? std::numeric_limits<std::size_t>::max()
                                                                        : 3 * n;
  if (content_ == nullptr) {
    std::size_t seen = 0;
    for (const RollNote& note : plain_) {
      if (window.overlaps(note) && ++seen > k) return true;
    }
    return false;
  }
  if (content_->len() <= k) return false;
  std::size_t skip = k / kNoteBlockSize;
  for (const NoteBlock& b : content_->blocks()) {
    if (!window.overlaps(b)) continue;
    if (skip == 0) return true;
    --skip;
  }
  return false;
}

NoteIdSet::NoteIdSet(std::initializer_list<std::uint64_t> ids) : NoteIdSet(std::vector<std::uint64_t>(ids)) {}

NoteIdSet::NoteIdSet(std::vector<std::uint64_t> ids) : ids_(std::move(ids)) {
  // Sorted and free of duplicates is the invariant behind the binary searches here, and
  // SelectionBounds takes the first and last ids as the lowest and highest.
  std::sort(ids_.begin(), ids_.end());
  ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
}

std::optional<std::uint64_t> NoteIdSet::first() const {
  if (ids_.empty()) return std::nullopt;
  return ids_.front();
}

bool NoteIdSet::insert(std::uint64_t id) {
  const auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
  if (it != ids_.end() && *it == id) return false;
  ids_.insert(it, id);
  return true;
}

bool NoteIdSet::remove(std::uint64_t id) {
  const auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
  if (it == ids_.end() || *it != id) return false;
  ids_.erase(it);
  return true;
}

// Counts ids, not notes: an id that matches no note in the source is included.
std::size_t RollSelection::count() const {
  switch (kind_) {
    case Kind::None: return 0;
    case Kind::One: return 1;
    case Kind::Many: return set_ != nullptr ? set_->len() : 0;
  }
  return 0;
}

// Returns the set only when it holds at least two ids including this one, so callers can read a
// non-null result as a group and treat a set of one like a single selection.
const NoteIdSet* RollSelection::multi_containing(std::uint64_t id) const {
  if (kind_ == Kind::Many && set_ != nullptr && set_->len() > 1 && set_->contains(id)) return set_;
  return nullptr;
}

std::optional<std::uint64_t> RollSelection::single_selected() const {
  if (kind_ == Kind::One) return id_;
  if (kind_ == Kind::Many && set_ != nullptr && set_->len() == 1) return set_->first();
  return std::nullopt;
}

// Ids without a note are skipped. A content yields notes in id order, one per id; a plain sequence
// yields its own order and repeats an id that occurs twice.
std::optional<RollNote> SelectedCursor::next() {
  switch (selection.kind()) {
    case RollSelection::Kind::None: return std::nullopt;
    case RollSelection::Kind::One:
      // Here `index` only records that the single lookup has been made.
      if (index++ > 0) return std::nullopt;
      return source.find(selection.one_id());
    case RollSelection::Kind::Many: break;
  }
  const NoteIdSet* set = selection.set();
  if (set == nullptr) return std::nullopt;
  if (const RollContent* content = source.content()) {
    while (index < set->len()) {
      if (std::optional<RollNote> n = content->note(set->ids()[index++])) return n;
    }
    return std::nullopt;
  }
  const std::span<const RollNote> plain = source.plain();
  while (index < plain.size()) {
    const RollNote& n = plain[index++];
    if (set->contains(n.id)) return n;
  }
  return std::nullopt;
}

NoteRange<SelectedCursor> selected_notes(const NoteSource& source, const RollSelection& selection) {
  return NoteRange<SelectedCursor>(SelectedCursor{source, selection});
}

std::optional<NoteBounds> selection_bounds(const NoteSource& source, const RollSelection& selection) {
  std::optional<NoteBounds> out;
  for (const RollNote& n : selected_notes(source, selection)) {
    if (!out) {
      out = NoteBounds{n.start, n.end, n.pitch, n.pitch};
      continue;
    }
    // As with the note blocks, a NaN bound gives way to the next note's value.
    if (std::isnan(out->earliest_start) || n.start < out->earliest_start) out->earliest_start = n.start;
    if (std::isnan(out->latest_end) || n.end > out->latest_end) out->latest_end = n.end;
    out->lowest_pitch = std::min(out->lowest_pitch, n.pitch);
    out->highest_pitch = std::max(out->highest_pitch, n.pitch);
  }
  return out;
}

std::optional<VelocityRange> selection_velocity_range(const NoteSource& source, const RollSelection& selection) {
  std::optional<VelocityRange> out;
  for (const RollNote& n : selected_notes(source, selection)) {
    // Clamped before comparing, so the range describes usable velocities and not raw stored ones.
    const std::uint8_t v = clamp_velocity(n.velocity);
    if (!out) {
      out = VelocityRange{v, v};
      continue;
    }
    out->lowest = std::min(out->lowest, v);
    out->highest = std::max(out->highest, v);
  }
  return out;
}

std::optional<PitchRange> pitch_range(const NoteSource& source, const NoteWindow& window) {
  std::optional<PitchRange> out;
  for (const RollNote& n : source.notes_in(window)) {
    if (!out) {
      out = PitchRange{n.pitch, n.pitch};
      continue;
    }
    out->lowest = std::min(out->lowest, n.pitch);
    out->highest = std::max(out->highest, n.pitch);
  }
  return out;
}

RollEventKind roll_event_kind(const RollEvent& event) {
  // Indexed by the variant's alternative, so the order must follow RollEvent's. The assertion
  // below checks the length, not the order.
  static constexpr RollEventKind kinds[] = {
      RollEventKind::SelectOnly,      RollEventKind::ToggleSelection, RollEventKind::SelectMany,
      RollEventKind::ClearSelection,  RollEventKind::Seek,            RollEventKind::MoveNote,
      RollEventKind::MoveSelection,   RollEventKind::ResizeSelection, RollEventKind::ResizeNoteStart,
      RollEventKind::ResizeNoteEnd,   RollEventKind::AddNote,         RollEventKind::DeleteNote,
      RollEventKind::DeleteSelection, RollEventKind::Audition,        RollEventKind::AuditionWithVelocity,
      RollEventKind::ChangeVelocity,
  };
  static_assert(std::size(kinds) == std::variant_size_v<RollEvent>);
  return kinds[event.index()];
}

}  // namespace tessix_studio_kit
