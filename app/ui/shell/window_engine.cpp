#include "app/ui/shell/window_engine.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QQmlContext>
#include <QScreen>

#include "app/ui/theme/icon_provider.h"

namespace kavora {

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
  window_->setMinimumSize(options.minimum);
  window_->resize(options.size);
  if (options.centred) {
    if (QScreen* screen = window_->screen()) {
      const QRect area = screen->availableGeometry();
      window_->setPosition(area.center() -
                           QPoint(options.size.width() / 2, options.size.height() / 2));
    }
  }
}

void WindowEngine::ApplyMainWindowFrame() {
  if (!window_) return;
  window_->setMinimumSize(kMainWindowMinimum);
  window_->setMaximumSize(kMainWindowMaximum);
  window_->resize(FitMainWindowSize(window_->size()));
}

void WindowEngine::Show(bool focus) {
  if (!window_) return;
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
  // Ctrl+W closes a secondary window, as its close button does (also from within a
  // dialog); the close waits until the key event is done with the window.
  if (watched == window_ && event->type() == QEvent::KeyPress && !prevent_close_) {
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_W && key->modifiers() == Qt::ControlModifier) {
      QMetaObject::invokeMethod(window_.data(), &QWindow::close, Qt::QueuedConnection);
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
