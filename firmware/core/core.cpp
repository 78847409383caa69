/*
 * Puts services for pointer, keyboard, apps and media on top of native backends and registers them
 * with a capability gateway. Register builds the services, Wrap turns the first three into
 * providers, and MediaDispatcher does so for media. A missing pointer, keyboard or apps backend
 * does not stop registration: the service is still there, and calls that need the backend answer
 * that the capability is unavailable. The returned Services carries the media service and an
 * optional function that ends the input session.
 */
#include "firmware/core/core.h"

#include <map>
#include <utility>

#include "firmware/core/native/media/media.h"
#include "firmware/core/native/portal/backend.h"
#include "firmware/core/native/portal/remote_desktop.h"
#include "plugin-sdk/capabilities/generated/apps/apps.h"
#include "plugin-sdk/capabilities/generated/keyboard/keyboard.h"
#include "plugin-sdk/capabilities/generated/pointer/pointer.h"

namespace padwire::core {
namespace {

using capability::CapabilityError;
namespace appscap = padwire::capabilities::apps;
namespace keycap = padwire::capabilities::keyboard;
namespace ptrcap = padwire::capabilities::pointer;

// A native layer's error here means its facility is missing (no X display, no XTEST).
CapabilityError Unavailable(const char* capability, const Error& err) {
  // An empty Error means the backend itself is absent; the capability's name then serves as the
  // message.
  return CapabilityError::Make(capability::kCapabilityUnavailable,
                               err ? err.message() : std::string(capability));
}

class PointerService : public ptrcap::Provider {
 public:
  // A null injector leaves controller_ null, which each call tests before use.
  explicit PointerService(std::shared_ptr<native::pointer::Injector> injector)
      : controller_(injector ? std::make_unique<native::pointer::Controller>(injector, 1.0)
                             : nullptr) {}

  CapResult<ptrcap::Empty> Move(const Deadline&, const ptrcap::Motion& m) override {
    if (!controller_) return Unavailable(ptrcap::kCapability, Error());
    return Done(controller_->Move(m.dx, m.dy, m.sensitivity));
  }
  CapResult<ptrcap::Empty> Scroll(const Deadline&, const ptrcap::Motion& m) override {
    if (!controller_) return Unavailable(ptrcap::kCapability, Error());
    return Done(controller_->Scroll(m.dx, m.dy, m.sensitivity));
  }
  CapResult<ptrcap::Empty> Click(const Deadline&, const ptrcap::Click& c) override {
    if (!controller_) return Unavailable(ptrcap::kCapability, Error());
    return Done(c.double_click ? controller_->DoubleClick(c.button) : controller_->Click(c.button));
  }

 private:
  // Turns a controller's outcome into a reply: every error is reported as unavailable, success as
  // an empty value.
  static CapResult<ptrcap::Empty> Done(const Error& err) {
    if (err) return Unavailable(ptrcap::kCapability, err);
    return ptrcap::Empty{};
  }
  std::unique_ptr<native::pointer::Controller> controller_;
};

class KeyboardService : public keycap::Provider {
 public:
  explicit KeyboardService(std::shared_ptr<native::keyboard::Injector> injector)
      : controller_(injector ? std::make_unique<native::keyboard::Controller>(injector) : nullptr) {
  }

  CapResult<keycap::Empty> Press(const Deadline&, const keycap::Key& k) override {
    // The name is checked before the controller, so an unknown key is an argument error even
    // without a keyboard backend. Errors from Press below can then be reported as unavailable.
    if (!native::keyboard::KeyCodeForName(k.key)) {
      return CapabilityError::Make(capability::kInvalidArguments, "unsupported key");
    }
    if (!controller_) return Unavailable(keycap::kCapability, Error());
    if (Error err = controller_->Press(k.key)) return Unavailable(keycap::kCapability, err);
    return keycap::Empty{};
  }
  CapResult<keycap::Empty> Hotkey(const Deadline&, const keycap::Combo& c) override {
    if (!controller_) return Unavailable(keycap::kCapability, Error());
    Error err = controller_->PressCombo(c.combo);
    if (!err) return keycap::Empty{};
    // The controller reads the combination itself, so a bad text only shows up in its error. That
    // one is the caller's mistake and is passed on as such; other errors count as unavailable.
    // Without a controller the text is never examined.
    if (err.Is(native::keyboard::kInvalidHotkeyText)) return CapabilityError::FromError(err);
    return Unavailable(keycap::kCapability, err);
  }

 private:
  std::unique_ptr<native::keyboard::Controller> controller_;
};

class AppsService : public appscap::Provider {
 public:
  // The parameter types are taken from the Backends fields, so a changed signature there carries
  // over to this class. Either function may be empty, and each is tested in the call that uses it.
  AppsService(decltype(Backends::list_apps) list, decltype(Backends::open_app) open)
      : list_(std::move(list)), open_(std::move(open)) {}

  CapResult<appscap::Empty> Launch(const Deadline& ctx, const appscap::Launch& l) override {
    if (!open_) return Unavailable(appscap::kCapability, Error());
    // Unlike pointer and keyboard errors, a failed launch is converted with FromError and not
    // reported as a missing facility. List treats its errors the same way.
    if (Error err = open_(l.target, ctx)) return CapabilityError::FromError(err);
    return appscap::Empty{};
  }
  CapResult<appscap::Applications> List(const Deadline& ctx, const appscap::Empty&) override {
    if (!list_) return Unavailable(appscap::kCapability, Error());
    auto found = list_(ctx);
    if (!found.ok()) return CapabilityError::FromError(found.error());
    appscap::Applications out;
    out.apps.reserve(found->size());
    for (const auto& a : *found) out.apps.push_back({a.id, a.name, a.target});
    return out;
  }

 private:
  decltype(Backends::list_apps) list_;
  decltype(Backends::open_app) open_;
};

// Passes an error through unchanged and moves a JSON value into the type that the provider entries
// return.
CapResult<capability::ResultValue> AsResultValue(CapResult<nlohmann::ordered_json> res) {
  if (!res.ok()) return res.error();
  return capability::ResultValue(std::move(res).value());
}

// Wraps a service in a provider whose entries run the capability's dispatchers.
template <typename Service, typename DispatchFn, typename ParsedFn, typename TypedFn>
std::shared_ptr<capability::Provider> Wrap(std::shared_ptr<Service> service, DispatchFn dispatch,
                                           ParsedFn dispatch_parsed, TypedFn typed) {
  // Each lambda holds its own shared_ptr to the service, so the service lives as long as the
  // provider keeps its entries. This entry takes the payload as text, the next one as parsed JSON.
  auto remote = [service, dispatch](const Deadline& ctx, const std::string& method,
                                    const std::string& payload) {
    return AsResultValue(dispatch(ctx, *service, method, payload));
  };
  auto parsed = [service, dispatch_parsed](const Deadline& ctx, const std::string& method,
                                           const nlohmann::json& payload) {
    return AsResultValue(dispatch_parsed(ctx, *service, method, payload));
  };
  // Takes the request as std::any, without JSON, and returns the typed dispatcher's result
  // directly instead of going through AsResultValue.
  auto local = [service, typed](const Deadline& ctx, const std::string& method,
                                const std::any& request) {
    return typed(ctx, *service, method, request);
  };
  // The order here is text, typed, parsed, which differs from the order of Wrap's own parameters.
  return std::make_shared<capability::InProcessProvider>(std::move(remote), std::move(local),
                                                         std::move(parsed));
}

}  // namespace

// Collects the native implementations. The injectors are fetched right away, while the media
// snapshot and the app functions only run when called.
Backends DefaultBackends() {
  Backends b;
  b.pointer = native::pointer::DefaultInjector();
  b.keyboard = native::keyboard::DefaultInjector();
  b.media = native::media::DefaultInjector();
  b.media_snapshot = [](const Deadline&) -> CapResult<nlohmann::json> {
    return native::media::Snapshot();
  };
  b.list_apps = [](const Deadline& ctx) { return native::apps::List(ctx); };
  b.open_app = [](std::string_view target, const Deadline& ctx) {
    return native::apps::Open(target, ctx);
  };
  b.clock = Clock::Real();
  // Only a session whose input goes through the portal has something to close. Otherwise
  // end_input_session stays empty, so whoever calls it must test it first.
  if (native::portal::InputBackendOfSession() == native::portal::InputBackend::kPortal) {
    b.end_input_session = [] { native::portal::RemoteDesktop::Process().Close(); };
  }
  return b;
}

capability::Status Services::Refresh(const Deadline& ctx) const {
  // A Services value without a media service answers with an error instead of dereferencing null.
  if (!media) {
    return CapabilityError::Make(capability::kCapabilityUnavailable, mediacap::kCapability);
  }
  return media->Refresh(ctx, true);
}

CapResult<Services> Register(capability::Gateway& gateway) {
  return Register(gateway, DefaultBackends());
}

// Takes the backends by value, so their functions can be moved into the services, and callers can
// supply their own in place of the defaults. The media service gets a plain pointer to the
// gateway, which carries no ownership.
CapResult<Services> Register(capability::Gateway& gateway, Backends backends) {
  auto media = std::make_shared<MediaService>(&gateway, backends.media,
                                              std::move(backends.media_snapshot), backends.clock);
  auto pointer = std::make_shared<PointerService>(backends.pointer);
  auto keyboard = std::make_shared<KeyboardService>(backends.keyboard);
  auto apps =
      std::make_shared<AppsService>(std::move(backends.list_apps), std::move(backends.open_app));

  std::map<std::string, std::shared_ptr<capability::Provider>> providers;
  providers[ptrcap::kCapability] =
      Wrap(pointer, ptrcap::Dispatch, ptrcap::DispatchParsed, ptrcap::DispatchTyped);
  providers[keycap::kCapability] =
      Wrap(keyboard, keycap::Dispatch, keycap::DispatchParsed, keycap::DispatchTyped);
  providers[appscap::kCapability] =
      Wrap(apps, appscap::Dispatch, appscap::DispatchParsed, appscap::DispatchTyped);
  providers[mediacap::kCapability] = MediaDispatcher(media);

  // Walks the contracts, not the map. A contract without a provider ends registration with an
  // error, while a provider without a contract is simply not registered. A new core capability
  // therefore needs an entry in both places.
  for (const auto& contract : capability::CoreContracts()) {
    auto it = providers.find(contract.id);
    if (it == providers.end()) {
      return CapabilityError::Make(capability::kCapabilityUnavailable, contract.id);
    }
    // A set result is the gateway's refusal and is returned at once.
    if (auto err = gateway.Register(kOwner, it->second, contract)) return *err;
  }
  // The end function is moved out only here, after all contracts were registered.
  return Services{media, std::move(backends.end_input_session)};
}

}  // namespace padwire::core
