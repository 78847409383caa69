// The frame an X11 window manager draws around a window. It announces the frame in the
// window's _NET_FRAME_EXTENTS property, often only after the window was sized and placed;
// this reads it, asks for it ahead of mapping and calls back when it arrives or changes,
// so that the window can be fitted again. Inert off X11.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QMargins>
#include <QPointer>
#include <QWindow>
#include <cstdint>
#include <functional>
#include <optional>

struct xcb_connection_t;

namespace kavora {

class X11Frame : public QAbstractNativeEventFilter {
 public:
  // `changed` runs from the event loop, after the property has changed.
  X11Frame(QWindow* window, std::function<void()> changed);
  ~X11Frame() override;
  X11Frame(const X11Frame&) = delete;
  X11Frame& operator=(const X11Frame&) = delete;

  // True on X11 (the app runs on the xcb platform).
  bool active() const { return connection_ != nullptr; }
  // Whether a window manager runs on the display (one that says so, as EWMH asks).
  bool WindowManagerRunning() const;
  // Asks the window manager for the frame it will draw (_NET_REQUEST_FRAME_EXTENTS), so
  // that it may arrive before the window is mapped.
  void Request() const;
  // The frame in the window's device-independent pixels; none until the window manager
  // has set it.
  std::optional<QMargins> Read() const;

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;

 private:
  std::uint32_t Atom(const char* name) const;

  QPointer<QWindow> window_;
  std::function<void()> changed_;
  xcb_connection_t* connection_ = nullptr;
  std::uint32_t window_id_ = 0;
  std::uint32_t root_ = 0;
  std::uint32_t extents_atom_ = 0;
};

}  // namespace kavora
