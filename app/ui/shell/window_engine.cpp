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

// Room for a window manager's frame before it is known (a title bar and thin borders,
// with some to spare), so that a window placed before its frame arrives already fits.
constexpr QMargins kAssumedFrame(8, 40, 8, 8);

// The largest frame of the app's other windows on screen; none when none is known.
QMargins OtherWindowsFrame(const QWindow& window) {
  QMargins frame;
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
  x11_frame_.reset();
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
  wanted_ = options.size;
  placing_ = options.centred ? Placing::kCentre : Placing::kSizeOnly;
  WatchFrame();
  Place(placing_, wanted_);
}

void WindowEngine::ApplyMainWindowFrame() {
  if (!window_) return;
  minimum_ = kMainWindowMinimum;
  window_->setMaximumSize(kMainWindowMaximum);
  wanted_ = FitMainWindowSize(window_->size());
  // Where it goes is the window manager's choice; its size must leave room for the frame.
  placing_ = Placing::kSizeOnly;
  WatchFrame();
  Place(placing_, wanted_);
}

void WindowEngine::WatchFrame() {
  if (x11_frame_ || !window_) return;
  auto frame = std::make_unique<X11Frame>(window_.data(), [this] { FitToFrame(); });
  if (!frame->active()) return;
  x11_frame_ = std::move(frame);
  x11_frame_->Request();
}

QMargins WindowEngine::Frame() const {
  if (x11_frame_) {
    // On X11 the window manager's word, else none when no window manager runs.
    if (std::optional<QMargins> frame = x11_frame_->Read()) return *frame;
    if (!x11_frame_->WindowManagerRunning()) return QMargins();
  } else if (const QMargins frame = window_->frameMargins(); !frame.isNull()) {
    return frame;
  }
  const QMargins others = OtherWindowsFrame(*window_);
  return others.isNull() ? kAssumedFrame : others;
}

void WindowEngine::FitToFrame() {
  if (!window_ || !x11_frame_ || !x11_frame_->Read()) return;
  if (!fitted_to_frame_) {
    fitted_to_frame_ = true;
    Place(placing_, wanted_);
  }
  // Where an unmapped window lies is not known yet: the window manager places it.
  QScreen* screen = window_->screen();
  if (screen != nullptr && window_->isExposed() &&
      !screen->availableGeometry().contains(window_->geometry().marginsAdded(Frame()))) {
    Place(Placing::kKeepInside, window_->size());
  }
}

void WindowEngine::Place(Placing placing, QSize wanted) {
  QScreen* screen = window_->screen();
  if (screen == nullptr) {
    window_->setMinimumSize(minimum_);
    return;
  }
  const WindowPlacement placement =
      PlaceWithin(screen->availableGeometry(), Frame(), wanted, minimum_,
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
    if (x11_frame_) {
      FitToFrame();
    } else if (QScreen* screen = window_->screen();
               screen != nullptr &&
               !screen->availableGeometry().contains(window_->frameGeometry())) {
      Place(Placing::kKeepInside, window_->size());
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
