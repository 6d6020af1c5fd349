// Axis-aligned quads collected into one triangle mesh, so that thousands
// of bars or stems cost one shape. Plain colours use the atlas's white
// pixel at uv (0, 0).
#pragma once

#include "tessix_ui/shapes.hpp"

namespace tessix_studio_kit {

inline void mesh_add_rect(tessix_ui::MeshShape& mesh, tessix_ui::Rect rect, tessix_ui::Color32 color) {
  const auto base = static_cast<std::uint32_t>(mesh.vertices.size());
  mesh.vertices.push_back({rect.min, {0.0f, 0.0f}, color});
  mesh.vertices.push_back({{rect.max.x, rect.min.y}, {0.0f, 0.0f}, color});
  mesh.vertices.push_back({rect.max, {0.0f, 0.0f}, color});
  mesh.vertices.push_back({{rect.min.x, rect.max.y}, {0.0f, 0.0f}, color});
  for (std::uint32_t i : {0u, 1u, 2u, 0u, 2u, 3u}) mesh.indices.push_back(base + i);
}

}  // namespace tessix_studio_kit
