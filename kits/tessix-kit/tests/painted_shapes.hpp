// The shapes a paint function draws in one frame of a harness, over all
// layers in order: what the painter tests compare.
#pragma once

#include <functional>
#include <vector>

#include "tessix_ui_harness/harness.hpp"

namespace tessix_kit {

inline std::vector<tessix_ui::ClippedShape> painted(tessix_ui_harness::Harness& h,
                                                    const std::function<void(const tessix_ui::Painter&)>& paint) {
  h.step([&](tessix_ui::Ui& ui) { paint(ui.painter()); });
  std::vector<tessix_ui::ClippedShape> out;
  for (const tessix_ui::LayerShapes& l : h.output().layers) out.insert(out.end(), l.shapes.begin(), l.shapes.end());
  return out;
}

}  // namespace tessix_kit
