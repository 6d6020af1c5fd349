/*
 * Makes sessions from a project and an empty set of audio tracks; the two functions differ in
 * whether the project is newly created or the built-in study.
 */
#include "state/demo_session.hpp"

#include <utility>

#include "lorvane_engine/service/smoke/study_project.hpp"

namespace lorvane {

lorvane_engine::Session new_untitled_session(std::string title) {
    return lorvane_engine::Session(lorvane_engine::Project::create(std::move(title)), lorvane_engine::AudioTracks{});
}

lorvane_engine::Session build_demo_session(std::string title) {
    return lorvane_engine::Session(lorvane_engine::build_study_project(std::move(title)),
                                   lorvane_engine::AudioTracks{});
}

}  // namespace lorvane
