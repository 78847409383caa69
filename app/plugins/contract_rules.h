// The rules a capability contract that a plugin declares must follow, in the order the
// app checks them, each with the message the user sees.
#pragma once

#include <nlohmann/json.hpp>

#include "firmware/base/error.h"

namespace kavora {

// The first failing rule gives its message; a member of the wrong kind fails with a
// conversion error.
padwire::Error ValidateContract(const nlohmann::json& contract);

}  // namespace kavora
