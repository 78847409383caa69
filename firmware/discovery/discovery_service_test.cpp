// Publication through a real avahi-daemon (scripts/test-services runs one on a private
// system bus, restricted to the loopback interface).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "firmware/base/test_services.h"
#include "firmware/discovery/discovery.h"
#include "firmware/transport/udp_socket.h"

extern char** environ;

namespace padwire::discovery {
namespace {

using namespace std::chrono_literals;

// One resolved service as avahi-browse -p prints it.
struct Resolved {
  std::string name;
  int port = 0;
  std::vector<std::string> txt;
};

// The TXT column: quoted records separated by blanks.
std::vector<std::string> SplitTxt(const std::string& field) {
  std::vector<std::string> out;
  size_t i = 0;
  while ((i = field.find('"', i)) != std::string::npos) {
    size_t end = field.find('"', i + 1);
    if (end == std::string::npos) break;
    out.push_back(field.substr(i + 1, end - i - 1));
    i = end + 1;
  }
  return out;
}

// Runs avahi-browse once (-r resolve, -t terminate, -p parsable) on the private bus.
std::vector<Resolved> Browse() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  const char* argv[] = {"avahi-browse", "-r", "-t", "-p", "_tellivo._udp", nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "avahi-browse", &actions, &attr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(fds[1]);
  std::string out;
  if (rc == 0) {
    auto until = std::chrono::steady_clock::now() + 20s;
    char buf[4096];
    for (;;) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        ssize_t n = read(fds[0], buf, sizeof(buf));
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
      }
      if (std::chrono::steady_clock::now() > until) {
        kill(-pid, SIGKILL);
        break;
      }
    }
    waitpid(pid, nullptr, 0);
  }
  close(fds[0]);
  std::vector<Resolved> found;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line[0] != '=') continue;
    std::vector<std::string> f;
    size_t a = 0;
    for (int k = 0; k < 9; ++k) {
      size_t b = line.find(';', a);
      f.push_back(line.substr(a, b - a));
      a = b + 1;
    }
    f.push_back(line.substr(a));
    found.push_back({f[3], std::atoi(f[8].c_str()), SplitTxt(f[9])});
  }
  return found;
}

// Asks the daemon on 127.0.0.1:5353 for the instance's TXT record with a one-shot
// (legacy unicast) DNS query and returns the raw answer.
std::string QueryTxt(const std::string& instance) {
  std::string q("\x12\x34\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  std::string fqdn = instance + "._tellivo._udp.local";
  size_t a = 0;
  while (a <= fqdn.size()) {
    size_t b = fqdn.find('.', a);
    if (b == std::string::npos) b = fqdn.size();
    q.push_back(static_cast<char>(b - a));
    q += fqdn.substr(a, b - a);
    a = b + 1;
  }
  q += std::string("\x00\x00\x10\x00\x01", 5);  // end of name, type TXT, class IN
  auto local = transport::UdpAddr::Parse("127.0.0.1:0");
  auto daemon = transport::UdpAddr::Parse("127.0.0.1:5353");
  auto sock = transport::UdpSocket::ListenOn(*local);
  if (!sock.ok()) return "";
  (*sock)->WriteTo({reinterpret_cast<const uint8_t*>(q.data()), q.size()}, *daemon);
  std::vector<uint8_t> buf(9000);
  auto n = (*sock)->ReadFrom(buf, nullptr, 1s);
  if (!n.ok()) return "";
  return std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
}

TEST(AdvertiserServiceTest, PublishesOnAvahiAndWithdraws) {
  PADWIRE_REQUIRE_SERVICE("AVAHI");
  std::string name = "padwire-test-" + std::to_string(getpid());
  Advertiser adv;
  Error err = adv.Start(name, 55599);
  ASSERT_TRUE(err.ok()) << err.message();

  std::vector<Resolved> mine;
  for (int attempt = 0; attempt < 5 && mine.empty(); ++attempt) {
    for (auto& r : Browse())
      if (r.name == name) mine.push_back(r);
  }
  ASSERT_FALSE(mine.empty());
  EXPECT_EQ(mine[0].port, 55599);
  // avahi-browse lists the records in its own order; the wire order is checked below.
  auto listed = mine[0].txt;
  auto want = TxtRecords();
  std::sort(listed.begin(), listed.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed, want);
  auto encoded = EncodeTXT(TxtRecords());
  ASSERT_TRUE(encoded.ok());
  // Another avahi-daemon on this machine may share port 5353; the kernel hands each
  // query socket to one of them, so ask again from fresh sockets until ours answers.
  bool in_order = false;
  for (int attempt = 0; attempt < 16 && !in_order; ++attempt) {
    in_order = QueryTxt(name).find(*encoded) != std::string::npos;
  }
  EXPECT_TRUE(in_order) << "the TXT record does not carry the six records in their order";

  adv.Stop();
  bool gone = false;
  for (int attempt = 0; attempt < 5 && !gone; ++attempt) {
    gone = true;
    for (auto& r : Browse())
      if (r.name == name) gone = false;
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace padwire::discovery
