// The trusted-id text the app pushes in: ids separated by ",". Kept apart from the
// runtime so that it can be checked without a server.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace padwire::bridge {

namespace trusted_ids_internal {
inline std::string_view Trim(std::string_view s) {
  const char* blanks = " \t\r\n\v\f";
  size_t start = s.find_first_not_of(blanks);
  if (start == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(blanks);
  return s.substr(start, end - start + 1);
}
}  // namespace trusted_ids_internal

// "a, ,b" → {"a", "b"}: the whole text and each item trimmed, empty items dropped.
inline std::vector<std::string> ParseTrustedIds(std::string_view text) {
  using trusted_ids_internal::Trim;
  std::vector<std::string> ids;
  text = Trim(text);
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = Trim(text.substr(0, comma));
    if (!item.empty()) ids.emplace_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return ids;
}

}  // namespace padwire::bridge
