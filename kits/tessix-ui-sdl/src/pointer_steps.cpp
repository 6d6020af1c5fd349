/*
 * Cuts the event list in place just behind its first button event and moves the tail into a new
 * vector, provided a pointer event is somewhere in that tail.
 */
#include "pointer_steps.hpp"

#include <algorithm>
#include <iterator>
#include <variant>

namespace tessix_ui_sdl {
namespace {

bool is_pointer_event(const tessix_ui::Event& e) {
  return std::holds_alternative<tessix_ui::event::PointerMoved>(e) ||
         std::holds_alternative<tessix_ui::event::PointerButtonEvent>(e) ||
         std::holds_alternative<tessix_ui::event::PointerGone>(e);
}

}  // namespace

std::vector<tessix_ui::Event> split_after_first_button(std::vector<tessix_ui::Event>& events) {
  const auto button = std::find_if(events.begin(), events.end(), [](const tessix_ui::Event& e) {
    return std::holds_alternative<tessix_ui::event::PointerButtonEvent>(e);
  });
  // The end test comes first, so std::next has a button to step from. Press, key, move gives back
  // key and move; press, key stays whole.
  if (button == events.end() || std::none_of(std::next(button), events.end(), is_pointer_event)) return {};
  std::vector<tessix_ui::Event> rest(std::make_move_iterator(std::next(button)), std::make_move_iterator(events.end()));
  events.erase(std::next(button), events.end());
  return rest;
}

}  // namespace tessix_ui_sdl
