// Drives libpadwire.so the way the desktop app does: opened with dlopen, every function
// bound by name, phones simulated over loopback UDP.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "firmware/base/atomic_file.h"
#include "firmware/base/test_services.h"
#include "firmware/bridge/log_capture_test_util.h"
#include "firmware/protocol/protocol.h"
#include "firmware/transport/udp_socket.h"
#include "tests/integration/padwire_library.h"
#include "tools/phonesim/phonesim.h"

namespace {

using padwire::Deadline;
using padwire::Error;
using padwire::Result;
using padwire::phonesim::Message;
using padwire::phonesim::Phone;
using padwire::phonesim::PhoneOptions;
using padwire::phonesim::PhoneState;
using padwire::phonesim::Via;
using padwire::testutil::StderrCapture;
using padwire::transport::UdpAddr;
using padwire::transport::UdpSocket;
using Json = nlohmann::json;

// Calls the library's exported C functions through a table of function pointers that is looked up
// by name once per process. Most tests start the server on a loopback port, send it datagrams from
// a simulated phone, and then compare the reply with the event line the library queued for the
// app. Events are pulled with PollConnectionEvent as text with fields separated by '|', and
// returned strings go back to the library to be freed. The library's state is shared by the whole
// process, so the fixture gives a test its own data directory, empties the event queue before it
// and shuts the bridge down after it.
struct Api {
  bool (*StartUDP)(int, double, bool);
  bool (*StopUDP)();
  bool (*SetLogFileEnabled)(bool);
  bool (*StartMulticast)(int);
  bool (*StopMulticast)();
  void (*ShutdownBridge)();
  void (*GetPendingConnectionID)(char**, char**);
  char* (*PollConnectionEvent)();
  int (*GetStatus)();
  char* (*GetPollDiagnostics)();
  bool (*ApproveConnection)(const char*, const char*);
  bool (*ApproveTrustedConnection)(const char*);
  bool (*RejectConnection)(const char*);
  char* (*GetFirmwareVersion)();
  char* (*GetCertFingerprint)();
  int (*GetProtocolVersion)();
  void (*SetHostVersion)(const char*);
  void (*SetPluginsPath)(const char*);
  bool (*ReloadPlugins)();
  bool (*SetPollingPolicy)(int, int, int);
  void (*SetDataPath)(const char*);
  void (*SetTrustedClients)(const char*);
  void (*DropClient)(const char*);
  char* (*GetHostVersion)();
  void (*FreeCString)(char*);
};

// Value-initialized, so a slot stays null until Bind finds its export.
Api api{};
// Doubles as the "already bound" flag of SetUpTestSuite and as the count that proves no export was
// missing.
int bound = 0;

// F is deduced from the slot, so the Api member alone decides the signature used for the call. A
// lookup by name carries no type information: a member that disagrees with the exported function
// still compiles and binds.
template <typename F>
void Bind(F*& slot, const char* name) {
  slot = reinterpret_cast<F*>(padwire::testutil::FindExport(name));
  // A missing export leaves its slot null and the count short, which the check against 25 turns
  // into a failure.
  if (slot != nullptr) ++bound;
}

// A returned text as std::string (nullopt for null), released through the library.
std::optional<std::string> Take(char* s) {
  if (s == nullptr) return std::nullopt;
  // The copy has to come before FreeCString, since the text belongs to the library until then.
  std::string out(s);
  api.FreeCString(s);
  return out;
}

// Binds port 0 so that the system picks an unused port, notes its number, and closes the socket so
// that StartUDP can bind the same port.
int FreePort() {
  auto probe = UdpSocket::Listen(0);
  EXPECT_TRUE(probe.ok());
  int port = (*probe)->LocalPort();
  (*probe)->Close();
  return port;
}

// Counts "." and ".." as well, and for /proc/self/fd also the descriptor opendir itself holds.
// These extras are the same on each call, so two counts can be compared, but one count is not an
// exact total. A directory that cannot be opened counts as 0.
size_t CountEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

// Empty fields are kept so that positions stay fixed: "a||b" gives "a", "" and "b", and an empty
// line gives one empty field.
std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t bar = line.find('|', start);
    // For the last field `bar` is npos, and npos - start is still at least the remaining length,
    // so substr takes the rest of the line.
    out.push_back(line.substr(start, bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return out;
}

// Fixture for tests that share one loaded library. Binding happens once, while the data directory,
// the drained queue and the shutdown are per test.
class CInterfaceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // With --gtest_repeat this runs again in the same process; binding twice would push the count
    // to 50 and fail the check below.
    if (bound != 0) return;
    // Reports the loader's own error first, instead of a bare wrong count.
    ASSERT_NE(padwire::testutil::PadwireLibrary().handle, nullptr)
        << padwire::testutil::PadwireLibrary().error;
    Bind(api.StartUDP, "StartUDP");
    Bind(api.StopUDP, "StopUDP");
    Bind(api.SetLogFileEnabled, "SetLogFileEnabled");
    Bind(api.StartMulticast, "StartMulticast");
    Bind(api.StopMulticast, "StopMulticast");
    Bind(api.ShutdownBridge, "ShutdownBridge");
    Bind(api.GetPendingConnectionID, "GetPendingConnectionID");
    Bind(api.PollConnectionEvent, "PollConnectionEvent");
    Bind(api.GetStatus, "GetStatus");
    Bind(api.GetPollDiagnostics, "GetPollDiagnostics");
    Bind(api.ApproveConnection, "ApproveConnection");
    Bind(api.ApproveTrustedConnection, "ApproveTrustedConnection");
    Bind(api.RejectConnection, "RejectConnection");
    Bind(api.GetFirmwareVersion, "GetFirmwareVersion");
    Bind(api.GetCertFingerprint, "GetCertFingerprint");
    Bind(api.GetProtocolVersion, "GetProtocolVersion");
    Bind(api.SetHostVersion, "SetHostVersion");
    Bind(api.SetPluginsPath, "SetPluginsPath");
    Bind(api.ReloadPlugins, "ReloadPlugins");
    Bind(api.SetPollingPolicy, "SetPollingPolicy");
    Bind(api.SetDataPath, "SetDataPath");
    Bind(api.SetTrustedClients, "SetTrustedClients");
    Bind(api.DropClient, "DropClient");
    Bind(api.GetHostVersion, "GetHostVersion");
    Bind(api.FreeCString, "FreeCString");
    // One for each Bind call above. Adding an export means changing this number and the one in
    // SetUp.
    ASSERT_EQ(bound, 25);
  }

  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running with an incomplete table.
    ASSERT_EQ(bound, 25);
    // The process id and the test name keep parallel runs and neighbouring tests out of each
    // other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("padwire_it_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so files of an aborted earlier run could otherwise be read as this
    // test's data.
    std::filesystem::remove_all(dir_);
    api.SetDataPath(dir_.c_str());
    // Discards events left by an earlier test. The loop ends on null, not on an empty string,
    // because the optional itself is tested.
    while (Take(api.PollConnectionEvent())) {
    }
  }
  // The bridge is shut down and the data path moved away before the directory is deleted, so the
  // files are not removed under a running server.
  void TearDown() override {
    api.ShutdownBridge();
    api.SetDataPath("");
    std::filesystem::remove_all(dir_);
  }

  // Pairs a simulated phone by code with the server on `port` and returns the body of
  // the "host.settings.state" it receives for "host.settings.request".
  std::optional<Json> HostSettingsOfAPairedPhone(int port) {
    // One deadline serves the whole exchange, so a slow step leaves less time for the later ones
    // instead of adding its own ten seconds.
    const Deadline wait = Deadline::After(std::chrono::seconds(10));
    Result<PhoneState> state = padwire::phonesim::NewPhoneState("settings-reader", "Phone");
    EXPECT_TRUE(state.ok());
    PhoneOptions options;
    options.host = *UdpAddr::Parse("127.0.0.1:" + std::to_string(port));
    Result<std::unique_ptr<Phone>> phone = Phone::Open(*state, options);
    if (!state.ok() || !phone.ok()) return std::nullopt;
    Result<Message> pending = (*phone)->Connect(wait);
    EXPECT_TRUE(pending.ok() && pending->type() == "session.pending");
    std::optional<std::string> line;
    // The phone's "session.pending" does not prove that the app's event can be read yet, so the
    // queue is polled every 10 ms until the deadline.
    while (!line && !wait.Done()) {
      line = Take(api.PollConnectionEvent());
      if (!line) wait.SleepFor(std::chrono::milliseconds(10));
    }
    if (!line) return std::nullopt;
    std::vector<std::string> fields = Split(*line);
    EXPECT_EQ(fields.size(), 14u) << *line;
    // Guards the index below: field 12 carries the code that ApproveConnection needs beside the
    // device id.
    if (fields.size() != 14) return std::nullopt;
    EXPECT_EQ(fields[0], "pending");
    EXPECT_TRUE(api.ApproveConnection("settings-reader", fields[12].c_str()));
    Result<Message> approved = (*phone)->AwaitApproval(wait);
    EXPECT_TRUE(approved.ok() && approved->type() == "session.connected");
    if (!approved.ok()) return std::nullopt;
    // Each step runs only if the one before left no error, so the message printed is that of the
    // first failure.
    Error err = (*phone)->OpenChannel(wait);
    if (!err) err = (*phone)->AuthenticateChannel(wait);
    if (!err) err = (*phone)->SendSecure("host.settings.request", nullptr);
    EXPECT_FALSE(err) << err.message();
    if (err) return std::nullopt;
    Result<Message> reply = (*phone)->Await({"host.settings.state"}, Via::kSecure, wait);
    EXPECT_TRUE(reply.ok()) << reply.error().message();
    if (!reply.ok()) return std::nullopt;
    return reply->Body();
  }

  std::filesystem::path dir_;
};

TEST_F(CInterfaceTest, OnlyTheInterfaceIsExported) {
  for (const char* hidden :
       {"_ZN7padwire6bridge6GlobalEv",
        "_ZN7padwire5ErrorC1ENSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"}) {
    // These are mangled C++ names of the library's internals; finding one would mean that its
    // symbols leak out beside the C functions.
    EXPECT_EQ(padwire::testutil::FindExport(hidden), nullptr) << hidden;
  }
  EXPECT_EQ(Take(api.GetFirmwareVersion()), "1.5.0");
  EXPECT_EQ(api.GetProtocolVersion(), 6);
  api.SetHostVersion("2.0.1");
  EXPECT_EQ(Take(api.GetHostVersion()), "2.0.1");
  // Empty and null both withdraw the host version, after which GetHostVersion falls back to the
  // firmware version 1.5.0.
  api.SetHostVersion("");
  EXPECT_EQ(Take(api.GetHostVersion()), "1.5.0");
  api.SetHostVersion(nullptr);
  EXPECT_EQ(Take(api.GetHostVersion()), "1.5.0");
  api.FreeCString(nullptr);
}

TEST_F(CInterfaceTest, StoppedLibraryAnswersEmptyAndFailsServerCalls) {
  EXPECT_EQ(api.GetStatus(), 0);
  // Without a server the fingerprint is an empty string, while the event poll below returns null.
  // Callers have to tell the two apart.
  EXPECT_EQ(Take(api.GetCertFingerprint()), std::optional<std::string>(""));
  EXPECT_EQ(Take(api.PollConnectionEvent()), std::nullopt);
  EXPECT_EQ(Take(api.GetPollDiagnostics()), "{}");
  // The pointers start non-null so that the checks prove the call wrote null to both, rather than
  // leaving them untouched.
  char* id = reinterpret_cast<char*>(1);
  char* name = reinterpret_cast<char*>(1);
  api.GetPendingConnectionID(&id, &name);
  EXPECT_EQ(id, nullptr);
  EXPECT_EQ(name, nullptr);

  StderrCapture capture;
  EXPECT_FALSE(api.ApproveConnection("p", "code"));
  EXPECT_FALSE(api.ApproveTrustedConnection("p"));
  EXPECT_FALSE(api.RejectConnection("p"));
  EXPECT_FALSE(api.ReloadPlugins());
  // Unlike the four calls above, switching the log file off and stopping what is not running count
  // as success.
  EXPECT_TRUE(api.SetLogFileEnabled(false));
  EXPECT_TRUE(api.StopMulticast());
  EXPECT_TRUE(api.StopUDP());
  // These return nothing, so the test is that they survive a stopped server, null arguments and a
  // list with blanks and an empty item.
  api.DropClient("p");
  api.DropClient(nullptr);
  api.SetTrustedClients(nullptr);
  api.SetTrustedClients(" a ,, b ");
  api.SetPluginsPath(nullptr);
  std::string log = capture.Text();
  for (const char* line : {"[libpadwire] ApproveConnection: server not running",
                           "[libpadwire] ApproveTrustedConnection: server not running",
                           "[libpadwire] RejectConnection: server not running",
                           "[libpadwire] ReloadPlugins: server not running"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(log.find("SetLogFileEnabled"), std::string::npos);
}

TEST_F(CInterfaceTest, SecondStartFailsAndPortRules) {
  int port = FreePort();
  ASSERT_TRUE(api.StartUDP(port, 1.0, false));
  EXPECT_EQ(api.GetStatus(), 1);
  EXPECT_EQ(Take(api.GetPollDiagnostics()), "{}");
  StderrCapture capture;
  // The port is the same as in the first start, and the log must blame the running server, not a
  // failed bind.
  EXPECT_FALSE(api.StartUDP(port, 1.0, false));
  EXPECT_TRUE(api.StopUDP());
  // The server is stopped first, as otherwise "already running" could hide the range check. 70000
  // lies above the UDP maximum of 65535.
  EXPECT_FALSE(api.StartUDP(70000, 1.0, false));
  EXPECT_FALSE(api.StartUDP(-5, 1.0, false));
  std::string log = capture.Text();
  EXPECT_NE(log.find("[libpadwire] StartUDP: udp already running"), std::string::npos);
  EXPECT_NE(log.find("[libpadwire] StartUDP: invalid udp port: 70000"), std::string::npos);
  EXPECT_NE(log.find("[libpadwire] StartUDP: invalid udp port: -5"), std::string::npos);
  EXPECT_EQ(api.GetStatus(), 0);
}

TEST_F(CInterfaceTest, PortZeroListensOn55555) {
  StderrCapture capture;
  bool started = api.StartUDP(0, 0, false);
  std::string log = capture.Text();
  if (!started) {
    // Another program holds the port; the failure must name it. A CI machine must leave
    // the default port free, as it must run the test services.
    EXPECT_NE(log.find("55555"), std::string::npos) << log;
    PADWIRE_UNAVAILABLE("UDP port 55555 is in use on this machine");
  }
  EXPECT_NE(log.find("[server] listening on UDP :55555"), std::string::npos);
  // A second bind must fail, which shows that the port is really held and not merely named in the
  // log.
  EXPECT_FALSE(UdpSocket::Listen(55555).ok());
}

TEST_F(CInterfaceTest, PollingPolicyValidationAndFile) {
  StderrCapture capture;
  // 40 is below the lower limit of 50 ms. The rejected call must also leave no file behind, as
  // checked next.
  EXPECT_FALSE(api.SetPollingPolicy(40, 1000, 15000));
  std::string log = capture.Text();
  EXPECT_NE(
      log.find("[libpadwire] SetPollingPolicy: high polling interval must be 50\u20132000 ms"),
      std::string::npos);
  auto file = dir_ / "polling-policy.json";
  EXPECT_FALSE(std::filesystem::exists(file));
  ASSERT_TRUE(api.SetPollingPolicy(100, 200, 3000));
  // Compares the raw text, so key order and the absence of spaces are part of the expectation.
  EXPECT_EQ(*padwire::ReadFile(file.string()), R"({"high_ms":100,"normal_ms":200,"low_ms":3000})");

  // An invalid file is ignored at the next start: the current policy stays in force, as a
  // paired phone reads it from the host's settings.
  ASSERT_TRUE(
      padwire::WriteFileAtomic(file.string(), R"({"high_ms":100,"normal_ms":50,"low_ms":15000})")
          .ok());
  const int port = FreePort();
  ASSERT_TRUE(api.StartUDP(port, 0, false));
  std::optional<Json> settings = HostSettingsOfAPairedPhone(port);
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ((*settings)["high_ms"], 100);
  EXPECT_EQ((*settings)["normal_ms"], 200);
  // The file on disk says 15000 here. Reading 3000 shows that the file was refused as a whole, not
  // value by value.
  EXPECT_EQ((*settings)["low_ms"], 3000);
  EXPECT_TRUE(api.StopUDP());
  // Replaces this test's 100/200/3000, so that later tests in the process do not inherit them.
  api.SetPollingPolicy(250, 1000, 15000);
}

// A bare UDP peer that sends hand-made plaintext envelopes with a chosen protocol version and
// type, without a session or DTLS. It keeps one socket for life, so its datagrams share one source
// address, which the one-event test relies on.
class UdpPhone {
 public:
  explicit UdpPhone(int server_port) {
    auto sock = UdpSocket::ListenOn(*UdpAddr::Parse("127.0.0.1:0"));
    EXPECT_TRUE(sock.ok());
    sock_ = *sock;
    server_ = *UdpAddr::Parse("127.0.0.1:" + std::to_string(server_port));
  }
  void Send(int v, const std::string& type, const std::string& device, const std::string& body) {
    padwire::protocol::Envelope env;
    env.v = v;
    env.type = type;
    env.device_id = device;
    env.device_name = "Phone";
    env.ts = 1;
    env.body = body;
    SendRaw(*padwire::protocol::Encode(env));
  }
  void SendRaw(const std::string& text) {
    sock_->WriteTo(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
        server_);
  }
  // Returns nullopt both when ten seconds pass without a datagram and when one cannot be decoded.
  std::optional<padwire::protocol::Envelope> Receive() {
    // Far larger than the 1200 bytes checked below, so an oversized reply is seen at its full
    // length instead of being cut.
    std::vector<uint8_t> buf(65535);
    UdpAddr from;
    auto n = sock_->ReadFrom(buf, &from, std::chrono::seconds(10));
    if (!n.ok()) return std::nullopt;
    EXPECT_LE(*n, 1200u);
    auto env = padwire::protocol::Decode(std::string(reinterpret_cast<char*>(buf.data()), *n));
    if (!env.ok()) return std::nullopt;
    return *env;
  }
  // Reads until the "error" reply to a marker type arrives; returns what came before.
  std::vector<padwire::protocol::Envelope> UntilMarker(const std::string& marker) {
    // The marker is an unknown type, so the server answers it with an error that quotes it. With
    // replies coming in order, whatever precedes that error answers earlier datagrams. Use a
    // marker name that no other request in the test uses.
    Send(6, marker, "m", "");
    std::vector<padwire::protocol::Envelope> before;
    while (auto env = Receive()) {
      if (env->type == "error" && env->body.find("unknown type: " + marker) != std::string::npos)
        return before;
      before.push_back(*env);
    }
    ADD_FAILURE() << "marker reply never came";
    return before;
  }

 private:
  std::shared_ptr<UdpSocket> sock_;
  UdpAddr server_;
};

TEST_F(CInterfaceTest, PhoneWithAnotherProtocolVersionIsToldWhichSideToUpdate) {
  int port = FreePort();
  ASSERT_TRUE(api.StartUDP(port, 0, false));
  UdpPhone phone(port);
  struct Case {
    int v;
    const char* which;
  };
  // The library speaks version 6: 5 means the client is behind, 7 means the firmware is.
  for (const Case& c : {Case{5, "client"}, Case{7, "firmware"}}) {
    phone.Send(c.v, "connect", "dev-" + std::to_string(c.v),
               R"({"client_version":"1.4.0","min_firmware":"1.0.0"})");
    auto reply = phone.Receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->type, "session.incompatible");
    EXPECT_EQ(Json::parse(reply->body)["which"], c.which);
    // Polled once without waiting, so the event must already be queued when the phone receives its
    // reply.
    auto line = Take(api.PollConnectionEvent());
    ASSERT_TRUE(line.has_value());
    auto fields = Split(*line);
    ASSERT_EQ(fields.size(), 14u) << *line;
    EXPECT_EQ(fields[0], "incompatible");
    EXPECT_EQ(fields[1], "dev-" + std::to_string(c.v));
    EXPECT_EQ(fields[2], "Phone");
    EXPECT_EQ(fields[3], padwire::Sprintf("unsupported protocol version %d (need 6)", c.v));
    EXPECT_EQ(fields[4], "1.4.0");
    EXPECT_EQ(fields[6], "1.0.0");
    EXPECT_EQ(fields[9], c.which);
    EXPECT_EQ(fields[10], "1.5.0");
    EXPECT_EQ(fields[11], "1.5.0");
    EXPECT_FALSE(fields[13].empty());
    // An empty field would pass this digits-only check too, hence the separate check above.
    EXPECT_EQ(fields[13].find_first_not_of("0123456789"), std::string::npos);
  }
  // Each refused connect raised one event, and both were taken in the loop.
  EXPECT_EQ(Take(api.PollConnectionEvent()), std::nullopt);
}

// Old clients asking again and again from one address are each answered, but the app
// hears of that address once in ten seconds, so strangers cannot fill its event queue
// (what a full queue drops is the event queue's own test).
TEST_F(CInterfaceTest, OldProtocolConnectsFromOneAddressRaiseOneIncompatibleEvent) {
  int port = FreePort();
  ASSERT_TRUE(api.StartUDP(port, 0, false));
  UdpPhone phone(port);
  StderrCapture capture;
  // An unread member gives each datagram the weight its full answer needs.
  const std::string body = R"({"note":")" + std::string(200, 'x') + R"("})";
  // The device id changes each time, d0 to d129, while the address does not, so a limit kept per
  // device id would let 130 events through.
  for (int i = 0; i < 130; ++i) {
    phone.Send(5, "connect", "d" + std::to_string(i), body);
    // Pace the sender by the replies so that no datagram is lost on the way in.
    auto reply = phone.Receive();
    ASSERT_TRUE(reply.has_value()) << i;
    EXPECT_EQ(reply->type, "session.incompatible");
  }
  phone.UntilMarker("barrier");
  std::string log = capture.Text();
  EXPECT_EQ(log.find("[bridge] event queue full"), std::string::npos);
  int count = 0;
  std::string first;
  while (auto line = Take(api.PollConnectionEvent())) {
    if (count == 0) first = *line;
    ++count;
  }
  EXPECT_EQ(count, 1);
  // The surviving event is that of the first connect; the later ones are dropped and do not
  // replace it.
  EXPECT_EQ(Split(first)[1], "d0");
}

TEST_F(CInterfaceTest, UnknownTypesLongRepliesAndPlaintextChunks) {
  int port = FreePort();
  ASSERT_TRUE(api.StartUDP(port, 0, false));
  UdpPhone phone(port);

  phone.Send(6, "no.such.type", "p", "");
  auto reply = phone.Receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->type, "error");
  EXPECT_EQ(reply->body, R"({"error":"unknown type: no.such.type"})");

  // A reply that would need chunks is never sent to a sender without a session (any
  // source address can be forged on a plaintext datagram).
  std::string long_type = "t." + std::string(1250, 'k');
  phone.Send(6, long_type, "p", "");
  // Empty means that nothing arrived before the marker's own error, so the long request got no
  // answer.
  EXPECT_TRUE(phone.UntilMarker("after.long").empty());

  // Chunks are accepted only inside the phone's DTLS channel: a plaintext chunked
  // envelope is dropped without an answer.
  padwire::protocol::Envelope big;
  big.v = 6;
  big.type = "also.unknown";
  big.device_id = "p";
  big.ts = 1;
  // Big enough to need several pieces. Were they reassembled, the unknown type would draw an error
  // reply before the marker's, so silence proves the drop.
  big.body = R"({"pad":")" + std::string(3000, 'x') + R"("})";
  auto pieces = padwire::protocol::SplitLogical(*padwire::protocol::Encode(big), 6, "p", "", 1);
  ASSERT_TRUE(pieces.ok());
  for (const auto& piece : *pieces) phone.SendRaw(*padwire::protocol::Encode(piece));
  EXPECT_TRUE(phone.UntilMarker("after.chunks").empty());
}

TEST_F(CInterfaceTest, HundredStartStopCyclesLeaveNoThreadOrDescriptor) {
  int port = FreePort();
  {
    StderrCapture capture;
    // One cycle before the baseline lets the library create what it keeps for the life of the
    // process, which would otherwise look like a leak.
    ASSERT_TRUE(api.StartUDP(port, 0, false));
    ASSERT_TRUE(api.StopUDP());
  }
  // Taken after the block has ended the capture, so descriptors held for it are not in the
  // baseline; the final counts do the same.
  size_t tasks = CountEntries("/proc/self/task");
  size_t fds = CountEntries("/proc/self/fd");
  {
    StderrCapture capture;
    for (int i = 0; i < 100; ++i) {
      // The third argument alternates, so both ways of starting are repeated fifty times.
      ASSERT_TRUE(api.StartUDP(port, 0, i % 2 == 0)) << i;
      // Looks at the lowest bit alone, as other bits of the status may be set too.
      EXPECT_EQ(api.GetStatus() & 1, 1);
      ASSERT_TRUE(api.StopUDP()) << i;
    }
  }
  EXPECT_EQ(CountEntries("/proc/self/task"), tasks);
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
  EXPECT_EQ(api.GetStatus(), 0);
}

}  // namespace
