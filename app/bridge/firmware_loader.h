// The app's support folders and the choice of the bridge library file to open.
#pragma once

#include <QString>

namespace kavora {

class FirmwareLoader {
 public:
  static constexpr char kLibraryFileName[] = "libpadwire.so";

  // $XDG_DATA_HOME/com.kavora.pcApp (mode 0700), created when missing; empty when it
  // cannot be made. It is also the library's data path.
  static QString supportDir();
  // "firmware" and "plugins" below the support folder, created when missing; empty when
  // they cannot be made.
  static QString firmwareDir();
  static QString pluginsDir();
  // The firmware copy in the support folder, then the installed copy beside the
  // executable (<prefix>/lib), then the bare name for the dynamic loader's own search.
  static QString resolveLibraryPath();
  // The same for an executable in `executable_dir` (empty: no installed copy is looked for).
  static QString resolveLibraryPath(const QString& executable_dir);
  // libpadwire.so inside firmwareDir(); empty when the folder cannot be made.
  static QString sidecarPath();
};

}  // namespace kavora
