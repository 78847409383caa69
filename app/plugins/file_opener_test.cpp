// xdg-open's failures reach the user as one plain sentence, never as its own output.
#include "app/plugins/file_opener.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

namespace kavora {
namespace {

// Puts a stand-in xdg-open first on PATH for the test's life.
class FakeXdgOpen {
 public:
  FakeXdgOpen() : saved_(qgetenv("PATH")) {
    EXPECT_TRUE(dir_.isValid());
    qputenv("PATH", dir_.path().toUtf8());
  }
  ~FakeXdgOpen() { qputenv("PATH", saved_); }

  // The stand-in writes `standard_error` and exits with `code`.
  void Install(int code, const QByteArray& standard_error) {
    QFile script(dir_.filePath(QStringLiteral("xdg-open")));
    ASSERT_TRUE(script.open(QIODevice::WriteOnly | QIODevice::Truncate));
    script.write("#!/bin/sh\nprintf '%s\\n' '" + standard_error + "' >&2\nexit " +
                 QByteArray::number(code) + "\n");
    script.close();
    script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  }

 private:
  QTemporaryDir dir_;
  QByteArray saved_;
};

TEST(FileOpenerTest, FailuresArePlainSentences) {
  const struct {
    int code;
    const char* standard_error;
    const char* message;  // empty: opened
  } cases[] = {
      {0, "", ""},
      {2, "xdg-open: file \"/nowhere\" does not exist", "it does not exist"},
      {3, "/usr/bin/xdg-open: 882: x-www-browser: not found",
       "no application on this desktop is set up to open it"},
      {4, "gio: Operation not supported", "the desktop could not open it"},
      {1, "xdg-open: unexpected option '--bad'", "the desktop could not open it"},
  };
  FakeXdgOpen fake;
  for (const auto& c : cases) {
    fake.Install(c.code, c.standard_error);
    const padwire::Error error = XdgOpener()(QStringLiteral("/tmp"));
    EXPECT_EQ(error.message(), c.message) << c.code;
  }
}

TEST(FileOpenerTest, MissingOpenerSaysWhatToInstall) {
  FakeXdgOpen fake;  // PATH holds no xdg-open
  EXPECT_EQ(XdgOpener()(QStringLiteral("/tmp")).message(),
            "xdg-open is not installed (package xdg-utils)");
  EXPECT_EQ(OpenerFailureText(QStringLiteral("/tmp"), true, -1, "Segmentation fault"),
            QStringLiteral("the desktop could not open it"));
}

}  // namespace
}  // namespace kavora
