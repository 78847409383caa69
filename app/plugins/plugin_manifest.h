// The app's reading of a plugin's "manifest.json", and the path and id rules that keep a
// package inside its own folder.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "firmware/base/error.h"

namespace kavora {

inline constexpr char kManifestFileName[] = "manifest.json";
// A plugin's name is display text only: one a person can read at a glance is far shorter.
inline constexpr qsizetype kMaxPluginNameChars = 120;

struct PluginManifest {
  QString id;
  QString name;  // the id when the manifest gives none
  QString version;
  QString mode = QStringLiteral("targeted");
  QString entrypoint;
  bool builtin = false;
  QStringList files;              // trimmed, empty ones dropped; order and repeats kept
  std::optional<QString> config;  // an empty text counts as none
  int64_t api_version = 0;
  QStringList permissions;
  bool permissions_declared = false;  // the key is present and not null
  // Each element copied as the JSON object it is.
  std::vector<nlohmann::json> dependencies;
  std::vector<nlohmann::json> capabilities;
  std::vector<nlohmann::json> uses;
};

// Outside text made fit for one line of a dialog or tile: control, line-separator and
// bidirectional-override characters go (a line break becomes a blank), runs of blanks
// become one, the ends are trimmed, and a text longer than `max_chars` characters is cut
// to that many with "…" as the last. Never splits a surrogate pair.
QString DisplayLine(const QString& text, qsizetype max_chars);

// Reads a parsed manifest. No value (and no error) when `value` is not an object or has
// no non-empty "id" or "entrypoint"; an error when a present key holds the wrong kind.
padwire::Result<std::optional<PluginManifest>> ParseManifestMap(const nlohmann::json& value);

// Decodes manifest bytes as strict UTF-8 and parses them as JSON.
padwire::Result<nlohmann::json> ParseManifestJson(const QByteArray& bytes);

// A path in a package: after one leading "./" and surrounding blanks are removed, not
// empty, not absolute, without ":" or "\", and no segment "." or "..".
bool IsSafeRelativePath(const QString& path);

// Not empty, no "..", and ^[A-Za-z0-9][A-Za-z0-9._-]*$.
bool IsSafePluginId(const QString& id);

// `path` without one leading "./".
QString StripDotSlash(const QString& path);

}  // namespace kavora
