/*
 * Stores project snapshots for undo and redo in two deques, newest at the back, within limits on
 * count and estimated bytes. A new edit empties the redo side; a step takes one side's newest
 * entry and puts the current snapshot on the other. used_bytes_ must equal the summed costs of
 * both sides.
 */
#include "lorvane_engine/api/session/undo_history.hpp"

#include <limits>

namespace lorvane_engine {

// An estimate: a 5-byte title, 10 notes and one chord "Am" give 160 + 5 + 400 + 50 = 615.
std::size_t snapshot_cost(const Project& project) {
    std::size_t cost = 160 + project.title.size() + 40 * project.notes.size();
    for (const Chord& chord : project.chords) cost += 48 + chord.label.size();
    return cost;
}

void UndoHistory::clear() {
    undo_.clear();
    redo_.clear();
    used_bytes_ = 0;
}

void UndoHistory::clear_redo() {
    for (const Entry& entry : redo_) used_bytes_ -= entry.second;
    redo_.clear();
}

void UndoHistory::add_cost(std::size_t cost) {
    if (cost > std::numeric_limits<std::size_t>::max() - used_bytes_) clear();
    used_bytes_ += cost;
}

void UndoHistory::evict() {
    while ((undo_.size() + redo_.size() > max_snapshots_ || used_bytes_ > max_bytes_) &&
           !(undo_.empty() && redo_.empty())) {
        // The oldest undo entries go first; redo entries only once undo is empty.
        std::deque<Entry>& side = undo_.empty() ? redo_ : undo_;
        used_bytes_ -= side.front().second;
        side.pop_front();
    }
}

void UndoHistory::push_edit(ProjectSnapshot snapshot, std::size_t cost) {
    // A state that cannot be stored clears everything, since older entries would skip over it.
    if (max_snapshots_ == 0 || cost > max_bytes_) {
        clear();
        return;
    }
    clear_redo();
    add_cost(cost);
    undo_.emplace_back(std::move(snapshot), cost);
    evict();
}

ProjectSnapshot UndoHistory::step(std::deque<Entry>& from, std::deque<Entry>& to, ProjectSnapshot current,
                                  std::size_t cost) {
    if (max_snapshots_ == 0 || cost > max_bytes_) {
        clear();
        return nullptr;
    }
    if (from.empty()) return nullptr;
    Entry taken = std::move(from.back());
    from.pop_back();
    used_bytes_ -= taken.second;
    add_cost(cost);
    to.emplace_back(std::move(current), cost);
    evict();
    return std::move(taken.first);
}

ProjectSnapshot UndoHistory::undo(ProjectSnapshot current, std::size_t cost) {
    return step(undo_, redo_, std::move(current), cost);
}

ProjectSnapshot UndoHistory::redo(ProjectSnapshot current, std::size_t cost) {
    return step(redo_, undo_, std::move(current), cost);
}

}  // namespace lorvane_engine
