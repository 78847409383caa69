// The phone wire protocol's envelope and chunking layer.
#pragma once

#include "firmware/protocol/base64.h"
#include "firmware/protocol/chunk.h"
#include "firmware/protocol/envelope.h"
