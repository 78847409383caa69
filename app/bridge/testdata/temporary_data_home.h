// Points XDG_DATA_HOME at a fresh temporary folder for as long as it lives, so tests never
// touch the user's support folder.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

namespace kavora::testing {

class TemporaryDataHome {
 public:
  TemporaryDataHome() : saved_(qgetenv("XDG_DATA_HOME")) {
    qputenv("XDG_DATA_HOME", QFile::encodeName(dir_.path()));
  }
  ~TemporaryDataHome() { qputenv("XDG_DATA_HOME", saved_); }
  TemporaryDataHome(const TemporaryDataHome&) = delete;
  TemporaryDataHome& operator=(const TemporaryDataHome&) = delete;

  bool isValid() const { return dir_.isValid(); }
  QString path() const { return dir_.path(); }
  QString support() const { return dir_.path() + QStringLiteral("/com.kavora.pcApp"); }

 private:
  QByteArray saved_;
  QTemporaryDir dir_;
};

}  // namespace kavora::testing
