/*
 * Turns the bytes of a plugin manifest into a PluginManifest and holds the text rules for names,
 * paths and ids. ParseManifestJson makes the JSON value, and ParseManifestMap reads it key by key,
 * with DisplayLine shaping the name. A manifest without an id or entrypoint gives an empty result,
 * while a wrong kind gives an error, so callers have to look at both. The path and id checks are
 * separate calls that parsing does not make.
 */
#include "app/plugins/plugin_manifest.h"

#include <QRegularExpression>

#include "firmware/base/json.h"
#include "firmware/plugin/json_fields.h"

namespace kavora {
namespace {

using nlohmann::json;
using padwire::Error;

QString Text(const std::string& s) { return QString::fromStdString(s).trimmed(); }

// Leaves `out` unset for an absent or null key and sets it, perhaps to an empty text, for a
// present one. ParseManifestMap needs that difference: without "mode" the default stays, while an
// empty "mode" replaces it.
Error ReadText(const json& obj, const char* key, std::optional<QString>& out) {
  std::string raw;
  if (Error e = padwire::plugin::ReadString(obj, key, raw)) return e;
  auto it = obj.find(key);
  if (it != obj.end() && !it->is_null()) out = Text(raw);
  return Error();
}

Error ReadObjectList(const json& obj, const char* key, std::vector<json>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_array()) return Error::Format("%s: not a list", key);
  for (const auto& element : *it) {
    if (!element.is_object()) return Error::Format("%s: element is not an object", key);
    out.push_back(element);
  }
  return Error();
}

// Characters that reorder or hide the text around them: the embeddings, overrides and
// isolates, and the marks that steer them.
bool IsBidiControl(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

// With max_chars 5, "ab\n\ncdef" grows to "ab c" (4 characters, keep = 4), then takes "d" and "e";
// at 6 the loop ends, the text is cut back to `keep` and becomes "ab c…". A text of exactly 5
// never reaches 6 and is returned whole.
QString DisplayLine(const QString& text, qsizetype max_chars) {
  if (max_chars < 1) return QString();
  QString out;
  qsizetype chars = 0;
  qsizetype keep = 0;  // out's length when it held max_chars - 1 characters
  bool pending_blank = false;
  const QStringView view(text);
  // Stops one character past the limit: a name of a million characters costs no more than
  // one that just fits.
  for (qsizetype i = 0; i < view.size() && chars <= max_chars;) {
    char32_t c = view[i].unicode();
    qsizetype width = 1;
    if (QChar::isHighSurrogate(c) && i + 1 < view.size() && view[i + 1].isLowSurrogate()) {
      c = QChar::surrogateToUcs4(view[i], view[i + 1]);
      width = 2;
    }
    i += width;
    const QChar::Category category = QChar::category(c);
    if (category == QChar::Other_Surrogate || IsBidiControl(c)) continue;
    if (QChar::isSpace(c) || category == QChar::Other_Control ||
        category == QChar::Separator_Line || category == QChar::Separator_Paragraph) {
      // A blank is only remembered, and written once a visible character follows. Leading blanks
      // find `out` empty and are forgotten; trailing ones are never written.
      pending_blank = !out.isEmpty();
      continue;
    }
    for (int part = pending_blank ? 0 : 1; part < 2; ++part) {
      if (chars == max_chars - 1) keep = out.size();
      if (part == 0) {
        out.append(u' ');
      } else if (width == 2) {
        out.append(QChar::highSurrogate(c));
        out.append(QChar::lowSurrogate(c));
      } else {
        out.append(QChar(static_cast<char16_t>(c)));
      }
      ++chars;
    }
    pending_blank = false;
  }
  if (chars <= max_chars) return out;
  out.truncate(keep);
  while (out.endsWith(u' ')) out.chop(1);
  return out + QChar(0x2026);
}

QString StripDotSlash(const QString& path) {
  return path.startsWith(QLatin1String("./")) ? path.mid(2) : path;
}

bool IsSafeRelativePath(const QString& path) {
  // The prefix goes before the blanks do, and once only, so " ./x" and "././x" both keep a "."
  // segment and are refused.
  const QString p = StripDotSlash(path).trimmed();
  if (p.isEmpty() || p.startsWith(u'/')) return false;
  if (p.contains(u':') || p.contains(u'\\')) return false;
  for (const QString& segment : p.split(u'/')) {
    if (segment == QLatin1String(".") || segment == QLatin1String("..")) return false;
  }
  return true;
}

bool IsSafePluginId(const QString& id) {
  static const QRegularExpression kPattern(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]*$"));
  return !id.isEmpty() && !id.contains(QLatin1String("..")) && kPattern.match(id).hasMatch();
}

padwire::Result<json> ParseManifestJson(const QByteArray& bytes) {
  // nlohmann refuses ill-formed UTF-8 inside strings, and any non-ASCII byte outside
  // them is a syntax error, so this is a strict UTF-8 decode as well.
  return padwire::ParseJson(std::string_view(bytes.constData(), bytes.size()));
}

padwire::Result<std::optional<PluginManifest>> ParseManifestMap(const json& value) {
  if (!value.is_object()) return std::optional<PluginManifest>();
  PluginManifest m;
  std::optional<QString> id, name, version, mode, entrypoint, config;
  Error err;
  // Keeps the first error and lets the other reads run, so the message names the earliest bad key
  // in reading order.
  auto check = [&err](Error e) {
    if (e && !err) err = std::move(e);
  };
  check(ReadText(value, "id", id));
  check(ReadText(value, "name", name));
  check(ReadText(value, "version", version));
  check(ReadText(value, "mode", mode));
  check(ReadText(value, "entrypoint", entrypoint));
  check(ReadText(value, "config", config));
  if (auto it = value.find("api_version"); it != value.end() && !it->is_null()) {
    // JSON integers without a sign are held as unsigned; one above INT64_MAX, such as
    // 9223372036854775808, would turn negative in the int64_t and is an error instead. 1.0 is a
    // float and fails too.
    if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX)) {
      check(Error("api_version: not an integer"));
    } else {
      m.api_version = it->get<int64_t>();
    }
  }
  if (auto it = value.find("permissions"); it != value.end() && !it->is_null()) {
    if (!it->is_array()) {
      check(Error("permissions: not a list"));
    } else {
      // Set for an empty list too, which tells "asks for nothing" from "says nothing".
      m.permissions_declared = true;
      // Elements that are not texts fail where the list is used, not here.
      for (const auto& p : *it) {
        if (p.is_string()) m.permissions << Text(p.get<std::string>());
      }
    }
  }
  check(ReadObjectList(value, "dependencies", m.dependencies));
  check(ReadObjectList(value, "capabilities", m.capabilities));
  check(ReadObjectList(value, "uses", m.uses));
  if (err) return err;

  if (!id || id->isEmpty() || !entrypoint || entrypoint->isEmpty()) {
    return std::optional<PluginManifest>();
  }
  m.id = *id;
  m.entrypoint = *entrypoint;
  // Cut here, once: every window that shows the name gets a line it can lay out at once.
  if (name) name = DisplayLine(*name, kMaxPluginNameChars);
  // A name made of nothing but blanks or control characters is empty by now and gives way to the
  // id.
  m.name = name && !name->isEmpty() ? *name : m.id;
  m.version = version.value_or(QString());
  if (mode) m.mode = *mode;
  if (config && !config->isEmpty()) m.config = *config;
  // From here a wrong kind is no error: a non-boolean "builtin" counts as false, a "files" that is
  // not a list is ignored, and its elements that are not texts are skipped.
  auto builtin = value.find("builtin");
  m.builtin = builtin != value.end() && builtin->is_boolean() && builtin->get<bool>();
  if (auto it = value.find("files"); it != value.end() && it->is_array()) {
    for (const auto& f : *it) {
      if (!f.is_string()) continue;
      QString path = Text(f.get<std::string>());
      if (!path.isEmpty()) m.files << path;
    }
  }
  return std::optional<PluginManifest>(std::move(m));
}

}  // namespace kavora
