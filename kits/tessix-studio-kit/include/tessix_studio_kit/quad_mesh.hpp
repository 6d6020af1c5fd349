// Axis-aligned quads collected into one triangle mesh, so that thousands
// of bars or stems cost one shape. Plain colours use the atlas's white
// pixel at uv (0, 0).
#pragma once

#include <cstdint>

#include "tessix_ui/shapes.hpp"

namespace tessix_studio_kit {

inline void mesh_add_rect(tessix_ui::MeshShape& mesh, tessix_ui::Rect rect, tessix_ui::Color32 color) {
  const auto base = static_cast<std::uint32_t>(mesh.vertices.size());
  const tessix_ui::Vec2 uv{0.0f, 0.0f};
  mesh.vertices.push_back({rect.min, uv, color});
  mesh.vertices.push_back({{rect.max.x, rect.min.y}, uv, color});
  mesh.vertices.push_back({rect.max, uv, color});
  mesh.vertices.push_back({{rect.min.x, rect.max.y}, uv, color});
  for (const std::uint32_t i : {0u, 1u, 2u, 0u, 2u, 3u}) mesh.indices.push_back(base + i);
}

}  // namespace tessix_studio_kit
