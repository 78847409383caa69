// Media keys through the RemoteDesktop portal: the same XF86 keysyms as on X11, pressed
// and released as keyboard keysyms of the portal session.
#include <memory>
#include <optional>
#include <string>

#include "firmware/core/native/media/media.h"
#include "firmware/core/native/media/media_key_syms.h"
#include "firmware/core/native/portal/remote_desktop.h"

namespace padwire::core::native::media {
namespace {

class PortalKeySink : public KeySink {
 public:
  explicit PortalKeySink(portal::RemoteDesktop& desktop) : desktop_(desktop) {}

  Error PostMediaKey(int key) override {
    std::optional<MediaKeySym> k = MediaKeySymFor(key);
    if (!k) return Error::Format("unknown media key %d", key);
    std::string err = desktop_.Send(
        {portal::InputEvent::Keysym(k->sym, true), portal::InputEvent::Keysym(k->sym, false)});
    return err.empty() ? Error() : Error(err);
  }

 private:
  portal::RemoteDesktop& desktop_;
};

}  // namespace

std::shared_ptr<KeySink> NewPortalKeySink(portal::RemoteDesktop& desktop) {
  return std::make_shared<PortalKeySink>(desktop);
}

}  // namespace padwire::core::native::media
