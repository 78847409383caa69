// A stand-in for libpadwire.so with scripted answers: it records every call with its
// arguments and counts the texts it hands out, so tests see the worker's call order and
// that every text comes back through FreeCString.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

// C linkage keeps each name unmangled, so that dlsym finds it by its plain name, such as
// "StubReset"; default visibility keeps it exported when the rest of the library is built hidden.
#define STUB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Script {
  bool start_udp = true;
  bool start_multicast = true;
  bool set_polling_policy = true;
  bool reload_plugins = true;
  int status = 0;
  int start_udp_delay_ms = 0;  // the next StartUDP only
  bool null_texts = false;     // every text-returning export gives null
  std::deque<std::string> events;
};

// Guards script, calls and texts_out together. It is not recursive, and record() and give() take
// it themselves, so an export must call them before it locks or after it has unlocked; calling
// either under the lock would deadlock.
std::mutex mu;
Script script;
std::string calls;
int texts_out = 0;

void record(const std::string& call) {
  std::lock_guard lock(mu);
  // The separator goes in before a call, never after one: StopUDP and then GetStatus read
  // "StopUDP;GetStatus".
  if (!calls.empty()) calls += ';';
  calls += call;
}

std::string text(const char* s) { return s == nullptr ? "<null>" : s; }

char* give(const std::string& s) {
  std::lock_guard lock(mu);
  // A null is not counted, to match FreeCString, which ignores null. Counted texts come from
  // strdup, so FreeCString can release them with std::free.
  if (script.null_texts) return nullptr;
  ++texts_out;
  return strdup(s.c_str());
}

}  // namespace

// Control exports for the tests.
STUB_EXPORT void StubReset() {
  std::lock_guard lock(mu);
  // A fresh Script drops queued events along with the settings. The count restarts too, so a text
  // handed out earlier and freed after this point would take it to -1.
  script = Script{};
  calls.clear();
  texts_out = 0;
}
STUB_EXPORT void StubSet(const char* key, int value) {
  std::lock_guard lock(mu);
  // An unknown key changes nothing and reports nothing. "status" and "startUdpDelayMs" keep the
  // number; for the other keys any nonzero value means true.
  const std::string k = key;
  if (k == "startUDP") script.start_udp = value != 0;
  if (k == "startMulticast") script.start_multicast = value != 0;
  if (k == "setPollingPolicy") script.set_polling_policy = value != 0;
  if (k == "reloadPlugins") script.reload_plugins = value != 0;
  if (k == "status") script.status = value;
  if (k == "startUdpDelayMs") script.start_udp_delay_ms = value;
  if (k == "nullTexts") script.null_texts = value != 0;
}
STUB_EXPORT void StubQueueEvent(const char* line) {
  std::lock_guard lock(mu);
  script.events.emplace_back(line);
}
// The calls so far, ";"-joined; the caller frees the copy with free().
STUB_EXPORT char* StubCalls() {
  std::lock_guard lock(mu);
  // This copy is not in texts_out, so passing it to FreeCString would lower the count by one too
  // many.
  return strdup(calls.c_str());
}
STUB_EXPORT int StubTextsOutstanding() {
  std::lock_guard lock(mu);
  return texts_out;
}

STUB_EXPORT bool StartUDP(int port, double sensitivity, bool debug) {
  // std::to_string writes six decimals and substr cuts without rounding: 1.5 is recorded as 1.50,
  // and 10.25 as 10.2.
  record("StartUDP(" + std::to_string(port) + "," + std::to_string(sensitivity).substr(0, 4) + "," +
         (debug ? "true" : "false") + ")");
  int delay = 0;
  bool ok = false;
  {
    std::lock_guard lock(mu);
    // Reading the delay also clears it, so a later start does not wait. Both values are copied out
    // here so that the sleep runs without the lock, and other threads can go on recording calls
    // meanwhile.
    delay = std::exchange(script.start_udp_delay_ms, 0);
    ok = script.start_udp;
  }
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  return ok;
}
STUB_EXPORT bool StopUDP() {
  record("StopUDP");
  return true;
}
STUB_EXPORT bool SetLogFileEnabled(bool enabled) {
  record(std::string("SetLogFileEnabled(") + (enabled ? "true" : "false") + ")");
  return true;
}
STUB_EXPORT bool StartMulticast(int port) {
  record("StartMulticast(" + std::to_string(port) + ")");
  std::lock_guard lock(mu);
  return script.start_multicast;
}
STUB_EXPORT bool StopMulticast() {
  record("StopMulticast");
  return true;
}
STUB_EXPORT void ShutdownBridge() { record("ShutdownBridge"); }
// Both pointers are written unconditionally, so neither may be null.
STUB_EXPORT void GetPendingConnectionID(char** id, char** name) {
  record("GetPendingConnectionID");
  *id = nullptr;
  *name = nullptr;
}
STUB_EXPORT char* PollConnectionEvent() {
  record("PollConnectionEvent");
  std::string line;
  {
    std::lock_guard lock(mu);
    if (script.events.empty()) return nullptr;
    // The line is copied before pop_front destroys it, and the scope ends before give() locks
    // again. With nullTexts set, the event is still used up although the caller gets null.
    line = script.events.front();
    script.events.pop_front();
  }
  return give(line);
}
STUB_EXPORT int GetStatus() {
  record("GetStatus");
  std::lock_guard lock(mu);
  return script.status;
}
STUB_EXPORT char* GetPollDiagnostics() {
  record("GetPollDiagnostics");
  return give(R"({"core:media":{"failures":1,"runs":12,"skipped":3}})");
}
STUB_EXPORT bool ApproveConnection(const char* id, const char* code) {
  record("ApproveConnection(" + text(id) + "," + text(code) + ")");
  // A std::string cannot be built from null, so a null code is compared as empty text and refused.
  // The id has no part in the answer.
  return std::string(code == nullptr ? "" : code) == "good";
}
STUB_EXPORT bool ApproveTrustedConnection(const char* id) {
  record("ApproveTrustedConnection(" + text(id) + ")");
  return true;
}
STUB_EXPORT bool RejectConnection(const char* id) {
  record("RejectConnection(" + text(id) + ")");
  return true;
}
STUB_EXPORT char* GetFirmwareVersion() {
  record("GetFirmwareVersion");
  return give("9.8.7");
}
STUB_EXPORT char* GetCertFingerprint() {
  record("GetCertFingerprint");
  return give(std::string(64, 'a'));
}
// Not recorded, so this call does not show up in StubCalls.
STUB_EXPORT int GetProtocolVersion() { return 6; }
STUB_EXPORT void SetHostVersion(const char* v) { record("SetHostVersion(" + text(v) + ")"); }
#ifndef STUB_WITHOUT_GET_HOST_VERSION
// Also unrecorded, though its text counts as outstanding until freed. Defining the macro above
// leaves the symbol out, and dlsym then finds nothing under this name.
STUB_EXPORT char* GetHostVersion() { return give("1.5.0"); }
#endif
STUB_EXPORT void SetPluginsPath(const char* p) { record("SetPluginsPath(" + text(p) + ")"); }
STUB_EXPORT bool ReloadPlugins() {
  record("ReloadPlugins");
  std::lock_guard lock(mu);
  return script.reload_plugins;
}
STUB_EXPORT bool SetPollingPolicy(int high, int normal, int low) {
  record("SetPollingPolicy(" + std::to_string(high) + "," + std::to_string(normal) + "," +
         std::to_string(low) + ")");
  std::lock_guard lock(mu);
  return script.set_polling_policy;
}
STUB_EXPORT void SetDataPath(const char* p) { record("SetDataPath(" + text(p) + ")"); }
STUB_EXPORT void SetTrustedClients(const char* ids) {
  record("SetTrustedClients(" + text(ids) + ")");
}
STUB_EXPORT void DropClient(const char* id) { record("DropClient(" + text(id) + ")"); }
STUB_EXPORT void FreeCString(char* s) {
  if (s == nullptr) return;
  {
    std::lock_guard lock(mu);
    --texts_out;
  }
  std::free(s);
}
