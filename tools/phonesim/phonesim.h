// The phone simulator: the phone side of the bridge's wire protocol, for tests,
// benchmarks and for trying the bridge without a phone.
#pragma once

#include "tools/phonesim/phone.h"
#include "tools/phonesim/state.h"
#include "tools/phonesim/udp_port.h"
