// Plugin commands, the catalog and the plugin processes are wired here by the plugin
// routing code. Until then no plugin is loaded and an authorised command is answered as
// an unknown type.
#include "firmware/server/server.h"

namespace padwire::server {

Error Server::OnPluginRoute(const transport::UdpAddr& addr, bool via_dtls,
                            const protocol::Envelope& env) {
  if (!via_dtls) return Error("plugin route requires DTLS");
  if (Error err = AuthorizeSession(addr, env)) return err;
  return ReplyUnknownType(addr, via_dtls, env);
}

void Server::LoadPluginsLocked() {}

void Server::StopPluginsLocked() {}

Error Server::ReloadPlugins() {
  std::lock_guard lock(mu_);
  if (!running_) return Error("server not running");
  return Error();
}

}  // namespace padwire::server
