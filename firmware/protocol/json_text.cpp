/*
 * Reads and writes JSON text mostly without building a tree. ReadObject validates the whole text
 * first and then cuts it into key and raw value slices with simple scanners that depend on that
 * validity. FindMember picks a slice, and ReadInt or ReadString converts it, calling the full
 * parser just for the unusual forms. For output, RepairUTF8, CompactJSON and QuoteJSON prepare
 * bodies and strings.
 */
#include "firmware/protocol/json_text.h"

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "firmware/base/json.h"

namespace padwire::protocol::internal {
namespace {

using nlohmann::json;

// Accepts every event and keeps only the first error, so validation builds no tree
// (nesting depth costs no stack) and yields the reader's own message.
class Validator : public nlohmann::json_sax<json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // Returning false stops the parse and makes sax_parse return false.
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    message = JsonErrorText(ex);
    return false;
  }
  std::string message;
};

// Exactly the whitespace JSON allows between tokens.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// May return text.size(), so check the result before indexing unless the text is known to go on.
size_t SkipSpace(std::string_view text, size_t pos) {
  while (pos < text.size() && IsSpace(text[pos])) ++pos;
  return pos;
}

// `pos` is at the opening quote; returns the index after the closing quote.
size_t SkipString(std::string_view text, size_t pos) {
  // Steps over the opening quote, which the loop would otherwise take for the closing one. A
  // backslash skips two characters, so an escaped quote does not end the string: for "a\"b"
  // starting at 0 the result is 6.
  ++pos;
  while (pos < text.size() && text[pos] != '"') pos += text[pos] == '\\' ? 2 : 1;
  return pos + 1;
}

// Returns the index after the value starting at `pos`; the text is known to be valid.
size_t SkipValue(std::string_view text, size_t pos) {
  char c = text[pos];
  if (c == '"') return SkipString(text, pos);
  if (c == '{' || c == '[') {
    // One counter serves both bracket kinds because valid text pairs them correctly. {"a":[1]}
    // goes 1, 2, 1, 0.
    int depth = 0;
    while (pos < text.size()) {
      char d = text[pos];
      // Strings are skipped whole, so brackets inside them do not change the depth.
      if (d == '"') {
        pos = SkipString(text, pos);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') --depth;
      ++pos;
      if (depth == 0) break;
    }
    return pos;
  }
  // Numbers and literals have no closing mark; they run up to a comma, a bracket, whitespace or
  // the end.
  while (pos < text.size() && text[pos] != ',' && text[pos] != '}' && text[pos] != ']' &&
         !IsSpace(text[pos])) {
    ++pos;
  }
  return pos;
}

// Judges by the first character alone, so the slice must be valid JSON with no leading space.
// Whatever matches no case, an empty slice included, counts as a number.
const char* KindOf(std::string_view raw) {
  switch (raw.empty() ? '\0' : raw.front()) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "boolean";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

// Folds A to Z and compares other bytes as they are, so "Device_ID" equals "device_id" but
// accented letters must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    char x = a[k], y = b[k];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Error TypeError(std::string_view raw, std::string_view name, const char* want) {
  return Error::Format("cannot unmarshal %s into field \"%.*s\" of type %s", KindOf(raw),
                       static_cast<int>(name.size()), name.data(), want);
}

// Length of the valid UTF-8 sequence at `pos`, or 0.
size_t ValidSequence(std::string_view s, size_t pos) {
  // char may be signed, which would make bytes from 0x80 up negative and break the range tests
  // below.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(pos);
  if (b < 0x80) return 1;
  size_t len;
  // Limits for the second byte alone; some lead bytes narrow them. Later bytes take the full 0x80
  // to 0xBF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    // After E0 a smaller second byte would be an overlong form; after ED a larger one would encode
    // a surrogate.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    // F0 is narrowed against overlong forms, F4 against values past U+10FFFF: F4 8F BF BF is the
    // last one accepted.
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before the bytes are read, or a sequence cut off at the end would be read past the
  // text.
  if (pos + len > s.size()) return 0;
  if (byte(pos + 1) < lo || byte(pos + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (byte(pos + k) < 0x80 || byte(pos + k) > 0xBF) return 0;
  }
  return len;
}

}  // namespace

Error ValidateJSON(std::string_view text) {
  Validator validator;
  if (json::sax_parse(text.begin(), text.end(), &validator)) return Error();
  return Error(validator.message.empty() ? std::string("invalid json") : validator.message);
}

// The raw slices point into `text`, which must outlive `members`. Members stay in text order,
// duplicates included, and FindMember relies on that. On an error the list is left empty.
Error ReadObject(std::string_view text, std::vector<Member>* members) {
  members->clear();
  if (Error err = ValidateJSON(text)) return err;
  size_t pos = SkipSpace(text, 0);
  if (text[pos] != '{') {
    return Error::Format("cannot unmarshal %s into an object", KindOf(text.substr(pos)));
  }
  pos = SkipSpace(text, pos + 1);
  while (pos < text.size() && text[pos] != '}') {
    size_t key_end = SkipString(text, pos);
    std::string_view key_text = text.substr(pos, key_end - pos);
    Member member;
    if (key_text.find('\\') == std::string_view::npos) {
      member.key = std::string(key_text.substr(1, key_text.size() - 2));
    } else {
      member.key = json::parse(key_text).get<std::string>();
    }
    pos = SkipSpace(text, key_end);
    pos = SkipSpace(text, pos + 1);  // the colon
    size_t value_end = SkipValue(text, pos);
    member.raw = text.substr(pos, value_end - pos);
    members->push_back(std::move(member));
    pos = SkipSpace(text, value_end);
    // Without a comma the position is at the closing brace, which ends the loop.
    if (pos < text.size() && text[pos] == ',') pos = SkipSpace(text, pos + 1);
  }
  return Error();
}

// The loop does not stop at a match, so the last duplicate wins within each class, and an exact
// key beats a folded one wherever it stands. The pointer goes into `members` and is good only
// while that vector is unchanged.
const Member* FindMember(const std::vector<Member>& members, std::string_view name) {
  const Member* folded = nullptr;
  const Member* exact = nullptr;
  for (const Member& m : members) {
    if (m.key == name) {
      exact = &m;
    } else if (EqualFoldASCII(m.key, name)) {
      folded = &m;
    }
  }
  return exact != nullptr ? exact : folded;
}

// An absent or null member is no error and leaves *out untouched, so the caller's default stands.
Error ReadInt(const Member* member, std::string_view name, int64_t* out) {
  if (member == nullptr || member->raw == "null") return Error();
  if (std::string_view(KindOf(member->raw)) != "number") {
    return TypeError(member->raw, name, "integer");
  }
  // A plain integer (the usual case) is read directly; a fraction, an exponent or a
  // value past int64 stops short or overflows and takes the reader below.
  const char* first = member->raw.data();
  const char* last = first + member->raw.size();
  // A local, because 6.5 yields 6 before the reader stops at the dot, and that must not reach
  // *out.
  int64_t direct = 0;
  if (auto [end, ec] = std::from_chars(first, last, direct); ec == std::errc() && end == last) {
    *out = direct;
    return Error();
  }
  json value = json::parse(member->raw);
  if (value.is_number_unsigned() &&
      value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    *out = static_cast<int64_t>(value.get<uint64_t>());
    return Error();
  }
  // is_number_integer is also true for unsigned values. Without the second test
  // 9223372036854775808 would get here and be converted to an int64 that cannot hold it.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    *out = value.get<int64_t>();
    return Error();
  }
  // A fraction, an exponent or a value past int64.
  return Error::Format("cannot unmarshal number %.*s into field \"%.*s\" of type integer",
                       static_cast<int>(member->raw.size()), member->raw.data(),
                       static_cast<int>(name.size()), name.data());
}

Error ReadString(const Member* member, std::string_view name, std::string* out) {
  if (member == nullptr || member->raw == "null") return Error();
  if (member->raw.front() != '"') return TypeError(member->raw, name, "string");
  // The member comes from a checked text, so without an escape the string is its bytes.
  if (member->raw.find('\\') == std::string_view::npos) {
    // Drops the two quotes: "d1" is four bytes, of which two are kept.
    out->assign(member->raw.substr(1, member->raw.size() - 2));
    return Error();
  }
  *out = json::parse(member->raw).get<std::string>();
  return Error();
}

std::string RepairUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t len = ValidSequence(text, pos);
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      // Moves on by a single byte, so valid text after a bad lead survives: E2 82 41 becomes two
      // U+FFFD and then A.
      ++pos;
    } else {
      out.append(text.substr(pos, len));
      pos += len;
    }
  }
  return out;
}

// Needs valid JSON. Strings are copied whole with their spaces and escapes, and numbers keep their
// spelling.
std::string CompactJSON(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    char c = text[pos];
    if (c == '"') {
      size_t end = SkipString(text, pos);
      out.append(text.substr(pos, end - pos));
      pos = end;
    } else {
      if (!IsSpace(c)) out.push_back(c);
      ++pos;
    }
  }
  return out;
}

std::string QuoteJSON(std::string_view text) {
  // Most texts (ids, types, Base64) need no escaping at all.
  bool plain = true;
  for (char c : text) {
    // Bytes from 0x7f up leave the fast path even when they are valid UTF-8, because that path
    // checks no sequences.
    if (c < 0x20 || c == '"' || c == '\\' || static_cast<unsigned char>(c) >= 0x7f) {
      plain = false;
      break;
    }
  }
  if (plain) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    return out;
  }
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace padwire::protocol::internal
