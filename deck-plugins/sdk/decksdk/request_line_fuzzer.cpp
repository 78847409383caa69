// One line from the host as a plugin on the earlier SDK forms reads it. The first byte
// picks form 1 or form 2 (request or "broker_state" value); what decodes is answered
// with a reply that echoes it, which must be one JSON line.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "deck-plugins/sdk/decksdk/form1.h"
#include "deck-plugins/sdk/decksdk/form2.h"
#include "deck-plugins/sdk/decksdk/line_io.h"

namespace {

void CheckLine(const std::string& out) {
  if (out.find('\n') != std::string::npos && out.find('\n') != out.size() - 1) abort();
  std::string text = out;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (nlohmann::json::parse(text, nullptr, false).is_discarded()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace decksdk;
  if (size == 0) return 0;
  const std::string line(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      padwire::Result<form1::Request> r = form1::DecodeRequest(line);
      if (!r.ok()) return 0;
      form1::Response reply{r->op, {}, r->action, r->type, r->body};
      CheckLine(form1::EncodeResponse(reply));
      break;
    }
    case 1: {
      padwire::Result<form2::Request> r = form2::DecodeRequest(line);
      if (!r.ok()) return 0;
      form2::Response reply;
      reply.op = r->op;
      reply.error = r->action;
      reply.type = r->type;
      reply.body = r->payload;
      if (padwire::Result<form2::BrokerState> s = form2::DecodeBrokerState(r->body); s.ok()) {
        reply.states.push_back(*s);
      }
      CheckLine(form2::EncodeResponse(reply));
      break;
    }
    default: {
      padwire::Result<form2::BrokerState> s = form2::DecodeBrokerState(line);
      if (!s.ok()) return 0;
      form2::Response reply;
      reply.op = "poll";
      reply.states.push_back(*s);
      CheckLine(form2::EncodeResponse(reply));
      break;
    }
  }
  return 0;
}
