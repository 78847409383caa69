// The app's support folders and the choice of the bridge library file to open.
#pragma once

#include <QString>

namespace kavora {

class FirmwareLoader {
 public:
  static constexpr char kLibraryFileName[] = "libpadwire.so";

  // One of the app's folders: its path (empty only when the user's data location is
  // unknown) and, when it cannot be used, the sentence that says why ("The plugins folder
  // X cannot be used: ..."). A folder that is a symbolic link, not a folder, another
  // user's, or cannot be made private is never used and never changed.
  struct Folder {
    QString path;
    QString error;
    bool usable() const { return error.isEmpty(); }
  };

  // $XDG_DATA_HOME/com.kavora.pcApp (mode 0700), created when missing. It is also the
  // library's data path.
  static Folder supportFolder();
  // "firmware" and "plugins" below the support folder (mode 0700), created when missing.
  static Folder firmwareFolder();
  static Folder pluginsFolder();

  // The support folder's path; empty when it cannot be used.
  static QString supportDir();
  // The library file to open and, when the firmware copy was passed over, the one
  // sentence that tells the user which file was skipped and why.
  struct LibraryChoice {
    QString path;
    QString skipped;
  };
  // The firmware copy in the support folder when it is a sound library file (below), then
  // the installed copy beside the executable (<prefix>/lib), then the bare name for the
  // dynamic loader's own search.
  static LibraryChoice chooseLibrary();
  // The same for an executable in `executable_dir` (empty: no installed copy is looked for).
  static LibraryChoice chooseLibrary(const QString& executable_dir);
  // Why the file at `path` is not a complete ELF shared object of this machine's class,
  // byte order and machine whose headers and loaded segments lie inside the file; empty
  // when it is. Loading a truncated one ends the process (SIGBUS inside dlopen).
  static QString libraryFileProblem(const QString& path);
  // libpadwire.so inside the firmware folder; empty when the folder cannot be used.
  static QString sidecarPath();
};

}  // namespace kavora
