// Media keys through XTest: play/pause, fast forward and rewind become XF86AudioPlay,
// XF86AudioNext and XF86AudioPrev, which MPRIS-aware desktops route to the player.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "firmware/core/native/keyboard/x11_connection.h"
#include "firmware/core/native/media/media.h"
#include "firmware/core/native/media/media_key_syms.h"

namespace padwire::core::native::media {
namespace {

class X11KeySink : public KeySink {
 public:
  Error PostMediaKey(int key) override {
    std::optional<MediaKeySym> k = MediaKeySymFor(key);
    if (!k) return Error::Format("unknown media key %d", key);
    bool mapped = false;
    Error err = conn_.Run([&](Display* d) {
      KeyCode code = XKeysymToKeycode(d, k->sym);
      if (code == 0) return;
      mapped = true;
      XTestFakeKeyEvent(d, code, True, CurrentTime);
      XTestFakeKeyEvent(d, code, False, CurrentTime);
    });
    if (err) return err;
    if (!mapped) return Error::Format("no key for %s on this X display", k->name);
    return Error();
  }

 private:
  keyboard::X11Connection conn_;
};

}  // namespace

std::shared_ptr<KeySink> NewX11KeySink() { return std::make_shared<X11KeySink>(); }

}  // namespace padwire::core::native::media
