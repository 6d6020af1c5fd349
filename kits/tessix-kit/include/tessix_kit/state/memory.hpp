// The kit's reads and writes of the toolkit's memory between frames.
//
// An entry is addressed by an id and by the type of its value: a value is
// found only by a read of the type it was stored with. Each operation is one
// step under the context's lock: `memory_get` holds it shared, the persisted
// read (which may parse saved text) and every write exclusively. Values are
// copied in and out whole (texts and lists included). Inserting allocates the
// toolkit's entry the first time only. UI thread.
#pragma once

#include <optional>
#include <utility>

#include "tessix_ui/context.hpp"

namespace tessix_kit {

// A copy of the temporary (or already read persisted) value, or nothing.
template <class T>
[[nodiscard]] std::optional<T> memory_get(const tessix_ui::Context& ctx, tessix_ui::Id id) {
  return ctx.read([&](const tessix_ui::ContextState& s) -> std::optional<T> {
    if (const T* v = s.data.find<T>(id)) return *v;
    return std::nullopt;
  });
}

// Stores a temporary value, replacing any value of the same type.
template <class T>
void memory_insert(const tessix_ui::Context& ctx, tessix_ui::Id id, T value) {
  ctx.write([&](tessix_ui::ContextState& s) { s.data.insert_temp<T>(id, std::move(value)); });
}

// Removes the value of the type and returns it, or nothing.
template <class T>
[[nodiscard]] std::optional<T> memory_take(const tessix_ui::Context& ctx, tessix_ui::Id id) {
  return ctx.write([&](tessix_ui::ContextState& s) { return s.data.remove<T>(id); });
}

template <class T>
void memory_remove(const tessix_ui::Context& ctx, tessix_ui::Id id) {
  ctx.write([&](tessix_ui::ContextState& s) { s.data.remove<T>(id); });
}

// Persisted values (types with a `tessix_ui::Persist` codec): saved with the
// toolkit's memory and, after a restart, parsed from the saved text on the
// first read of their type.
template <class T>
[[nodiscard]] std::optional<T> memory_get_persisted(const tessix_ui::Context& ctx, tessix_ui::Id id) {
  return ctx.write([&](tessix_ui::ContextState& s) { return s.data.get<T>(id); });
}

template <class T>
void memory_insert_persisted(const tessix_ui::Context& ctx, tessix_ui::Id id, T value) {
  ctx.write([&](tessix_ui::ContextState& s) { s.data.insert_persisted<T>(id, std::move(value)); });
}

}  // namespace tessix_kit
