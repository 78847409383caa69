// Parsing JSON that comes from outside (phones, plugins, files on disk). nlohmann's
// parser is iterative, but copying, comparing and writing a value recurse once per
// level, so a deeply nested input could exhaust the stack later on; refuse it here.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "firmware/base/error.h"

namespace padwire {

inline constexpr int kMaxJsonDepth = 128;

// A JSON exception's message without the library's "[json.exception.parse_error.101] "
// tag.
inline std::string JsonErrorText(const nlohmann::json::exception& e) {
  std::string what = e.what();
  if (!what.empty() && what.front() == '[') {
    size_t close = what.find("] ");
    if (close != std::string::npos) what.erase(0, close + 2);
  }
  return what;
}

namespace internal {
// Whether no bracket of `text` opens more than `max_depth` levels deep, counting as the
// reader does (brackets inside strings do not count). Only a cheap upper bound for
// valid text: a "no" sends the text through the reader that watches every level.
inline bool ShallowerThan(std::string_view text, int max_depth) {
  int open = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++open > max_depth) return false;
    } else if ((c == '}' || c == ']') && open > 0) {
      --open;
    }
  }
  return true;
}
}  // namespace internal

// Parses `text` as one JSON value. Errors read "invalid json: <reader's message>" or
// "json nested too deeply".
template <typename Json = nlohmann::json>
Result<Json> ParseJson(std::string_view text, int max_depth = kMaxJsonDepth) {
  struct TooDeep {};
  try {
    // Most texts are shallow: read them without a callback on every value.
    if (internal::ShallowerThan(text, max_depth)) return Json::parse(text.begin(), text.end());
    Json value = Json::parse(
        text.begin(), text.end(),
        [max_depth](int depth, nlohmann::detail::parse_event_t event, Json&) {
          if (depth > max_depth && (event == nlohmann::detail::parse_event_t::object_start ||
                                    event == nlohmann::detail::parse_event_t::array_start)) {
            throw TooDeep{};
          }
          return true;
        });
    return value;
  } catch (const TooDeep&) {
    return Error("json nested too deeply");
  } catch (const nlohmann::json::exception& e) {
    return Error("invalid json: " + JsonErrorText(e));
  }
}

// ParseJson for callers written against Json::parse(text, nullptr, false): a text that
// is not JSON or nests too deeply gives a discarded value.
template <typename Json = nlohmann::json>
Json ParseJsonOrDiscarded(std::string_view text, int max_depth = kMaxJsonDepth) {
  Result<Json> parsed = ParseJson<Json>(text, max_depth);
  if (!parsed.ok()) return Json(nlohmann::detail::value_t::discarded);
  return std::move(*parsed);
}

}  // namespace padwire
