// Typed records, provider interface, dispatchers and client of "core.pointer".
#pragma once

#include <any>
#include <string>

#include <nlohmann/json.hpp>

#include "plugin-sdk/capabilities/generated/transport.h"

namespace padwire::capabilities::pointer {

inline constexpr char kCapability[] = "core.pointer";

// ClickButton values.
inline constexpr char kLeft[] = "left";
inline constexpr char kRight[] = "right";

struct Empty {
  bool operator==(const Empty&) const = default;
};
// Shared by move and scroll, so a change to its fields affects both methods.
struct Motion {
  double dx = 0;
  double dy = 0;
  // Defaults to 0, not 1, and is handed to the provider unchanged. A provider cannot tell an
  // absent key from an explicit zero.
  double sensitivity = 0;
  bool operator==(const Motion&) const = default;
};
struct Click {
  // Empty when the request names no button. Decoding does not check the text against the constants
  // above, so a provider may receive something other than "left" or "right".
  std::string button;  // ClickButton
  bool double_click = false;
  bool operator==(const Click&) const = default;
};

void to_json(nlohmann::ordered_json& j, const Empty& v);
void from_json(const nlohmann::json& j, Empty& v);
void to_json(nlohmann::ordered_json& j, const Motion& v);
void from_json(const nlohmann::json& j, Motion& v);
void to_json(nlohmann::ordered_json& j, const Click& v);
void from_json(const nlohmann::json& j, Click& v);

class Provider {
 public:
  virtual ~Provider() = default;
  // Inside the class the plain name Click means this method, so the record needs the pointer::
  // qualifier.
  virtual CapResult<Empty> Click(const Deadline& ctx, const pointer::Click& req) = 0;
  virtual CapResult<Empty> Move(const Deadline& ctx, const Motion& req) = 0;
  virtual CapResult<Empty> Scroll(const Deadline& ctx, const Motion& req) = 0;
};

CapResult<nlohmann::ordered_json> Dispatch(const Deadline& ctx, Provider& provider,
                                           const std::string& method, std::string_view payload);
// Dispatch for a payload the caller has parsed already.
CapResult<nlohmann::ordered_json> DispatchParsed(const Deadline& ctx, Provider& provider,
                                                 const std::string& method,
                                                 const nlohmann::json& payload);
// On success the returned std::any holds an Empty, not JSON. An error from the provider is passed
// on as it is.
CapResult<std::any> DispatchTyped(const Deadline& ctx, Provider& provider,
                                  const std::string& method, const std::any& request);

class Client {
 public:
  // Stores the address without taking ownership, so the transport must stay alive as long as the
  // client is used.
  explicit Client(Transport& transport) : transport_(&transport) {}
  CapResult<Empty> Click(const Deadline& ctx, const pointer::Click& req);
  CapResult<Empty> Move(const Deadline& ctx, const Motion& req);
  CapResult<Empty> Scroll(const Deadline& ctx, const Motion& req);

 private:
  Transport* transport_;
};

}  // namespace padwire::capabilities::pointer
