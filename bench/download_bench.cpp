// Memory of one marketplace package download: a child process serves a body of N MiB
// (default 256, the download limit) over plain http on loopback, and this process fetches
// it with the marketplace client as the plugins window does. Prints one JSON object with
// the peak resident memory (VmHWM) before and after the download.
//
//   download_bench [--mib N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "app/marketplace/plugin_marketplace_repository.h"
#include "bench/peak_rss.h"

namespace {

// Answers one request with `bytes` bytes, made as they are sent, then exits.
[[noreturn]] void Serve(int listener, long long bytes) {
  int client = ::accept(listener, nullptr, nullptr);
  char request[4096];
  [[maybe_unused]] ssize_t got = ::read(client, request, sizeof request);
  const std::string head =
      "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(bytes) +
      "\r\n\r\n";
  [[maybe_unused]] ssize_t sent = ::write(client, head.data(), head.size());
  static char chunk[1 << 16];
  std::memset(chunk, 'z', sizeof chunk);
  for (long long left = bytes; left > 0;) {
    const ssize_t n =
        ::write(client, chunk, static_cast<size_t>(std::min<long long>(left, sizeof chunk)));
    if (n <= 0) break;
    left -= n;
  }
  ::close(client);
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  long long mib = 256;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::atoll(argv[i + 1]);
  }
  const long long bytes = std::min<long long>(mib << 20, kavora::kDownloadLimit);
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("listen");
    return 2;
  }
  const pid_t server = ::fork();
  if (server == 0) Serve(listener, bytes);
  ::close(listener);

  QCoreApplication app(argc, argv);
  const double before = bench::PeakRssMiB();
  const QString origin = QStringLiteral("http://127.0.0.1:%1").arg(ntohs(address.sin_port));
  auto repository = kavora::PluginMarketplaceRepository::Create(kavora::NetworkClient(), origin);
  kavora::MarketplacePlugin entry;
  entry.slug = QStringLiteral("big");
  QElapsedTimer clock;
  clock.start();
  padwire::Result<QByteArray> body = repository->downloadPackageSync(entry);
  const qint64 elapsed = clock.elapsed();
  const double after = bench::PeakRssMiB();
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  const nlohmann::json result = {
      {"body_mib", static_cast<double>(bytes) / (1 << 20)},
      {"ok", body.ok()},
      {"error", body.ok() ? std::string() : body.error().message()},
      {"received_mib", body.ok() ? static_cast<double>(body->size()) / (1 << 20) : 0.0},
      {"download_ms", elapsed},
      {"peak_rss_before_mib", before},
      {"peak_rss_after_mib", after},
  };
  std::printf("%s\n", result.dump(2).c_str());
  return body.ok() ? 0 : 1;
}
