// The windows as the app entry builds them, offscreen: sizes, titles, limits, visibility,
// close behaviour, the engines' plugins and the theme's colours on a rendered frame.
#include "app/ui/shell/app_entry.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "app/bridge/app_shutdown.h"
#include "app/ui/theme/app_theme.h"
#include "app/ui/shell/permission_service.h"
#include "app/ui/shell/tellivo_app.h"
#include "app/ui/shell/window_host.h"
#include "app/ui/shell/window_methods.h"

namespace kavora {
namespace {

class GrantedProbe : public InputAccessProbe {
 public:
  bool CanInjectInput() override { return true; }
};

class AvailableTray : public QObject, public TrayPort {
 public:
  explicit AvailableTray(bool available, QObject* parent)
      : QObject(parent), available_(available) {}
  bool Init(std::function<void(TrayAction)>) override { return available_; }
  void Update(const TrayMenu&) override {}
  void Dispose() override {}

 private:
  bool available_;
};

class WindowsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    host_.reset();
    AppShutdown::instance().resetForTest();
  }

  void Start(QStringList arguments) {
    host_ = std::make_unique<WindowHost>(&hub_);
    host_->SetCreatedWindowCallback([](WindowEngine& engine) {
      RegisterPermissionPlugin(engine.controller(), std::make_shared<GrantedProbe>());
    });
    TellivoApp::Options root;
    root.store = PreferenceStore(dir_.filePath(QStringLiteral("preferences.conf")));
    root.bridge.resolveLibraryPath = [this] { return dir_.filePath(QStringLiteral("none.so")); };
    entry_ = std::make_unique<AppEntry>(AppEntry::Context{
        std::move(arguments), &exit_, sync_bundled_, std::move(root),
        [this](QObject* parent) { return new AvailableTray(tray_available_, parent); },
        [](bool) { return padwire::Error(); }, [this] { return tray_available_; }});
    host_->SetEntryPoint([this](WindowEngine& engine) { return entry_->Run(engine); });
    QString error;
    const std::optional<WindowId> main = hub_.CreateWindow(QString(), &error);
    ASSERT_TRUE(main.has_value()) << error.toStdString();
    main_ = *main;
  }

  WindowEngine* Open(const char* argument) {
    WindowController& caller = host_->Engine(main_)->controller();
    EXPECT_EQ(OpenSecondaryWindow(caller, QString::fromLatin1(argument)), QString());
    const std::optional<WindowId> id = FindWindowWithArgument(hub_, QString::fromLatin1(argument));
    return id ? host_->Engine(*id) : nullptr;
  }

  // Opens the secondary window and waits until it has the keyboard; null on failure.
  QQuickWindow* OpenActive(const char* argument) {
    WindowEngine* engine = Open(argument);
    if (engine == nullptr || engine->window() == nullptr) return nullptr;
    QQuickWindow* w = engine->window();
    w->requestActivate();
    return QTest::qWaitForWindowActive(w) ? w : nullptr;
  }

  QTemporaryDir dir_;
  WindowHub hub_;
  AppExit exit_;
  std::unique_ptr<WindowHost> host_;
  std::unique_ptr<AppEntry> entry_;
  WindowId main_ = 0;
  bool tray_available_ = true;
  std::function<QString()> sync_bundled_;
};

// Debug lines written while alive.
class CapturedLog {
 public:
  CapturedLog() {
    lines_ = &lines;
    previous_ = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) {
      if (lines_ != nullptr) lines_->append(m);
    });
  }
  ~CapturedLog() {
    qInstallMessageHandler(previous_);
    lines_ = nullptr;
  }
  QStringList lines;

 private:
  static inline QStringList* lines_ = nullptr;
  QtMessageHandler previous_;
};

TEST_F(WindowsTest, MainWindowFrame) {
  Start({QStringLiteral("kavora-pc")});
  WindowEngine* main = host_->Engine(main_);
  ASSERT_NE(main, nullptr);
  QQuickWindow* w = main->window();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->title(), QStringLiteral("Kavora PC"));
  EXPECT_EQ(w->size(), QSize(720, 560));
  EXPECT_EQ(w->minimumSize(), QSize(560, 480));
  EXPECT_EQ(w->maximumSize(), QSize(780, 900));
  EXPECT_TRUE(w->isVisible());
  TellivoApp* root = main->findChild<TellivoApp*>();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(AppShutdown::instance().repository(), root->bridge());
  EXPECT_FALSE(root->startedAtLogin());
  EXPECT_NE(root->service(), nullptr);
  EXPECT_NE(root->connection(), nullptr);
  EXPECT_NE(root->pairing(), nullptr);
  EXPECT_TRUE(root->permissions().missingRequired()->isEmpty());  // through its channel
  // The lists load without being waited for.
  EXPECT_TRUE(QTest::qWaitFor([&] { return root->devices()->state().loaded; }, 10000));
}

// A failed update of the shipped packages is logged and the main window starts anyway.
TEST_F(WindowsTest, BundledUpdateFailureIsLoggedAndStartUpGoesOn) {
  int syncs = 0;
  sync_bundled_ = [&syncs] {
    ++syncs;
    return QStringLiteral("Bad state: plugins folder is read-only");
  };
  CapturedLog log;
  Start({QStringLiteral("kavora-pc")});
  QQuickWindow* main = host_->Engine(main_)->window();
  ASSERT_NE(main, nullptr);
  EXPECT_TRUE(main->isVisible());
  EXPECT_EQ(syncs, 1);
  EXPECT_TRUE(log.lines.contains(
      QStringLiteral("[plugins] Bundled update failed: Bad state: plugins folder is read-only")))
      << log.lines.join(QLatin1Char('\n')).toStdString();
  // The secondary windows do not update the packages.
  ASSERT_NE(Open("settings"), nullptr);
  EXPECT_EQ(syncs, 1);
}

TEST_F(WindowsTest, StartupLaunchKeepsTheMainWindowHidden) {
  Start({QStringLiteral("kavora-pc"), QStringLiteral("--startup")});
  QQuickWindow* w = host_->Engine(main_)->window();
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(w->isVisible());
  EXPECT_TRUE(host_->Engine(main_)->findChild<TellivoApp*>()->startedAtLogin());
}

TEST_F(WindowsTest, StartupLaunchWithoutATrayShowsTheMainWindow) {
  tray_available_ = false;
  Start({QStringLiteral("kavora-pc"), QStringLiteral("--startup")});
  QQuickWindow* w = host_->Engine(main_)->window();
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->isVisible());
}

TEST_F(WindowsTest, ReopeningShowsTheMainWindowOnlyWhenNoWindowIsOnScreen) {
  Start({QStringLiteral("--startup")});
  QQuickWindow* main = host_->Engine(main_)->window();
  ASSERT_FALSE(main->isVisible());
  host_->Reopen();
  ASSERT_TRUE(QTest::qWaitFor([&] { return main->isVisible(); }, 10000));

  WindowEngine* plugins = Open("plugins");
  ASSERT_NE(plugins, nullptr);
  main->hide();
  host_->Reopen();
  QCoreApplication::processEvents();
  EXPECT_FALSE(main->isVisible());
  EXPECT_TRUE(plugins->window()->isVisible());
}

TEST_F(WindowsTest, CloseButtonHidesTheMainWindow) {
  Start({});
  QQuickWindow* w = host_->Engine(main_)->window();
  ASSERT_TRUE(w->isVisible());
  QQuickItem* quit = w->findChild<QQuickItem*>(QStringLiteral("quitButton"));
  ASSERT_NE(quit, nullptr);
  EXPECT_FALSE(quit->isVisible()) << "Quit is the tray's";
  w->close();
  QCoreApplication::processEvents();
  EXPECT_FALSE(w->isVisible());
  EXPECT_TRUE(hub_.Contains(main_));
  EXPECT_EQ(host_->Engine(main_)->window(), w);
}

// With no tray icon to bring a hidden window back, the close button minimises the window
// (it stays in the task list) and the window offers Quit itself.
TEST_F(WindowsTest, WithoutATrayCloseMinimisesAndTheWindowOffersQuit) {
  tray_available_ = false;
  Start({});
  QQuickWindow* w = host_->Engine(main_)->window();
  ASSERT_TRUE(w->isVisible());
  QQuickItem* quit = w->findChild<QQuickItem*>(QStringLiteral("quitButton"));
  ASSERT_NE(quit, nullptr);
  EXPECT_TRUE(quit->isVisible());
  w->close();
  QCoreApplication::processEvents();
  EXPECT_TRUE(w->isVisible());
  EXPECT_TRUE(w->windowStates().testFlag(Qt::WindowMinimized));
  EXPECT_TRUE(hub_.Contains(main_));

  exit_.SetExitFunction([](int) {});
  QMetaObject::invokeMethod(quit, "clicked");
  EXPECT_TRUE(QTest::qWaitFor([&] { return exit_.requested(); }, 10000));
}

TEST_F(WindowsTest, SecondaryWindowsFrames) {
  Start({});
  const struct {
    const char* argument;
    QSize size;
    QSize minimum;
    const char* title;
  } cases[] = {
      {"plugins", {800, 700}, {560, 480}, "Kavora PC \xE2\x80\x94 Plugins"},
      {"settings", {620, 760}, {520, 620}, "Kavora PC \xE2\x80\x94 Settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    WindowEngine* engine = Open(c.argument);
    ASSERT_NE(engine, nullptr);
    QQuickWindow* w = engine->window();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->title(), QString::fromUtf8(c.title));
    EXPECT_EQ(w->size(), c.size);
    EXPECT_EQ(w->minimumSize(), c.minimum);
    EXPECT_TRUE(w->isVisible());
    // No bridge in a secondary window's engine.
    EXPECT_EQ(engine->findChild<TellivoApp*>(), nullptr);
  }
}

TEST_F(WindowsTest, SecondaryWindowOpensOnceAndGoesAwayWhenClosed) {
  Start({});
  WindowEngine* plugins = Open("plugins");
  ASSERT_NE(plugins, nullptr);
  plugins->window()->hide();
  EXPECT_EQ(Open("plugins"), plugins);
  ASSERT_TRUE(QTest::qWaitFor([&] { return plugins->window()->isVisible(); }, 10000));
  EXPECT_EQ(hub_.Windows().size(), 2);

  plugins->window()->close();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return !FindWindowWithArgument(hub_, QStringLiteral("plugins")).has_value(); }, 10000));
  WindowEngine* again = Open("plugins");
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->window()->isVisible());
}

// Ctrl+W closes a secondary window, as its close button does; the settings window has a
// close control of its own, like the plugins window's.
TEST_F(WindowsTest, SecondaryWindowsCloseWithCtrlWAndTheSettingsCloseControl) {
  Start({});
  auto gone = [&](const char* argument) {
    return QTest::qWaitFor(
        [&] { return !FindWindowWithArgument(hub_, QString::fromLatin1(argument)).has_value(); },
        10000);
  };
  for (const char* argument : {"plugins", "settings"}) {
    SCOPED_TRACE(argument);
    QQuickWindow* w = OpenActive(argument);
    ASSERT_NE(w, nullptr);
    QTest::keyClick(w, Qt::Key_W, Qt::ControlModifier);
    EXPECT_TRUE(gone(argument));
  }
  WindowEngine* settings = Open("settings");
  ASSERT_NE(settings, nullptr);
  QQuickItem* close = settings->window()->findChild<QQuickItem*>(QStringLiteral("closeButton"));
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->property("tip").toString(), QStringLiteral("Close"));
  QMetaObject::invokeMethod(close, "clicked");
  EXPECT_TRUE(gone("settings"));
  EXPECT_TRUE(hub_.Contains(main_)) << "Ctrl+W in a secondary window leaves the main one";
}

// "Reset all settings?" is modal: a click outside it leaves it open; Escape cancels it.
TEST_F(WindowsTest, ResetDialogStaysOnAClickOutsideAndEscapeCancelsIt) {
  Start({});
  QQuickWindow* w = OpenActive("settings");
  ASSERT_NE(w, nullptr);
  QObject* dialog = w->findChild<QObject*>(QStringLiteral("resetDialog"));
  ASSERT_NE(dialog, nullptr);
  QMetaObject::invokeMethod(dialog, "open");
  ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->property("opened").toBool(); }, 10000));
  QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, QPoint(8, w->height() - 8));
  QTest::qWait(400);
  EXPECT_TRUE(dialog->property("visible").toBool()) << "closed by a click outside";
  QTest::keyClick(w, Qt::Key_Escape);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !dialog->property("visible").toBool(); }, 10000));
}

// "kavora-pc settings" (or a later launch asking for it) opens the window once and raises
// it when it is already there, hidden or not.
TEST_F(WindowsTest, TheHostOpensOrRaisesTheWindowACommandLineNames) {
  Start({QStringLiteral("kavora-pc"), QStringLiteral("settings")});
  ASSERT_EQ(host_->OpenWindow(QStringLiteral("settings")), QString());
  const std::optional<WindowId> id = FindWindowWithArgument(hub_, QStringLiteral("settings"));
  ASSERT_TRUE(id.has_value());
  WindowEngine* settings = host_->Engine(*id);
  ASSERT_TRUE(QTest::qWaitFor([&] { return settings->window()->isVisible(); }, 10000));
  settings->window()->hide();
  ASSERT_EQ(host_->OpenWindow(QStringLiteral("settings")), QString());
  ASSERT_TRUE(QTest::qWaitFor([&] { return settings->window()->isVisible(); }, 10000));
  EXPECT_EQ(hub_.Windows().size(), 2);
  ASSERT_EQ(host_->OpenWindow(QStringLiteral("plugins")), QString());
  EXPECT_EQ(hub_.Windows().size(), 3);
}

TEST_F(WindowsTest, EveryEngineAnswersThePermissionChannelAndReachesTheMainWindow) {
  Start({});
  WindowEngine* settings = Open("settings");
  ASSERT_NE(settings, nullptr);
  std::optional<MethodAnswer> main_check, settings_check, running;
  host_->Engine(main_)->controller().InvokeChannel(
      QStringLiteral("kavora/permissions"), QStringLiteral("check"),
      QVariantMap{{QStringLiteral("id"), QStringLiteral("accessibility")}},
      [&](const MethodAnswer& a) { main_check = a; });
  settings->controller().InvokeChannel(
      QStringLiteral("kavora/permissions"), QStringLiteral("check"),
      QVariantMap{{QStringLiteral("id"), QStringLiteral("accessibility")}},
      [&](const MethodAnswer& a) { settings_check = a; });
  settings->controller().InvokeMethod(main_, QStringLiteral("bridge.isRunning"), QVariant(),
                                      [&](const MethodAnswer& a) { running = a; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return main_check && settings_check && running; }, 10000));
  EXPECT_EQ(main_check->value, QStringLiteral("granted"));
  EXPECT_EQ(settings_check->value, QStringLiteral("granted"));
  EXPECT_EQ(running->value, false);
}

// Every control is reached with Tab, named for a screen reader, and pressed with Enter.
TEST_F(WindowsTest, MainWindowWorksFromTheKeyboard) {
  QAccessible::setActive(true);  // as when a screen reader listens
  Start({});
  QQuickWindow* w = host_->Engine(main_)->window();
  w->requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowActive(w));
  QStringList names;
  for (int i = 0; i < 8; ++i) {
    QTest::keyClick(w, Qt::Key_Tab);
    QQuickItem* item = w->activeFocusItem();
    ASSERT_NE(item, nullptr);
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(item);
    ASSERT_NE(a, nullptr) << item->metaObject()->className() << " " << i;
    const QString name = a->text(QAccessible::Name);
    EXPECT_FALSE(name.isEmpty()) << item->metaObject()->className();
    if (names.contains(name)) break;
    names.append(name);
  }
  EXPECT_EQ(names, (QStringList{"Settings", "Plugins", "Start Service", "Approved", "Blocked"}));

  // Back to "Plugins" and press it.
  while (QAccessible::queryAccessibleInterface(w->activeFocusItem())->text(QAccessible::Name) !=
         QLatin1String("Plugins")) {
    QTest::keyClick(w, Qt::Key_Tab);
  }
  QTest::keyClick(w, Qt::Key_Return);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return FindWindowWithArgument(hub_, QStringLiteral("plugins")).has_value(); }, 10000));
}

// The settings window from the keyboard: every control in order with its name; Space
// turns a switch and the save reaches the store; a preset the main window refuses (its
// bridge has no library here) shows the message and the menu shows the stored preset again.
TEST_F(WindowsTest, SettingsWindowWorksFromTheKeyboard) {
  QAccessible::setActive(true);
  Start({});
  QQuickWindow* w = OpenActive("settings");
  ASSERT_NE(w, nullptr);
  auto focused_name = [&] {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w->activeFocusItem());
    return a != nullptr ? a->text(QAccessible::Name) : QString();
  };
  QStringList names;
  for (int i = 0; i < 30; ++i) {
    QTest::keyClick(w, Qt::Key_Tab);
    const QString name = focused_name();
    EXPECT_FALSE(name.isEmpty()) << w->activeFocusItem()->metaObject()->className();
    if (names.contains(name)) break;
    names.append(name);
  }
  EXPECT_EQ(names,
            (QStringList{"Close", "Basic", "Advanced", "Polling preset", "Reset polling settings",
                         "Open Kavora at startup", "Start service automatically",
                         "Minimize to tray", "Desktop notifications", "Save logs to file",
                         "Mouse sensitivity", "Connection port", "Reset all settings",
                         "Refresh diagnostics", "Open log folder"}));

  auto tab_to = [&](const QString& name) {
    for (int i = 0; i < 30 && focused_name() != name; ++i) QTest::keyClick(w, Qt::Key_Tab);
    ASSERT_EQ(focused_name(), name);
  };
  auto stored = [&] {
    QFile file(dir_.filePath(QStringLiteral("preferences.conf")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
  };
  tab_to(QStringLiteral("Desktop notifications"));
  QTest::keyClick(w, Qt::Key_Space);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return stored().contains(QStringLiteral("host_settings.notifications=false")); },
      10000));

  tab_to(QStringLiteral("Polling preset"));
  QQuickItem* menu = w->findChild<QQuickItem*>(QStringLiteral("presetMenu"));
  QQuickItem* error = w->findChild<QQuickItem*>(QStringLiteral("errorLine"));
  ASSERT_NE(menu, nullptr);
  ASSERT_NE(error, nullptr);
  QTest::keyClick(w, Qt::Key_Up);  // "Fast"
  ASSERT_TRUE(QTest::qWaitFor([&] { return error->isVisible(); }, 10000));
  EXPECT_EQ(error->property("text").toString(),
            QStringLiteral("The running service rejected this policy."));
  EXPECT_EQ(menu->property("currentIndex").toInt(), 1);
  EXPECT_EQ(menu->property("displayText").toString(), QStringLiteral("Balanced"));
  EXPECT_FALSE(stored().contains(QStringLiteral("host_settings.preset=fast")));

  // A port below the range is stored as 1024, and the field then shows 1024.
  tab_to(QStringLiteral("Connection port"));
  QQuickItem* port = w->findChild<QQuickItem*>(QStringLiteral("portFieldInput"));
  ASSERT_NE(port, nullptr);
  QTest::keyClick(w, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(w, Qt::Key_8);
  QTest::keyClick(w, Qt::Key_0);
  EXPECT_EQ(port->property("text").toString(), QStringLiteral("80"));
  QTest::keyClick(w, Qt::Key_Return);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return stored().contains(QStringLiteral("host_settings.port=1024")); }, 10000));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return port->property("text").toString() == QStringLiteral("1024"); }, 10000))
      << port->property("text").toString().toStdString();
}

// Colour distance small enough for antialiasing-free flat areas.
bool Near(QColor a, QColor b) {
  return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2 &&
         std::abs(a.blue() - b.blue()) <= 2;
}

TEST_F(WindowsTest, RenderedFramesUseTheThemeColours) {
  Start({});
  QQuickWindow* main = host_->Engine(main_)->window();
  // Grabbed until two frames in a row are alike: the tab indicator slides in at start.
  QImage frame;
  QImage previous;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        previous = frame;
        frame = main->grabWindow();
        return !frame.isNull() && frame.size().width() >= 720 && frame == previous;
      },
      10000));
  frame.save(QDir::temp().filePath(QStringLiteral("kavora-main-offscreen.png")));
  const qreal dpr = frame.devicePixelRatio();
  auto at = [&](const QImage& img, int x, int y) {
    return img.pixelColor(static_cast<int>(x * dpr), static_cast<int>(y * dpr));
  };
  AppTheme theme;
  // Window background below the cards, app bar, and the status card's surface.
  EXPECT_TRUE(Near(at(frame, 4, 300), theme.background()))
      << at(frame, 4, 300).name().toStdString();
  EXPECT_TRUE(Near(at(frame, 300, 20), theme.background()))
      << at(frame, 300, 20).name().toStdString();
  QQuickItem* card = main->findChild<QQuickItem*>(QStringLiteral("statusCard"));
  ASSERT_NE(card, nullptr);
  const QPointF inside = card->mapToScene(QPointF(card->width() - 20, card->height() / 2));
  EXPECT_TRUE(Near(at(frame, inside.x(), inside.y()), theme.surface()))
      << at(frame, inside.x(), inside.y()).name().toStdString();

  // The selected tab's indicator is the accent.
  QQuickItem* tabs = main->findChild<QQuickItem*>(QStringLiteral("deviceTabs"));
  ASSERT_NE(tabs, nullptr);
  const QPointF indicator = tabs->mapToScene(QPointF(tabs->width() / 4, tabs->height() - 1));
  EXPECT_TRUE(Near(at(frame, indicator.x(), indicator.y()), theme.accent()))
      << at(frame, indicator.x(), indicator.y()).name().toStdString();
}

}  // namespace
}  // namespace kavora
