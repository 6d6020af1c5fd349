/*
 * Keeps the current project as an immutable shared snapshot, together with the notation built from
 * it. An edit works on a copy and replaces the snapshot only once the copy is valid, so a failed
 * edit leaves the session untouched. Undo and redo exchange the current snapshot for one from the
 * history, and all three finish in install, which raises the revision.
 */
#include "lorvane_engine/api/session/session.hpp"

#include <utility>

#include "api/session/apply_command.hpp"
#include "lorvane_engine/domain/notation/build_notation.hpp"

namespace lorvane_engine {

// Members initialise in declaration order, so notation_ must be declared before project_, which
// moves the project away.
Session::Session(Project project, AudioTracks tracks)
    : notation_(build_notation(project)),
      project_(std::make_shared<const Project>(std::move(project))),
      tracks_(std::move(tracks)) {}

void Session::install(ProjectSnapshot snapshot) {
    notation_ = build_notation(*snapshot);
    project_ = std::move(snapshot);
    ++revision_;
}

std::expected<EditOutcome, std::string> Session::apply_edit(const EditCommand& command) {
    Project copy = *project_;
    auto outcome = detail::apply_command(copy, command);
    if (!outcome) return outcome;
    copy.normalize();
    if (auto valid = copy.validate(); !valid) return std::unexpected(std::string(to_string(valid.error())));
    // An edit without effect adds no undo entry and keeps the redo side.
    if (copy == *project_) return outcome;
    history_.push_edit(project_, snapshot_cost(*project_));
    install(std::make_shared<const Project>(std::move(copy)));
    return outcome;
}

bool Session::undo() {
    ProjectSnapshot current = project_;
    const std::size_t cost = snapshot_cost(*current);
    ProjectSnapshot earlier = history_.undo(std::move(current), cost);
    if (!earlier) return false;
    install(std::move(earlier));
    return true;
}

bool Session::redo() {
    ProjectSnapshot current = project_;
    const std::size_t cost = snapshot_cost(*current);
    ProjectSnapshot later = history_.redo(std::move(current), cost);
    if (!later) return false;
    install(std::move(later));
    return true;
}

bool Session::has_audio() const { return tracks_.get(TrackKind::Original) != nullptr; }

bool Session::has_content() const { return has_audio() || !project_->notes.empty(); }

}  // namespace lorvane_engine
