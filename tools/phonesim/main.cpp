// phonesim: pairs with, reconnects to and disconnects from a running bridge, printing
// each step.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tools/phonesim/capabilities.h"
#include "tools/phonesim/phonesim.h"
#include "tools/phonesim/plugins.h"

namespace {

using padwire::Deadline;
using padwire::Error;
using padwire::Result;
using namespace padwire::phonesim;

constexpr const char* kUsage =
    "usage: phonesim pair|connect|disconnect --port N --state FILE [--host ADDR]\n"
    "                [--name NAME] [--device-id ID] [--wait SECONDS] [--hold SECONDS]\n"
    "                [--no-ems] [--client-version X.Y.Z]\n"
    "  pair        pair by number match (prints the number to pick on the desktop)\n"
    "  connect     reconnect as a trusted phone (falls back to a number if asked)\n"
    "  disconnect  reconnect, then end the session with \"disconnect\"\n"
    "usage: phonesim COMMAND [ARGS...] --port N --state FILE [...]   (reconnects first)\n"
    "  move DX DY [SENSITIVITY]       move the pointer\n"
    "  click [left|right] [double]    click a pointer button\n"
    "  scroll DX DY                   scroll\n"
    "  key up|down|left|right|enter   press a key\n"
    "  hotkey COMBO                   press a shortcut such as Cmd+Shift+K\n"
    "  volume [LEVEL]                 read the volume, or set it (0 to 1) first\n"
    "  apps                           list the installed applications\n"
    "  playing                        show the playback state and the track\n"
    "  catalog                        show the deck buttons the desktop offers\n"
    "  press PLUGIN_ID ACTION [JSON]  press a deck button (JSON: the payload)\n";

// Port 0 and an empty state path mean "not given". Parse refuses both after reading the arguments,
// and since --port accepts 1 to 65535, a user cannot enter the 0.
struct Args {
  std::string command;
  std::string host = "127.0.0.1";
  int port = 0;
  std::string state;
  std::string name;
  std::string device_id;
  // Limits the whole of Pair, including the time a person needs to pick the number.
  int wait_s = 90;
  int hold_s = 0;
  bool no_ems = false;
  std::string client_version;  // empty: the current phone app's
  std::vector<std::string> operands;  // the capability command's arguments
};

void Say(const std::string& line) { std::cout << "phonesim: " << line << std::endl; }

// Commands that reconnect first and then run over the session. Parse uses this to accept operands,
// and Run to choose what happens after pairing.
bool IsSessionCommand(const std::string& command) {
  return IsCapabilityCommand(command) || IsPluginCommand(command);
}

// Accepts the text only when all of it is one number in range: "80x" and "" fail. An overflowing
// number is clamped by strtol to the limits of long, which the range test on the uncast value then
// refuses. On failure `*out` keeps its default.
bool ParseInt(const char* text, int min, int max, int* out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < min || v > max) return false;
  *out = static_cast<int>(v);
  return true;
}

Result<Args> Parse(int argc, char** argv) {
  Args a;
  if (argc < 2) return Error("missing command");
  a.command = argv[1];
  if (a.command != "pair" && a.command != "connect" && a.command != "disconnect" &&
      !IsSessionCommand(a.command)) {
    return Error("unknown command: " + a.command);
  }
  for (int i = 2; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--no-ems") {
      a.no_ems = true;
      continue;
    }
    // Only a leading "--" marks a flag here, so in "move -5 10" the -5 remains an operand. For
    // pair, connect and disconnect such words fall through and end as errors.
    if (flag.rfind("--", 0) != 0 && IsSessionCommand(a.command)) {
      a.operands.push_back(flag);
      continue;
    }
    // The flags that remain all take a value, and the next argument is used as it stands, even if
    // it begins with "--".
    if (i + 1 >= argc) return Error("missing value for " + flag);
    const char* value = argv[++i];
    if (flag == "--host") {
      a.host = value;
    } else if (flag == "--port") {
      if (!ParseInt(value, 1, 65535, &a.port)) return Error("invalid --port");
    } else if (flag == "--state") {
      a.state = value;
    } else if (flag == "--name") {
      a.name = value;
    } else if (flag == "--device-id") {
      a.device_id = value;
    } else if (flag == "--wait") {
      if (!ParseInt(value, 1, 3600, &a.wait_s)) return Error("invalid --wait");
    } else if (flag == "--hold") {
      if (!ParseInt(value, 0, 86400, &a.hold_s)) return Error("invalid --hold");
    } else if (flag == "--client-version") {
      a.client_version = value;
    } else {
      return Error("unknown flag: " + flag);
    }
  }
  // Checked after the loop, so flags and operands may come in any order.
  if (a.port == 0) return Error("--port is required");
  if (a.state.empty()) return Error("--state is required");
  return a;
}

// Returns the exit code: 2 for an unusable address, as main does for bad arguments, 1 when a step
// fails, and 0 otherwise.
int Run(const Args& a) {
  // A bare IPv6 address needs brackets before a port can be added: "::1" with port 9000 becomes
  // "[::1]:9000". IPv4 addresses and bracketed ones pass unchanged.
  std::string host = a.host.find(':') != std::string::npos && a.host.front() != '['
                         ? "[" + a.host + "]"
                         : a.host;
  Result<padwire::transport::UdpAddr> addr =
      padwire::transport::UdpAddr::Parse(host + ":" + std::to_string(a.port));
  if (!addr.ok()) {
    Say("invalid host: " + addr.error().message());
    return 2;
  }
  // Only "pair" may create an identity; the other commands need the one that was paired before.
  Result<PhoneState> state = a.command == "pair"
                                 ? LoadOrCreateState(a.state, a.device_id, a.name)
                                 : LoadState(a.state);
  if (!state.ok()) {
    Say(state.error().message());
    return 1;
  }
  // The pin is stored once a pairing has authenticated its channel, so an empty one means that no
  // pairing got that far.
  if (a.command != "pair" && state->pinned_fingerprint.empty()) {
    Say("this phone has not paired yet; run \"phonesim pair\" first");
    return 1;
  }
  Say("device " + state->device_id + " (\"" + state->device_name + "\")");
  PhoneOptions opts;
  opts.host = *addr;
  opts.disable_extended_master_secret = a.no_ems;
  if (!a.client_version.empty()) opts.client_version = a.client_version;
  opts.state_path = a.state;
  opts.log = Say;
  Result<std::unique_ptr<Phone>> phone = Phone::Open(std::move(*state), opts);
  if (!phone.ok()) {
    Say(phone.error().message());
    return 1;
  }
  // Covers the pairing alone. The steps after it set their own limits, so a slow approval does not
  // shorten them.
  Deadline deadline = Deadline::After(std::chrono::seconds(a.wait_s));
  // Called when the host asks for a number, which can also happen on "connect"; a reconnection
  // accepted by proof skips it.
  Result<SessionOutcome> outcome = (*phone)->Pair(
      [](const std::string&, const std::string& digits) {
        Say("pick " + digits + " on the desktop");
      },
      deadline);
  if (!outcome.ok()) {
    Say("failed: " + outcome.error().message());
    return 1;
  }
  Say(outcome->by_proof ? "connected as a trusted phone (no dialog)"
                        : "paired by number match" +
                              std::string(outcome->registered ? ", key registered" : ""));
  if (a.command == "disconnect") {
    Result<Message> bye = (*phone)->Disconnect(Deadline::After(std::chrono::seconds(5)));
    if (!bye.ok()) {
      Say("disconnect failed: " + bye.error().message());
      return 1;
    }
    return 0;
  }
  if (IsSessionCommand(a.command)) {
    // One limit for the entire command, even if it sends several requests.
    const Deadline limit = Deadline::After(std::chrono::seconds(5));
    Result<std::vector<std::string>> lines =
        IsPluginCommand(a.command) ? RunPluginCommand(**phone, a.command, a.operands, limit)
                                   : RunCapabilityCommand(**phone, a.command, a.operands, limit);
    if (!lines.ok()) {
      Say(a.command + " failed: " + lines.error().message());
      return 1;
    }
    for (const std::string& line : *lines) Say(line);
  }
  // The wait ends early if the channel closes; in both cases the exit code is 0.
  if (a.hold_s > 0) {
    Say("holding the session for " + std::to_string(a.hold_s) + " s");
    (*phone)->WaitChannelClosed(Deadline::After(std::chrono::seconds(a.hold_s)));
  }
  // The channel is closed by the phone's destructor on return. No "disconnect" message is sent on
  // this path.
  Say("closing the channel");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // Asked for, the usage is the answer rather than an error.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // The bare word "help" counts only in first place, so it can still be an operand or a value
    // later on.
    if (arg == "--help" || arg == "-h" || (i == 1 && arg == "help")) {
      std::cout << kUsage;
      return 0;
    }
  }
  Result<Args> args = Parse(argc, argv);
  if (!args.ok()) {
    std::cerr << "phonesim: " << args.error().message() << "\n" << kUsage;
    return 2;
  }
  return Run(*args);
}
