// Line transport shared by both earlier SDK forms: a bounded line reader over standard
// input, a 4 KiB buffered writer that is flushed after each reply, and the JSON encoding
// of reply lines.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace decksdk {

// Raw JSON text as it travels in "body", "payload" and "value"; empty means absent.
using RawJSON = std::string;

// The process's streams, replaceable so the request loop can run on in-memory data.
struct Io {
  // Reads up to n bytes; returns the count, 0 at the end of input, negative on error.
  std::function<long(char* buf, size_t n)> read;
  // Writes all bytes or fails; failures are ignored by the SDK.
  std::function<bool(const char* data, size_t n)> write;
  // Writes one diagnostic line (without its line feed) to standard error.
  std::function<void(std::string_view line)> log;
};

// Standard input, standard output and standard error of the process.
Io StdIo();

inline constexpr size_t kInitialLineBuffer = 64 * 1024;
inline constexpr size_t kMaxLineBytes = 1024 * 1024;

// Splits the input into lines at line feeds, dropping a carriage return before the
// feed. A line longer than kMaxLineBytes ends reading as the end of input does; a last
// line without a line feed is still returned.
class LineReader {
 public:
  explicit LineReader(std::function<long(char*, size_t)> read);
  // The next line, or nothing at the end of input (or after an overlong line).
  std::optional<std::string> Next();

 private:
  std::function<long(char*, size_t)> read_;
  std::string buf_;
  size_t start_ = 0;
  bool eof_ = false;
};

// Collects output in a 4 KiB buffer and hands it to the sink when full or flushed.
class BufferedWriter {
 public:
  static constexpr size_t kSize = 4096;
  explicit BufferedWriter(std::function<bool(const char*, size_t)> sink);
  void Write(std::string_view data);
  void Flush();

 private:
  std::function<bool(const char*, size_t)> sink_;
  std::string buf_;
};

// Compact JSON with "<", ">" and "&" written as Unicode escapes (the encoding plugins
// of this protocol have always produced), invalid UTF-8 replaced rather than thrown.
std::string EncodeJSON(const nlohmann::ordered_json& value);

// Parses raw JSON for embedding in a reply; invalid or empty text gives nothing.
std::optional<nlohmann::ordered_json> ParseRaw(const RawJSON& raw);

// Reads the string member `key` of a request object: absent or null gives "", a
// non-string value is a decoding error (returned as its text).
std::optional<std::string> TakeString(const nlohmann::json& obj, const char* key,
                                      std::string* out);
// The raw JSON text of member `key`, empty when absent.
RawJSON TakeRaw(const nlohmann::json& obj, const char* key);

// Copies the string members of the JSON object `raw` named in `fields` over their
// targets; text that is not an object, and members that are not strings, are ignored.
void DecodeStringsOver(const RawJSON& raw,
                       std::initializer_list<std::pair<const char*, std::string*>> fields);

// Parses one request line as a JSON object. Returns the decoder's error text on
// failure (also for nesting deeper than padwire::kMaxJsonDepth, which would exhaust the
// stack when the request is copied or written); null decodes as an empty object.
std::optional<std::string> ParseRequestLine(const std::string& line, nlohmann::json* out);

}  // namespace decksdk
