// Crash safety of the persistent files: a writer process rewrites the phone keys, the
// phone grants, the polling policy and the host certificate pair through the library's
// own code, and is killed with SIGKILL at random moments. After every kill each file
// must be absent (where that is a legal state), the old or the new version, and the
// next start must succeed, leftover temporary files notwithstanding.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "firmware/base/atomic_file.h"
#include "firmware/bridge/runtime.h"
#include "firmware/clientauth/clientauth.h"
#include "firmware/dtlsidentity/dtlsidentity.h"
#include "firmware/server/server.h"
#include "firmware/transport/udp_socket.h"
#include "tests/faults/fake_backends.h"
#include "tests/faults/fault_files.h"

extern char** environ;

namespace padwire::faults {
namespace {

namespace fs = std::filesystem;

// Fewer under the sanitizers, where every round takes ten times as long.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kKills = 100;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr int kKills = 100;
#else
constexpr int kKills = 240;
#endif
#else
constexpr int kKills = 240;
#endif
// Every this many kills the data folder also starts a real server.
constexpr int kServerEvery = 20;
constexpr uint32_t kSeed = 20261217;

// A scratch folder on a memory file system where there is one: kills are about process
// death, not power loss, and a cheap fsync keeps the kill count high.
fs::path ScratchRoot() {
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return fs::temp_directory_path();
}

// The writer process (see writer_main.cpp), which forks a fresh writer per kill.
class WriterServer {
 public:
  ~WriterServer() { Close(); }

  Error Start(const std::string& data) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return Error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string program = FAULTS_WRITER;
    char* argv[] = {program.data(), const_cast<char*>(data.c_str()), nullptr};
    int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (rc != 0) return Error::Format("spawn writer: %s", ErrnoText(rc).c_str());
    return Error();
  }

  struct Forked {
    pid_t pid;
    std::chrono::microseconds round;  // how long its first round took
  };

  // A new writer that has finished its first round.
  Result<Forked> Fork() {
    if (::write(to_, "g", 1) != 1) return Error("writer server gone");
    pid_t pid = -1;
    bool ready = false;
    std::chrono::microseconds round{};
    while (pid < 0 || !ready) {
      auto line = ReadLine();
      if (!line.ok()) return line.error();
      if (line->rfind("P ", 0) == 0) {
        pid = std::stoi(line->substr(2));
        current_ = pid;
      } else if (line->rfind("R ", 0) == 0) {
        ready = true;
        round = std::chrono::microseconds(std::stoll(line->substr(2)));
      } else {
        return Error::Format("writer ended before its first round (%s)", line->c_str());
      }
    }
    return Forked{pid, round};
  }

  // Kills the writer and waits until it has been reaped.
  Error Kill(pid_t pid) {
    ::kill(pid, SIGKILL);
    auto line = ReadLine();
    if (!line.ok()) return line.error();
    if (*line != "D") return Error::Format("writer ended on its own (%s)", line->c_str());
    current_ = -1;
    return Error();
  }

  void Close() {
    // A writer left over by a failed check goes first; its unreaped remains keep its id
    // from being reused until the server below is gone.
    if (current_ > 0) ::kill(current_, SIGKILL);
    current_ = -1;
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    to_ = from_ = -1;
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
  }

 private:
  Result<std::string> ReadLine() {
    for (;;) {
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      struct pollfd fd = {from_, POLLIN, 0};
      if (::poll(&fd, 1, 30000) != 1) return Error("writer server silent for 30 s");
      char chunk[256];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return Error("writer server ended");
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  pid_t current_ = -1;  // the writer running now
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

// The version a file holds: nullopt when absent, -1 when it is neither version.
std::optional<int> VersionOf(const fs::path& path, std::string (*version)(int)) {
  if (!fs::exists(path)) return std::nullopt;
  auto text = ReadFile(path.string());
  if (!text.ok()) return -1;
  for (int v : {0, 1}) {
    if (*text == version(v)) return v;
  }
  return -1;
}

struct PairFiles {
  bool cert = false;
  bool key = false;
  bool match = false;
  std::string fingerprint;
};

PairFiles ReadPair(const fs::path& dtls) {
  PairFiles out;
  auto cert_pem = ReadFile((dtls / dtlsidentity::kCertFile).string());
  auto key_pem = ReadFile((dtls / dtlsidentity::kKeyFile).string());
  out.cert = cert_pem.ok();
  out.key = key_pem.ok();
  if (!out.cert || !out.key) return out;
  BIO* cb = BIO_new_mem_buf(cert_pem->data(), static_cast<int>(cert_pem->size()));
  X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(key_pem->data(), static_cast<int>(key_pem->size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  if (x && k) out.match = X509_check_private_key(x, k) == 1;
  if (x) {
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    if (n > 0) {
      out.fingerprint = dtlsidentity::FingerprintDER(
          std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
    }
    OPENSSL_free(der);
  }
  X509_free(x);
  EVP_PKEY_free(k);
  ERR_clear_error();
  return out;
}

class KillSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = ScratchRoot() / ("faults_kill_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    data_ = root_ / "data";
    dtls_ = data_ / "dtls";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Everything the writer leaves behind after a kill, checked file by file; then the
  // next start's reading of the data folder.
  void CheckAfterKill(int kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    auto keys = VersionOf(dtls_ / clientauth::kClientKeysFile, KeysVersion);
    EXPECT_NE(keys, std::optional<int>(-1)) << "client_keys.json is neither version";
    auto store = clientauth::Store::Open((dtls_ / clientauth::kClientKeysFile).string());
    ASSERT_TRUE(store.ok()) << store.error().message();
    if (keys) {
      EXPECT_EQ((*store)->Get(kPhoneA), kKeyA);
    }

    auto grants_version = VersionOf(dtls_ / clientauth::kGrantsFile, GrantsVersion);
    EXPECT_NE(grants_version, std::optional<int>(-1)) << "capability-grants.json is neither";
    clientauth::PhoneGrants grants((dtls_ / clientauth::kGrantsFile).string(), {});
    ASSERT_FALSE(grants.Load());
    if (grants_version) {
      EXPECT_TRUE(grants.PhoneApproved(kPhoneA));
    }

    auto policy = VersionOf(data_ / bridge::kPolicyFileName, PolicyVersion);
    EXPECT_NE(policy, std::optional<int>(-1)) << "polling-policy.json is neither version";
    if (policy && *policy >= 0) {
      EXPECT_EQ(bridge::ReadPolicyFile(data_.string()), kPolicies[*policy]);
    }

    for (const fs::path& dir : {data_, dtls_}) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (entry.path().extension() == ".tmp") {
          ++kills_with_leftovers_;
          break;
        }
      }
    }

    // The pair: two files replaced one after the other. A missing half is legal (the
    // next start makes a new pair); two halves that do not belong together are not.
    PairFiles before = ReadPair(dtls_);
    if (before.cert && before.key) {
      EXPECT_TRUE(before.match) << "host.crt and host.key do not belong together";
    }
    ++pair_states_[(before.cert ? 2 : 0) + (before.key ? 1 : 0)];
    auto identity = dtlsidentity::LoadOrCreate(dtls_.string());
    ASSERT_TRUE(identity.ok()) << "next start: " << identity.error().message();
    PairFiles after = ReadPair(dtls_);
    EXPECT_TRUE(after.cert && after.key && after.match);
    EXPECT_EQ(after.fingerprint, identity->fingerprint);
    if (before.match) {
      EXPECT_EQ(identity->fingerprint, before.fingerprint) << "pair replaced";
    }

    if (kill % kServerEvery == 0) StartServer(identity->fingerprint);
  }

  void StartServer(const std::string& fingerprint) {
    server::Config cfg;
    auto probe = transport::UdpSocket::Listen(0);
    ASSERT_TRUE(probe.ok());
    cfg.port = (*probe)->LocalPort();
    (*probe)->Close();
    cfg.data_path = data_.string();
    auto srv = server::Server::New(std::make_shared<session::Manager>(), cfg, FakeBackends());
    srv->SetTrustedClients({kPhoneA, kPhoneB});
    Error err = srv->Start();
    ASSERT_FALSE(err) << "server start: " << err.message();
    EXPECT_EQ(srv->CertFingerprint(), fingerprint);
    EXPECT_FALSE(srv->Stop());
    ++server_starts_;
  }

  fs::path root_, data_, dtls_;
  int pair_states_[4] = {};
  int server_starts_ = 0;
  int kills_with_leftovers_ = 0;
};

TEST_F(KillSafetyTest, EveryFileIsOldOrNewAfterSigkillAndTheNextStartSucceeds) {
  std::mt19937 rng(kSeed);
  // A random moment within the writer's next round or so (measured by its first).
  std::uniform_real_distribution<double> share_of_round(0.0, 1.5);
  const auto started = std::chrono::steady_clock::now();
  std::chrono::microseconds round_total{};
  WriterServer writers;
  ASSERT_FALSE(writers.Start(data_.string()));
  for (int kill = 1; kill <= kKills; ++kill) {
    auto writer = writers.Fork();
    ASSERT_TRUE(writer.ok()) << "kill " << kill << ": " << writer.error().message();
    round_total += writer->round;
    std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(
        writer->round * share_of_round(rng)));
    ASSERT_FALSE(writers.Kill(writer->pid)) << "kill " << kill;
    CheckAfterKill(kill);
    if (HasFatalFailure()) return;
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%d kills in %.1f s (a writer round took %.1f ms on average), %d server "
              "starts, %d checks with temporary files left over; pair after kill: complete "
              "%d, certificate only %d, key only %d, neither %d\n",
              kKills, secs, round_total.count() / 1000.0 / kKills, server_starts_,
              kills_with_leftovers_, pair_states_[3], pair_states_[2], pair_states_[1],
              pair_states_[0]);
  // Temporary files may be left over; none of them is ever the real file.
  for (const auto& entry : fs::directory_iterator(dtls_)) {
    EXPECT_TRUE(entry.path().extension() == ".tmp" || entry.path().extension() == ".json" ||
                entry.path().extension() == ".crt" || entry.path().extension() == ".key")
        << entry.path();
  }
}

}  // namespace
}  // namespace padwire::faults
