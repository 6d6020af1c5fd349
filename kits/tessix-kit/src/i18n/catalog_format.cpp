#include "tessix_kit/i18n/catalog.hpp"

namespace tessix_kit {
namespace {

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

bool is_placeholder_name(std::string_view name) {
  if (name.empty() || !is_name_start(name.front())) return false;
  for (const char c : name) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

}  // namespace

std::string format_template(std::string_view text, std::span<const TextArg> args) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if ((c == '{' || c == '}') && i + 1 < text.size() && text[i + 1] == c) {
      out += c;
      i += 2;
      continue;
    }
    if (c != '{') {
      // A run without an opening brace (a lone "}" is copied as it is).
      const std::size_t next = text.find('{', i + 1);
      const std::size_t end = next == std::string_view::npos ? text.size() : next;
      // Stop early at "}}" so that it becomes one brace.
      const std::size_t doubled = text.find("}}", i);
      const std::size_t stop = doubled != std::string_view::npos && doubled < end ? doubled : end;
      if (stop == i) {  // "}}" right here was handled above; a single "}" is literal
        out += c;
        ++i;
        continue;
      }
      out.append(text.substr(i, stop - i));
      i = stop;
      continue;
    }
    // "{": a placeholder when a "}" comes before any other "{".
    const std::size_t close = text.find_first_of("{}", i + 1);
    if (close == std::string_view::npos) {  // no closing brace up to the end
      out.append(text.substr(i));
      break;
    }
    if (text[close] == '{') {  // another "{" first: copy up to it and go on there
      out.append(text.substr(i, close - i));
      i = close;
      continue;
    }
    const std::string_view name = text.substr(i + 1, close - i - 1);
    const TextArg* found = nullptr;
    if (is_placeholder_name(name)) {
      for (const TextArg& arg : args) {
        if (arg.name == name) {
          found = &arg;
          break;
        }
      }
    }
    if (found != nullptr) {
      out.append(found->value);
    } else {
      out.append(text.substr(i, close + 1 - i));
    }
    i = close + 1;
  }
  return out;
}

}  // namespace tessix_kit
