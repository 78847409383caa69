// The desktop's consent to remote interaction on Wayland: one session of
// org.freedesktop.portal.RemoteDesktop (xdg-desktop-portal) and the input it carries.
//
// This header is the interface of the shared object libpadwire_portal.so. Both
// libpadwire.so (which injects) and the app's permission plugin (which asks for consent)
// link it dynamically, so a process holds exactly one session that both of them see; its
// interface therefore uses only standard types.
//
// Nothing here starts a session by itself: only Request() does, and the desktop then
// shows its own consent dialog. Input sent without an active session is refused with a
// text that says why.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#define PADWIRE_PORTAL_API __attribute__((visibility("default")))

namespace padwire::core::native::portal {

inline constexpr char kPortalService[] = "org.freedesktop.portal.Desktop";
inline constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
inline constexpr char kRemoteDesktopInterface[] = "org.freedesktop.portal.RemoteDesktop";

// Device types of SelectDevices and linux/input-event-codes.h buttons.
inline constexpr uint32_t kDeviceKeyboard = 1;
inline constexpr uint32_t kDevicePointer = 2;
inline constexpr int32_t kButtonLeft = 0x110;
inline constexpr int32_t kButtonRight = 0x111;

// Input events are queued for the session's thread and sent without waiting for the
// portal; at most this many wait while a call is in flight (adjacent motions and adjacent
// scrolls are summed into one, and motion is dropped first when the queue is full).
inline constexpr size_t kMaxQueuedInput = 256;

// One input event of the session.
struct InputEvent {
  enum class Kind : uint8_t { kMotion, kButton, kAxis, kKeysym };
  Kind kind = Kind::kMotion;
  // Motion in pixels; scroll in the compositor's axis units (a wheel notch is 10), positive
  // dy scrolling the content down and positive dx right, whatever the desktop's own sign.
  double dx = 0;
  double dy = 0;
  int32_t code = 0;  // evdev button or keysym
  bool pressed = false;

  static InputEvent Motion(double dx, double dy) { return {Kind::kMotion, dx, dy, 0, false}; }
  static InputEvent Axis(double dx, double dy) { return {Kind::kAxis, dx, dy, 0, false}; }
  static InputEvent Button(int32_t button, bool pressed) {
    return {Kind::kButton, 0, 0, button, pressed};
  }
  static InputEvent Keysym(uint32_t keysym, bool pressed) {
    return {Kind::kKeysym, 0, 0, static_cast<int32_t>(keysym), pressed};
  }
};

enum class State {
  kIdle,         // never asked, or closed by us (StopUDP)
  kAsking,       // the session is being set up; the desktop may be showing its dialog
  kActive,       // the user allowed remote interaction
  kRefused,      // the user cancelled the desktop's dialog
  kEnded,        // the desktop closed the session (revoked, compositor restarted)
  kUnavailable,  // no session bus or no RemoteDesktop portal on it
};

struct SessionStatus {
  State state = State::kIdle;
  // Why input is refused now; empty while active.
  std::string reason;
  // The portal's interface version once known (2 and later keep consent across sessions).
  uint32_t version = 0;
  // The desktop's portal backend of the session ("gnome", "kde", ...; empty: not known).
  std::string desktop;
};

class PADWIRE_PORTAL_API RemoteDesktop {
 public:
  // `bus_address` empty: the user's session bus (DBUS_SESSION_BUS_ADDRESS). The
  // connection and its thread are made on first use.
  explicit RemoteDesktop(std::string bus_address = {});
  ~RemoteDesktop();
  RemoteDesktop(const RemoteDesktop&) = delete;
  RemoteDesktop& operator=(const RemoteDesktop&) = delete;

  // The one instance of this process.
  static RemoteDesktop& Process();

  SessionStatus GetStatus() const;
  // Where the restore token of a version 2 portal is kept (mode 0600); empty: not kept.
  void SetTokenFile(std::string path);

  // The window the desktop's dialog belongs to ("x11:<hex XID>", "wayland:<handle>";
  // empty: none), so that the dialog opens over it with the keyboard focus.
  void SetParentWindow(std::string parent);
  // For tests: how long an unanswered request for consent is waited for (2 minutes; an ask
  // under way follows a new limit), and how long an input call's reply (3 s, the phone's
  // deadline; a later one ends the session).
  void SetLimits(std::chrono::milliseconds ask, std::chrono::milliseconds input_reply);
  // For tests: called on the session's thread once the desktop's answer to a step of the
  // ask ("CreateSession", "SelectDevices", "Start") has been read, before the step after it
  // runs; a Close() or the ask limit can then be placed exactly between the two.
  void SetAnswerHook(std::function<void(const std::string& step)> hook);

  // Starts a session unless one is active or being set up: the desktop asks the user
  // (without a dialog when a kept restore token is still valid). Returns at once. An
  // unanswered request ends after the ask limit in kIdle, from which it can be made again.
  void Request();
  // Request() only when a kept restore token can make it silent (a start at login).
  void Restore();
  // Releases what the session holds down, ends it (Session.Close) and forgets it; the
  // next Request() asks again. Returns at once. An answer of the desktop that was under way
  // is dropped, so the session stays closed whatever the desktop answers after it.
  void Close();
  // Called (on the session's thread) after each state change; 0 removes nothing.
  uint64_t AddListener(std::function<void(const SessionStatus&)> listener);
  void RemoveListener(uint64_t id);
  // Waits until `done` holds for the status or the time passes; for callers that must
  // know the outcome (tests, a blocking check).
  bool WaitFor(const std::function<bool(const SessionStatus&)>& done,
               std::chrono::milliseconds limit);

  // Queues input for the session's thread and returns at once: an empty text once queued,
  // else why nothing was queued (no active session, or too much input waiting). The
  // events of one call are queued together or not at all, so that a click or a shortcut
  // is never cut in two. A failed call to the portal ends the session; buttons and keys
  // still held down (a release counts only once the portal took it) are then released,
  // latest first, as they are when the session is closed.
  std::string Send(const std::vector<InputEvent>& events);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The reason of an ask that the desktop's dialog left unanswered (state kIdle).
inline constexpr char kReasonUnanswered[] =
    "the desktop's consent dialog was not answered: open Kavora PC and allow remote control "
    "again";

// The user-visible reason of a status (empty for an active session).
PADWIRE_PORTAL_API std::string ReasonFor(State state);

}  // namespace padwire::core::native::portal
