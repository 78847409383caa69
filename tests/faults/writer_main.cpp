// The victim of the crash-safety test: rewrites every persistent file through the
// library's own code paths, alternating between the two versions of fault_files.h,
// until it is killed. Usage: faults_writer <data folder>.
//
// A fresh process per kill would spend most of its time starting up (a sanitizer build
// takes about half a second), so this one stays and forks a writer for every "g" read
// from standard input. It answers "P <pid>" for each writer and "D" once that writer
// has been killed and reaped; the writer says "R <microseconds>" after its first round,
// with the round's duration. Each answer is
// one write(2) of one line, so the lines of the two processes never mix.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "firmware/bridge/runtime.h"
#include "firmware/clientauth/clientauth.h"
#include "firmware/dtlsidentity/dtlsidentity.h"
#include "tests/faults/fault_files.h"

namespace padwire::faults {
namespace {

[[noreturn]] void Fail(const char* step, const Error& err) {
  std::fprintf(stderr, "faults_writer: %s: %s\n", step, err.message().c_str());
  std::_Exit(2);
}

void Say(const std::string& line) {
  std::string text = line + "\n";
  if (::write(STDOUT_FILENO, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    std::_Exit(3);
  }
}

[[noreturn]] void Write(const std::string& data) {
  const std::string dtls = data + "/dtls";
  auto store = clientauth::Store::Open(dtls + "/" + clientauth::kClientKeysFile);
  if (!store.ok()) Fail("open key store", store.error());
  clientauth::PhoneGrants grants(dtls + "/" + clientauth::kGrantsFile, {});
  if (Error err = grants.Load()) Fail("load grants", err);

  bridge::RuntimeOptions options;
  options.register_service = [](const std::string&, int, const std::vector<std::string>&)
      -> Result<discovery::Registered> { return Error("no advertisement here"); };
  bridge::Runtime runtime(std::move(options));
  runtime.SetDataPath(data);

  const auto first_round = std::chrono::steady_clock::now();
  for (unsigned round = 0;; ++round) {
    const int v = static_cast<int>(round % 2);
    if (Error err = (*store)->Put(kPhoneA, kKeyA)) Fail("put key", err);
    if (Error err = v == 1 ? (*store)->Put(kPhoneB, kKeyB) : (*store)->Remove(kPhoneB)) {
      Fail("change key", err);
    }
    if (Error err = grants.GrantPhone(kPhoneA)) Fail("grant", err);
    if (Error err = v == 1 ? grants.GrantPhone(kPhoneB) : grants.RevokePhone(kPhoneB)) {
      Fail("change grant", err);
    }
    const poll::Policy& p = kPolicies[v];
    if (Error err = runtime.SetPollingPolicy(p.high_ms, p.normal_ms, p.low_ms)) {
      Fail("polling policy", err);
    }
    // Losing either half of the pair makes the next load write a fresh pair.
    const std::string victim = dtls + "/" + (v == 1 ? dtlsidentity::kCertFile
                                                    : dtlsidentity::kKeyFile);
    ::unlink(victim.c_str());
    auto identity = dtlsidentity::LoadOrCreate(dtls);
    if (!identity.ok()) Fail("host identity", identity.error());
    if (round == 0) {
      auto took = std::chrono::steady_clock::now() - first_round;
      Say("R " + std::to_string(
                     std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
    }
  }
}

// Forks one writer per request; stays single-threaded so that forking is safe.
int Serve(const std::string& data) {
  char c;
  while (::read(STDIN_FILENO, &c, 1) == 1) {
    if (c != 'g') continue;
    pid_t pid = ::fork();
    if (pid < 0) return 2;
    if (pid == 0) Write(data);
    Say("P " + std::to_string(pid));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A writer that failed on its own exits with status 2 and has said why on stderr.
    Say(WIFSIGNALED(status) ? "D" : "E " + std::to_string(WEXITSTATUS(status)));
  }
  return 0;
}

}  // namespace
}  // namespace padwire::faults

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: faults_writer <data folder>\n");
    return 2;
  }
  return padwire::faults::Serve(argv[1]);
}
