// The kit's small selection widgets: the toggle switch (a track with a
// sliding knob), the chip (a pill with a label, an icon or colour dot and
// an optional remove button) and the segmented control (mutually exclusive
// segments with arrow, Home and End keys). The caller owns the value and
// passes it every pass; a user's change marks the response changed. UI
// thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "tessix_kit/components/buttons.hpp"
#include "tessix_kit/text/text.hpp"

namespace tessix_kit {

struct ToggleSwitch {
  ToggleSwitch(std::string_view label, bool& checked) : label(label), checked(&checked) {}
  std::string_view label;
  bool* checked;
  ButtonSize size = ButtonSize::Auto;
  bool show_label = true;  // beside the track; otherwise the label is the tooltip
};
// A click (or Space/Enter while focused) flips the value.
tessix_ui::Response toggle_switch(const ToggleSwitch& toggle, tessix_ui::Ui& ui);

struct Chip {
  std::optional<tessix_ui::Color32> dot;  // before the label when there is no icon
  std::string_view label;
  std::string_view remove_hint;  // the remove button's tooltip
  bool selected = false;
  bool removable = false;
  bool passive = false;  // a static tag: no click, no hover, no focus ring
  ButtonSize size = ButtonSize::Auto;
  IconKind icon = kNoIcon;
};
struct ChipResult {
  tessix_ui::Response response;  // not clicked when the remove button was
  bool removed = false;
};
ChipResult chip(const Chip& chip, tessix_ui::Ui& ui);

struct SegmentedControl {
  explicit SegmentedControl(std::string_view id_salt) : id_salt(id_salt) {}
  std::optional<float> desired_width;
  std::string_view id_salt;
  bool focus_on_click = true;
  ButtonSize size = ButtonSize::Auto;

  // Not finite is ignored; below 0 counts as 0.
  SegmentedControl& width(float w);
  // The whole control's response, changed when the selection changed.
  tessix_ui::Response show(tessix_ui::Ui& ui, std::size_t& selected, std::span<const Segment> segments) const;
};

}  // namespace tessix_kit
