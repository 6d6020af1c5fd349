// UndoHistory: the earlier (undo side) and undone (redo side) snapshots of
// an editing session, bounded by a number of snapshots and by an estimate
// of the bytes they occupy; when either bound is passed the oldest go first.
//
// Snapshots are shared handles, never copies; each entry keeps the cost it
// was pushed with (snapshot_cost). UI thread only; no locks.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <utility>

#include "lorvane_engine/domain/project/project.hpp"

namespace lorvane_engine {

using ProjectSnapshot = std::shared_ptr<const Project>;

// Estimated bytes of a project: 160 + title bytes + 40 per note + for each
// chord 48 + its label bytes. The largest valid project (1024-byte title,
// 120000 notes, 120000 chords of 64-byte labels) costs 18241184.
std::size_t snapshot_cost(const Project& project);

class UndoHistory {
public:
    static constexpr std::size_t default_max_snapshots = 96;
    static constexpr std::size_t default_max_bytes = 0x3000000;  // 48 MiB

    explicit UndoHistory(std::size_t max_snapshots = default_max_snapshots,
                         std::size_t max_bytes = default_max_bytes)
        : max_snapshots_(max_snapshots), max_bytes_(max_bytes) {}

    // Keeps the snapshot that an edit replaces and empties the redo side. A
    // snapshot that alone passes the byte bound (or a bound of 0 snapshots)
    // empties the whole history instead.
    void push_edit(ProjectSnapshot snapshot, std::size_t cost);
    // The newest undo entry, with `current` moved onto the redo side; null
    // when there is none.
    ProjectSnapshot undo(ProjectSnapshot current, std::size_t cost);
    // The newest redo entry, with `current` moved onto the undo side.
    ProjectSnapshot redo(ProjectSnapshot current, std::size_t cost);
    void clear_redo();

    std::size_t undo_count() const { return undo_.size(); }
    std::size_t redo_count() const { return redo_.size(); }
    std::size_t used_bytes() const { return used_bytes_; }
    std::size_t max_snapshots() const { return max_snapshots_; }
    std::size_t max_bytes() const { return max_bytes_; }

private:
    using Entry = std::pair<ProjectSnapshot, std::size_t>;

    ProjectSnapshot step(std::deque<Entry>& from, std::deque<Entry>& to, ProjectSnapshot current, std::size_t cost);
    void clear();
    void add_cost(std::size_t cost);
    void evict();

    std::deque<Entry> undo_;
    std::deque<Entry> redo_;
    std::size_t max_snapshots_;
    std::size_t max_bytes_;
    std::size_t used_bytes_ = 0;
};

}  // namespace lorvane_engine
