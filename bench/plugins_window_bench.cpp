// The plugins window against a hostile marketplace: a catalogue of many small entries
// (25 000 in about 1 MiB by default) served from loopback. Measures how long the window
// takes to show the catalogue (or its refusal), the process's peak resident memory, and
// how long the app takes to quit after SIGTERM once the list is on screen. Prints one
// JSON object; exits 1 when the peak passes --max-rss-mb or SIGTERM does not end it.
//
//   plugins_window_bench [--entries N] [--max-rss-mb M] [--scroll]
//
// Runs on the platform Qt picks (QT_QPA_PLATFORM=offscreen without an X server).
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickStyle>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "app/bridge/app_shutdown.h"
#include "app/marketplace/test_https_server.h"
#include "app/ui/theme/app_theme.h"
#include "app/ui/plugins/plugins_view_model.h"
#include "app/ui/shell/window_engine.h"
#include "app/ui/shell/window_view_model.h"
#include "bench/peak_rss.h"

namespace {

// VmHWM of this process, in MiB.
// About 42 bytes an entry, the shape of the reported attack.
QByteArray Catalogue(int entries) {
  QByteArray out = R"({"plugins":[)";
  for (int i = 0; i < entries; ++i) {
    if (i > 0) out += ',';
    out += R"({"slug":"p)" + QByteArray::number(i) + R"(","downloadUrl":"x"})";
  }
  return out + "]}";
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  QApplication app(argc, argv);
  QQuickStyle::setStyle(QStringLiteral("Material"));
  kavora::AppTheme::RegisterQmlType();
  int entries = 25'000;
  double max_rss = 300;
  bool scroll = false;
  const QStringList args = app.arguments();
  for (int i = 1; i < args.size(); ++i) {
    if (args[i] == "--entries" && i + 1 < args.size()) entries = args[++i].toInt();
    if (args[i] == "--max-rss-mb" && i + 1 < args.size()) max_rss = args[++i].toDouble();
    if (args[i] == "--scroll") scroll = true;
  }

  const QByteArray catalogue = Catalogue(entries);
  // Plain http: the client allows it on loopback only.
  kavora::testing::MarketplaceServer server(catalogue, QByteArray("unused"));
  QTemporaryDir home;

  kavora::AppShutdown::instance().installSignalHandlers();
  kavora::WindowHub hub;
  hub.SetWindowFactory([](kavora::WindowId, const QString&) { return QString(); });
  const kavora::WindowId id = *hub.CreateWindow(QStringLiteral("plugins"));

  QElapsedTimer clock;
  clock.start();
  kavora::WindowEngine engine(&hub, id);
  kavora::PluginsViewModel::Options options;
  options.plugins_dir = home.filePath(QStringLiteral("plugins"));
  options.site_origin = server.origin();
  auto* plugins = new kavora::PluginsViewModel(&engine.controller(), std::move(options), &engine);
  engine.engine().rootContext()->setContextProperty(QStringLiteral("pluginsModel"), plugins);
  auto* view_model = new kavora::WindowViewModel(&engine.controller(), false, &engine);
  QString error;
  if (!engine.Load(QUrl(QStringLiteral("qrc:/kavora/ui/qml/PluginsWindow.qml")), view_model,
                   &error)) {
    std::fprintf(stderr, "cannot load the plugins window: %s\n", qPrintable(error));
    return 2;
  }
  engine.ApplyOptions(*kavora::SecondaryWindowOptions(kavora::WindowKind::kPlugins));
  engine.Show(true);

  // Shown: the catalogue fetched and its list (or error panel) laid out in a frame.
  bool frame_after_catalogue = false;
  QObject::connect(engine.window(), &QQuickWindow::frameSwapped, &app, [&] {
    if (plugins->marketplaceState() != QLatin1String("loading")) frame_after_catalogue = true;
  });
  qint64 open_ms = -1;
  qint64 quit_ms = -1;
  qint64 signalled_at = -1;
  QTimer poll;
  poll.setInterval(5);
  QObject::connect(&poll, &QTimer::timeout, &app, [&] {
    if (clock.elapsed() > 60'000) app.exit(3);
    if (open_ms >= 0 || !frame_after_catalogue) return;
    open_ms = clock.elapsed();
    if (scroll) {
      if (auto* list = engine.window()->findChild<QQuickItem*>(QStringLiteral("marketplaceList"))) {
        QMetaObject::invokeMethod(list, "positionViewAtEnd");
      }
    }
    // Once the list is on screen the app is asked to leave, as at logout.
    QTimer::singleShot(200, &app, [&] {
      signalled_at = clock.elapsed();
      ::kill(::getpid(), SIGTERM);
    });
  });
  poll.start();
  const int code = app.exec();
  if (signalled_at >= 0) quit_ms = clock.elapsed() - signalled_at;
  const double peak = bench::PeakRssMiB();

  auto* list = engine.window() != nullptr
                   ? engine.window()->findChild<QQuickItem*>(QStringLiteral("marketplaceList"))
                   : nullptr;
  const nlohmann::json result = {
      {"entries", entries},
      {"catalogue_bytes", catalogue.size()},
      {"state", plugins->marketplaceState().toStdString()},
      {"catalogue_error", plugins->catalogError().toStdString()},
      {"rows", plugins->marketplaceList()->rowCount()},
      {"tiles_made", list != nullptr
                         ? list->property("contentItem").value<QQuickItem*>()->childItems().size()
                         : -1},
      {"open_ms", open_ms},
      {"quit_after_sigterm_ms", quit_ms},
      {"exit_code", code},
      {"peak_rss_mib", peak},
      {"max_rss_mib", max_rss},
  };
  std::printf("%s\n", result.dump(2).c_str());
  const bool ok = open_ms >= 0 && code == 128 + SIGTERM && peak >= 0 && peak < max_rss;
  return ok ? 0 : 1;
}
