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
#include <QRect>
#include <QRectF>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <memory>

#include "app/bridge/app_shutdown.h"
#include "app/bridge/firmware_loader.h"
#include "app/pairing/pairing_bloc.h"
#include "app/plugins/zip_forger.h"
#include "app/testing/contrast.h"
#include "app/ui/home/home_view_model.h"
#include "app/ui/plugins/plugins_view_model.h"
#include "app/ui/theme/app_theme.h"
#include "app/ui/shell/permission_service.h"
#include "app/ui/shell/tellivo_app.h"
#include "app/ui/shell/window_host.h"
#include "app/ui/shell/window_methods.h"

namespace kavora {
namespace {

// Input access as the test sets it (granted unless `denied`).
class GrantedProbe : public InputAccessProbe {
 public:
  explicit GrantedProbe(const bool* denied) : denied_(denied) {}
  bool CanInjectInput() override { return !*denied_; }

 private:
  const bool* denied_;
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
    host_->SetQuit([this] { ++quits_; });
    host_->SetCreatedWindowCallback([this](WindowEngine& engine) {
      RegisterPermissionPlugin(engine.controller(), std::make_shared<GrantedProbe>(&denied_));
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
  bool denied_ = false;
  std::function<AppEntry::Context::BundledSync()> sync_bundled_;
  int quits_ = 0;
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
    return AppEntry::Context::BundledSync{QStringLiteral("Bad state: plugins folder is read-only"),
                                          {}};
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

// A second launch brings the main window back however it was put away: hidden, minimised,
// or with another of the app's windows over it.
TEST_F(WindowsTest, ReopeningBringsBackTheMainWindowHiddenMinimisedOrBehind) {
  Start({QStringLiteral("--startup")});
  QQuickWindow* main = host_->Engine(main_)->window();
  ASSERT_FALSE(main->isVisible());
  host_->Reopen();
  ASSERT_TRUE(QTest::qWaitFor([&] { return main->isVisible(); }, 10000));

  WindowEngine* plugins = Open("plugins");
  ASSERT_NE(plugins, nullptr);
  main->hide();
  host_->Reopen();
  EXPECT_TRUE(QTest::qWaitFor([&] { return main->isVisible(); }, 10000));
  EXPECT_TRUE(plugins->window()->isVisible());

  main->showMinimized();
  ASSERT_TRUE(QTest::qWaitFor([&] { return main->windowStates() & Qt::WindowMinimized; }, 10000));
  host_->Reopen();
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return !(main->windowStates() & Qt::WindowMinimized) && main->isVisible(); }, 10000));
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
    // The offscreen screen is 800×600 and draws a frame: a window that would not fit with
    // its frame is made to (its minimum too).
    const QRect area = w->screen()->availableGeometry();
    const QSize room = area.marginsRemoved(w->frameMargins()).size();
    EXPECT_EQ(w->size(), c.size.boundedTo(room));
    EXPECT_EQ(w->minimumSize(), c.minimum.boundedTo(room));
    EXPECT_TRUE(area.contains(w->frameGeometry()))
        << w->frameGeometry().y() << "+" << w->frameGeometry().height();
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

// Escape closes the settings and plugins windows once nothing in them takes it (an open
// dialog or list closes first); in the main window it does nothing, and Ctrl+W there hides
// the window as its close button does. Ctrl+Q quits from any window.
TEST_F(WindowsTest, EscapeCtrlWAndCtrlQ) {
  Start({});
  auto open = [&](const char* argument) {
    return FindWindowWithArgument(hub_, QString::fromLatin1(argument)).has_value();
  };
  for (const char* argument : {"plugins", "settings"}) {
    SCOPED_TRACE(argument);
    QQuickWindow* w = OpenActive(argument);
    ASSERT_NE(w, nullptr);
    QTest::keyClick(w, Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !open(argument); }, 10000));
  }

  QQuickWindow* settings = OpenActive("settings");
  ASSERT_NE(settings, nullptr);
  QObject* dialog = settings->findChild<QObject*>(QStringLiteral("resetDialog"));
  ASSERT_NE(dialog, nullptr);
  QMetaObject::invokeMethod(dialog, "open");
  ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->property("opened").toBool(); }, 10000));
  QTest::keyClick(settings, Qt::Key_Escape);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !dialog->property("visible").toBool(); }, 10000));
  QTest::qWait(100);
  ASSERT_TRUE(open("settings")) << "one Escape closed the dialog and the window";

  auto* preset = settings->findChild<QQuickItem*>(QStringLiteral("presetMenu"));
  ASSERT_NE(preset, nullptr);
  auto* list = preset->property("popup").value<QObject*>();
  ASSERT_NE(list, nullptr);
  preset->forceActiveFocus();
  QMetaObject::invokeMethod(list, "open");
  ASSERT_TRUE(QTest::qWaitFor([&] { return list->property("opened").toBool(); }, 10000));
  QTest::keyClick(settings, Qt::Key_Escape);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !list->property("visible").toBool(); }, 10000));
  QTest::qWait(100);
  ASSERT_TRUE(open("settings")) << "one Escape closed the open list and the window";
  QTest::keyClick(settings, Qt::Key_Escape);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !open("settings"); }, 10000));

  QQuickWindow* main = host_->Engine(main_)->window();
  main->requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowActive(main));
  QTest::keyClick(main, Qt::Key_Escape);
  QTest::qWait(100);
  EXPECT_TRUE(main->isVisible()) << "Escape put the main window away";
  QTest::keyClick(main, Qt::Key_W, Qt::ControlModifier);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !main->isVisible(); }, 10000));
  EXPECT_TRUE(hub_.Contains(main_));
  EXPECT_EQ(quits_, 0);

  QQuickWindow* plugins = OpenActive("plugins");
  ASSERT_NE(plugins, nullptr);
  QTest::keyClick(plugins, Qt::Key_Q, Qt::ControlModifier);
  EXPECT_TRUE(QTest::qWaitFor([&] { return quits_ == 1; }, 10000));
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
  // Kept with the build's other screenshots for a look after a failure.
  QDir().mkpath(QStringLiteral(KAVORA_SCREENSHOT_DIR));
  frame.save(QStringLiteral(KAVORA_SCREENSHOT_DIR "/main-offscreen.png"));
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


// ---- What fits on the screen: these also run on a 1366×768 screen and at twice the scale
// (QT_SCALE_FACTOR=2), and keep their frames in the build's screenshots folder ----

// The items of `class_name` at and below `root`.
QList<QQuickItem*> ItemsOf(QQuickItem* root, const char* class_name) {
  QList<QQuickItem*> out;
  if (root == nullptr) return out;
  if (root->inherits(class_name)) out << root;
  for (QQuickItem* child : root->childItems()) out += ItemsOf(child, class_name);
  return out;
}

QRectF SceneRect(QQuickItem* item) { return item->mapRectToScene(item->boundingRect()); }

bool Inside(const QRectF& outer, const QRectF& inner) {
  return outer.adjusted(-0.5, -0.5, 0.5, 0.5).contains(inner);
}

// The nearest scrolling area around `item` below `top`; null when there is none.
QQuickItem* ScrollerOf(QQuickItem* item, QQuickItem* top) {
  for (QQuickItem* p = item->parentItem(); p != nullptr && p != top; p = p->parentItem()) {
    if (p->inherits("QQuickFlickable")) return p;
  }
  return nullptr;
}

qreal ScrollRange(QQuickItem* scroller) {
  return std::max<qreal>(0, scroller->property("contentHeight").toReal() - scroller->height());
}

// The window's frame once two grabs in a row are alike (a dialog has faded in).
QImage SettledFrame(QQuickWindow* w) {
  QImage frame;
  QImage previous;
  (void)QTest::qWaitFor(
      [&] {
        previous = frame;
        frame = w->grabWindow();
        return !frame.isNull() && frame == previous;
      },
      5000);
  return frame;
}

// Saved for a look, named with the screen's size in pixels and the scale.
void SaveShot(QQuickWindow* w, const QImage& frame, const QString& name) {
  const qreal scale = w->devicePixelRatio();
  const QSize screen = w->screen()->geometry().size() * scale;
  QDir().mkpath(QStringLiteral(KAVORA_SCREENSHOT_DIR));
  frame.save(QStringLiteral(KAVORA_SCREENSHOT_DIR "/%1-%2x%3@%4x.png")
                 .arg(name)
                 .arg(screen.width())
                 .arg(screen.height())
                 .arg(scale));
}

// The open dialog of the window (a plugin dialog has no name of its own).
QObject* OpenDialog(QQuickWindow* w) {
  QList<QObject*> all = w->findChildren<QObject*>();
  all += w->contentItem()->findChildren<QObject*>();
  for (QObject* o : all) {
    if (o->inherits("QQuickDialog") && o->property("opened").toBool()) return o;
  }
  return nullptr;
}

QObject* AwaitDialog(QQuickWindow* w) {
  QObject* dialog = nullptr;
  (void)QTest::qWaitFor([&] { return (dialog = OpenDialog(w)) != nullptr; }, 10000);
  return dialog;
}

// The item that the dialog's parts stand in.
QQuickItem* DialogFrame(QObject* dialog) {
  auto* content = dialog->property("contentItem").value<QQuickItem*>();
  return content != nullptr ? content->parentItem() : nullptr;
}

// Every text of the open `dialog` shows whole: not cut short (elided, or fewer lines than it
// has), its lines inside the dialog, and in a scrolling body reachable whole by
// scrolling; the dialog lies in the window. The frames (as opened, and scrolled to the end)
// are saved under `name`.
void ExpectDialogTextsWhole(QQuickWindow* w, QObject* dialog, const QString& name) {
  ASSERT_NE(dialog, nullptr) << name.toStdString() << " did not open";
  QQuickItem* frame = DialogFrame(dialog);
  ASSERT_NE(frame, nullptr);
  SaveShot(w, SettledFrame(w), name);
  const QRectF box = SceneRect(frame);
  EXPECT_TRUE(Inside(QRectF(0, 0, w->width(), w->height()), box))
      << name.toStdString() << " reaches out of the window";
  int texts = 0;
  for (QQuickItem* text : ItemsOf(frame, "QQuickText")) {
    const QString words = text->property("text").toString();
    if (!text->isVisible() || words.trimmed().isEmpty()) continue;
    ++texts;
    const std::string what =
        name.toStdString() + ": \"" + words.left(48).toStdString() + "\" ";
    EXPECT_FALSE(text->property("truncated").toBool()) << what << "is cut short";
    // What shows of it: the dialog, the window and every clipping item around it.
    QRectF view = box.intersected(QRectF(0, 0, w->width(), w->height()));
    for (QQuickItem* p = text->parentItem(); p != nullptr && p != frame; p = p->parentItem()) {
      if (p->clip()) view = view.intersected(SceneRect(p));
    }
    const QRectF at = SceneRect(text);
    QQuickItem* scroller = ScrollerOf(text, frame);
    if (scroller == nullptr) {
      EXPECT_TRUE(Inside(view, at)) << what << "is cut by the edge of what shows";
      continue;
    }
    // Scrolled by d, it moves up by d: the moves that show it whole run from its bottom's
    // overhang to its top's room, and one of them must be within the scroll range.
    const qreal now = scroller->property("contentY").toReal();
    const qreal from = std::max<qreal>(0, now + at.bottom() - view.bottom());
    const qreal to = std::min(now + at.top() - view.top(), ScrollRange(scroller));
    EXPECT_LE(from, to + 0.5) << what << "cannot be scrolled into view whole: it stands at "
                              << at.top() << "-" << at.bottom() << " of a view from "
                              << view.top() << " to " << view.bottom() << " that scrolls "
                              << ScrollRange(scroller) << " from " << now;
  }
  EXPECT_GT(texts, 0) << name.toStdString();
  // A body scrolls only once the dialog takes the window's height (less a margin of 48),
  // and then shows its scroll bar: a cut line is seen to go on.
  for (QQuickItem* scroller : ItemsOf(frame, "QQuickFlickable")) {
    if (ScrollRange(scroller) <= 0.5) continue;
    EXPECT_GE(box.height(), w->height() - 48)
        << name.toStdString() << " scrolls " << ScrollRange(scroller) << " though the window has room";
    bool bar = false;
    for (QQuickItem* b : ItemsOf(frame, "QQuickScrollBar")) bar |= b->isVisible() && b->opacity() > 0.5;
    EXPECT_TRUE(bar) << name.toStdString() << " scrolls without a scroll bar";
  }
  bool scrolled = false;
  for (QQuickItem* scroller : ItemsOf(frame, "QQuickFlickable")) {
    if (ScrollRange(scroller) <= 0) continue;
    scroller->setProperty("contentY", ScrollRange(scroller));
    scrolled = true;
  }
  if (scrolled) SaveShot(w, SettledFrame(w), name + QStringLiteral("-end"));
}

// Whether `item` lies within the visible part of the scrolling area around it.
bool InView(QQuickItem* item, QQuickItem* top) {
  QQuickItem* scroller = ScrollerOf(item, top);
  return item->isVisible() && item->height() > 0 &&
         (scroller == nullptr || Inside(SceneRect(scroller), SceneRect(item)));
}

class SmallScreenTest : public WindowsTest {};

// Every dialog of the three windows, with its longest texts.
TEST_F(SmallScreenTest, EveryDialogTextShowsWhole) {
  Start({});
  WindowEngine* engine = host_->Engine(main_);
  QQuickWindow* main = engine->window();
  TellivoApp* root = engine->findChild<TellivoApp*>();
  HomeViewModel* home = engine->findChild<HomeViewModel*>();
  ASSERT_NE(root, nullptr);
  ASSERT_NE(home, nullptr);

  // A pairing request with a warning and the phone's version: the tallest pairing body.
  PairingSession session;
  session.deviceId = QStringLiteral("5b0e1c2d3e4f5a6b7c8d9e0f1a2b3c4d");
  session.commitment = QString(64, QLatin1Char('7'));
  session.generation = 1;
  session.device.deviceId = session.deviceId;
  session.device.deviceName = QStringLiteral("Pixel 8 Pro");
  session.device.clientVersion = QStringLiteral("2.4.1");
  session.warnings = {QStringLiteral("A newer Kavora PC is recommended for this phone app.")};
  emit root->pairing()->stateChanged(PairingShowNumberMatch{session});
  QObject* pairing = main->findChild<QObject*>(QStringLiteral("pairingDialog"));
  ASSERT_NE(pairing, nullptr);
  ASSERT_EQ(AwaitDialog(main), pairing);
  ExpectDialogTextsWhole(main, pairing, QStringLiteral("dialog-pairing"));

  // A wrong number: "Pairing rejected" comes into view, wherever the body was scrolled to.
  QQuickItem* error = main->findChild<QQuickItem*>(QStringLiteral("pairingError"));
  ASSERT_NE(error, nullptr);
  QQuickItem* frame = DialogFrame(pairing);
  for (QQuickItem* scroller : ItemsOf(frame, "QQuickFlickable")) {
    scroller->setProperty("contentY", 0);
  }
  home->pickPairingOption(home->property("pairingOptions").toStringList().value(0));
  emit root->pairing()->stateChanged(PairingWrongPin{});
  ASSERT_EQ(home->property("pairingError").toString(), QStringLiteral("Pairing rejected"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return InView(error, frame); }, 1000))
      << "\"Pairing rejected\" out of view";
  SaveShot(main, main->grabWindow(), QStringLiteral("dialog-pairing-rejected"));
  emit root->pairing()->stateChanged(PairingIdle{});
  ASSERT_TRUE(QTest::qWaitFor([&] { return OpenDialog(main) == nullptr; }, 10000));

  // Two sides to update.
  emit root->pairing()->stateChanged(PairingCompatRequired{
      {CompatIssue{CompatSeverity::force, CompatWhich::client,
                   QStringLiteral("This phone app (1.0.0) is older than this computer needs "
                                  "(at least 2.0.0). Update the phone app to pair.")},
       CompatIssue{CompatSeverity::force, CompatWhich::host,
                   QStringLiteral("This phone app needs Kavora PC 3.0.0 or later. Update "
                                  "Kavora PC to pair.")}}});
  ExpectDialogTextsWhole(main, AwaitDialog(main), QStringLiteral("dialog-compat"));
  home->closeCompat(-1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return OpenDialog(main) == nullptr; }, 10000));

  // A start without input access: the permission dialog, then the limited features.
  denied_ = true;
  home->start();
  ExpectDialogTextsWhole(main, AwaitDialog(main), QStringLiteral("dialog-permission"));
  home->cancelPermissions();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return home->property("limitedOpen").toBool() && OpenDialog(main) != nullptr; },
      10000));
  ExpectDialogTextsWhole(main, AwaitDialog(main), QStringLiteral("dialog-limited-features"));
  home->continueLimited();

  WindowEngine* settings = Open("settings");
  ASSERT_NE(settings, nullptr);
  QObject* reset = settings->window()->findChild<QObject*>(QStringLiteral("resetDialog"));
  ASSERT_NE(reset, nullptr);
  QMetaObject::invokeMethod(reset, "open");
  ExpectDialogTextsWhole(settings->window(), AwaitDialog(settings->window()),
                         QStringLiteral("dialog-reset"));

  WindowEngine* plugins = Open("plugins");
  ASSERT_NE(plugins, nullptr);
  QQuickWindow* pw = plugins->window();
  auto* model = plugins->findChild<PluginsViewModel*>();
  ASSERT_NE(model, nullptr);
  QFile junk(dir_.filePath(QStringLiteral("junk.deckPlugin")));
  ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
  junk.write("not a package");
  junk.close();
  model->addPluginFile(junk.fileName());
  QObject* invalid = AwaitDialog(pw);
  ExpectDialogTextsWhole(pw, invalid, QStringLiteral("dialog-invalid-plugin"));
  QMetaObject::invokeMethod(invalid, "close");
  ASSERT_TRUE(QTest::qWaitFor([&] { return OpenDialog(pw) == nullptr; }, 10000));
  model->showDiagnostics();
  QObject* diagnostics = AwaitDialog(pw);
  ExpectDialogTextsWhole(pw, diagnostics, QStringLiteral("dialog-diagnostics"));
  QMetaObject::invokeMethod(diagnostics, "close");
  ASSERT_TRUE(QTest::qWaitFor([&] { return OpenDialog(pw) == nullptr; }, 10000));

  // The approval of a package that asks for access: its summary and the access it gets.
  testing::ForgedEntry manifest;
  manifest.name = "manifest.json";
  manifest.data =
      R"({"id":"com.example.clock","name":"Clock","version":"1.0.0","api_version":2,)"
      R"("entrypoint":"run","uses":[{"id":"core.apps"},{"id":"core.keyboard"}],)"
      R"("permissions":["core.apps.launch","core.keyboard.hotkey"],"files":[]})";
  testing::ForgedEntry run;
  run.name = "run";
  run.data = "#!/bin/sh\nexit 0\n";
  run.external_attributes = 0100755u << 16;
  testing::ForgedZip zip;
  zip.entries = {manifest, run};
  QFile package(dir_.filePath(QStringLiteral("clock.deckPlugin")));
  ASSERT_TRUE(package.open(QIODevice::WriteOnly));
  package.write(testing::Forge(zip));
  package.close();
  model->addPluginFile(package.fileName());
  ExpectDialogTextsWhole(pw, AwaitDialog(pw), QStringLiteral("dialog-approval"));
}

// "Open log folder" stands at the foot of Settings, its failure on the error line at the
// top: the line comes into view, also for a failure worded as the last one, and it is an
// alert named with its text, which a screen reader announces.
TEST_F(SmallScreenTest, ALogFolderFailureComesIntoViewAsAnAlert) {
  QAccessible::setActive(true);
  Start({});
  // A file where the log folder should be.
  const QString support = FirmwareLoader::supportDir();
  ASSERT_FALSE(support.isEmpty());
  const QString logs = support + QStringLiteral("/logs");
  QDir(logs).removeRecursively();
  QFile blocker(logs);
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  struct Remove {
    QString path;
    ~Remove() { QFile::remove(path); }
  } remove{logs};

  WindowEngine* settings = Open("settings");
  ASSERT_NE(settings, nullptr);
  QQuickWindow* w = settings->window();
  auto* scroll = w->findChild<QQuickItem*>(QStringLiteral("settingsScroll"));
  auto* open = w->findChild<QQuickItem*>(QStringLiteral("openLogFolder"));
  auto* error = w->findChild<QQuickItem*>(QStringLiteral("errorLine"));
  ASSERT_NE(scroll, nullptr);
  ASSERT_NE(open, nullptr);
  ASSERT_NE(error, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return scroll->isVisible() && ScrollRange(scroll) > 0; },
                              10000));
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    scroll->setProperty("contentY", ScrollRange(scroll));
    ASSERT_TRUE(QTest::qWaitFor([&] { return InView(open, nullptr) && !InView(error, nullptr); },
                                5000))
        << "the error line is in view at the foot of the window";
    QMetaObject::invokeMethod(open, "clicked");
    EXPECT_TRUE(QTest::qWaitFor([&] { return InView(error, nullptr); }, 5000))
        << "the failure is out of view";
  }
  QAccessibleInterface* alert = QAccessible::queryAccessibleInterface(error);
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->role(), QAccessible::AlertMessage);
  EXPECT_TRUE(alert->text(QAccessible::Name).startsWith(QStringLiteral("Could not open log folder: ")))
      << alert->text(QAccessible::Name).toStdString();
  SaveShot(w, SettledFrame(w), QStringLiteral("settings-log-folder-failure"));
}

// Folders the app could not remove, from a start behind the tray icon: named whole in the
// window when it comes up, as an alert a screen reader announces, until dismissed.
TEST_F(SmallScreenTest, LeftoversAreNamedWhenTheHiddenWindowComesUp) {
  QAccessible::setActive(true);
  const QString folder = QStringLiteral(
      "/home/someone-with-a-long-name/.local/share/kavora-pc/plugins/.plugin-leftover-");
  QStringList leftovers;
  for (int i = 1; i <= 5; ++i) leftovers << folder + QString::number(i);
  sync_bundled_ = [&leftovers] { return AppEntry::Context::BundledSync{QString(), leftovers}; };
  Start({QStringLiteral("kavora-pc"), QStringLiteral("--startup")});
  QQuickWindow* w = host_->Engine(main_)->window();
  ASSERT_FALSE(w->isVisible());
  host_->Reopen();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->isVisible(); }, 10000));

  auto* notice = w->findChild<QQuickItem*>(QStringLiteral("leftoverNotice"));
  auto* alert = w->findChild<QQuickItem*>(QStringLiteral("leftoverNoticeText"));
  auto* dismiss = w->findChild<QQuickItem*>(QStringLiteral("dismissLeftoverNotice"));
  ASSERT_NE(notice, nullptr);
  ASSERT_NE(alert, nullptr);
  ASSERT_NE(dismiss, nullptr);
  const QImage frame = SettledFrame(w);
  SaveShot(w, frame, QStringLiteral("main-leftovers"));
  ASSERT_TRUE(notice->isVisible());
  const QRectF window(0, 0, w->width(), w->height());
  EXPECT_TRUE(Inside(window, SceneRect(notice))) << "the notice reaches out of the window";
  EXPECT_TRUE(Inside(window, SceneRect(dismiss)));
  const QList<QQuickItem*> texts = ItemsOf(alert, "QQuickText");
  ASSERT_EQ(texts.size(), 1);
  const QString shown = texts[0]->property("text").toString();
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(shown.contains(QStringLiteral("Kavora PC could not remove %1. Remove it by hand.")
                                   .arg(leftovers[i - 1])))
        << shown.toStdString();
  }
  EXPECT_TRUE(shown.endsWith(QStringLiteral("\nAnd 2 more."))) << shown.toStdString();
  EXPECT_FALSE(texts[0]->property("truncated").toBool());
  EXPECT_TRUE(Inside(SceneRect(notice), SceneRect(texts[0]))) << "the text is cut";
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(alert);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->role(), QAccessible::AlertMessage);
  EXPECT_EQ(a->text(QAccessible::Name), shown);

  QMetaObject::invokeMethod(dismiss, "clicked");
  EXPECT_TRUE(QTest::qWaitFor([&] { return !notice->isVisible(); }, 5000));
}

// Each control's focus indicator, as the pixels that change when the control takes the
// keyboard focus, measured against what those pixels show without it.
struct Indicator {
  int strong = 0;   // pixels that change by 3:1 or more
  int outline = 0;  // the length of the control's outline, in pixels
};

// Measures the indicator of the control that has the focus; it has it again afterwards.
Indicator MeasureFocusIndicator(QQuickWindow* w, QQuickItem* item) {
  Indicator m;
  // The control's box (a text field's bounding rectangle is only its text's).
  const QRectF rect = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
  QImage plain;
  const QImage focused = SettledFrame(w);
  {
    // The focus on an item of no look outside the controls (and outside any scrolling
    // area, so that nothing scrolls).
    QQuickItem elsewhere(w->contentItem());
    elsewhere.forceActiveFocus();
    plain = SettledFrame(w);
  }
  EXPECT_EQ(item->mapRectToScene(QRectF(0, 0, item->width(), item->height())), rect)
      << "the control moved when it lost the focus";
  item->forceActiveFocus(Qt::TabFocusReason);
  // The grab is in device pixels (at twice the scale without a ratio of its own).
  const qreal scale = focused.width() / qreal(w->width());
  const QRect pixels =
      QRectF(rect.topLeft() * scale, rect.size() * scale).toAlignedRect().intersected(focused.rect());
  m.outline = static_cast<int>(2 * (rect.width() + rect.height()) * scale);
  for (int y = pixels.top(); y <= pixels.bottom(); ++y) {
    for (int x = pixels.left(); x <= pixels.right(); ++x) {
      if (testing::Contrast(focused.pixelColor(x, y), plain.pixelColor(x, y)) >= 3.0) ++m.strong;
    }
  }
  return m;
}

// Tabs through the window's controls once round and checks every focus indicator: a
// change of at least 3:1 over at least half the control's outline (a ring, or one round
// the part that takes the input, such as a switch's track; not a speck).
void ExpectFocusIndicators(QQuickWindow* w, const QString& name) {
  w->requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowActive(w));
  QList<QQuickItem*> seen;
  for (int i = 0; i < 40; ++i) {
    QTest::keyClick(w, Qt::Key_Tab);
    QQuickItem* item = w->activeFocusItem();
    ASSERT_NE(item, nullptr);
    if (seen.contains(item)) break;
    seen << item;
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(item);
    const QString control = (a != nullptr ? a->text(QAccessible::Name) : QString()) +
                            QStringLiteral(" (") + QString::fromLatin1(item->metaObject()->className()) +
                            QStringLiteral(")");
    // A control out of the window shows nothing at all (the main window at twice the
    // scale has no room for its list): what it lacks is room, not a ring.
    if (!Inside(QRectF(0, 0, w->width(), w->height()),
                item->mapRectToScene(QRectF(0, 0, item->width(), item->height())))) {
      continue;
    }
    const Indicator m = MeasureFocusIndicator(w, item);
    EXPECT_GE(2 * m.strong, m.outline)
        << name.toStdString() << ": " << control.toStdString() << " shows its focus with "
        << m.strong << " pixels at 3:1, for an outline of " << m.outline;
    // For a look: the icon buttons, whose focus was once hard to see, and any faint one.
    if (2 * m.strong < m.outline ||
        QString::fromLatin1(item->metaObject()->className()).startsWith(QLatin1String("IconToolButton"))) {
      SaveShot(w, w->grabWindow(), QStringLiteral("focus-%1-%2").arg(name).arg(seen.size()));
    }
  }
  EXPECT_GE(seen.size(), 3) << name.toStdString();
}

TEST_F(SmallScreenTest, EveryFocusIndicatorStandsOut) {
  QAccessible::setActive(true);
  Start({});
  WindowEngine* engine = host_->Engine(main_);
  TellivoApp* root = engine->findChild<TellivoApp*>();
  ASSERT_TRUE(QTest::qWaitFor([&] { return root->devices()->state().loaded; }, 10000));
  // A phone on the list: its card carries an icon button.
  Device phone;
  phone.deviceId = QStringLiteral("0a1b2c3d4e5f60718293a4b5c6d7e8f9");
  phone.deviceName = QStringLiteral("Pixel 8 Pro");
  ASSERT_FALSE(root->devices()->addToWhitelist(phone));
  ExpectFocusIndicators(engine->window(), QStringLiteral("main"));

  QQuickWindow* settings = OpenActive("settings");
  ASSERT_NE(settings, nullptr);
  ExpectFocusIndicators(settings, QStringLiteral("settings"));

  QQuickWindow* plugins = OpenActive("plugins");
  ASSERT_NE(plugins, nullptr);
  ExpectFocusIndicators(plugins, QStringLiteral("plugins"));
  auto* tabs = plugins->findChild<QObject*>(QStringLiteral("pluginTabs"));
  ASSERT_NE(tabs, nullptr);
  tabs->setProperty("currentIndex", 1);
  ExpectFocusIndicators(plugins, QStringLiteral("plugins-installed"));
}

}  // namespace
}  // namespace kavora
