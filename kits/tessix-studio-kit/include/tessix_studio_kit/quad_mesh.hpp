// Axis-aligned quads collected into one triangle mesh, so that thousands
// of bars or stems cost one shape. Plain colours use the atlas's white
// pixel at uv (0, 0).
#pragma once

#include "tessix_ui/shapes.hpp"

namespace tessix_studio_kit {

inline void mesh_add_rect(tessix_ui::MeshShape& mesh, tessix_ui::Rect rect, tessix_ui::Color32 color) {
  const auto base = static_cast<std::uint32_t>(mesh.vertices.size());
  const tessix_ui::Vec2 uv{0.0f, 0.0f};
  mesh.vertices.insert(mesh.vertices.end(), {tessix_ui::Vertex{rect.min, uv, color},
                                             tessix_ui::Vertex{{rect.max.x, rect.min.y}, uv, color},
                                             tessix_ui::Vertex{rect.max, uv, color},
                                             tessix_ui::Vertex{{rect.min.x, rect.max.y}, uv, color}});
  mesh.indices.insert(mesh.indices.end(), {base, base + 1, base + 2, base, base + 2, base + 3});
}

}  // namespace tessix_studio_kit
