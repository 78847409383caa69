/*
 * Checks the sentences, the mapping from errno to cause, and the probes against the real system.
 * The text and errno tests are tables run through pure functions. The port test holds a real UDP
 * socket, the Avahi test redirects the system bus address, and the library test needs only a file
 * in a temporary folder, because LibraryFailureFor looks at the path and never loads anything.
 */
#include "app/bridge/start_failure.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFile>
#include <QTemporaryDir>
#include <cerrno>

#include "firmware/base/scoped_env.h"

namespace kavora {
namespace {

// Every cause the library can fail a start with has its own sentence, and none of them
// sends the user to a script or a build.
TEST(StartFailureTest, EachCauseHasItsOwnPlainSentence) {
  // The context is filled in member order: port, library path, logsSaved. A sentence that ignores
  // a member gets a plain filler for it.
  struct Case {
    StartFailure failure;
    StartFailureContext context;
    const char* text;
  };
  // serviceFailed appears twice, with logsSaved true and false, because that flag selects between
  // two sentences.
  const Case cases[] = {
      {StartFailure::portInUse,
       {47824, {}, true},
       "UDP port 47824 is already in use by another program. Choose another port in Settings."},
      {StartFailure::portNotPermitted,
       {80, {}, true},
       "Kavora PC is not permitted to use UDP port 80 on this computer. Choose a port from 1024 "
       "to 65535 in Settings."},
      {StartFailure::portInvalid,
       {70000, {}, true},
       "UDP port 70000 is not a valid port. Choose a port from 1024 to 65535 in Settings."},
      {StartFailure::serviceFailed,
       {4242, {}, true},
       "The host service could not start on UDP port 4242. The reason is in kavora.log (Open "
       "log folder in Settings)."},
      {StartFailure::serviceFailed,
       {4242, {}, false},
       "The host service could not start on UDP port 4242. Turn on Save logs to file in "
       "Settings and start again to record the reason in kavora.log."},
      {StartFailure::avahiNotRunning,
       {4242, {}, true},
       "The Avahi daemon (avahi-daemon) is not running, so phones cannot find this computer. "
       "Start avahi-daemon, then start the service again."},
      {StartFailure::advertisementFailed,
       {4242, {}, true},
       "Could not publish Kavora on the local network. Allow Kavora PC in Avahi (make sure "
       "avahi-daemon is running), then try Start Service again. Details are in kavora.log."},
      {StartFailure::libraryMissing,
       {0, "libpadwire.so", true},
       "The Kavora PC bridge library (libpadwire.so) is missing. Reinstall Kavora PC."},
      {StartFailure::libraryUnloadable,
       {0, "/opt/kavora/lib/libpadwire.so", true},
       "The bridge library /opt/kavora/lib/libpadwire.so cannot be loaded. Reinstall Kavora PC."},
      {StartFailure::libraryTooOld,
       {0, "/home/a/.local/share/com.kavora.pcApp/firmware/libpadwire.so", true},
       "The bridge library /home/a/.local/share/com.kavora.pcApp/firmware/libpadwire.so is too "
       "old for this version of Kavora PC. Remove that file if you put it there, or reinstall "
       "Kavora PC."},
  };
  for (const Case& c : cases) {
    const QString text = StartFailureText(c.failure, c.context);
    EXPECT_EQ(text, QString::fromUtf8(c.text));
    // Guards the wording apart from the exact match, so that an expected text edited along with
    // the code still cannot bring these words in.
    EXPECT_FALSE(text.contains("script") || text.contains("build") || text.contains("Bad state"))
        << text.toStdString();
  }
}

// Covers both sides of the mapping: EACCES and EPERM share one cause, while 0 and ENOBUFS fall
// through to the general one. The ports -1 and 65536 sit just outside the accepted range and must
// win over the errno that comes with them.
TEST(StartFailureTest, TheProbesErrnoNamesTheCause) {
  struct Case {
    int port;
    int probe_errno;
    StartFailure failure;
  };
  for (const Case& c :
       {Case{4242, EADDRINUSE, StartFailure::portInUse},
        Case{80, EACCES, StartFailure::portNotPermitted},
        Case{80, EPERM, StartFailure::portNotPermitted}, Case{4242, 0, StartFailure::serviceFailed},
        Case{4242, ENOBUFS, StartFailure::serviceFailed},
        Case{-1, EINVAL, StartFailure::portInvalid},
        Case{65536, EINVAL, StartFailure::portInvalid}}) {
    EXPECT_EQ(UdpFailureFor(c.port, c.probe_errno), c.failure) << c.port << " " << c.probe_errno;
  }
  // Only 0 is replaced by the default; any other port comes back unchanged.
  EXPECT_EQ(EffectiveUdpPort(0), 55555);
  EXPECT_EQ(EffectiveUdpPort(4242), 4242);
}

// A port held by another program, on IPv4 only: the probe meets it as the library does.
TEST(StartFailureTest, ProbeFindsAPortHeldByAnotherSocket) {
  const int held = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  // The port is left at zero, so the system picks a free one and the test cannot collide with a
  // port already in use.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
  socklen_t len = sizeof(any);
  // Overwrites the address with the one actually bound, which is the only way to learn the chosen
  // port; it comes in network byte order, hence ntohs.
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&any), &len), 0);
  const int port = ntohs(any.sin_port);
  // The holder is an IPv4 socket on all addresses, and the probe's IPv6 socket also claims IPv4,
  // so the two clash. A probe limited to IPv6 would miss this holder.
  EXPECT_EQ(ProbeUdpPort(port), EADDRINUSE);
  ::close(held);
  // Let go, the same port binds again, and the probe does not keep it.
  EXPECT_EQ(ProbeUdpPort(port), 0);
  EXPECT_EQ(ProbeUdpPort(port), 0);
  // Refused before any socket is made; a real bind to 0 would succeed on some random port.
  EXPECT_EQ(ProbeUdpPort(0), EINVAL);
}

// No system bus, so no daemon can answer: the check says so rather than hang or guess.
TEST(StartFailureTest, AvahiIsUnreachableWithoutASystemBus) {
  // The Avahi client reaches its daemon over the D-Bus system bus, so an address where no socket
  // exists makes creating the client fail, even on a machine where the daemon runs.
  padwire::testing::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS",
                                  "unix:path=/nonexistent/kavora-test-bus");
  EXPECT_FALSE(AvahiDaemonReachable());
}

TEST(StartFailureTest, LibraryFailures) {
  QTemporaryDir dir;
  const QString present = dir.filePath("libpadwire.so");
  QFile file(present);
  // Opening for writing creates the file; an empty one is enough, since only its existence is
  // tested.
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  // The first two are missing for different reasons: a bare name has no slash, while the second is
  // a full path with no file behind it.
  EXPECT_EQ(LibraryFailureFor("libpadwire.so", false), StartFailure::libraryMissing);
  EXPECT_EQ(LibraryFailureFor(dir.filePath("gone.so"), false), StartFailure::libraryMissing);
  // The same existing file gives two causes, which shows that the opened flag alone separates a
  // failed load from a missing export.
  EXPECT_EQ(LibraryFailureFor(present, false), StartFailure::libraryUnloadable);
  EXPECT_EQ(LibraryFailureFor(present, true), StartFailure::libraryTooOld);
}

}  // namespace
}  // namespace kavora
