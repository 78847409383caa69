// The 25 exported functions: thin wrappers over the runtime. Errors cross the C
// interface only as a false result plus one log line naming the export.
#include <cstdlib>
#include <cstring>
#include <string>

#include "firmware/bridge/runtime.h"
#include "firmware/compat/compat.h"
#include "firmware/cshared/padwire.h"
#include "firmware/logging/logging.h"
#include "firmware/server/server.h"

namespace {

using padwire::Error;
using padwire::bridge::Global;

// A clear error returns true and logs nothing. A set error is logged under the export's name and
// reduced to false, so its message reaches the app only through the log.
bool Report(const char* export_name, const Error& err) {
  if (!err) return true;
  padwire::logging::Printf("[libpadwire] %s: %s", export_name, err.message().c_str());
  return false;
}

// Texts handed to the app are malloc'd so that FreeCString can release them whatever
// allocator the caller's side uses.
char* CopyOut(const std::string& text) {
  // The extra byte holds the terminator: "abc" takes 4 bytes, and an empty text still yields a
  // 1-byte buffer that must be released. Null comes back only when malloc fails.
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

// Building a std::string from a null pointer is undefined behaviour, so null becomes the empty
// text. The runtime therefore cannot tell a null argument from "".
std::string In(const char* text) { return text == nullptr ? std::string() : std::string(text); }

// Builds the runtime while the library loads, so that the first export never pays for it
// and every export finds it complete.
__attribute__((constructor)) void LoadRuntime() { Global(); }

}  // namespace

extern "C" {

bool StartUDP(int port, double /*sensitivity*/, bool debug) {
  return Report("StartUDP", Global().StartUDP(port, debug));
}

bool StopUDP(void) { return Report("StopUDP", Global().StopUDP()); }

bool SetLogFileEnabled(bool enabled) {
  return Report("SetLogFileEnabled", Global().SetLogFileEnabled(enabled));
}

bool StartMulticast(int port) { return Report("StartMulticast", Global().StartMulticast(port)); }

// Returns true whatever StopDiscovery found, so the result does not say whether an advertisement
// was live.
bool StopMulticast(void) {
  Global().StopDiscovery();
  return true;
}

void ShutdownBridge(void) { Global().Shutdown(); }

void GetPendingConnectionID(char** deviceId, char** deviceName) {
  // Both outputs are cleared before any early return, so a caller that passed two pointers can
  // hand both to FreeCString whether or not a phone was waiting.
  if (deviceId != nullptr) *deviceId = nullptr;
  if (deviceName != nullptr) *deviceName = nullptr;
  // With either pointer missing, the lookup is skipped and the other output stays null.
  if (deviceId == nullptr || deviceName == nullptr) return;
  // Id and name come from one result, so they describe the same request.
  auto pending = Global().Pending();
  if (!pending.found) return;
  *deviceId = CopyOut(pending.device_id);
  *deviceName = CopyOut(pending.device_name);
}

char* PollConnectionEvent(void) {
  // The zero timeout asks only for an event that is already queued.
  auto event = Global().PollEvent(std::chrono::milliseconds(0));
  if (!event) return nullptr;
  return CopyOut(event->ToLine());
}

int GetStatus(void) { return Global().Status(); }

char* GetPollDiagnostics(void) { return CopyOut(Global().PollDiagnostics()); }

bool ApproveConnection(const char* deviceId, const char* matchCode) {
  return Report("ApproveConnection", Global().Approve(In(deviceId), In(matchCode)));
}

bool ApproveTrustedConnection(const char* deviceId) {
  return Report("ApproveTrustedConnection", Global().ApproveTrusted(In(deviceId)));
}

bool RejectConnection(const char* deviceId) {
  return Report("RejectConnection", Global().Reject(In(deviceId)));
}

char* GetFirmwareVersion(void) {
  // The result is dropped; the call makes sure the runtime exists before the version is read.
  Global();
  return CopyOut(std::string(padwire::compat::kVersion));
}

char* GetCertFingerprint(void) { return CopyOut(Global().CertFingerprint()); }

int GetProtocolVersion(void) { return padwire::server::kProtocolVersion; }

void SetHostVersion(const char* version) { Global().SetHostVersion(In(version)); }

char* GetHostVersion(void) {
  Global();
  return CopyOut(padwire::compat::HostVersionRuntime());
}

void SetPluginsPath(const char* path) { Global().SetPluginsPath(In(path)); }

bool ReloadPlugins(void) { return Report("ReloadPlugins", Global().ReloadPlugins()); }

bool SetPollingPolicy(int highMs, int normalMs, int lowMs) {
  return Report("SetPollingPolicy", Global().SetPollingPolicy(highMs, normalMs, lowMs));
}

void SetDataPath(const char* path) { Global().SetDataPath(In(path)); }

void SetTrustedClients(const char* deviceIds) { Global().SetTrustedClients(In(deviceIds)); }

void DropClient(const char* deviceId) {
  std::string id = In(deviceId);
  // Null and "" both end here, so the runtime is not asked to drop a client without an id.
  if (id.empty()) return;
  Global().DropClient(id);
}

void FreeCString(char* s) { std::free(s); }

}  // extern "C"
