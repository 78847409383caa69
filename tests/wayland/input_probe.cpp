// A client window for the portal tests: one full-screen window that prints, one line each
// on standard output, the pointer motion, buttons, scrolling and keys it receives. Run
// with QT_QPA_PLATFORM=wayland as a native Wayland client (the headless GNOME session),
// or with QT_QPA_PLATFORM=xcb as an X11 client of a compositor's Xwayland (KDE's).
//   ready                      the window is shown
//   move <x> <y>               pointer position in the window
//   press|release <button>     1 left, 2 right
//   wheel <dx> <dy>            pixel delta when given, else angle delta (positive: up/left)
//   key <name> press|release <shift 0|1>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMouseEvent>
#include <QPainter>
#include <QRasterWindow>
#include <QTimer>
#include <QWheelEvent>
#include <cstdio>

namespace {

void Line(const QString& text) {
  std::fputs(qPrintable(text + QLatin1Char('\n')), stdout);
  std::fflush(stdout);
}

class ProbeWindow : public QRasterWindow {
 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter(this).fillRect(QRect(QPoint(), size()), Qt::darkCyan);
  }
  void exposeEvent(QExposeEvent* e) override {
    QRasterWindow::exposeEvent(e);
    if (isExposed() && !ready_) {
      ready_ = true;
      Line(QStringLiteral("ready"));
    }
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    Line(QStringLiteral("move %1 %2").arg(e->position().x()).arg(e->position().y()));
  }
  void mousePressEvent(QMouseEvent* e) override {
    Line(QStringLiteral("press %1").arg(Number(e->button())));
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    Line(QStringLiteral("release %1").arg(Number(e->button())));
  }
  void wheelEvent(QWheelEvent* e) override {
    QPoint d = e->pixelDelta().isNull() ? e->angleDelta() : e->pixelDelta();
    Line(QStringLiteral("wheel %1 %2").arg(d.x()).arg(d.y()));
  }
  void keyPressEvent(QKeyEvent* e) override { Key(e, "press"); }
  void keyReleaseEvent(QKeyEvent* e) override { Key(e, "release"); }

 private:
  static int Number(Qt::MouseButton b) {
    return b == Qt::LeftButton ? 1 : b == Qt::RightButton ? 2 : 0;
  }
  static void Key(QKeyEvent* e, const char* what) {
    QString name = QKeySequence(e->key()).toString().toLower();
    Line(QStringLiteral("key %1 %2 %3")
             .arg(name, QLatin1String(what))
             .arg(e->modifiers().testFlag(Qt::ShiftModifier) ? 1 : 0));
  }
  bool ready_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  ProbeWindow window;
  window.setTitle(QStringLiteral("padwire input probe"));
  window.showFullScreen();
  return app.exec();
}
