// The shell's cut of a frame's input at its first pointer button change,
// checked on the event lists and through the toolkit with a button: a
// press, its release and a move away in one frame lose the click, the same
// events in the shell's frames keep it.
#include <gtest/gtest.h>

#include <variant>

#include "pointer_steps.hpp"
#include "tessix_ui_harness/harness.hpp"

using namespace tessix_ui;
using tessix_ui_sdl::split_after_first_button;

namespace {

Event move(float x) { return event::PointerMoved{{x, 10.0f}}; }
Event press(float x) { return event::PointerButtonEvent{{x, 10.0f}, PointerButton::Primary, true, {}}; }
Event release(float x) { return event::PointerButtonEvent{{x, 10.0f}, PointerButton::Primary, false, {}}; }
Event key() { return event::KeyEvent{Key::A, true, false, {}}; }

// The frames the shell makes of a list of events.
std::vector<std::vector<Event>> frames_of(std::vector<Event> events) {
  std::vector<std::vector<Event>> frames;
  while (!events.empty()) {
    std::vector<Event> rest = split_after_first_button(events);
    frames.push_back(std::move(events));
    events = std::move(rest);
  }
  return frames;
}

// A short description of an event list, such as "m p r k".
std::string kinds(const std::vector<Event>& events) {
  std::string out;
  for (const Event& e : events) {
    if (!out.empty()) out += ' ';
    if (std::holds_alternative<event::PointerMoved>(e)) out += 'm';
    else if (const auto* b = std::get_if<event::PointerButtonEvent>(&e)) out += b->pressed ? 'p' : 'r';
    else if (std::holds_alternative<event::PointerGone>(e)) out += 'g';
    else out += 'k';
  }
  return out;
}

TEST(PointerSteps, EachFrameEndsAtItsFirstButtonChangeWhenMorePointerEventsFollow) {
  struct Row {
    const char* name;
    std::vector<Event> events;
    std::vector<std::string> frames;
  };
  const Row rows[] = {
      {"a click and a move away", {move(5), press(5), release(5), move(90)}, {"m p", "r", "m"}},
      {"a click alone", {move(5), press(5), release(5)}, {"m p", "r"}},
      {"a release alone", {release(5)}, {"r"}},
      {"keys go with the pointer events they came with", {press(5), key(), release(5), key()}, {"p", "k r k"}},
      {"no button", {move(5), key(), move(9), Event{event::PointerGone{}}}, {"m k m g"}},
      {"a double click", {press(5), release(5), press(5), release(5)}, {"p", "r", "p", "r"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> got;
    for (const auto& frame : frames_of(row.events)) got.push_back(kinds(frame));
    EXPECT_EQ(got, row.frames);
  }
}

TEST(PointerSteps, AClickFollowedByAMoveAwayIsTakenInTheShellsFrames) {
  const std::vector<Event> events = {move(20), press(20), release(20), move(400)};
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "the shell's frames" : "one frame");
    tessix_ui_harness::Harness h;
    int clicks = 0;
    const auto ui = [&](Ui& u) { clicks += u.button("Go").clicked ? 1 : 0; };
    h.step(ui);
    for (const auto& frame : cut ? frames_of(events) : std::vector<std::vector<Event>>{events}) {
      for (const Event& e : frame) {
        if (const auto* m = std::get_if<event::PointerMoved>(&e)) h.pointer_move(m->pos);
        if (const auto* b = std::get_if<event::PointerButtonEvent>(&e)) {
          if (b->pressed) h.pointer_press(b->pos);
          else h.pointer_release(b->pos);
        }
      }
      h.advance(0.05);
      h.step(ui);
    }
    // In one frame the press and release are judged where the pointer
    // ended, away from the button.
    EXPECT_EQ(clicks, cut ? 1 : 0);
  }
}

}  // namespace
