#include "app/ui/shell/window_engine.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMargins>
#include <QQmlContext>
#include <QQuickItem>
#include <QRect>
#include <QScreen>
#include <algorithm>
#include <optional>

#include "app/ui/theme/icon_provider.h"

namespace kavora {

namespace {

// The window manager's frame around the window. Before the window is first on screen it is
// not known: the largest frame of the app's windows on screen stands in (none: no frame).
QMargins FrameOf(const QWindow& window) {
  QMargins frame = window.frameMargins();
  if (!frame.isNull()) return frame;
  for (const QWindow* other : QGuiApplication::topLevelWindows()) {
    if (other == &window || !other->isVisible()) continue;
    const QMargins m = other->frameMargins();
    frame = QMargins(std::max(frame.left(), m.left()), std::max(frame.top(), m.top()),
                     std::max(frame.right(), m.right()), std::max(frame.bottom(), m.bottom()));
  }
  return frame;
}

// Whether the key event was sent from within a popup (a dialog, an open list), which then
// has the first say over Escape.
bool InPopup(const QQuickWindow& window) {
  for (const QQuickItem* item = window.activeFocusItem(); item != nullptr;
       item = item->parentItem()) {
    if (qstrcmp(item->metaObject()->className(), "QQuickPopupItem") == 0) return true;
  }
  return false;
}

}  // namespace

WindowEngine::WindowEngine(WindowHub* hub, WindowId id, QObject* parent)
    : QObject(parent),
      engine_(std::make_unique<QQmlApplicationEngine>()),
      controller_(new WindowController(hub, id, this)) {
  engine_->addImageProvider(QString::fromLatin1(kIconProviderId), new IconProvider());  // owned
}

WindowEngine::~WindowEngine() {
  if (window_) window_->removeEventFilter(this);
  // The engine deletes the window it created.
  engine_.reset();
}

bool WindowEngine::Load(const QUrl& url, QObject* view_model, QString* error,
                        const QVariantMap& extra) {
  QStringList warnings;
  connect(engine_.get(), &QQmlEngine::warnings, this, [&warnings](const QList<QQmlError>& list) {
    for (const QQmlError& e : list) warnings.append(e.toString());
  });
  QVariantMap properties = extra;
  properties.insert(QStringLiteral("viewModel"), QVariant::fromValue(view_model));
  engine_->setInitialProperties(properties);
  engine_->load(url);
  disconnect(engine_.get(), &QQmlEngine::warnings, this, nullptr);
  const QList<QObject*> roots = engine_->rootObjects();
  window_ = roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(roots.first());
  if (window_.isNull()) {
    if (error != nullptr) {
      *error = warnings.isEmpty() ? QStringLiteral("cannot load ") + url.toString()
                                  : warnings.join(QLatin1Char('\n'));
    }
    return false;
  }
  window_->installEventFilter(this);
  return true;
}

void WindowEngine::ApplyOptions(const WindowOptions& options) {
  if (!window_) return;
  window_->setTitle(options.title);
  minimum_ = options.minimum;
  window_->resize(options.size);
  Place(options.centred ? Placing::kCentre : Placing::kSizeOnly);
}

void WindowEngine::ApplyMainWindowFrame() {
  if (!window_) return;
  minimum_ = kMainWindowMinimum;
  window_->setMaximumSize(kMainWindowMaximum);
  window_->resize(FitMainWindowSize(window_->size()));
  // Where it goes is the window manager's choice; its size must leave room for the frame.
  Place(Placing::kSizeOnly);
}

void WindowEngine::Place(Placing placing) {
  QScreen* screen = window_->screen();
  if (screen == nullptr) {
    window_->setMinimumSize(minimum_);
    return;
  }
  const WindowPlacement placement =
      PlaceWithin(screen->availableGeometry(), FrameOf(*window_), window_->size(), minimum_,
                  placing == Placing::kCentre ? std::nullopt
                                              : std::optional<QPoint>(window_->position()));
  window_->setMinimumSize(placement.minimum);
  if (placing == Placing::kSizeOnly) {
    window_->resize(placement.geometry.size());
  } else {
    window_->setGeometry(placement.geometry);
  }
}

void WindowEngine::Show(bool focus) {
  if (!window_) return;
  // show() leaves a minimised window minimised: it comes back first.
  if (window_->windowStates() & Qt::WindowMinimized) {
    window_->setWindowStates(window_->windowStates() & ~Qt::WindowMinimized);
  }
  // Once on screen the real frame is known, and the window is kept within the screen.
  fit_on_expose_ = !window_->isVisible();
  window_->show();
  if (focus) {
    window_->raise();
    window_->requestActivate();
  }
}

void WindowEngine::Hide() {
  if (window_) window_->hide();
}

bool WindowEngine::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_ && event->type() == QEvent::Expose && fit_on_expose_ &&
      window_->isExposed()) {
    fit_on_expose_ = false;
    if (QScreen* screen = window_->screen();
        screen != nullptr && !screen->availableGeometry().contains(window_->frameGeometry())) {
      Place(Placing::kKeepInside);
    }
  }
  if (watched == window_ && event->type() == QEvent::KeyPress && !delivering_key_) {
    const auto* key = static_cast<QKeyEvent*>(event);
    // Ctrl+W closes the window as its close button does (the main window hides or
    // minimises), also from within a dialog; Ctrl+Q quits from any window. Both wait until
    // the key event is done with the window.
    if (key->modifiers() == Qt::ControlModifier && key->key() == Qt::Key_W) {
      QMetaObject::invokeMethod(window_.data(), &QWindow::close, Qt::QueuedConnection);
      return true;
    }
    if (key->modifiers() == Qt::ControlModifier && key->key() == Qt::Key_Q && quit_) {
      QMetaObject::invokeMethod(this, quit_, Qt::QueuedConnection);
      return true;
    }
    // Escape closes a secondary window, as preference windows do, once no dialog or open
    // list has taken it: the window's controls get it first.
    if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier && !prevent_close_ &&
        !InPopup(*window_)) {
      delivering_key_ = true;
      QCoreApplication::sendEvent(window_.data(), event);
      delivering_key_ = false;
      if (!event->isAccepted()) {
        QMetaObject::invokeMethod(window_.data(), &QWindow::close, Qt::QueuedConnection);
      }
      return true;
    }
  }
  if (watched == window_ && event->type() == QEvent::Close) {
    if (prevent_close_) {
      event->ignore();
      if (minimize_on_close_) {
        window_->showMinimized();
      } else {
        window_->hide();
      }
      return true;
    }
    // Closed for good: the engine goes once the event has been handled.
    QMetaObject::invokeMethod(this, &WindowEngine::closed, Qt::QueuedConnection);
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace kavora
