/*
 * Turns an IdTypeMap into line-based text and back. Saving merges the text held in serialized_
 * with the live entries that have a save function; loading refills serialized_ alone and leaves
 * live entries as they are. After the header, each line holds a 16-digit hex id, a type name and
 * an escaped value, split by single spaces. The Persist functions supply the value text for bool,
 * integer and floating-point types.
 */
#include "tessix_ui/memory.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

namespace tessix_ui {

namespace {

// load_text compares the first line with this exactly, so changing it makes text saved earlier
// load as empty.
constexpr std::string_view kHeader = "tessix-ui.memory 1";

// Keeps a value on one line, because a raw newline would end the record. The backslash is escaped
// too, so that unescape can tell a real one from an escape.
void escape_into(std::string& out, std::string_view value) {
  for (const char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
}

std::optional<std::string> unescape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      out += value[i];
      continue;
    }
    // The increment steps onto the escaped character; a backslash at the very end has none and
    // fails the whole value.
    if (++i == value.size()) return std::nullopt;
    switch (value[i]) {
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      default: return std::nullopt;
    }
  }
  return out;
}

// The whole view must be used up: "12x" stops at the x and is rejected, as are empty and
// out-of-range text.
template <class T>
std::optional<T> parse_number(std::string_view t) {
  T v{};
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

// Shortest text that reads back to the same value.
template <class T>
std::string shortest(T v) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

}  // namespace

std::optional<bool> Persist<bool>::load(std::string_view t) {
  if (t == "true") return true;
  if (t == "false") return false;
  return std::nullopt;
}
std::string Persist<std::int64_t>::save(std::int64_t v) { return shortest(v); }
std::optional<std::int64_t> Persist<std::int64_t>::load(std::string_view t) { return parse_number<std::int64_t>(t); }
std::string Persist<double>::save(double v) { return shortest(v); }
std::optional<double> Persist<double>::load(std::string_view t) { return parse_number<double>(t); }
std::string Persist<float>::save(float v) { return shortest(v); }
std::optional<float> Persist<float>::load(std::string_view t) { return parse_number<float>(t); }

std::string IdTypeMap::save_text() const {
  // Sorted by id and type name, so that equal memory gives equal text.
  std::map<std::pair<Id, std::string>, std::string> lines = serialized_;
  for (const auto& [key, entry] : entries_) {
    if (entry.save == nullptr) continue;
    auto [name, value] = entry.save(entry.value);
    // Assignment replaces stored text under the same key, so the live value is the one written.
    lines[{key.first, std::string(name)}] = std::move(value);
  }
  std::string out(kHeader);
  out += '\n';
  for (const auto& [key, value] : lines) {
    // Sixteen digits and the terminating zero.
    char id_hex[17];
    std::snprintf(id_hex, sizeof id_hex, "%016llx", static_cast<unsigned long long>(key.first.value));
    out += id_hex;
    out += ' ';
    out += key.second;
    out += ' ';
    escape_into(out, value);
    out += '\n';
  }
  return out;
}

void IdTypeMap::load_text(std::string_view text) {
  // Cleared before the header check, so text with a different header leaves nothing stored.
  serialized_.clear();
  std::size_t pos = text.find('\n');
  if (text.substr(0, pos) != kHeader) return;
  // pos rests on the newline before the next line, so a final newline ends the loop instead of
  // giving an empty line.
  while (pos != std::string_view::npos && pos + 1 < text.size()) {
    const std::size_t start = pos + 1;
    pos = text.find('\n', start);
    const std::string_view line = text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
    const std::size_t s1 = line.find(' ');
    // A malformed line is skipped alone; pos has already moved on, so continue cannot loop
    // forever.
    if (s1 != 16) continue;
    const std::size_t s2 = line.find(' ', s1 + 1);
    // An empty name is refused, but an empty value after the second space is valid.
    if (s2 == std::string_view::npos || s2 == s1 + 1) continue;
    std::uint64_t id = 0;
    const auto [end, ec] = std::from_chars(line.data(), line.data() + 16, id, 16);
    if (ec != std::errc() || end != line.data() + 16) continue;
    std::optional<std::string> value = unescape(line.substr(s2 + 1));
    if (!value) continue;
    const std::string name(line.substr(s1 + 1, s2 - s1 - 1));
    // A live entry of the same id and type name wins over stored text.
    bool live = false;
    for (const auto& [key, entry] : entries_) {
      if (key.first == Id{id} && entry.save != nullptr && entry.save(entry.value).first == name) live = true;
    }
    if (!live) serialized_[{Id{id}, name}] = std::move(*value);
  }
}

}  // namespace tessix_ui
