// Why a start of the host service failed, in words a user can act on.
//
// The library answers a failed StartUDP or StartMulticast with false and writes the reason
// only to its log, and its C interface stays as it is. So the worker finds the cause
// itself, right after the failure, the way the library met it: it binds the same UDP port
// the same way (the errno tells a taken port from a forbidden one) and asks the Avahi
// client library whether the daemon answers. A cause it cannot tell gets a sentence that
// says where the library's own words are.
#pragma once

#include <QString>

namespace kavora {

enum class StartFailure {
  portInUse,
  portNotPermitted,
  portInvalid,
  serviceFailed,  // the port was free: something else (the host identity, ...) failed
  avahiNotRunning,
  advertisementFailed,
  libraryMissing,
  libraryUnloadable,
  libraryTooOld,
};

struct StartFailureContext {
  int port = 0;
  QString libraryPath;
  bool logsSaved = true;  // the library keeps kavora.log (Settings: "Save logs to file")
};

// The sentence shown in the status card: the cause, then what to do.
QString StartFailureText(StartFailure failure, const StartFailureContext& context);

// The port the library binds for `port` (0 stands for its default).
int EffectiveUdpPort(int port);

// Binds `port` as the library's UDP server does (IPv6 with IPv4 mapped, else IPv4) and
// lets it go at once; answers 0 when the bind worked, else its errno.
int ProbeUdpPort(int port);

// The cause of a failed StartUDP, from the errno of a probe made right after it.
StartFailure UdpFailureFor(int port, int probe_errno);

// Whether the Avahi daemon answers a client, as the library's advertisement needs.
bool AvahiDaemonReachable();

// The cause of a library that could not be opened or bound: `opened` tells a failed
// dlopen from a missing export.
StartFailure LibraryFailureFor(const QString& path, bool opened);

}  // namespace kavora
