// The built-in capabilities "core.apps", "core.keyboard", "core.media" and
// "core.pointer": their services over the native layer, the media cache and its topic
// publishing, and Register, which puts them into the capability gateway as owner "core".
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "firmware/base/clock.h"
#include "firmware/base/deadline.h"
#include "firmware/base/error.h"
#include "firmware/capability/gateway.h"
#include "firmware/core/media_service.h"
#include "firmware/core/native/apps/apps.h"
#include "firmware/core/native/keyboard/keyboard.h"
#include "firmware/core/native/pointer/pointer.h"

namespace padwire::core {

inline constexpr char kOwner[] = "core";

// The native layer the services call. Every member can be replaced (tests use the
// recording fakes of the native packages); a missing one makes that capability's calls
// fail with "capability_unavailable" instead of crashing.
struct Backends {
  std::shared_ptr<native::pointer::Injector> pointer;
  std::shared_ptr<native::keyboard::Injector> keyboard;
  std::shared_ptr<native::media::Injector> media;
  MediaService::SnapshotFn media_snapshot;
  std::function<Result<std::vector<native::apps::Application>>(const Deadline&)> list_apps;
  std::function<Error(std::string_view target, const Deadline&)> open_app;
  // Steady clock for the media cache's refresh throttle.
  std::shared_ptr<Clock> clock;
  // Ends the desktop's consent to input when the server stops (the portal session on
  // Wayland), so that the next start asks again; empty: nothing to end.
  std::function<void()> end_input_session;
};

// XTest or the RemoteDesktop portal (by the session's type), PulseAudio, playerctl and
// desktop entries of this machine; each opens its facility on first use, so building
// them never fails.
Backends DefaultBackends();

// What the server keeps for its lifetime. It refers to the gateway it was registered
// with and must not outlive it.
struct Services {
  std::shared_ptr<MediaService> media;
  std::function<void()> end_input_session;
  // A forced media refresh: the "core:media" poll job.
  capability::Status Refresh(const Deadline& ctx) const;
  // Called when the server stops.
  void EndInputSession() const {
    if (end_input_session) end_input_session();
  }
};

// Registers the four built-in capabilities with their providers as owner "core".
capability::CapResult<Services> Register(capability::Gateway& gateway);
capability::CapResult<Services> Register(capability::Gateway& gateway, Backends backends);

}  // namespace padwire::core
