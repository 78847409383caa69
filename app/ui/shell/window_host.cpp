/*
 * Keeps one heap-allocated engine per window id in step with the hub: the hub's factory call
 * builds an engine, and its signals show, hide or destroy it. Closing goes round through the hub,
 * whose removal signal comes back here to delete the engine. The registration and entry callbacks
 * are read during the build, so they have to be set before the hub creates a window.
 */
#include "app/ui/shell/window_host.h"

#include "app/ui/shell/window_methods.h"

namespace kavora {

WindowHost::WindowHost(WindowHub* hub, QObject* parent) : QObject(parent), hub_(hub) {
  hub_->SetWindowFactory([this](WindowId id, const QString&) { return Build(id); });
  connect(hub_, &WindowHub::showRequested, this, [this](qint64 id, bool focus) {
    if (WindowEngine* e = Engine(id)) e->Show(focus);
  });
  connect(hub_, &WindowHub::hideRequested, this, [this](qint64 id) {
    if (WindowEngine* e = Engine(id)) e->Hide();
  });
  connect(hub_, &WindowHub::windowRemoved, this, [this](qint64 id) { Destroy(id); });
}

WindowHost::~WindowHost() {
  // The factory captures this host, so the hub has to let go of it first.
  hub_->SetWindowFactory(nullptr);
  for (auto& [id, engine] : engines_) delete engine;
}

WindowEngine* WindowHost::Engine(WindowId id) const {
  auto it = engines_.find(id);
  return it == engines_.end() ? nullptr : it->second;
}

bool WindowHost::AnyWindowVisible() const {
  for (const auto& [id, engine] : engines_) {
    if (engine->window() != nullptr && engine->window()->isVisible()) return true;
  }
  return false;
}

void WindowHost::Reopen() {
  if (AnyWindowVisible()) return;
  if (std::optional<WindowId> main = FindMainWindow(*hub_)) hub_->FocusWindow(*main);
}

QString WindowHost::OpenWindow(const QString& argument) {
  const std::optional<WindowId> main = FindMainWindow(*hub_);
  WindowEngine* engine = main ? Engine(*main) : nullptr;
  if (engine == nullptr) return QStringLiteral("the main window is not open");
  return OpenSecondaryWindow(engine->controller(), argument);
}

QString WindowHost::Build(WindowId id) {
  auto* engine = new WindowEngine(hub_, id);
  // Entered before the callbacks run, so that Destroy finds and frees the engine of a failed
  // build.
  engines_[id] = engine;
  if (registration_) registration_(*engine);
  const QString error = entry_ ? entry_(*engine) : QString();
  if (!error.isEmpty()) return error;  // the hub removes the window, which destroys it
  connect(engine, &WindowEngine::closed, this, [this, id] { hub_->RemoveWindow(id); });
  return QString();
}

void WindowHost::Destroy(WindowId id) {
  auto it = engines_.find(id);
  if (it == engines_.end()) return;
  WindowEngine* engine = it->second;
  engines_.erase(it);
  // Deferred, because the removal can start from the engine's own closed signal, which is then
  // still on the stack.
  engine->deleteLater();
}

}  // namespace kavora
