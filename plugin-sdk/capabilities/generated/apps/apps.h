// Typed records, provider interface, dispatchers and client of "core.apps".
#pragma once

#include <any>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugin-sdk/capabilities/generated/transport.h"

namespace padwire::capabilities::apps {

inline constexpr char kCapability[] = "core.apps";

struct Empty {
  bool operator==(const Empty&) const = default;
};
struct Launch {
  std::string target;
  bool operator==(const Launch&) const = default;
};
struct Application {
  std::string id;
  std::string name;
  std::string target;
  bool operator==(const Application&) const = default;
};
struct Applications {
  std::vector<Application> apps;
  bool operator==(const Applications&) const = default;
};

void to_json(nlohmann::ordered_json& j, const Empty& v);
void from_json(const nlohmann::json& j, Empty& v);
void to_json(nlohmann::ordered_json& j, const Launch& v);
void from_json(const nlohmann::json& j, Launch& v);
void to_json(nlohmann::ordered_json& j, const Application& v);
void from_json(const nlohmann::json& j, Application& v);
void to_json(nlohmann::ordered_json& j, const Applications& v);
void from_json(const nlohmann::json& j, Applications& v);

class Provider {
 public:
  virtual ~Provider() = default;
  virtual CapResult<Empty> Launch(const Deadline& ctx, const apps::Launch& req) = 0;
  virtual CapResult<Applications> List(const Deadline& ctx, const Empty& req) = 0;
};

// Decodes the payload into the method's request record and calls the provider.
CapResult<nlohmann::ordered_json> Dispatch(const Deadline& ctx, Provider& provider,
                                           const std::string& method, std::string_view payload);
// Dispatch for a payload the caller has parsed already.
CapResult<nlohmann::ordered_json> DispatchParsed(const Deadline& ctx, Provider& provider,
                                                 const std::string& method,
                                                 const nlohmann::json& payload);
// The request must hold exactly the method's request record; the value holds the result
// record.
CapResult<std::any> DispatchTyped(const Deadline& ctx, Provider& provider,
                                  const std::string& method, const std::any& request);

class Client {
 public:
  explicit Client(Transport& transport) : transport_(&transport) {}
  CapResult<Empty> Launch(const Deadline& ctx, const apps::Launch& req);
  CapResult<Applications> List(const Deadline& ctx, const Empty& req = {});

 private:
  Transport* transport_;
};

}  // namespace padwire::capabilities::apps
