/*
 * Records widget descriptions while the wanted flag is set and later builds a flat node list from
 * them, so the flag must be on before the widgets run.
 */
#include "tessix_ui/accessibility.hpp"

#include <unordered_map>

#include "tessix_ui/context.hpp"

namespace tessix_ui {

// The result points into `nodes` and lasts only until that vector changes.
const AccessNode* AccessTree::find(Id id) const {
  for (const AccessNode& n : nodes) {
    if (n.id == id) return &n;
  }
  return nullptr;
}

AccessTree ContextState::build_access_tree() const {
  AccessTree tree;
  tree.nodes.reserve(descriptions.size());
  std::unordered_map<Id, std::size_t> index;
  for (const PendingDescription& d : descriptions) {
    const Rect bounds = layer_transform(d.layer).apply(d.rect);
    // A repeated id keeps its first position but takes the last description: ids A, B, A give two
    // nodes, A first with the third entry's bounds.
    const auto [it, fresh] = index.emplace(d.id, tree.nodes.size());
    if (fresh) tree.nodes.push_back({d.id, bounds, {}});
    AccessNode& node = tree.nodes[it->second];
    node.bounds = bounds;
    node.info = d.describe ? d.describe() : WidgetInfo{};
    node.focused = d.id == focused;
  }
  return tree;
}

void Context::set_access_tree_wanted(bool wanted) const {
  write([&](ContextState& s) { s.access_tree_wanted = wanted; });
}

void Context::request_activation(Id id) const {
  write([&](ContextState& s) { s.requested_activations.push_back(id); });
  request_repaint();
}

bool Context::access_tree_wanted() const {
  return read([](const ContextState& s) { return s.access_tree_wanted; });
}

void Context::describe_widget(Id id, LayerId layer, Rect rect, DescribeWidget describe) const {
  write([&](ContextState& s) {
    if (s.access_tree_wanted && !s.is_sizing_pass_layer(layer)) {
      // `describe` is only stored here and runs in build_access_tree, so whatever it refers to
      // must live until then.
      s.descriptions.push_back({id, layer, rect, std::move(describe)});
    }
  });
}

}  // namespace tessix_ui
