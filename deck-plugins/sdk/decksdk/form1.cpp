/*
 * Form 1 hands its own decoder and encoder to the shared serving loop in form_common and leaves
 * the loop's two policy callbacks constant.
 */
#include "deck-plugins/sdk/decksdk/form1.h"

#include "deck-plugins/sdk/decksdk/form_common.h"

namespace decksdk::form1 {

padwire::Result<Request> DecodeRequest(const std::string& line) {
  nlohmann::json obj;
  Request r;
  if (auto err = form_common::DecodeRequestHead(line, &obj, &r)) return padwire::Error(*err);
  return r;
}

std::string EncodeResponse(const Response& r) {
  return EncodeJSON(form_common::EncodeResponseHead(r, false));
}

int Serve(Plugin* plugin, const Io& io) {
  // The first callback lets a successful invoke be answered; the second claims no extra op.
  return form_common::Serve(
      plugin, io, &DecodeRequest, &EncodeResponse, [](const Request&) { return true; },
      [](const Request&, const auto&) { return false; });
}

void Run(Plugin* plugin) { form_common::Run(&Serve, plugin); }

}  // namespace decksdk::form1
