// The toolkit's memory between frames: values keyed by (id, type), so that a
// value is found only by a read of the type it was stored with.
//
// Temporary entries live while the program runs. Persisted entries (types
// with a `Persist` codec) are also written as one text, which the shell keeps
// under "tessix-ui.memory" in its key-value storage; entries read back from
// that text stay as text until a read of their type asks for them, and are
// written again unchanged when nobody asked. The map allocates; it lives in
// the context and is reached through it (one locked step per access).
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>

#include "tessix_ui/id.hpp"

namespace tessix_ui {

// The shell's persisted key-value storage.
class KeyValueStorage {
 public:
  virtual ~KeyValueStorage() = default;
  virtual std::optional<std::string> get_string(std::string_view key) const = 0;
  virtual void set_string(std::string_view key, std::string value) = 0;
  virtual void flush() {}
};

// The storage key of the persisted memory text.
inline constexpr std::string_view kMemoryStorageKey = "tessix-ui.memory";

// Codec of a persisted type: a stable name (stored in the text, never to be
// renamed) and a value <-> text conversion. Specialise for new types.
template <class T>
struct Persist;

template <>
struct Persist<bool> {
  static constexpr std::string_view name = "bool";
  static std::string save(bool v) { return v ? "true" : "false"; }
  static std::optional<bool> load(std::string_view t);
};
template <>
struct Persist<std::int64_t> {
  static constexpr std::string_view name = "i64";
  static std::string save(std::int64_t v);
  static std::optional<std::int64_t> load(std::string_view t);
};
template <>
struct Persist<double> {
  static constexpr std::string_view name = "f64";
  static std::string save(double v);
  static std::optional<double> load(std::string_view t);
};
template <>
struct Persist<float> {
  static constexpr std::string_view name = "f32";
  static std::string save(float v);
  static std::optional<float> load(std::string_view t);
};
template <>
struct Persist<std::string> {
  static constexpr std::string_view name = "str";
  static std::string save(const std::string& v) { return v; }
  static std::optional<std::string> load(std::string_view t) { return std::string(t); }
};

class IdTypeMap {
 public:
  // Replaces a stored value of the type in place (no allocation when the
  // entry exists); the entry becomes temporary.
  template <class T>
  void insert_temp(Id id, T value) {
    if (auto it = entries_.find(key<T>(id)); it != entries_.end()) {
      *std::any_cast<T>(&it->second.value) = std::move(value);
      it->second.save = nullptr;
      return;
    }
    entries_.emplace(key<T>(id), Entry{std::any(std::move(value)), nullptr});
  }
  template <class T>
  void insert_persisted(Id id, T value) {
    serialized_.erase({id, std::string(Persist<T>::name)});
    entries_.insert_or_assign(key<T>(id), Entry{std::any(std::move(value)), &save_entry<T>});
  }
  // The stored value, or nothing. Persisted text of the type is decoded on
  // first read (a value that no longer decodes is dropped).
  template <class T>
  T* get_mut(Id id) {
    if (auto it = entries_.find(key<T>(id)); it != entries_.end()) return std::any_cast<T>(&it->second.value);
    if constexpr (requires { Persist<T>::name; }) {
      auto s = serialized_.find({id, std::string(Persist<T>::name)});
      if (s != serialized_.end()) {
        std::optional<T> v = Persist<T>::load(s->second);
        serialized_.erase(s);
        if (v) {
          auto [it, _] = entries_.insert_or_assign(key<T>(id), Entry{std::any(std::move(*v)), &save_entry<T>});
          return std::any_cast<T>(&it->second.value);
        }
      }
    }
    return nullptr;
  }
  // The stored value without decoding persisted text (for readers that hold
  // the context's lock shared): nothing when absent or not yet decoded.
  template <class T>
  const T* find(Id id) const {
    if (auto it = entries_.find(key<T>(id)); it != entries_.end()) return std::any_cast<T>(&it->second.value);
    return nullptr;
  }
  template <class T>
  std::optional<T> get(Id id) {
    if (T* v = get_mut<T>(id)) return *v;
    return std::nullopt;
  }
  template <class T>
  T& get_or_default(Id id) {
    if (T* v = get_mut<T>(id)) return *v;
    auto [it, _] = entries_.insert_or_assign(key<T>(id), Entry{std::any(T{}), nullptr});
    return *std::any_cast<T>(&it->second.value);
  }
  template <class T>
  std::optional<T> remove(Id id) {
    std::optional<T> out;
    if (T* v = get_mut<T>(id)) out = std::move(*v);
    entries_.erase(key<T>(id));
    return out;
  }
  void clear() { entries_.clear(); serialized_.clear(); }
  std::size_t size() const { return entries_.size() + serialized_.size(); }

  // The persisted entries as one text: a first line "tessix-ui.memory 1",
  // then one line per entry: 16 hex digits of the id, the type name, and the
  // value with "\", line feed and carriage return escaped as "\\", "\n", "\r".
  std::string save_text() const;
  // Replaces the persisted text entries with those of the text; lines that
  // cannot be read are skipped; a text of another version is ignored.
  void load_text(std::string_view text);

 private:
  using Key = std::pair<Id, std::type_index>;
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return std::hash<Id>{}(k.first) ^ (k.second.hash_code() * 0x9e3779b97f4a7c15ull);
    }
  };
  struct Entry {
    std::any value;
    // Set for persisted entries: the type name and the value's text.
    std::pair<std::string_view, std::string> (*save)(const std::any&) = nullptr;
  };
  template <class T>
  static Key key(Id id) { return {id, std::type_index(typeid(T))}; }
  template <class T>
  static std::pair<std::string_view, std::string> save_entry(const std::any& a) {
    return {Persist<T>::name, Persist<T>::save(*std::any_cast<T>(&a))};
  }

  std::unordered_map<Key, Entry, KeyHash> entries_;
  std::map<std::pair<Id, std::string>, std::string> serialized_;
};

}  // namespace tessix_ui
