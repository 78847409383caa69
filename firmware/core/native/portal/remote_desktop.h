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
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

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
inline constexpr uint32_t kAxisVertical = 0;
inline constexpr uint32_t kAxisHorizontal = 1;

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

  // Starts a session unless one is active or being set up: the desktop asks the user
  // (without a dialog when a kept restore token is still valid). Returns at once.
  void Request();
  // Request() only when a kept restore token can make it silent (a start at login).
  void Restore();
  // Ends the session (Session.Close) and forgets it; the next Request() asks again.
  void Close();
  // Called (on the session's thread) after each state change; 0 removes nothing.
  uint64_t AddListener(std::function<void(const SessionStatus&)> listener);
  void RemoveListener(uint64_t id);
  // Waits until `done` holds for the status or the time passes; for callers that must
  // know the outcome (tests, a blocking check).
  bool WaitFor(const std::function<bool(const SessionStatus&)>& done,
               std::chrono::milliseconds limit);

  // Input. Each returns an empty text on success, else why it was not sent.
  std::string PointerMotion(double dx, double dy);
  std::string PointerButton(int32_t button, bool pressed);
  // Smooth scroll in pixels (positive dy scrolls down, positive dx right), ended by a
  // finish flag so that kinetic scrolling does not run on.
  std::string PointerAxis(double dx, double dy);
  std::string PointerAxisDiscrete(uint32_t axis, int32_t steps);
  std::string KeyboardKeysym(uint32_t keysym, bool pressed);
  std::string KeyboardKeycode(int32_t keycode, bool pressed);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The user-visible reason of a status (empty for an active session).
PADWIRE_PORTAL_API std::string ReasonFor(State state);

}  // namespace padwire::core::native::portal
