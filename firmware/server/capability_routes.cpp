// Phone capability calls and subscriptions are routed to the capability gateway here by
// the capability routing code. Until then an authorised request is answered as an
// unknown type.
#include "firmware/server/server.h"

namespace padwire::server {

Error Server::OnCapability(const transport::UdpAddr& addr, bool via_dtls,
                           const protocol::Envelope& env) {
  if (!via_dtls) return Error("DTLS required");
  if (Error err = AuthorizeSession(addr, env)) return err;
  return ReplyUnknownType(addr, via_dtls, env);
}

}  // namespace padwire::server
