// The outcome of checking a ".deckPlugin" package before anything of it touches the disk.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

#include "app/plugins/plugin_manifest.h"

namespace kavora {

// A package with thousands of faults gets a readable report: the first ones and a count.
inline constexpr qsizetype kMaxListedErrors = 20;

// `list` cut to `max` entries, the last of them "and N more" when entries were left out.
QStringList CutList(QStringList list, qsizetype max = kMaxListedErrors);

struct PluginValidationResult {
  bool ok = false;
  QStringList errors;                      // in the order of the checks
  QStringList warnings;                    // always empty
  std::optional<PluginManifest> manifest;  // only when ok

  static PluginValidationResult Fail(QStringList errors);
  static PluginValidationResult Ok(PluginManifest manifest);
};

// The whole check of a package's bytes: the archive, its entries and the manifest,
// including every rule the bridge library applies when it loads the plugin.
PluginValidationResult ValidatePackageBytes(const QByteArray& bytes);

// The path checks, then ValidatePackageBytes of the file's contents, read once and bounded.
// A file that cannot be read is an error, not a result. With `checked`, a package that
// passed is handed back there: install those bytes, never the file read again.
padwire::Result<PluginValidationResult> ValidatePackageFile(const QString& path,
                                                            QByteArray* checked = nullptr);

// True for the ids of the packages shipped with the app.
bool IsBundled(const QString& id);
// True for a name the plugin store itself writes in a plugin's folder (".disabled",
// ".runtime-error" and their temporary files), compared without regard to case.
bool IsReservedPluginFileName(const QString& name);
// "assets/plugins/<id>.deckPlugin" for a shipped package, else none.
std::optional<QString> BundledAssetFor(const QString& id);

}  // namespace kavora
