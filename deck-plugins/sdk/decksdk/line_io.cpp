/*
 * Moves request and reply lines between the host and the plugin and converts their JSON. Incoming
 * bytes collect in the line reader until a line feed completes a line, which is then parsed into
 * an object whose members are picked out one at a time. Replies go the other way: they are
 * serialised to one line, gathered in the writer's buffer and passed to the sink. Bytes left in
 * the writer stay there until Flush is called. A read error is treated as the end of input.
 */
#include "deck-plugins/sdk/decksdk/line_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "firmware/base/json.h"

namespace decksdk {

Io StdIo() {
  Io io;
  io.read = [](char* buf, size_t n) -> long {
    for (;;) {
      // A signal can interrupt a blocking read before any data arrives; without the retry it would
      // look like a read error and end the request loop.
      ssize_t got = ::read(STDIN_FILENO, buf, n);
      if (got < 0 && errno == EINTR) continue;
      return static_cast<long>(got);
    }
  };
  io.write = [](const char* data, size_t n) {
    // write(2) may accept only part of the data, so the loop advances past what was taken until
    // nothing is left.
    while (n > 0) {
      ssize_t put = ::write(STDOUT_FILENO, data, n);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      data += put;
      n -= static_cast<size_t>(put);
    }
    return true;
  };
  io.log = [](std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  };
  return io;
}

LineReader::LineReader(std::function<long(char*, size_t)> read) : read_(std::move(read)) {
  buf_.reserve(kInitialLineBuffer);
}

// Serves complete lines from buf_ first and reads only when no line feed is left at or after
// start_. Once eof_ is set and the buffer is drained, further calls return nothing without
// touching the input.
std::optional<std::string> LineReader::Next() {
  for (;;) {
    size_t nl = buf_.find('\n', start_);
    if (nl != std::string::npos) {
      // One chunk can bring both the excess bytes and the line feed, so the length is checked here
      // too. Exactly 1,048,576 bytes pass, counting a carriage return; one more ends reading.
      if (nl - start_ > kMaxLineBytes) {
        eof_ = true;
        buf_.clear();
        start_ = 0;
        return std::nullopt;
      }
      std::string line = buf_.substr(start_, nl - start_);
      start_ = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (buf_.size() - start_ > kMaxLineBytes) {
      // No line feed within the limit: the line is too long and reading stops.
      eof_ = true;
      buf_.clear();
      start_ = 0;
      return std::nullopt;
    }
    if (eof_) {
      if (start_ >= buf_.size()) return std::nullopt;
      std::string line = buf_.substr(start_);
      buf_.clear();
      start_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // Dropping consumed lines only before a read avoids shifting the buffer for every line in a
    // chunk.
    if (start_ > 0) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    char chunk[16384];
    long got = read_(chunk, sizeof chunk);
    if (got <= 0) {
      // Looping again instead of returning lets the eof_ branch hand out an unfinished last line.
      eof_ = true;
      continue;
    }
    buf_.append(chunk, static_cast<size_t>(got));
  }
}

BufferedWriter::BufferedWriter(std::function<bool(const char*, size_t)> sink)
    : sink_(std::move(sink)) {
  buf_.reserve(kSize);
}

// Write flushes as soon as the buffer fills, so room is above zero on every pass. With an empty
// buffer, 5000 bytes send 4096 to the sink and leave 904 waiting.
void BufferedWriter::Write(std::string_view data) {
  while (!data.empty()) {
    size_t room = kSize - buf_.size();
    size_t take = std::min(room, data.size());
    buf_.append(data.substr(0, take));
    data.remove_prefix(take);
    if (buf_.size() == kSize) Flush();
  }
}

void BufferedWriter::Flush() {
  if (buf_.empty()) return;
  (void)sink_(buf_.data(), buf_.size());
  // Cleared whether or not the sink succeeded, so a failed block is dropped and not sent again.
  buf_.clear();
}

std::string EncodeJSON(const nlohmann::ordered_json& value) {
  // An indent of -1 keeps the text on one line, and line feeds inside strings are escaped, so a
  // reply cannot split into two protocol lines.
  std::string text = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // These characters can only occur inside strings, so replacing them everywhere is safe.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::optional<nlohmann::ordered_json> ParseRaw(const RawJSON& raw) {
  if (raw.empty()) return std::nullopt;
  auto parsed = nlohmann::ordered_json::parse(raw, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// Absent and null members leave *out as it was, so the caller's initial value stands. A member
// "op" holding 5 gives: cannot decode number into request field "op" of type string.
std::optional<std::string> TakeString(const nlohmann::json& obj, const char* key,
                                      std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    return std::string("cannot decode ") + it->type_name() + " into request field \"" + key +
           "\" of type string";
  }
  *out = it->get<std::string>();
  return std::nullopt;
}

RawJSON TakeRaw(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  // The text is serialised again from the parsed value: spacing is lost, object members come out
  // in key order, and an explicit null becomes "null", not empty.
  return it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Targets without a matching string member keep their values, so callers can fill in defaults
// first.
void DecodeStringsOver(const RawJSON& raw,
                       std::initializer_list<std::pair<const char*, std::string*>> fields) {
  if (raw.empty()) return;
  auto j = padwire::ParseJsonOrDiscarded(raw);
  if (j.is_discarded() || !j.is_object()) return;
  for (auto [key, field] : fields) {
    auto it = j.find(key);
    if (it != j.end() && it->is_string()) *field = it->get<std::string>();
  }
}

std::optional<std::string> ParseRequestLine(const std::string& line, nlohmann::json* out) {
  auto parsed = padwire::ParseJson(line);
  if (!parsed.ok()) return parsed.error().message();
  *out = std::move(*parsed);
  // An empty object makes every later member lookup report "absent", so a null line decodes
  // without an error.
  if (out->is_null()) {
    *out = nlohmann::json::object();
    return std::nullopt;
  }
  if (!out->is_object()) {
    return std::string("cannot decode ") + out->type_name() + " into a request object";
  }
  return std::nullopt;
}

}  // namespace decksdk
