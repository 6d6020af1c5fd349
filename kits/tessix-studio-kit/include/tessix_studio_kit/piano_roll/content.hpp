// The piano roll's read-only view of the caller's notes: the note view
// (`RollNote` with its pitch-bend points), the content index (`RollContent`,
// entries summarised per 64 in `NoteBlock`s, an id map and one shared bend
// storage), the two forms of `NoteSource`, window queries, the selection
// (`NoteIdSet`, `RollSelection`) and the reductions over them.
//
// Times are seconds (f64) from the start of the recording; pitches are MIDI
// note numbers. Building a content allocates (once per growth of a storage);
// every query here (`notes_in`, `is_dense`, `find`, `note`, `selected_notes`
// and the reductions) allocates nothing. A content is immutable once built
// and may be read from any thread; the roll reads it on the UI thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <span>
#include <vector>

namespace tessix_studio_kit {

// One point of a note's pitch-bend curve: seconds after the note's start and
// an offset in pitch rows (magnitudes up to 0.01 count as zero).
struct BendPoint {
  double time = 0.0;
  float value = 0.0f;
  friend constexpr bool operator==(const BendPoint&, const BendPoint&) = default;
};

// The view of one note. `bends` borrows the owner's storage.
struct RollNote {
  std::span<const BendPoint> bends;
  std::uint64_t id = 0;
  double start = 0.0;
  double end = 0.0;
  std::uint8_t pitch = 0;     // 0 (bottom row) .. 127 (top row)
  std::uint8_t velocity = 0;  // queries read 0 as 1 and cap at 127
};

// A velocity as the roll reads it: 0 -> 1, anything above 127 -> 127.
constexpr std::uint8_t clamp_velocity(std::uint8_t v) { return v == 0 ? 1 : (v > 127 ? 127 : v); }

// A conservative bound of up to 64 consecutive entries.
struct NoteBlock {
  double earliest_start = 0.0;
  double latest_end = 0.0;
  std::uint8_t lowest_pitch = 0;
  std::uint8_t highest_pitch = 0;
};

// A query window; pitches inclusive. Every comparison with a NaN is false,
// so a note with a NaN time overlaps nothing.
struct NoteWindow {
  double start = 0.0;
  double end = 0.0;
  std::uint8_t low = 0;
  std::uint8_t high = 255;

  // Minus to plus infinity over pitches 0..255.
  static NoteWindow all();
  bool overlaps(const RollNote& note) const {
    return note.end >= start && note.start <= end && low <= note.pitch && note.pitch <= high;
  }
  bool overlaps(const NoteBlock& block) const {
    return block.latest_end >= start && block.earliest_start <= end && block.highest_pitch >= low &&
           block.lowest_pitch <= high;
  }
  friend constexpr bool operator==(const NoteWindow&, const NoteWindow&) = default;
};

// Notes per block.
inline constexpr std::size_t kNoteBlockSize = 64;

class RollContent {
 public:
  RollContent() = default;
  RollContent(const RollContent&) = default;
  // Whole or not at all: a copy that fails leaves the content and its
  // generation as they were.
  RollContent& operator=(const RollContent& other);
  // A moved-from content is empty.
  RollContent(RollContent&& other) noexcept;
  RollContent& operator=(RollContent&& other) noexcept;

  // Room for `notes` entries and `bends` bend points.
  void reserve(std::size_t notes, std::size_t bends = 0);
  // Appends the note (its bend points copied into the shared storage); an id
  // inserted again is an entry of its own but `note` keeps finding the first.
  void insert(const RollNote& note);

  // The first entry with the id.
  std::optional<RollNote> note(std::uint64_t id) const;
  std::size_t len() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Changes with every insert, to a value no other content of the process
  // has had: a content at one address with one generation holds the same
  // notes (a copy keeps its source's). 0 for every empty content.
  std::uint64_t generation() const { return generation_; }
  // The entry at an index below `len()`, in insertion order.
  RollNote entry(std::size_t index) const;
  std::span<const NoteBlock> blocks() const { return blocks_; }
  // Block group g bounds blocks 64g .. 64g + 63.
  std::span<const NoteBlock> block_groups() const { return block_groups_; }
  // Whether the entry at an index below `len()` overlaps the window (no view
  // is built).
  bool entry_overlaps(std::size_t index, const NoteWindow& w) const {
    const Entry& e = entries_[index];
    return e.end >= w.start && e.start <= w.end && w.low <= e.pitch && e.pitch <= w.high;
  }
  // Calls `visit(const RollNote&)` for every entry that overlaps the window,
  // in insertion order: the notes of `notes_in`, without its cursor. For the
  // loops that touch every note of a frame.
  template <class Visit>
  void for_each_in(const NoteWindow& w, Visit&& visit) const {
    for_each_indexed_in(w, [&](std::size_t, const RollNote& note) { visit(note); });
  }
  // The same walk, handing `visit(std::size_t index, const RollNote&)` each
  // entry's index too (ascending).
  template <class Visit>
  void for_each_indexed_in(const NoteWindow& w, Visit&& visit) const {
    const std::size_t count = entries_.size();
    const std::size_t block_count = blocks_.size();
    std::size_t block = 0;
    while (block < block_count) {
      if (block % kNoteBlockSize == 0 && !w.overlaps(block_groups_[block / kNoteBlockSize])) {
        block += kNoteBlockSize;
        continue;
      }
      if (!w.overlaps(blocks_[block])) {
        ++block;
        continue;
      }
      const std::size_t last = std::min(count, (block + 1) * kNoteBlockSize);
      for (std::size_t i = block * kNoteBlockSize; i < last; ++i) {
        const Entry& e = entries_[i];
        if (!(e.end >= w.start && e.start <= w.end && w.low <= e.pitch && e.pitch <= w.high)) continue;
        const RollNote note{bends_of(i), e.id, e.start, e.end, e.pitch, e.velocity};
        visit(i, note);
      }
      ++block;
    }
  }

 private:
  // 32 bytes, so that a frame's walk over every note reads as little as it
  // can: an entry's bend points end where the next entry's begin (they are
  // stored back to back in insertion order).
  struct Entry {
    double start = 0.0;
    double end = 0.0;
    std::uint64_t id = 0;
    std::uint32_t bend_first = 0;
    std::uint8_t pitch = 0;
    std::uint8_t velocity = 0;
  };
  void clear_moved_from();
  std::span<const BendPoint> bends_of(std::size_t index) const {
    const std::size_t first = entries_[index].bend_first;
    const std::size_t last = index + 1 < entries_.size() ? entries_[index + 1].bend_first : bends_.size();
    return {bends_.data() + first, last - first};
  }
  std::vector<Entry> entries_;
  std::vector<BendPoint> bends_;
  std::vector<NoteBlock> blocks_;
  // The bound of every 64 consecutive blocks, so that a window query over a
  // long piece skips 4,096 notes at a time.
  std::vector<NoteBlock> block_groups_;
  // The id map: a power-of-two table of slots, each 0 (empty) or one more
  // than the index of an id's first entry, found by linear probing from the
  // id's home slot and told apart by the entries' own ids. At most half
  // full; four bytes a slot, so that building the map of a long piece stays
  // in the cache (a node per id did not). The home slot comes from
  // Fibonacci hashing, which spreads runs of consecutive ids (a project's
  // usual ids) without a collision; ids that pile up on one slot (as a
  // crafted file's could) switch the map to a hash keyed per process.
  // Entries past the 4,294,967,295th are not mapped.
  std::size_t id_home(std::uint64_t id) const;
  void reserve_ids(std::size_t count);
  void rebuild_id_slots(std::size_t slot_count, bool keyed);
  void map_first(std::size_t index);  // entries_[index] must exist; room reserved
  std::vector<std::uint32_t> id_slots_;
  std::size_t id_count_ = 0;
  int id_shift_ = 64;
  bool id_keyed_ = false;
  std::uint64_t generation_ = 0;
};

// Steps a cursor (a type with `std::optional<RollNote> next()`) as a range
// for range-for loops; the end is `std::default_sentinel`.
template <class Cursor>
class NoteRange {
 public:
  class iterator {
   public:
    using value_type = RollNote;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(const Cursor& cursor) : cursor_(cursor) { current_ = cursor_.next(); }
    const RollNote& operator*() const { return *current_; }
    const RollNote* operator->() const { return &*current_; }
    iterator& operator++() {
      current_ = cursor_.next();
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const iterator& it, std::default_sentinel_t) { return !it.current_.has_value(); }

   private:
    Cursor cursor_{};
    std::optional<RollNote> current_;
  };

  explicit NoteRange(const Cursor& cursor) : cursor_(cursor) {}
  iterator begin() const { return iterator(cursor_); }
  std::default_sentinel_t end() const { return {}; }

 private:
  Cursor cursor_;
};

// The window walk: a plain sequence in order, or a content's overlapping
// blocks and within them their overlapping entries, in insertion order.
struct WindowCursor {
  std::span<const RollNote> plain;
  const RollContent* content = nullptr;
  NoteWindow window;
  std::size_t index = 0;  // next plain note, or next content entry
  std::optional<RollNote> next();
};

// Where the roll reads notes: a plain sequence owned by the caller or a
// content index. Both give the same notes; only speed and order differ.
class NoteSource {
 public:
  NoteSource() = default;
  NoteSource(std::span<const RollNote> notes) : plain_(notes) {}
  NoteSource(const RollContent& content) : content_(&content) {}

  const RollContent* content() const { return content_; }
  std::span<const RollNote> plain() const { return plain_; }

  // A plain sequence's first note of the id, a content's id map entry.
  std::optional<RollNote> find(std::uint64_t id) const;
  NoteRange<WindowCursor> notes_in(const NoteWindow& window) const {
    return NoteRange<WindowCursor>(WindowCursor{plain_, content_, window});
  }
  // More than 3n notes overlap (plain), or more than 3n / 64 blocks overlap
  // and the content holds more than 3n notes (content).
  bool is_dense(const NoteWindow& window, std::size_t n) const;
  // The notes of `notes_in`, in the same order, handed to `visit(const
  // RollNote&)` without a cursor.
  template <class Visit>
  void for_each_in(const NoteWindow& window, Visit&& visit) const {
    if (content_ != nullptr) {
      content_->for_each_in(window, visit);
      return;
    }
    for (const RollNote& n : plain_) {
      if (window.overlaps(n)) visit(n);
    }
  }
  std::size_t len() const { return content_ != nullptr ? content_->len() : plain_.size(); }
  bool empty() const { return len() == 0; }

 private:
  std::span<const RollNote> plain_;
  const RollContent* content_ = nullptr;
};

// An ordered set of note ids (a sorted, duplicate-free vector). Insert and
// remove allocate or move; lookups binary-search.
class NoteIdSet {
 public:
  NoteIdSet() = default;
  NoteIdSet(std::initializer_list<std::uint64_t> ids);
  explicit NoteIdSet(std::vector<std::uint64_t> ids);  // sorted and deduplicated here

  std::optional<std::uint64_t> first() const;
  bool contains(std::uint64_t id) const {
    // Most ids of a frame's notes lie outside a selection's range.
    if (ids_.empty() || id < ids_.front() || id > ids_.back()) return false;
    return std::binary_search(ids_.begin(), ids_.end(), id);
  }
  // True when the id was not there.
  bool insert(std::uint64_t id);
  // True when the id was there.
  bool remove(std::uint64_t id);
  NoteIdSet clone() const { return *this; }
  std::size_t len() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }
  void clear() { ids_.clear(); }
  std::span<const std::uint64_t> ids() const { return ids_; }
  auto begin() const { return ids_.begin(); }
  auto end() const { return ids_.end(); }
  friend bool operator==(const NoteIdSet&, const NoteIdSet&) = default;

 private:
  std::vector<std::uint64_t> ids_;
};

// What the roll is told is selected; Many borrows the caller's set for the
// frame.
class RollSelection {
 public:
  enum class Kind : std::uint8_t { None, One, Many };

  RollSelection() = default;
  static RollSelection none() { return {}; }
  static RollSelection one(std::uint64_t id) { return RollSelection(Kind::One, id, nullptr); }
  static RollSelection many(const NoteIdSet& set) { return RollSelection(Kind::Many, 0, &set); }

  Kind kind() const { return kind_; }
  std::uint64_t one_id() const { return id_; }
  const NoteIdSet* set() const { return set_; }

  std::size_t count() const;
  bool contains(std::uint64_t id) const {
    switch (kind_) {
      case Kind::None: return false;
      case Kind::One: return id_ == id;
      case Kind::Many: return set_ != nullptr && set_->contains(id);
    }
    return false;
  }
  // The set when it is Many with more than one id and holds `id`.
  const NoteIdSet* multi_containing(std::uint64_t id) const;
  // One's id, or the only id of a Many of one.
  std::optional<std::uint64_t> single_selected() const;

 private:
  RollSelection(Kind kind, std::uint64_t id, const NoteIdSet* set) : kind_(kind), id_(id), set_(set) {}
  Kind kind_ = Kind::None;
  std::uint64_t id_ = 0;
  const NoteIdSet* set_ = nullptr;
};

// The selected notes: One by `find`; Many over a plain sequence in sequence
// order, over a content in ascending id order (unknown ids skipped).
struct SelectedCursor {
  NoteSource source;
  RollSelection selection;
  std::size_t index = 0;
  std::optional<RollNote> next();
};
NoteRange<SelectedCursor> selected_notes(const NoteSource& source, const RollSelection& selection);

struct NoteBounds {
  double earliest_start = 0.0;
  double latest_end = 0.0;
  std::uint8_t lowest_pitch = 0;
  std::uint8_t highest_pitch = 0;
};
// Earliest start and latest end recover from NaN (a NaN accumulator takes
// the next value); pitches by plain comparison.
std::optional<NoteBounds> selection_bounds(const NoteSource& source, const RollSelection& selection);
struct VelocityRange {
  std::uint8_t lowest = 0;
  std::uint8_t highest = 0;
  friend constexpr bool operator==(VelocityRange, VelocityRange) = default;
};
std::optional<VelocityRange> selection_velocity_range(const NoteSource& source, const RollSelection& selection);
struct PitchRange {
  std::uint8_t lowest = 0;
  std::uint8_t highest = 0;
  friend constexpr bool operator==(PitchRange, PitchRange) = default;
};
std::optional<PitchRange> pitch_range(const NoteSource& source, const NoteWindow& window);

}  // namespace tessix_studio_kit
