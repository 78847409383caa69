/*
 * Runs the view model on a real WindowHub and WindowController. One test feeds window arguments in
 * and compares the resulting strings; the other swaps the hub's window factory to make opens fail,
 * then succeed, and watches the signal and the window list.
 */
#include "app/ui/shell/window_view_model.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

namespace kavora {
namespace {

TEST(WindowViewModelTest, TitleAndKindFollowTheArgument) {
  WindowHub hub;
  // The last row shows that matching is case-sensitive: "Settings" is not "settings", so it falls
  // back to the main window.
  const struct {
    const char* argument;
    const char* kind;
    const char* title;
  } cases[] = {
      {"", "main", "Kavora PC"},
      {"plugins", "plugins", "Kavora PC \xE2\x80\x94 Plugins"},
      {"settings", "settings", "Kavora PC \xE2\x80\x94 Settings"},
      {"Settings", "main", "Kavora PC"},
  };
  for (const auto& c : cases) {
    WindowController controller(&hub, *hub.CreateWindow(QString::fromLatin1(c.argument)));
    WindowViewModel vm(&controller);
    EXPECT_EQ(vm.kind(), QString::fromLatin1(c.kind)) << c.argument;
    EXPECT_EQ(vm.title(), QString::fromUtf8(c.title)) << c.argument;
  }
}

TEST(WindowViewModelTest, OpenFailuresBecomeTransientMessages) {
  WindowHub hub;
  WindowController controller(&hub, *hub.CreateWindow(QString()));
  WindowViewModel vm(&controller);
  QSignalSpy messages(&vm, &WindowViewModel::transientMessage);
  // Installed after the main window was created, so the failure hits only the two opens below.
  hub.SetWindowFactory([](WindowId, const QString&) { return QStringLiteral("no display"); });
  vm.openPluginsWindow();
  vm.openSettingsWindow();
  ASSERT_EQ(messages.count(), 2);
  EXPECT_EQ(messages[0][0].toString(), QStringLiteral("Could not open Plugins window: no display"));
  EXPECT_EQ(messages[1][0].toString(),
            QStringLiteral("Could not open Settings window: no display"));

  hub.SetWindowFactory(nullptr);
  vm.openPluginsWindow();
  vm.openPluginsWindow();
  EXPECT_EQ(messages.count(), 2);
  EXPECT_TRUE(FindWindowWithArgument(hub, QStringLiteral("plugins")).has_value());
  // The main window plus one plugins window: the second open added nothing, and neither failed
  // open left a window behind.
  EXPECT_EQ(hub.Windows().size(), 2);
}

}  // namespace
}  // namespace kavora
