// Built-in capabilities over recording fakes, so that a server can start in a test
// without touching this machine's desktop.
#pragma once

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "firmware/base/clock.h"
#include "firmware/core/core.h"
#include "firmware/core/native/keyboard/keyboard_fake.h"
#include "firmware/core/native/media/media_fake.h"
#include "firmware/core/native/pointer/pointer_fake.h"

namespace padwire::faults {

inline core::Backends FakeBackends() {
  core::Backends b;
  b.pointer = std::make_shared<core::native::pointer::RecordingInjector>();
  b.keyboard = std::make_shared<core::native::keyboard::RecordingInjector>();
  b.media = std::make_shared<core::native::media::RecordingInjector>();
  b.media_snapshot = [](const Deadline&) -> capability::CapResult<nlohmann::json> {
    return nlohmann::json::object();
  };
  b.list_apps = [](const Deadline&) -> Result<std::vector<core::native::apps::Application>> {
    return std::vector<core::native::apps::Application>{};
  };
  b.open_app = [](std::string_view, const Deadline&) { return Error(); };
  b.clock = Clock::Real();
  return b;
}

}  // namespace padwire::faults
