// kavora-demo: the bridge library started through its C interface on a loopback port
// with a temporary data folder, a simulated phone pairing by number match (approved
// with the code from the "pending" event, as the app would), then reconnecting as a
// trusted phone without any dialog.
#include <stdlib.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include "firmware/cshared/padwire.h"
#include "firmware/transport/udp_socket.h"
#include "tools/phonesim/phonesim.h"

namespace {

using padwire::Deadline;
using padwire::Result;
using namespace padwire::phonesim;

constexpr auto kWait = std::chrono::seconds(20);

void Say(const std::string& who, const std::string& line) {
  std::cout << "[" << who << "] " << line << std::endl;
}

std::string Take(char* s) {
  if (s == nullptr) return "";
  std::string out(s);
  FreeCString(s);
  return out;
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> f;
  size_t start = 0;
  for (;;) {
    size_t bar = line.find('|', start);
    f.push_back(line.substr(start, bar - start));
    if (bar == std::string::npos) return f;
    start = bar + 1;
  }
}

// The next session event as its fields, waiting like the app's 250 ms poll job.
std::vector<std::string> NextEvent() {
  Deadline d = Deadline::After(kWait);
  while (!d.Done()) {
    std::string line = Take(PollConnectionEvent());
    if (!line.empty()) {
      Say("app", "event: " + line);
      return Fields(line);
    }
    d.SleepFor(std::chrono::milliseconds(50));
  }
  return {};
}

int Fail(const std::string& why) {
  Say("demo", "FAILED: " + why);
  ShutdownBridge();
  return 1;
}

int Run(const std::string& dir) {
  auto probe = padwire::transport::UdpSocket::Listen(0);
  if (!probe.ok()) return Fail(probe.error().message());
  const int port = (*probe)->LocalPort();
  (*probe)->Close();

  SetDataPath(dir.c_str());
  SetTrustedClients("");
  Say("app", "StartUDP on port " + std::to_string(port));
  if (!StartUDP(port, 1.0, false)) return Fail("StartUDP");
  const std::string fp = Take(GetCertFingerprint());
  Say("app", "host certificate fingerprint " + fp + ", status " + std::to_string(GetStatus()));

  PhoneOptions opts;
  opts.host = *padwire::transport::UdpAddr::Parse("127.0.0.1:" + std::to_string(port));
  opts.state_path = dir + "/phone.json";
  opts.log = [](const std::string& line) { Say("phone", line); };
  Result<PhoneState> state = LoadOrCreateState(opts.state_path, "demo-phone", "Demo Phone");
  if (!state.ok()) return Fail(state.error().message());

  // 1. First pairing by number match.
  {
    Result<std::unique_ptr<Phone>> phone = Phone::Open(*state, opts);
    if (!phone.ok()) return Fail(phone.error().message());
    std::string shown;
    auto paired = std::async(std::launch::async, [&] {
      return (*phone)->Pair([&](const std::string&, const std::string& d) { shown = d; },
                            Deadline::After(kWait));
    });
    std::vector<std::string> e = NextEvent();
    if (e.size() != 14 || e[0] != "pending") return Fail("expected a pending event");
    Result<std::string> digits = DisplayCode(e[12]);
    if (!digits.ok()) return Fail("pending event without a valid match code");
    Say("app", "pairing dialog for \"" + e[2] + "\": the user picks " + *digits);
    if (!ApproveConnection(e[1].c_str(), e[12].c_str())) return Fail("ApproveConnection");
    SetTrustedClients(e[1].c_str());
    e = NextEvent();
    if (e.empty() || e[0] != "connected") return Fail("expected a connected event");
    Result<SessionOutcome> outcome = paired.get();
    if (!outcome.ok()) return Fail(outcome.error().message());
    if (shown != *digits) return Fail("the phone showed " + shown);
    Say("app", "status " + std::to_string(GetStatus()) + " (bit 2: phone connected)");
    Result<Message> bye = (*phone)->Disconnect(Deadline::After(kWait));
    if (!bye.ok()) return Fail(bye.error().message());
    e = NextEvent();
    if (e.empty() || e[0] != "disconnected") return Fail("expected a disconnected event");
  }

  // 2. Trusted reconnection: a proof, no dialog.
  {
    Result<PhoneState> saved = LoadState(opts.state_path);
    if (!saved.ok()) return Fail(saved.error().message());
    Result<std::unique_ptr<Phone>> phone = Phone::Open(*saved, opts);
    if (!phone.ok()) return Fail(phone.error().message());
    Result<SessionOutcome> outcome = (*phone)->Pair(nullptr, Deadline::After(kWait));
    if (!outcome.ok()) return Fail(outcome.error().message());
    if (!outcome->by_proof) return Fail("expected a reconnection by proof");
    std::vector<std::string> e = NextEvent();
    if (e.size() != 14 || e[0] != "connected" || e[3] != "verified") {
      return Fail("expected a verified connection");
    }
    Say("app", "trusted phone reconnected without a dialog");
    if (!(*phone)->Disconnect(Deadline::After(kWait)).ok()) return Fail("disconnect");
    NextEvent();
  }

  StopUDP();
  Say("app", "StopUDP; status " + std::to_string(GetStatus()));
  Say("demo", "done");
  return 0;
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  std::string templ = (std::filesystem::temp_directory_path() / "kavora-demo-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) {
    std::cerr << "kavora-demo: cannot make a temporary folder\n";
    return 1;
  }
  int rc = Run(templ);
  std::error_code ignored;
  std::filesystem::remove_all(templ, ignored);
  return rc;
}
