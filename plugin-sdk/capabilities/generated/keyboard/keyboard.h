// Typed records, provider interface, dispatchers and client of "core.keyboard".
#pragma once

#include <any>
#include <string>

#include <nlohmann/json.hpp>

#include "plugin-sdk/capabilities/generated/transport.h"

namespace padwire::capabilities::keyboard {

// Client sends this name with each call, next to the method name.
inline constexpr char kCapability[] = "core.keyboard";

struct Empty {
  bool operator==(const Empty&) const = default;
};
// The text is not checked here; whether a key is supported is for the provider to decide.
struct Key {
  std::string key;
  bool operator==(const Key&) const = default;
};
// The whole combination travels as one string, for example "ctrl+alt+t", and is not split here.
struct Combo {
  std::string combo;
  bool operator==(const Combo&) const = default;
};

// These must stay in the records' namespace, where nlohmann::json finds them by argument-dependent
// lookup.
void to_json(nlohmann::ordered_json& j, const Empty& v);
void from_json(const nlohmann::json& j, Empty& v);
void to_json(nlohmann::ordered_json& j, const Key& v);
void from_json(const nlohmann::json& j, Key& v);
void to_json(nlohmann::ordered_json& j, const Combo& v);
void from_json(const nlohmann::json& j, Combo& v);

class Provider {
 public:
  virtual ~Provider() = default;
  virtual CapResult<Empty> Hotkey(const Deadline& ctx, const Combo& req) = 0;
  virtual CapResult<Empty> Press(const Deadline& ctx, const Key& req) = 0;
};

// Method names are the lower-case "press" and "hotkey"; others give an unknown-method error
// without calling the provider.
CapResult<nlohmann::ordered_json> Dispatch(const Deadline& ctx, Provider& provider,
                                           const std::string& method, std::string_view payload);
// Dispatch for a payload the caller has parsed already.
CapResult<nlohmann::ordered_json> DispatchParsed(const Deadline& ctx, Provider& provider,
                                                 const std::string& method,
                                                 const nlohmann::json& payload);
// The request must hold a Key for "press" or a Combo for "hotkey", by value; on success the result
// holds an Empty.
CapResult<std::any> DispatchTyped(const Deadline& ctx, Provider& provider,
                                  const std::string& method, const std::any& request);

// Keeps a plain pointer to the transport and does not own it, so the transport must outlive the
// client.
class Client {
 public:
  explicit Client(Transport& transport) : transport_(&transport) {}
  CapResult<Empty> Hotkey(const Deadline& ctx, const Combo& req);
  CapResult<Empty> Press(const Deadline& ctx, const Key& req);

 private:
  Transport* transport_;
};

}  // namespace padwire::capabilities::keyboard
