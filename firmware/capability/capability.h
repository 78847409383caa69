// The capability broker: contracts, their validation and the gateway.
#pragma once

#include "firmware/capability/capability_error.h"  // IWYU pragma: export
#include "firmware/capability/contract.h"          // IWYU pragma: export
#include "firmware/capability/gateway.h"           // IWYU pragma: export
