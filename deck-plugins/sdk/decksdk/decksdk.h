// The earlier forms of the plugin SDK. Both read one JSON request per line from standard
// input and answer one JSON line each on standard output, strictly in turn.
#pragma once

#include "deck-plugins/sdk/decksdk/button.h"
#include "deck-plugins/sdk/decksdk/form1.h"
#include "deck-plugins/sdk/decksdk/form2.h"
#include "deck-plugins/sdk/decksdk/line_io.h"
