/*
 * Tracks one window's frame over the xcb connection that Qt itself uses. The constructor gathers
 * the connection, window id, root and atom, then installs an event filter; a null connection_
 * marks the inactive state, in which the public queries return early. Request gets no direct
 * answer: the result arrives as a property change, which nativeEventFilter turns into a queued
 * changed_ call, and Read then fetches the values.
 */
#include "app/ui/shell/x11_frame.h"

#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace kavora {

namespace {

// xcb allocates replies with malloc and leaves them to the caller, so they must be released with
// free, not delete.
struct FreeReply {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

}  // namespace

X11Frame::X11Frame(QWindow* window, std::function<void()> changed)
    : window_(window), changed_(std::move(changed)) {
  // Only on the X11 platform itself: others (offscreen) may offer an X11 interface too.
  if (qGuiApp == nullptr || window == nullptr ||
      QGuiApplication::platformName() != QLatin1String("xcb")) {
    return;
  }
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 == nullptr || x11->connection() == nullptr) return;
  connection_ = x11->connection();
  // winId() creates the native window if there is none yet, so the id is usable before the window
  // is shown.
  window_id_ = static_cast<std::uint32_t>(window->winId());
  if (const xcb_setup_t* setup = xcb_get_setup(connection_)) {
    root_ = xcb_setup_roots_iterator(setup).data->root;
  }
  // Needs connection_, and must come before the filter is installed, because the filter compares
  // events with this atom.
  extents_atom_ = Atom("_NET_FRAME_EXTENTS");
  QCoreApplication::instance()->installNativeEventFilter(this);
}

X11Frame::~X11Frame() {
  if (connection_ != nullptr && QCoreApplication::instance() != nullptr) {
    QCoreApplication::instance()->removeNativeEventFilter(this);
  }
}

// Blocks for a round trip to the server and needs a non-null connection_. The 0 argument means the
// atom is created if it does not exist, so XCB_ATOM_NONE comes back only when the request fails.
std::uint32_t X11Frame::Atom(const char* name) const {
  const xcb_intern_atom_cookie_t cookie = xcb_intern_atom(
      connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
  const Reply<xcb_intern_atom_reply_t> reply(
      xcb_intern_atom_reply(connection_, cookie, nullptr));
  return reply ? reply->atom : static_cast<std::uint32_t>(XCB_ATOM_NONE);
}

bool X11Frame::WindowManagerRunning() const {
  if (connection_ == nullptr) return false;
  // The requested length counts 32-bit units, so 1 asks for a single window id; the length checked
  // below is in bytes, hence 4. An absent property has a different type and gives false.
  const xcb_get_property_cookie_t cookie = xcb_get_property(
      connection_, 0, root_, Atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 0, 1);
  const Reply<xcb_get_property_reply_t> reply(
      xcb_get_property_reply(connection_, cookie, nullptr));
  return reply && reply->type == XCB_ATOM_WINDOW && xcb_get_property_value_length(reply.get()) >= 4;
}

void X11Frame::Request() const {
  if (connection_ == nullptr) return;
  xcb_client_message_event_t event;
  std::memset(&event, 0, sizeof event);
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window_id_;
  event.type = Atom("_NET_REQUEST_FRAME_EXTENTS");
  // Sent to the root window with the substructure masks because that is where a window manager
  // listens; event.window says which window is meant.
  xcb_send_event(connection_, 0, root_,
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&event));
  // xcb buffers requests, and no reply is awaited here that would push this one out.
  xcb_flush(connection_);
}

std::optional<QMargins> X11Frame::Read() const {
  if (connection_ == nullptr || window_.isNull()) return std::nullopt;
  const xcb_get_property_cookie_t cookie =
      xcb_get_property(connection_, 0, window_id_, extents_atom_, XCB_ATOM_CARDINAL, 0, 4);
  const Reply<xcb_get_property_reply_t> reply(
      xcb_get_property_reply(connection_, cookie, nullptr));
  // Four 32-bit values make 16 bytes; a missing or shorter property counts as no frame rather than
  // as zero margins.
  if (!reply || reply->type != XCB_ATOM_CARDINAL || reply->format != 32 ||
      xcb_get_property_value_length(reply.get()) != 16) {
    return std::nullopt;
  }
  // Left, right, top, bottom, in the screen's pixels; the window counts in its own,
  // rounded up so that the frame is never underestimated.
  const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
  const qreal ratio = window_->devicePixelRatio() > 0 ? window_->devicePixelRatio() : 1.0;
  // For example, 37 screen pixels at a ratio of 1.5 are 24.67, which becomes 25.
  auto scaled = [ratio](std::uint32_t px) {
    return static_cast<int>(std::ceil(static_cast<qreal>(px) / ratio));
  };
  // QMargins takes left, top, right, bottom, so the middle two values swap: {1, 2, 30, 4} at ratio
  // 1 gives left 1, top 30, right 2, bottom 4.
  return QMargins(scaled(v[0]), scaled(v[2]), scaled(v[1]), scaled(v[3]));
}

bool X11Frame::nativeEventFilter(const QByteArray& type, void* message, qintptr* /*result*/) {
  if (type != "xcb_generic_event_t") return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  // The top bit only marks events sent by another client, so it is masked off before comparing.
  if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
  const auto* property = reinterpret_cast<const xcb_property_notify_event_t*>(event);
  if (property->window != window_id_ || property->atom != extents_atom_) return false;
  // After Qt has seen the event too: it keeps its own copy of the frame.
  if (changed_ && !window_.isNull()) {
    // With the window as context, a queued call is dropped if the window is destroyed before it
    // runs.
    QMetaObject::invokeMethod(window_.data(), changed_, Qt::QueuedConnection);
  }
  // Returning false even for a match lets Qt go on to process the event.
  return false;
}

}  // namespace kavora
