// What the roll keeps between frames of a dense view, and how a frame tells
// whether it still holds: a content by address and generation (a plain
// sequence cannot be told from another, so nothing is kept for one) and a
// selection by the ids it holds; and a selection's bounds, for the loops over
// every note. UI thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tessix_kit/state/memory.hpp"
#include "tessix_studio_kit/piano_roll/content.hpp"

namespace tessix_studio_kit {

struct ContentStamp {
  const RollContent* content = nullptr;
  std::uint64_t generation = 0;
  friend bool operator==(const ContentStamp&, const ContentStamp&) = default;
};

inline std::optional<ContentStamp> content_stamp(const NoteSource& source) {
  if (source.content() == nullptr) return std::nullopt;
  return ContentStamp{source.content(), source.content()->generation()};
}

// The ids of a selection (One as a list of one; a Many with no set as
// none), which say what `contains` answers.
class SelectionStamp {
 public:
  bool matches(const RollSelection& s) const {
    switch (s.kind()) {
      case RollSelection::Kind::None: return ids_.empty();
      case RollSelection::Kind::One: return ids_.size() == 1 && ids_[0] == s.one_id();
      case RollSelection::Kind::Many:
        return s.set() == nullptr ? ids_.empty() : std::ranges::equal(ids_, s.set()->ids());
    }
    return false;
  }
  void keep(const RollSelection& s) {
    ids_.clear();
    if (s.kind() == RollSelection::Kind::One) {
      ids_.push_back(s.one_id());
    } else if (s.kind() == RollSelection::Kind::Many && s.set() != nullptr) {
      ids_.assign(s.set()->ids().begin(), s.set()->ids().end());
    }
  }

 private:
  std::vector<std::uint64_t> ids_;
};

// A selection asked by a loop over every note: its lowest and highest ids
// held here as values (ids outside them are never selected), so that most
// notes are answered by two comparisons in registers. Asked through the
// selection, those bounds sit behind its set's pointers, which the loop's
// own stores make the compiler load again for every note.
class SelectionBounds {
 public:
  explicit SelectionBounds(const RollSelection& s) : selection_(&s) {
    if (s.kind() == RollSelection::Kind::One) {
      lowest_ = s.one_id();
      highest_ = s.one_id();
    } else if (s.kind() == RollSelection::Kind::Many && s.set() != nullptr && !s.set()->empty()) {
      lowest_ = s.set()->ids().front();
      highest_ = s.set()->ids().back();
    }
  }
  bool contains(std::uint64_t id) const { return id >= lowest_ && id <= highest_ && selection_->contains(id); }

 private:
  const RollSelection* selection_;
  std::uint64_t lowest_ = 1;  // none: an empty range
  std::uint64_t highest_ = 0;
};

// The record kept under the id, made empty the first time.
template <class T>
std::shared_ptr<T> kept_between_frames(const tessix_ui::Context& ctx, tessix_ui::Id id) {
  if (std::optional<std::shared_ptr<T>> kept = tessix_kit::memory_get<std::shared_ptr<T>>(ctx, id); kept && *kept) {
    return *kept;
  }
  auto made = std::make_shared<T>();
  tessix_kit::memory_insert(ctx, id, made);
  return made;
}

}  // namespace tessix_studio_kit
