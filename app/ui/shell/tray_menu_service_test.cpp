// The tray menu as shown on a real X server. A bare Xvfb has no system tray, so the icon
// cannot appear there; the menu the icon would pop up is then shown where the pointer is,
// grabbed from the X server (build folder's "screenshots") and chosen from with a click.
#include <gtest/gtest.h>

#include <QAction>
#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QRect>
#include <QTest>

#include "app/testing/contrast.h"
#include "app/testing/desktop_driver.h"
#include "app/ui/shell/system_tray_controller.h"
#include "firmware/base/test_services.h"

namespace kavora {
namespace {

struct MenuCase {
  bool connected;
  bool running;
  const char* shot;
  QStringList texts;  // "-" for a separator
  TrayAction third;   // the action of the service item
};

// The contrast between the lightest and the darkest pixel of `area` in a grab.
double StatusContrast(const QImage& shot, const QRect& area) {
  QColor lightest = Qt::black, darkest = Qt::white;
  const QRect inside = area & shot.rect();
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    for (int x = inside.left(); x <= inside.right(); ++x) {
      const QColor c = shot.pixelColor(x, y);
      if (testing::Luminance(c) > testing::Luminance(lightest)) lightest = c;
      if (testing::Luminance(c) < testing::Luminance(darkest)) darkest = c;
    }
  }
  return testing::Contrast(lightest, darkest);
}

TEST(TrayMenuServiceTest, MenuShownOnScreenAsBuiltAndChosenFromWithAClick) {
  PADWIRE_REQUIRE_SERVICE("X");
  PADWIRE_REQUIRE_TOOL("xdotool");
  PADWIRE_REQUIRE_TOOL("import");
  ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
  std::vector<TrayAction> chosen;
  SystemTrayController tray;
  const bool has_tray = tray.Init([&](TrayAction a) { chosen.push_back(a); });
  EXPECT_EQ(has_tray, QSystemTrayIcon::isSystemTrayAvailable());
  if (has_tray) {
    EXPECT_EQ(tray.icon()->toolTip(), QStringLiteral("Kavora PC - Disconnected"));
  }

  const MenuCase cases[] = {
      {false,
       false,
       "tray-menu-disconnected",
       {"Disconnected", "-", "Start Service", "Show Window", "-", "Quit"},
       TrayAction::start},
      {false,
       true,
       "tray-menu-waiting",
       {"Waiting...", "-", "Stop Service", "Show Window", "-", "Quit"},
       TrayAction::stop},
      {true,
       false,
       "tray-menu-connected",
       {"Connected", "-", "Start Service", "Show Window", "-", "Quit"},
       TrayAction::start},
  };
  for (const MenuCase& c : cases) {
    SCOPED_TRACE(c.shot);
    std::unique_ptr<QMenu> menu = tray.CreateMenu(BuildTrayMenu(c.connected, c.running));
    QStringList texts;
    for (QAction* action : menu->actions()) {
      texts << (action->isSeparator() ? QStringLiteral("-") : action->text());
    }
    EXPECT_EQ(texts, c.texts);
    EXPECT_FALSE(menu->actions()[0]->isEnabled());  // the status is a label
    for (int i : {2, 3, 5}) EXPECT_TRUE(menu->actions()[i]->isEnabled()) << i;

    menu->popup(QPoint(200, 150));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu.get(), 30000));
    EXPECT_GT(menu->width(), menu->fontMetrics().horizontalAdvance(QStringLiteral("Show Window")));
    // The status line is read, not greyed out: its text reaches 4.5:1 on the menu. The
    // menu is grabbed from the server until its paint shows that (or the wait runs out).
    const QRect status = menu->actionGeometry(menu->actions()[0]);
    const QString path =
        QStringLiteral(KAVORA_SCREENSHOT_DIR "/") + QLatin1String(c.shot) + QStringLiteral(".png");
    const QImage shot = testing::GrabWhen(
        QString::number(menu->winId()), path,
        [&](const QImage& image) { return StatusContrast(image, status) >= 4.5; });
    ASSERT_FALSE(shot.isNull()) << "the menu could not be grabbed";
    EXPECT_GE(StatusContrast(shot, status), 4.5) << "the status line's text";

    // A real click on the service item runs the action of the state it was built for.
    chosen.clear();
    const QPoint item = menu->mapToGlobal(menu->actionGeometry(menu->actions()[2]).center());
    testing::RunTool(QStringLiteral("xdotool"),
                     {QStringLiteral("mousemove"), QString::number(item.x()),
                      QString::number(item.y()), QStringLiteral("click"), QStringLiteral("1")});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !chosen.empty(); }, 30000));
    EXPECT_EQ(chosen, std::vector<TrayAction>{c.third});
    EXPECT_TRUE(QTest::qWaitFor([&] { return !menu->isVisible(); }, 30000));
  }
}

}  // namespace
}  // namespace kavora
