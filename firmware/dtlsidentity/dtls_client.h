// The phone's side of the DTLS channel, for the phone simulator and tests: pins the
// host's certificate fingerprint during the handshake.
#pragma once

#include <memory>
#include <string>

#include "firmware/base/deadline.h"
#include "firmware/dtlsidentity/dtlsidentity.h"

namespace padwire::dtlsidentity {

struct ClientOptions {
  // The host fingerprint to pin (64 hex characters; colons and case are ignored).
  std::string expected_fingerprint;
  // Leaves the extended master secret extension out of the ClientHello.
  bool disable_extended_master_secret = false;
  size_t mtu = kMTU;
};

// Runs the client handshake over `lane`; fails when the host's certificate does not
// match the pinned fingerprint or `deadline` passes.
Result<std::shared_ptr<Conn>> Connect(std::shared_ptr<transport::PacketConn> lane,
                                      const ClientOptions& options, const Deadline& deadline);

}  // namespace padwire::dtlsidentity
