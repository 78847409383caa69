// Form 1 of the earlier plugin SDK (used by obsremote): "catalog" and "invoke" only,
// one request at a time, no request ids.
#pragma once

#include <string>
#include <vector>

#include "deck-plugins/sdk/decksdk/button.h"
#include "deck-plugins/sdk/decksdk/line_io.h"
#include "firmware/base/error.h"

namespace decksdk::form1 {

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::vector<Button> Catalog() = 0;
  virtual padwire::Error Invoke(const std::string& type, const std::string& action,
                                const RawJSON& body, const RawJSON& payload) = 0;
};

struct Request {
  std::string op;
  std::string type;
  std::string plugin_id;
  std::string action;
  RawJSON payload;
  RawJSON body;
};

struct Response {
  std::string op;
  std::vector<Button> buttons;
  std::string error;
  std::string type;
  RawJSON body;
};

// Decodes one line; the decoder's error text on failure.
padwire::Result<Request> DecodeRequest(const std::string& line);
std::string EncodeResponse(const Response& r);

// Serves the streams until the input ends. Returns 0, or 1 for a missing plugin (after
// the "[decksdk] nil plugin" line).
int Serve(Plugin* plugin, const Io& io);
// Serves standard input and output; a missing plugin ends the process with status 1.
void Run(Plugin* plugin);

}  // namespace decksdk::form1
