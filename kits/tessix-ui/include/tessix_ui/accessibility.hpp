// The window's accessibility tree: a node per widget that described itself
// this frame (role, states, label, value, bounds), for the shell to publish
// to assistive technology.
//
// The tree is built only while a consumer asks for it
// (`Context::set_access_tree_wanted`). Widgets register a description
// function with the values they were drawn with; the toolkit runs the
// functions of the kept pass under its lock when the pass ends, so they must
// not call back into the context. Values; the tree allocates.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tessix_ui/geometry.hpp"
#include "tessix_ui/id.hpp"

namespace tessix_ui {

enum class AccessRole : std::uint8_t {
  Label,
  Link,
  Button,
  CheckBox,
  RadioButton,
  SelectableLabel,
  ComboBox,
  ProgressIndicator,
  TextInput,
};

// A text field's text, or a number (a progress percentage).
using AccessValue = std::variant<std::string, double>;

struct WidgetInfo {
  AccessRole role = AccessRole::Label;
  bool enabled = true;
  std::optional<bool> selected;  // only for roles that can be on or off
  std::string label;
  std::optional<AccessValue> value;
  std::optional<std::string> previous_value;  // a text field's text before this frame's edit
  std::optional<std::string> second_text;     // a text field's hint or masking note
  friend bool operator==(const WidgetInfo&, const WidgetInfo&) = default;
};

struct AccessNode {
  Id id;
  Rect bounds;  // screen points
  WidgetInfo info;
  bool focused = false;  // holds the keyboard focus
};

struct AccessTree {
  std::vector<AccessNode> nodes;  // in the order the widgets first described themselves
  const AccessNode* find(Id id) const;
};

using DescribeWidget = std::function<WidgetInfo()>;

}  // namespace tessix_ui
