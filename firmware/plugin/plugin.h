// The plugin host package: manifest records, package digest and approvals, the host
// that routes to plugins, and the plugin process (Sidecar).
#pragma once

#include "firmware/plugin/digest.h"
#include "firmware/plugin/entrypoint.h"
#include "firmware/plugin/host.h"
#include "firmware/plugin/manifest.h"
#include "firmware/plugin/sidecar.h"
