// The session event line that PollConnectionEvent hands to the app. A short run of
// phone requests (device id, name and "connect" body from the input, read and cleaned
// as the server reads them) and desktop decisions drives a session manager whose events
// go through the runtime's event queue; every polled event's line must be one C string
// that the app's reading (split at every "|") takes back into the same fields.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "firmware/base/clock.h"
#include "firmware/base/error.h"
#include "firmware/bridge/event_queue.h"
#include "firmware/compat/compat.h"
#include "firmware/server/pairing_body.h"
#include "firmware/session/session.h"
#include "firmware/transport/udp_addr.h"

namespace {

using padwire::session::Event;

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t bar = line.find('|', start);
    parts.push_back(line.substr(start, bar == std::string::npos ? std::string::npos
                                                                : bar - start));
    if (bar == std::string::npos) return parts;
    start = bar + 1;
  }
}

void Check(const Event& e) {
  const std::string line = e.ToLine();
  // The line crosses the C interface as a NUL-terminated text.
  if (line.find('\0') != std::string::npos) abort();
  const std::vector<std::string> p = Split(line);
  if (p.size() != 14) abort();
  if (p[0] != e.type || p[1] != e.device_id || p[2] != e.device_name || p[3] != e.message ||
      p[4] != e.client_version || p[5] != e.min_host || p[6] != e.min_firmware ||
      p[7] != e.recommended_host || p[8] != e.recommended_firmware || p[9] != e.which ||
      p[10] != e.host_min_client || p[11] != e.host_recommended_client ||
      p[12] != e.match_code || p[13] != std::to_string(e.session_gen)) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace padwire;
  FuzzedDataProvider in(data, size);
  auto clock = std::make_shared<FakeClock>();
  session::Manager sessions(clock);
  bridge::EventQueue<Event> queue;
  sessions.OnEvent([&](Event e) {
    std::string type = e.type, id = e.device_id;
    queue.Enqueue(std::move(type), std::move(id), std::move(e));
  });
  const transport::UdpAddr addr = *transport::UdpAddr::Parse("127.0.0.1:5000");
  const std::string fp(64, 'a');

  for (int step = 0; step < 12 && in.remaining_bytes() > 0; ++step) {
    const uint8_t op = in.ConsumeIntegral<uint8_t>();
    const std::string id = in.ConsumeRandomLengthString(140);
    const std::string name = session::CleanDeviceName(in.ConsumeRandomLengthString(80));
    const std::string body_text = in.ConsumeRandomLengthString(600);
    // The server answers an id that cannot travel in the line before anything else.
    if (!session::DeviceIDFitsEventLine(id)) continue;
    const server::ConnectBody body = server::ReadConnectBody(body_text);
    const session::ConnectRequirements req = server::RequirementsOf(body, id, fp);

    switch (op % 8) {
      case 0:
        sessions.NotifyIncompatible(id, name, "client",
                                    Sprintf("client app too old (%s); need %s+",
                                            req.client_version.c_str(), "1.5.0"),
                                    req);
        break;
      case 1:
        sessions.NotifyIncompatible(id, name, "firmware",
                                    Sprintf("PC firmware too old (%s); client needs %s+",
                                            "1.5.0", req.min_firmware.c_str()),
                                    req);
        break;
      case 2:
        sessions.NotifyIncompatible(id, name, "host",
                                    Sprintf("PC Helper too old (%s); client needs %s+",
                                            "1.5.0", req.min_host.c_str()),
                                    req);
        break;
      case 3:
      case 4:
        sessions.RequestConnect(addr, id, name, req);
        break;
      case 5: {
        session::PendingInfo pending = sessions.Pending();
        sessions.Approve(id, (op & 0x80) && pending.found ? pending.match_code : body_text);
        break;
      }
      case 6:
        sessions.ConnectVerified(addr, id, name, req);
        break;
      default:
        if (op & 0x80) {
          sessions.Reject(id);
        } else {
          sessions.Disconnect(id);
        }
        clock->Advance(std::chrono::seconds(op & 0x7f));
        break;
    }
    while (std::optional<Event> e = queue.Poll()) Check(*e);
  }
  return 0;
}
