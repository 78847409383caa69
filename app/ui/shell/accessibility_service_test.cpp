// kavora-pc as a screen reader and a desktop without (or with) a tray meet it: the
// accessible tree of every window and dialog read over AT-SPI (names, roles, states and
// press actions, the controls pressed through those actions), the dark file chooser, and
// the close button that hides into a tray icon or, with no tray, minimises.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRect>
#include <QRegularExpression>
#include <optional>

#include "app/marketplace/test_https_server.h"
#include "app/ui/shell/desktop_test_fixture.h"

namespace kavora {
namespace {

using namespace desktop_test;

// One node of the tree as atspi_tree.py prints it; windows at depth 0.
struct Node {
  int depth = 0;
  QString role;
  QString name;
  QString description;
  QStringList states;
  QStringList actions;
  bool Has(const char* state) const { return states.contains(QLatin1String(state)); }
  bool Pressable() const {
    return actions.contains(QStringLiteral("Press")) || actions.contains(QStringLiteral("Toggle"));
  }
};

QString Describe(const QList<Node>& tree) {
  QString out;
  for (const Node& n : tree) {
    out += QString(n.depth * 2, QLatin1Char(' ')) + n.role + QStringLiteral(" '") + n.name +
           QStringLiteral("' [") + n.actions.join(QLatin1Char(',')) + QStringLiteral("] [") +
           n.states.join(QLatin1Char(',')) + QStringLiteral("]\n");
  }
  return out;
}

// A process of the test's own (a bus, an X server), ended with the test.
class Daemon : public QProcess {
 public:
  ~Daemon() override {
    if (state() != QProcess::NotRunning) {
      terminate();
      if (!waitForFinished(5000)) kill();
      waitForFinished(5000);
    }
  }
};

// The app with its own session bus, on which it registers with the accessibility bus
// (QT_LINUX_ACCESSIBILITY_ALWAYS_ON, as when a screen reader runs), and the tree tool.
class AccessibleDesktopTest : public HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    PADWIRE_REQUIRE_TOOL("dbus-daemon");
    if (!QFile::exists(QStringLiteral("/usr/libexec/at-spi-bus-launcher")) ||
        !QFile::exists(
            QStringLiteral("/usr/lib/x86_64-linux-gnu/girepository-1.0/Atspi-2.0.typelib"))) {
      GTEST_SKIP() << "at-spi2-core and gir1.2-atspi-2.0 are needed";
    }
    StartSessionBus();
  }

  void StartSessionBus() {
    // The bus and the accessibility bus it starts keep their sockets in the app's home.
    // Without DISPLAY the accessibility bus is not announced on the shared X server,
    // where other tests' apps would find it.
    QProcessEnvironment bus_env = env_;
    bus_env.remove(QStringLiteral("DISPLAY"));
    bus_.setProcessEnvironment(bus_env);
    bus_.start(QStringLiteral("dbus-daemon"),
               {QStringLiteral("--session"), QStringLiteral("--nofork"),
                QStringLiteral("--print-address=1")});
    ASSERT_TRUE(bus_.waitForStarted(10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return bus_.canReadLine(); }, 10000));
    const QString address = QString::fromUtf8(bus_.readLine()).trimmed();
    ASSERT_FALSE(address.isEmpty());
    env_.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
    env_.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
  }

  QString RunTree(const QStringList& args, int* exit_code = nullptr) {
    QProcess p;
    p.setProcessEnvironment(env_);
    // The distribution's interpreter, where python3-gi lives.
    p.start(QStringLiteral("/usr/bin/python3"),
            QStringList{QStringLiteral("-W"), QStringLiteral("ignore"),
                        QStringLiteral(KAVORA_ATSPI_TREE)} +
                args + QStringList{QStringLiteral("--pid"), QString::number(app_.processId())});
    p.waitForFinished(90000);
    if (exit_code != nullptr) *exit_code = p.exitCode();
    const QString err = QString::fromUtf8(p.readAllStandardError());
    if (p.exitCode() != 0)
      ADD_FAILURE() << args.join(QLatin1Char(' ')).toStdString() << ": " << err.toStdString();
    return QString::fromUtf8(p.readAllStandardOutput());
  }

  QList<Node> Tree() {
    QList<Node> nodes;
    for (const QString& line : RunTree({QStringLiteral("dump")}).split(QLatin1Char('\n'))) {
      const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
      if (o.isEmpty()) continue;
      Node n;
      n.depth = o.value(QStringLiteral("depth")).toInt();
      n.role = o.value(QStringLiteral("role")).toString();
      n.name = o.value(QStringLiteral("name")).toString();
      n.description = o.value(QStringLiteral("description")).toString();
      for (const auto& s : o.value(QStringLiteral("states")).toArray()) n.states << s.toString();
      for (const auto& a : o.value(QStringLiteral("actions")).toArray()) n.actions << a.toString();
      nodes << n;
    }
    return nodes;
  }

  // The nodes of the window (depth 0) with this title, itself first.
  static QList<Node> Window(const QList<Node>& tree, const QString& title) {
    QList<Node> out;
    bool inside = false;
    for (const Node& n : tree) {
      if (n.depth == 0) inside = n.name == title;
      if (inside) out << n;
    }
    return out;
  }

  // The first node of this role and name; a dialog only while it is on screen (a closed
  // one may stay in the tree, hidden, until it is shown again).
  static std::optional<Node> Find(const QList<Node>& nodes, const QString& role,
                                  const QString& name) {
    for (const Node& n : nodes) {
      if (role == QLatin1String("dialog") && !n.Has("showing")) continue;
      if (n.role == role && n.name == name) return n;
    }
    return std::nullopt;
  }

  // Waits for a tree in which `ready` holds; that tree.
  QList<Node> TreeWhen(const std::function<bool(const QList<Node>&)>& ready) {
    QList<Node> tree;
    (void)QTest::qWaitFor(
        [&] {
          tree = Tree();
          return ready(tree);
        },
        30000);
    return tree;
  }

  // Runs a control's press action over AT-SPI, as a screen reader does.
  void Press(const QString& name, const QString& role = QString()) {
    QStringList args{QStringLiteral("press"), QStringLiteral("--name"), name};
    if (!role.isEmpty()) args << QStringLiteral("--role") << role;
    RunTree(args);
  }

  // A key typed into the window as a person types it (through XTEST: the window gets the
  // focus first, and a release still reaches the server after the window has gone, so no
  // key stays down).
  static void Type(const QString& window, const QString& key) {
    RunTool(QStringLiteral("xdotool"),
            {QStringLiteral("windowfocus"), QStringLiteral("--sync"), window});
    RunTool(QStringLiteral("xdotool"), {QStringLiteral("key"), key});
  }

  // The pairing dialog of the next request, checked as a screen reader finds it: named,
  // with the focus on the dialog itself and every number a button; a stray Enter picks
  // nothing. Answers the tree.
  QList<Node> ExpectPairingDialog(const QString& main, const QStringList& options) {
    QList<Node> tree = TreeWhen([&](const QList<Node>& t) {
      return Find(t, QStringLiteral("dialog"), QStringLiteral("Connection Request")).has_value() &&
             Find(t, QStringLiteral("push button"), options.value(0)).has_value();
    });
    const std::optional<Node> dialog =
        Find(tree, QStringLiteral("dialog"), QStringLiteral("Connection Request"));
    EXPECT_TRUE(dialog.has_value()) << Describe(tree).toStdString();
    if (!dialog) return tree;
    EXPECT_TRUE(dialog->Has("focused")) << Describe(tree).toStdString();
    for (const QString& option : options) {
      const std::optional<Node> n = Find(tree, QStringLiteral("push button"), option);
      EXPECT_TRUE(n.has_value()) << option.toStdString();
      if (!n) continue;
      EXPECT_TRUE(n->Pressable());
      EXPECT_FALSE(n->Has("focused")) << option.toStdString();
    }
    ExpectButton(tree, QStringLiteral("Reject"));
    Type(main, QStringLiteral("Return"));
    QTest::qWait(500);
    tree = Tree();
    EXPECT_TRUE(Find(tree, QStringLiteral("dialog"), QStringLiteral("Connection Request")));
    EXPECT_FALSE(Find(tree, QStringLiteral("alert"), QStringLiteral("Pairing rejected")));
    return tree;
  }

  // Scroll bars are no Tab stops and, like lists, are named. (Static text reports itself
  // focusable whatever it is told: Qt Quick 6.4 marks it so for mobile screen readers.)
  static void ExpectNoStrayStops(const QList<Node>& nodes) {
    for (const Node& n : nodes) {
      if (n.role == QLatin1String("scroll bar")) {
        EXPECT_FALSE(n.Has("focusable")) << "scroll bar '" << n.name.toStdString()
                                         << "' is a Tab stop";
      }
      if (n.role == QLatin1String("scroll bar") || n.role == QLatin1String("list")) {
        EXPECT_FALSE(n.name.isEmpty()) << "a " << n.role.toStdString() << " without a name";
      }
    }
  }

  // A button as the design wants it: named, a button, and pressable.
  static void ExpectButton(const QList<Node>& nodes, const QString& name) {
    const std::optional<Node> n = Find(nodes, QStringLiteral("push button"), name);
    ASSERT_TRUE(n.has_value()) << "no button \"" << name.toStdString() << "\"\n"
                               << Describe(nodes).toStdString();
    EXPECT_TRUE(n->Pressable()) << name.toStdString();
  }

  Daemon bus_;
};

TEST_F(AccessibleDesktopTest, EveryWindowAndDialogOverAtSpi) {
  Launch(app_, true);
  const QString main = FindWindow(QStringLiteral("Kavora PC"));
  ASSERT_FALSE(main.isEmpty()) << app_.log().toStdString();

  // The main window: every control a named button with a press action.
  QList<Node> tree = TreeWhen([](const QList<Node>& t) {
    return Find(t, QStringLiteral("push button"), QStringLiteral("Start Service")).has_value();
  });
  QList<Node> home = Window(tree, QStringLiteral("Kavora PC"));
  for (const char* name : {"Settings", "Plugins", "Start Service"}) ExpectButton(home, name);
  ExpectNoStrayStops(home);
  EXPECT_TRUE(Find(home, QStringLiteral("list"), QStringLiteral("Approved devices")))
      << Describe(home).toStdString();
  for (const char* tab : {"Approved", "Blocked"}) {
    const std::optional<Node> n = Find(home, QStringLiteral("page tab"), tab);
    ASSERT_TRUE(n.has_value()) << tab;
    EXPECT_TRUE(n->Pressable()) << tab;
  }

  // Started through its press action; then a phone asks to pair.
  Press(QStringLiteral("Start Service"));
  AwaitShot(main, QStringLiteral("home-waiting-atspi"), kWaitingTile,
            kStatusTile.adjusted(2, 2, -2, -2));
  {
    Phone phone(QStringLiteral("sim-a11y"), QStringLiteral("Screen Reader Phone"), port_,
                StatePath("phone-a11y.json"), 0);
    const QStringList options = app_.AwaitDialog(0);
    ASSERT_EQ(options.size(), 4) << app_.log().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !phone.PickedNumber().isEmpty(); }, 60000));
    ExpectPairingDialog(main, options);

    // A wrong number, picked through its press action: "Pairing rejected" is an alert.
    const QString decoy = phone.PickedNumber() == options[0] ? options[1] : options[0];
    Press(decoy, QStringLiteral("push button"));
    tree = TreeWhen([](const QList<Node>& t) {
      return Find(t, QStringLiteral("alert"), QStringLiteral("Pairing rejected")).has_value();
    });
    EXPECT_TRUE(Find(tree, QStringLiteral("alert"), QStringLiteral("Pairing rejected")))
        << Describe(tree).toStdString();
    ASSERT_TRUE(phone.Finish());
    EXPECT_NE(phone.ExitCode(), 0) << phone.output().toStdString();
  }
  {
    // The next request's dialog again has the focus on itself, not on the number that was
    // picked last; "Reject" through its press action ends it.
    Phone phone(QStringLiteral("sim-a11y-2"), QStringLiteral("Second Phone"), port_,
                StatePath("phone-a11y-2.json"), 0);
    const QStringList options = app_.AwaitDialog(1);
    ASSERT_EQ(options.size(), 4) << app_.log().toStdString();
    ExpectPairingDialog(main, options);
    // Tab goes as the eye does: from the dialog to the first number, Reject last.
    Type(main, QStringLiteral("Tab"));
    tree = TreeWhen([&](const QList<Node>& t) {
      const std::optional<Node> n = Find(t, QStringLiteral("push button"), options[0]);
      return n.has_value() && n->Has("focused");
    });
    const std::optional<Node> first = Find(tree, QStringLiteral("push button"), options[0]);
    EXPECT_TRUE(first && first->Has("focused")) << Describe(tree).toStdString();
    Press(QStringLiteral("Reject"), QStringLiteral("push button"));
    ASSERT_TRUE(phone.Finish());
    EXPECT_NE(phone.ExitCode(), 0) << phone.output().toStdString();
  }

  // The settings window, opened and operated through press actions.
  Press(QStringLiteral("Settings"));
  const QString settings = FindWindow(QString::fromUtf8("Kavora PC \xE2\x80\x94 Settings"));
  ASSERT_FALSE(settings.isEmpty());
  tree = TreeWhen([](const QList<Node>& t) {
    return Find(t, QStringLiteral("push button"), QStringLiteral("Open log folder")).has_value();
  });
  QList<Node> window = Window(tree, QString::fromUtf8("Kavora PC \xE2\x80\x94 Settings"));
  ExpectNoStrayStops(window);
  for (const char* name : {"Close", "Reset polling settings", "Reset all settings",
                           "Refresh diagnostics", "Open log folder"}) {
    ExpectButton(window, name);
  }
  // Basic and Advanced are a choice of one that tells which is selected.
  for (const auto& [name, checked] : {std::pair{"Basic", true}, std::pair{"Advanced", false}}) {
    const std::optional<Node> n = Find(window, QStringLiteral("radio button"), name);
    ASSERT_TRUE(n.has_value()) << name << "\n" << Describe(window).toStdString();
    EXPECT_EQ(n->Has("checked"), checked) << name;
  }
  Press(QStringLiteral("Reset all settings"));
  tree = TreeWhen([](const QList<Node>& t) {
    return Find(t, QStringLiteral("dialog"), QStringLiteral("Reset all settings?")).has_value();
  });
  for (const char* name : {"Cancel", "Reset"}) ExpectButton(tree, name);
  // Escape cancels the dialog; Ctrl+W then closes the window.
  Type(settings, QStringLiteral("Escape"));
  tree = TreeWhen([](const QList<Node>& t) {
    return !Find(t, QStringLiteral("dialog"), QStringLiteral("Reset all settings?"));
  });
  EXPECT_FALSE(Find(tree, QStringLiteral("dialog"), QStringLiteral("Reset all settings?")));
  Type(settings, QStringLiteral("ctrl+w"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return WindowState(settings).isEmpty(); }, 30000))
      << "Ctrl+W did not close the settings window";

  // The plugins window: the add card, the tiles' controls named by their plugin, the
  // dialogs named by their titles.
  Press(QStringLiteral("Plugins"));
  const QString plugins = FindWindow(kPluginsTitle);
  ASSERT_FALSE(plugins.isEmpty());
  Press(QStringLiteral("Installed"), QStringLiteral("page tab"));
  tree = TreeWhen([](const QList<Node>& t) {
    return Find(t, QStringLiteral("push button"), QStringLiteral("Delete plugin Launch"))
        .has_value();
  });
  window = Window(tree, kPluginsTitle);
  ExpectNoStrayStops(window);
  for (const char* name :
       {"Polling diagnostics", "Reload running plugins", "Refresh", "Open plugins folder", "Close",
        "Add from file", "View capability access Hotkey", "Delete plugin Hotkey",
        "View capability access Launch", "Delete plugin Launch"}) {
    ExpectButton(window, name);
  }
  EXPECT_FALSE(Find(window, QStringLiteral("push button"), QStringLiteral("Delete plugin")))
      << "a tile's button without its plugin's name";

  Press(QStringLiteral("Polling diagnostics"));
  tree = TreeWhen([](const QList<Node>& t) {
    return Find(t, QStringLiteral("dialog"), QStringLiteral("Host polling diagnostics"))
        .has_value();
  });
  EXPECT_TRUE(Find(tree, QStringLiteral("dialog"), QStringLiteral("Host polling diagnostics")));
  Type(plugins, QStringLiteral("Escape"));

  // Deleting a shipped plugin leaves its restore entry: a button with a press action,
  // which asks for the approval.
  Press(QStringLiteral("Delete plugin Hotkey"));
  tree = TreeWhen([](const QList<Node>& t) {
    return Find(t, QStringLiteral("dialog"), QStringLiteral("Delete plugin?")).has_value();
  });
  ASSERT_TRUE(Find(tree, QStringLiteral("dialog"), QStringLiteral("Delete plugin?")))
      << Describe(tree).toStdString();
  Press(QStringLiteral("Delete"), QStringLiteral("push button"));
  tree = TreeWhen([](const QList<Node>& t) {
    const std::optional<Node> n = Find(t, QStringLiteral("push button"), QStringLiteral("Hotkey"));
    return n.has_value() && n->Pressable();
  });
  const std::optional<Node> restore =
      Find(tree, QStringLiteral("push button"), QStringLiteral("Hotkey"));
  ASSERT_TRUE(restore.has_value()) << Describe(tree).toStdString();
  EXPECT_EQ(restore->description,
            QString::fromUtf8("Official built-in \xC2\xB7 no permission approval needed"));
  Press(QStringLiteral("Hotkey"), QStringLiteral("push button"));
  tree = TreeWhen([](const QList<Node>& t) {
    return Find(t, QStringLiteral("dialog"), QStringLiteral("Install and grant access?"))
        .has_value();
  });
  EXPECT_TRUE(Find(tree, QStringLiteral("dialog"), QStringLiteral("Install and grant access?")))
      << Describe(tree).toStdString();
  Type(plugins, QStringLiteral("Escape"));

  // "Add from file" opens the file chooser in the app's dark colours.
  Press(QStringLiteral("Add from file"));
  const QString chooser = FindWindow(QStringLiteral("Add from file"));
  ASSERT_FALSE(chooser.isEmpty()) << "no file chooser";
  const QImage shot = ScreenshotWhen(chooser, QStringLiteral("file-chooser"), [](const QImage& i) {
    return Near(i.pixelColor(4, i.height() - 4), kSurface);
  });
  EXPECT_TRUE(Near(shot.pixelColor(4, shot.height() - 4), kSurface)) << "a light chooser";
  EXPECT_TRUE(Contains(shot, kText));
  tree = Tree();
  EXPECT_TRUE(Find(tree, QStringLiteral("dialog"), QStringLiteral("Add from file")))
      << Describe(tree).toStdString();
  Type(chooser, QStringLiteral("Escape"));
  EXPECT_TRUE(
      QTest::qWaitFor([&] { return WindowState(chooser) != QLatin1String("normal"); }, 30000));
  ASSERT_TRUE(app_.Terminate());
}

// A desktop with a tray (the test services' X server): the close button hides the main
// window into the icon, and the window offers no Quit of its own.
TEST_F(AccessibleDesktopTest, WithATrayCloseHidesTheWindow) {
  if (qgetenv("PADWIRE_SERVICE_TRAY") != "1") GTEST_SKIP() << "no tray on the X server";
  Launch(app_);
  const QString main = FindWindow(QStringLiteral("Kavora PC"));
  ASSERT_FALSE(main.isEmpty());
  const QList<Node> tree = TreeWhen([](const QList<Node>& t) {
    return Find(t, QStringLiteral("push button"), QStringLiteral("Settings")).has_value();
  });
  const std::optional<Node> quit =
      Find(tree, QStringLiteral("push button"), QStringLiteral("Quit"));
  EXPECT_TRUE(!quit || !quit->Has("showing")) << "Quit is the tray's";
  Screenshot(QStringLiteral("root"), QStringLiteral("desktop-with-tray"));
  ASSERT_TRUE(CloseWindow(main));
  EXPECT_TRUE(
      QTest::qWaitFor([&] { return WindowState(main) == QLatin1String("unmapped"); }, 30000))
      << WindowState(main).toStdString();
  EXPECT_EQ(app_.state(), QProcess::Running);
  ASSERT_TRUE(app_.Terminate());
}

// An X server of the test's own, with no tray on it.
class PrivateXServer {
 public:
  bool Start(const QString& size = QStringLiteral("1280x800")) {
    for (int n = 200; n < 260; ++n) {
      if (QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)) ||
          QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n))) {
        continue;
      }
      display_ = QStringLiteral(":%1").arg(n);
      x_.start(QStringLiteral("Xvfb"),
               {display_, QStringLiteral("-screen"), QStringLiteral("0"),
                size + QStringLiteral("x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
      if (!x_.waitForStarted(10000)) return false;
      if (QTest::qWaitFor(
              [&] {
                return QProcess::execute(QStringLiteral("xdpyinfo"),
                                         {QStringLiteral("-display"), display_}) == 0 ||
                       x_.state() == QProcess::NotRunning;
              },
              20000) &&
          x_.state() == QProcess::Running) {
        return true;
      }
      x_.kill();
      x_.waitForFinished(5000);
    }
    return false;
  }
  const QString& display() const { return display_; }

  // The test and the app it starts (with `env`) use this display until the server ends.
  void Use(QProcessEnvironment& env) {
    shared_display_ = qgetenv("DISPLAY");
    restore_ = true;
    qputenv("DISPLAY", display_.toUtf8());
    env.insert(QStringLiteral("DISPLAY"), display_);
  }
  ~PrivateXServer() {
    if (restore_) qputenv("DISPLAY", shared_display_);
  }

  // A window manager that frames windows with title bars, minimises and keeps focus from
  // being stolen, as desktops do: mutter in its X11 mode, on the session bus `env` names,
  // or another `program` with its arguments.
  bool StartWindowManager(QProcessEnvironment env, const QString& home,
                          const QStringList& program = {QStringLiteral("mutter"),
                                                        QStringLiteral("--x11"),
                                                        QStringLiteral("--replace"),
                                                        QStringLiteral("--sm-disable")}) {
    env.insert(QStringLiteral("DISPLAY"), display_);
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home);
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    wm_.setProcessEnvironment(env);
    wm_.setProcessChannelMode(QProcess::MergedChannels);
    wm_.start(program.first(), program.mid(1));
    if (!wm_.waitForStarted(10000)) return false;
    return QTest::qWaitFor(
        [&] {
          return RunTool(QStringLiteral("xprop"),
                         {QStringLiteral("-display"), display_, QStringLiteral("-root"),
                          QStringLiteral("_NET_SUPPORTING_WM_CHECK")})
                     .contains(QStringLiteral("window id")) ||
                 wm_.state() == QProcess::NotRunning;
        },
        30000) &&
           wm_.state() == QProcess::Running;
  }

 private:
  Daemon x_;
  Daemon wm_;
  QString display_;
  QByteArray shared_display_;
  bool restore_ = false;
};

// The window's frame on the screen: its own area (xwininfo) and the frame the window manager
// put around it (_NET_FRAME_EXTENTS); a null rectangle when unknown.
QRect FrameOnScreen(const QString& window) {
  const QString info = RunTool(QStringLiteral("xwininfo"), {QStringLiteral("-id"), window});
  auto value = [&](const char* label) {
    const QRegularExpression re(QLatin1String(label) + QStringLiteral(":\\s+(-?\\d+)"));
    return re.match(info).captured(1).toInt();
  };
  const QRect own(value("Absolute upper-left X"), value("Absolute upper-left Y"), value("Width"),
                  value("Height"));
  const QString extents = RunTool(QStringLiteral("xprop"),
                                  {QStringLiteral("-id"), window, QStringLiteral("_NET_FRAME_EXTENTS")});
  const QStringList parts = extents.section(QLatin1Char('='), 1).split(QLatin1Char(','));
  if (own.isEmpty() || parts.size() != 4) return QRect();
  return own.adjusted(-parts[0].trimmed().toInt(), -parts[2].trimmed().toInt(),
                      parts[1].trimmed().toInt(), parts[3].trimmed().toInt());
}

// The window manager's work area (_NET_WORKAREA of the first desktop); null when unset.
QRect WorkArea() {
  const QString out = RunTool(QStringLiteral("xprop"),
                              {QStringLiteral("-root"), QStringLiteral("_NET_WORKAREA")});
  const QStringList parts = out.section(QLatin1Char('='), 1).split(QLatin1Char(','));
  if (parts.size() < 4) return QRect();
  return QRect(parts[0].trimmed().toInt(), parts[1].trimmed().toInt(),
               parts[2].trimmed().toInt(), parts[3].trimmed().toInt());
}

// Waits until the window's frame lies within `screen`, its title bar no higher than the work
// area's top.
void ExpectFrameWithin(const QString& window, const QRect& screen, int work_top) {
  QRect frame;
  const bool inside = QTest::qWaitFor(
      [&] {
        frame = FrameOnScreen(window);
        return !frame.isNull() && screen.contains(frame) && frame.top() >= work_top;
      },
      15000);
  EXPECT_TRUE(inside) << window.toStdString() << ": frame at " << frame.x() << "," << frame.y()
                      << " " << frame.width() << "x" << frame.height() << ", work area from y "
                      << work_top;
}

// "Iconic", "Normal" or empty, as the window manager keeps the window (WM_STATE).
QString WmState(const QString& window) {
  const QString out =
      RunTool(QStringLiteral("xprop"), {QStringLiteral("-id"), window, QStringLiteral("WM_STATE")});
  const QRegularExpressionMatch m =
      QRegularExpression(QStringLiteral("window state: (\\w+)")).match(out);
  return m.captured(1);
}

QString ActiveWindow() {
  return RunTool(QStringLiteral("xdotool"), {QStringLiteral("getactivewindow")}).trimmed();
}

// A desktop without a tray (GNOME's default): the window itself offers Quit, Settings
// words its hints by that, and the close button minimises the window instead of hiding it.
TEST_F(AccessibleDesktopTest, WithoutATrayCloseMinimisesAndTheWindowOffersQuit) {
  PrivateXServer x;
  ASSERT_TRUE(x.Start()) << "no X server of the test's own";
  x.Use(env_);

  Launch(app_);
  const QString main = FindWindow(QStringLiteral("Kavora PC"));
  ASSERT_FALSE(main.isEmpty());
  QList<Node> tree = TreeWhen([](const QList<Node>& t) {
    const std::optional<Node> n = Find(t, QStringLiteral("push button"), QStringLiteral("Quit"));
    return n.has_value() && n->Has("showing");
  });
  ExpectButton(tree, QStringLiteral("Quit"));
  Screenshot(main, QStringLiteral("main-window-without-tray"));

  Press(QStringLiteral("Settings"));
  const QString settings = FindWindow(QString::fromUtf8("Kavora PC \xE2\x80\x94 Settings"));
  ASSERT_FALSE(settings.isEmpty());
  tree = TreeWhen([](const QList<Node>& t) {
    return Find(t, QStringLiteral("label"), QStringLiteral("Startup & behavior")).has_value();
  });
  const QString text = Describe(tree);
  EXPECT_FALSE(text.contains(QStringLiteral("Quit in the tray"))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("Use Quit in the main window to exit.")))
      << text.toStdString();
  Screenshot(settings, QStringLiteral("settings-without-tray"));
  Type(settings, QStringLiteral("ctrl+w"));

  // The close button minimises: the window stays mapped and asks to be iconic.
  ASSERT_TRUE(CloseWindow(main));
  EXPECT_TRUE(
      QTest::qWaitFor([&] { return WindowState(main) == QLatin1String("minimized"); }, 30000))
      << WindowState(main).toStdString();
  EXPECT_EQ(app_.state(), QProcess::Running);

  // Quit in the window ends the app.
  Press(QStringLiteral("Quit"), QStringLiteral("push button"));
  ASSERT_TRUE(app_.waitForFinished(60000)) << "Quit did not end the app";
  EXPECT_EQ(app_.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(app_.exitCode(), 0);
}

// A start that fails says why in an alert, which a screen reader announces as it appears,
// and the Start button, where the focus stays, carries the same sentence as its description.
TEST_F(AccessibleDesktopTest, AStartFailureIsAnnounced) {
  // Another program holds the service's port.
  const int held = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(held, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(held, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  struct Release {
    int fd;
    ~Release() { close(fd); }
  } release{held};

  Launch(app_);
  const QString main = FindWindow(QStringLiteral("Kavora PC"));
  ASSERT_FALSE(main.isEmpty());
  (void)TreeWhen([](const QList<Node>& t) {
    return Find(t, QStringLiteral("push button"), QStringLiteral("Start Service")).has_value();
  });
  Press(QStringLiteral("Start Service"));
  std::optional<Node> alert;
  QList<Node> tree = TreeWhen([&](const QList<Node>& t) {
    alert = std::nullopt;
    for (const Node& n : t) {
      if (n.role == QLatin1String("alert") && n.name.contains(QStringLiteral("already in use")) &&
          n.Has("showing")) {
        alert = n;
      }
    }
    return alert.has_value();
  });
  ASSERT_TRUE(alert.has_value()) << Describe(tree).toStdString();
  EXPECT_TRUE(alert->name.contains(QString::number(port_))) << alert->name.toStdString();
  const std::optional<Node> start =
      Find(tree, QStringLiteral("push button"), QStringLiteral("Start Service"));
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(start->description, alert->name);
  Screenshot(main, QStringLiteral("home-start-failure"));
  ASSERT_TRUE(app_.Terminate());
}

// "Open log folder" at the foot of Settings fails (a file stands where the folder goes): the
// error line at the top comes into view, and a screen reader finds it as a showing alert
// with the failure as its name.
TEST_F(AccessibleDesktopTest, ALogFolderFailureIsShownAndAnnounced) {
  QFile blocker(home_->path() + QStringLiteral("/data/com.kavora.pcApp/logs"));
  ASSERT_TRUE(QDir().mkpath(QFileInfo(blocker).path()));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  Launch(app_, false, {QStringLiteral("settings")});
  const QString settings = FindWindow(QString::fromUtf8("Kavora PC \xE2\x80\x94 Settings"));
  ASSERT_FALSE(settings.isEmpty());
  (void)TreeWhen([](const QList<Node>& t) {
    return Find(t, QStringLiteral("push button"), QStringLiteral("Open log folder")).has_value();
  });
  // Scrolled to the foot, where the button is.
  Wheel(settings, 300, 400, 5, 30);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const std::optional<Node> n =
            Find(Tree(), QStringLiteral("push button"), QStringLiteral("Open log folder"));
        return n && n->Has("showing");
      },
      30000));
  Press(QStringLiteral("Open log folder"), QStringLiteral("push button"));
  std::optional<Node> alert;
  const QList<Node> tree = TreeWhen([&](const QList<Node>& t) {
    alert = std::nullopt;
    for (const Node& n : t) {
      if (n.role == QLatin1String("alert") &&
          n.name.startsWith(QStringLiteral("Could not open log folder: ")) && n.Has("showing")) {
        alert = n;
      }
    }
    return alert.has_value();
  });
  EXPECT_TRUE(alert.has_value()) << Describe(tree).toStdString();
  // The red line where the eye is.
  const QImage shown = ScreenshotWhen(settings, QStringLiteral("settings-log-folder-failure"),
                                      [](const QImage& i) { return Contains(i, kError, QRect(0, 56, i.width(), 200)); });
  EXPECT_TRUE(Contains(shown, kError, QRect(0, 56, shown.width(), 200)));
  ASSERT_TRUE(app_.Terminate());
}

// A catalogue of 100 entries, whose rows the list makes only as they come into view: Tab
// goes from each entry's action to the next one's, the list scrolling along, to the last.
TEST_F(AccessibleDesktopTest, TabReachesEveryMarketplaceEntry) {
  QByteArray catalogue = R"({"plugins":[)";
  for (int i = 0; i < 100; ++i) {
    if (i > 0) catalogue += ',';
    catalogue += QStringLiteral(R"({"slug":"p%1","name":"Plugin %1","source":"official",)"
                                R"("downloadUrl":"x","pluginId":"com.example.p%1",)"
                                R"("version":"1.0.0","tagline":"Entry %1"})")
                     .arg(i, 3, 10, QLatin1Char('0'))
                     .toUtf8();
  }
  catalogue += "]}";
  testing::MarketplaceServer server(catalogue, QByteArray("no package is installed here"));
  env_.insert(QStringLiteral("KAVORA_SITE_URL"), server.origin());
  Launch(app_, false, {QStringLiteral("plugins")});
  const QString plugins = FindWindow(kPluginsTitle);
  ASSERT_FALSE(plugins.isEmpty());
  const QString first = QStringLiteral("Install Plugin 000");
  QList<Node> tree = TreeWhen([&](const QList<Node>& t) {
    return Find(t, QStringLiteral("push button"), first).has_value();
  });
  ASSERT_TRUE(Find(tree, QStringLiteral("push button"), first)) << Describe(tree).toStdString();

  // The focused node's name, once the tree has one.
  auto focused = [&](int timeout_ms = 10000) {
    QString name;
    (void)QTest::qWaitFor(
        [&] {
          for (const Node& n : Tree()) {
            if (n.Has("focused") && n.role == QLatin1String("push button")) name = n.name;
          }
          return !name.isEmpty();
        },
        timeout_ms);
    return name;
  };
  // Every focused node, whatever its role: what a Tab changes.
  auto focus_mark = [&] {
    QString mark;
    for (const Node& n : Tree()) {
      if (n.Has("focused")) mark += n.role + QLatin1Char(':') + n.name + QLatin1Char(';');
    }
    return mark;
  };
  // Into the list from the window's first controls, a Tab at a time, each once the one
  // before has moved the focus: a tree read before the app took a Tab would count it twice.
  QString mark = focus_mark();
  for (int i = 0; i < 12 && focused(1000) != first; ++i) {
    Type(plugins, QStringLiteral("Tab"));
    (void)QTest::qWaitFor(
        [&] {
          const QString now = focus_mark();
          const bool moved = now != mark;
          mark = now;
          return moved;
        },
        10000);
  }
  ASSERT_EQ(focused(), first);
  for (const int to : {50, 99}) {
    RunTool(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("--delay"),
                                        QStringLiteral("40"), QStringLiteral("--repeat"),
                                        QString::number(to == 50 ? 50 : 49), QStringLiteral("Tab")});
    const QString expected = QStringLiteral("Install Plugin %1").arg(to, 3, 10, QLatin1Char('0'));
    EXPECT_TRUE(QTest::qWaitFor([&] { return focused() == expected; }, 15000))
        << "focus on " << focused().toStdString() << ", not " << expected.toStdString();
    tree = Tree();
    const std::optional<Node> n = Find(tree, QStringLiteral("push button"), expected);
    EXPECT_TRUE(n && n->Has("showing")) << expected.toStdString() << " is out of view";
    Screenshot(plugins, QStringLiteral("marketplace-tab-%1").arg(to));
  }
  // And back.
  Type(plugins, QStringLiteral("shift+Tab"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return focused() == QStringLiteral("Install Plugin 098"); },
                              15000));
  ASSERT_TRUE(app_.Terminate());
}

// A later launch of kavora-pc, waited for; its exit code (-1 when it did not end).
int LaunchAgain(const QProcessEnvironment& env, const QStringList& args) {
  QProcess later;
  later.setProcessEnvironment(env);
  later.setProcessChannelMode(QProcess::ForwardedChannels);
  later.start(QStringLiteral(KAVORA_PC_BINARY), args);
  if (!later.waitForFinished(30000)) return -1;
  return later.exitStatus() == QProcess::NormalExit ? later.exitCode() : -1;
}

// At 1366×768 under a window manager that frames and minimises windows and keeps focus from
// being stolen (mutter): every window lies within the screen, frame included; Settings
// scrolls and its preset list opens whole; a later launch brings back the main window,
// minimised or under another window, raised and with the keyboard.
TEST_F(AccessibleDesktopTest, SmallScreenUnderAWindowManager) {
  for (const char* tool : {"mutter", "xwininfo", "xprop"}) PADWIRE_REQUIRE_TOOL(tool);
  PrivateXServer x;
  ASSERT_TRUE(x.Start(QStringLiteral("1366x768"))) << "no X server of the test's own";
  x.Use(env_);
  const QString wm_home = home_->filePath(QStringLiteral("wm"));
  ASSERT_TRUE(QDir().mkpath(wm_home));
  ASSERT_TRUE(x.StartWindowManager(env_, wm_home)) << "mutter did not manage the X server";

  Launch(app_, false, {QStringLiteral("settings")});
  const QString main = FindWindow(QStringLiteral("Kavora PC"));
  const QString settings = FindWindow(QString::fromUtf8("Kavora PC \xE2\x80\x94 Settings"));
  ASSERT_FALSE(main.isEmpty());
  ASSERT_FALSE(settings.isEmpty());
  const QRect screen(0, 0, 1366, 768);
  auto fits = [&](const QString& window) { ExpectFrameWithin(window, screen, screen.top()); };
  fits(main);
  fits(settings);
  Screenshot(QStringLiteral("root"), QStringLiteral("small-screen-settings"));

  // Scrolled down, the preset list still opens whole: all three presets on screen.
  Wheel(settings, 300, 400, 5, 2);
  Press(QStringLiteral("Polling preset"), QStringLiteral("combo box"));
  const QStringList presets = {QStringLiteral("Fast"), QStringLiteral("Balanced"),
                               QStringLiteral("Power Saver")};
  QList<Node> tree = TreeWhen([&](const QList<Node>& t) {
    for (const QString& preset : presets) {
      const std::optional<Node> n = Find(t, QStringLiteral("menu item"), preset);
      if (!n || !n->Has("showing")) return false;
    }
    return true;
  });
  for (const QString& preset : presets) {
    const std::optional<Node> n = Find(tree, QStringLiteral("menu item"), preset);
    EXPECT_TRUE(n && n->Has("showing")) << preset.toStdString() << "\n"
                                        << Describe(tree).toStdString();
  }
  Screenshot(QStringLiteral("root"), QStringLiteral("small-screen-preset-list"));
  Type(settings, QStringLiteral("Escape"));

  EXPECT_EQ(LaunchAgain(env_, {QStringLiteral("plugins")}), 0);
  const QString plugins = FindWindow(kPluginsTitle);
  ASSERT_FALSE(plugins.isEmpty());
  fits(plugins);
  Screenshot(QStringLiteral("root"), QStringLiteral("small-screen-plugins"));

  // Minimised, the main window comes back with a later launch, with the keyboard.
  RunTool(QStringLiteral("xdotool"), {QStringLiteral("windowminimize"), QStringLiteral("--sync"), main});
  ASSERT_TRUE(QTest::qWaitFor([&] { return WmState(main) == QLatin1String("Iconic"); }, 15000))
      << WmState(main).toStdString();
  EXPECT_EQ(LaunchAgain(env_, {}), 0);
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return WmState(main) == QLatin1String("Normal") && ActiveWindow() == main; }, 15000))
      << WmState(main).toStdString() << ", active " << ActiveWindow().toStdString();

  // Under another window that has the keyboard, too.
  RunTool(QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), QStringLiteral("--sync"), plugins});
  ASSERT_TRUE(QTest::qWaitFor([&] { return ActiveWindow() == plugins; }, 15000));
  EXPECT_EQ(LaunchAgain(env_, {}), 0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return ActiveWindow() == main; }, 15000))
      << "active " << ActiveWindow().toStdString();
  Screenshot(QStringLiteral("root"), QStringLiteral("small-screen-reopened"));
  ASSERT_TRUE(app_.Terminate());
}

// The first window of a launch under a window manager that frames windows and leaves them
// where they ask to be (openbox): before the app has seen any frame, each window is sized
// and placed so that its frame stays on the screen with the title bar reachable, at
// 1366×768 and at twice the scale.
TEST_F(AccessibleDesktopTest, FirstWindowFitsWithItsFrameUnderOpenbox) {
  for (const char* tool : {"openbox", "xwininfo", "xprop"}) PADWIRE_REQUIRE_TOOL(tool);
  const struct {
    const char* size;
    const char* scale;
    QRect screen;
  } screens[] = {{"1366x768", "1", QRect(0, 0, 1366, 768)},
                 {"2732x1536", "2", QRect(0, 0, 2732, 1536)}};
  for (const auto& s : screens) {
    SCOPED_TRACE(s.size);
    PrivateXServer x;
    ASSERT_TRUE(x.Start(QLatin1String(s.size))) << "no X server of the test's own";
    x.Use(env_);
    const QString wm_home = home_->filePath(QStringLiteral("wm-") + QLatin1String(s.scale));
    ASSERT_TRUE(QDir().mkpath(wm_home));
    ASSERT_TRUE(x.StartWindowManager(env_, wm_home, {QStringLiteral("openbox")}))
        << "openbox did not manage the X server";
    QRect work;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          work = WorkArea();
          return !work.isNull();
        },
        15000))
        << "openbox set no work area";
    env_.insert(QStringLiteral("QT_SCALE_FACTOR"), QLatin1String(s.scale));
    const struct {
      const char* argument;
      const char* title;
    } windows[] = {{"settings", "Kavora PC \xE2\x80\x94 Settings"},
                   {"plugins", "Kavora PC \xE2\x80\x94 Plugins"}};
    for (const auto& w : windows) {
      SCOPED_TRACE(w.argument);
      AppProcess app;
      Launch(app, false, {QLatin1String(w.argument)});
      const QString main = FindWindow(QStringLiteral("Kavora PC"));
      const QString window = FindWindow(QString::fromUtf8(w.title));
      ASSERT_FALSE(main.isEmpty());
      ASSERT_FALSE(window.isEmpty());
      ExpectFrameWithin(main, s.screen, work.top());
      ExpectFrameWithin(window, s.screen, work.top());
      Screenshot(QStringLiteral("root"), QStringLiteral("openbox-first-%1-%2x")
                                             .arg(QLatin1String(w.argument), QLatin1String(s.scale)));
      ASSERT_TRUE(app.Terminate());
    }
  }
}

}  // namespace
}  // namespace kavora
