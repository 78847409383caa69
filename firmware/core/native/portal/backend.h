// Which facility injects input in this session: XTest on X11, the RemoteDesktop portal
// on Wayland (where XTest reaches only XWayland windows).
#pragma once

namespace padwire::core::native::portal {

enum class InputBackend { kX11, kPortal };

// A Wayland session (a WAYLAND_DISPLAY, or XDG_SESSION_TYPE "wayland") uses the portal,
// even when XWayland offers a DISPLAY; anything else keeps XTest.
InputBackend ChooseInputBackend(const char* wayland_display, const char* session_type);
InputBackend InputBackendOfSession();

}  // namespace padwire::core::native::portal
