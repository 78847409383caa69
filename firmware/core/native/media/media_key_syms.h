// The XF86 keysyms of the design's media-key numbers, shared by the X11 and portal sinks.
#pragma once

#include <X11/XF86keysym.h>

#include <cstdint>
#include <optional>

#include "firmware/core/native/media/media.h"

namespace padwire::core::native::media {

struct MediaKeySym {
  uint32_t sym;
  const char* name;
};

inline std::optional<MediaKeySym> MediaKeySymFor(int key) {
  switch (key) {
    case kKeyPlayPause:
      return MediaKeySym{XF86XK_AudioPlay, "XF86AudioPlay"};
    case kKeyFastForward:
      return MediaKeySym{XF86XK_AudioNext, "XF86AudioNext"};
    case kKeyRewind:
      return MediaKeySym{XF86XK_AudioPrev, "XF86AudioPrev"};
    case kKeySoundUp:
      return MediaKeySym{XF86XK_AudioRaiseVolume, "XF86AudioRaiseVolume"};
    case kKeySoundDown:
      return MediaKeySym{XF86XK_AudioLowerVolume, "XF86AudioLowerVolume"};
    default:
      return std::nullopt;
  }
}

}  // namespace padwire::core::native::media
