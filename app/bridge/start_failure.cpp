/*
 * Turns a failed start into a cause and the cause into a sentence for the user. For UDP, the port
 * is first resolved by EffectiveUdpPort, then ProbeUdpPort tries a bind and UdpFailureFor maps its
 * errno to a cause. Avahi and library failures have their own checks, which do not depend on the
 * probe. StartFailureText uses from the context only what the sentence for that cause needs: the
 * port, the library path or whether logs are saved.
 */
#include "app/bridge/start_failure.h"

#include <avahi-client/client.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFileInfo>
#include <cerrno>

#include "firmware/server/server.h"

namespace kavora {
namespace {

// Starts with a space because it is appended straight after a full sentence.
const QString kPortChoice = QStringLiteral(" Choose a port from 1024 to 65535 in Settings.");

}  // namespace

QString StartFailureText(StartFailure failure, const StartFailureContext& context) {
  const QString port = QString::number(context.port);
  switch (failure) {
    case StartFailure::portInUse:
      return QStringLiteral(
                 "UDP port %1 is already in use by another program. Choose another "
                 "port in Settings.")
          .arg(port);
    case StartFailure::portNotPermitted:
      return QStringLiteral("Kavora PC is not permitted to use UDP port %1 on this computer.")
                 .arg(port) +
             kPortChoice;
    case StartFailure::portInvalid:
      return QStringLiteral("UDP port %1 is not a valid port.").arg(port) + kPortChoice;
    case StartFailure::serviceFailed:
      // With logs off, kavora.log would not hold the reason, so the user is told to turn them on
      // and start again.
      if (context.logsSaved) {
        return QStringLiteral(
                   "The host service could not start on UDP port %1. The reason is in "
                   "kavora.log (Open log folder in Settings).")
            .arg(port);
      }
      return QStringLiteral(
                 "The host service could not start on UDP port %1. Turn on Save logs "
                 "to file in Settings and start again to record the reason in "
                 "kavora.log.")
          .arg(port);
    case StartFailure::avahiNotRunning:
      return QStringLiteral(
          "The Avahi daemon (avahi-daemon) is not running, so phones cannot "
          "find this computer. Start avahi-daemon, then start the service "
          "again.");
    case StartFailure::advertisementFailed:
      return QStringLiteral(
          "Could not publish Kavora on the local network. Allow Kavora PC in "
          "Avahi (make sure avahi-daemon is running), then try Start Service "
          "again. Details are in kavora.log.");
    case StartFailure::libraryMissing:
      return QStringLiteral(
          "The Kavora PC bridge library (libpadwire.so) is missing. Reinstall "
          "Kavora PC.");
    case StartFailure::libraryUnloadable:
      return QStringLiteral("The bridge library %1 cannot be loaded. Reinstall Kavora PC.")
          .arg(context.libraryPath);
    case StartFailure::libraryTooOld:
      return QStringLiteral(
                 "The bridge library %1 is too old for this version of Kavora PC. "
                 "Remove that file if you put it there, or reinstall Kavora PC.")
          .arg(context.libraryPath);
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return QString();
}

// Port 0 must be resolved here before a probe, because ProbeUdpPort answers EINVAL for it.
int EffectiveUdpPort(int port) { return port == 0 ? padwire::server::kDefaultPort : port; }

int ProbeUdpPort(int port) {
  // A bind to port 0 would let the system pick any free port and so say nothing about the wanted
  // one. The upper bound keeps the cast to 16 bits from wrapping: 65536 would become 0.
  if (port < 1 || port > 65535) return EINVAL;
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int result = 0;
  if (fd >= 0) {
    // With IPV6_V6ONLY off the socket covers IPv4 as well, so a program that holds the port on
    // IPv4 alone still makes the bind fail.
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    any.sin6_port = htons(static_cast<uint16_t>(port));
    // errno is copied at once, before the close below can change it.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) result = errno;
  } else if (errno == EAFNOSUPPORT) {
    // IPv4 is tried only when the system has no IPv6 at all; any other socket error is returned as
    // it is, since it says nothing about the address family.
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) result = errno;
  } else {
    return errno;
  }
  ::close(fd);
  // Only a snapshot: the socket is closed by now, so another program may take the port right after
  // a 0.
  return result;
}

StartFailure UdpFailureFor(int port, int probe_errno) {
  // The range comes before the errno, so 70000, which the probe answers with EINVAL, is called
  // invalid rather than a service failure. 0 passes, as it stands for the default port.
  if (port < 0 || port > 65535) return StartFailure::portInvalid;
  switch (probe_errno) {
    case EADDRINUSE:
      return StartFailure::portInUse;
    case EACCES:
    case EPERM:
      return StartFailure::portNotPermitted;
    // Takes in 0, where the port was free when probed, and errors that do not blame the port, such
    // as ENOBUFS.
    default:
      return StartFailure::serviceFailed;
  }
}

bool AvahiDaemonReachable() {
  // The client needs a poll object to be created, but the loop is never run: whether creation
  // succeeds is the whole answer, so the callback can stay empty.
  AvahiSimplePoll* poll = avahi_simple_poll_new();
  if (poll == nullptr) return false;
  int error = 0;
  // Without AVAHI_CLIENT_NO_FAIL the client fails at once when no daemon answers, as the
  // library's does.
  AvahiClient* client = avahi_client_new(
      avahi_simple_poll_get(poll), AvahiClientFlags(0),
      [](AvahiClient*, AvahiClientState, void*) {}, nullptr, &error);
  const bool reachable = client != nullptr;
  // The client goes first because it still uses the poll object while it is being freed.
  if (client != nullptr) avahi_client_free(client);
  avahi_simple_poll_free(poll);
  return reachable;
}

StartFailure LibraryFailureFor(const QString& path, bool opened) {
  // A library that opened but could not be bound lacks an export, so the path no longer matters.
  if (opened) return StartFailure::libraryTooOld;
  // A bare name means no copy was found where the app looks; the loader's search failed.
  const QFileInfo file(path);
  // "libpadwire.so" has no slash and counts as missing even if the working directory holds a file
  // of that name; a full path counts as missing only when nothing exists there.
  if (!path.contains(QLatin1Char('/')) || !file.exists()) return StartFailure::libraryMissing;
  return StartFailure::libraryUnloadable;
}

}  // namespace kavora
