/*
 * Decides between portal and XTest input from two environment strings, read afresh on each
 * InputBackendOfSession call.
 */
#include "firmware/core/native/portal/backend.h"

#include <cstdlib>
#include <string_view>

namespace padwire::core::native::portal {

InputBackend ChooseInputBackend(const char* wayland_display, const char* session_type) {
  // An empty value counts as unset, leaving the choice to session_type.
  if (wayland_display != nullptr && *wayland_display != '\0') return InputBackend::kPortal;
  // The null test must come first: a string_view cannot be built from null.
  if (session_type != nullptr && std::string_view(session_type) == "wayland") {
    return InputBackend::kPortal;
  }
  return InputBackend::kX11;
}

InputBackend InputBackendOfSession() {
  return ChooseInputBackend(std::getenv("WAYLAND_DISPLAY"), std::getenv("XDG_SESSION_TYPE"));
}

}  // namespace padwire::core::native::portal
