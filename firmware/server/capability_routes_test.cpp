// The phone's capability calls and subscriptions through a server with a recording
// channel in place of DTLS and the built-in capabilities on recording native fakes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>

#include "firmware/base/wait_until.h"
#include "firmware/core/native/keyboard/keyboard_fake.h"
#include "firmware/core/native/media/media_fake.h"
#include "firmware/core/native/pointer/pointer_fake.h"
#include "firmware/protocol/protocol.h"
#include "firmware/server/recording_channel_test_util.h"
#include "firmware/server/server.h"
#include "firmware/transport/udp_socket.h"

namespace padwire::server {
namespace {

using Json = nlohmann::ordered_json;
using testutil::WaitUntil;
using transport::UdpAddr;
namespace pt = core::native::pointer;
namespace kb = core::native::keyboard;
namespace md = core::native::media;

constexpr auto kWait = std::chrono::seconds(10);
// The server puts "phone:" in front of this to name the caller, which is why the grants in these
// tests go to "phone:p".
constexpr char kDevice[] = "p";

// Runs `during_move` inside the pointer move, as a session ending mid-call would.
class HookedPointer : public pt::RecordingInjector {
 public:
  // The hook runs before the base class records the gesture, so a session ended by the hook still
  // leaves that move in gestures().
  Error Move(double dx, double dy) override {
    if (during_move) during_move();
    return RecordingInjector::Move(dx, dy);
  }
  // Left empty, the pointer only records. It is called in the middle of Send, so whatever it
  // captures must still be alive then.
  std::function<void()> during_move;
};

// Gives each test its own started server with one approved phone session. The fakes are shared
// pointers held both here and by the backends, so a test can change or inspect them while the
// server uses them.
class CapabilityRoutesTest : public ::testing::Test {
 protected:
  // A failed assertion in here skips the test body but not TearDown, which therefore has to cope
  // with a server that was never created.
  void SetUp() override {
    // The process id and the test name keep apart the directories of tests that run at the same
    // time in different processes.
    dir_ = std::filesystem::temp_directory_path() /
           ("capability_routes_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    sessions_ = std::make_shared<session::Manager>();

    core::Backends b;
    b.pointer = pointer_;
    b.keyboard = keys_;
    b.media = media_;
    // Hands out a copy made under player_mu_, so a read never sees a player that SetPlayer is
    // halfway through changing. The lambda captures the fixture and must not be called after the
    // fixture is gone.
    b.media_snapshot = [this](const Deadline&) -> capability::CapResult<nlohmann::json> {
      std::lock_guard lock(player_mu_);
      return player_;
    };
    b.list_apps =
        [](const Deadline&) -> padwire::Result<std::vector<core::native::apps::Application>> {
      return std::vector<core::native::apps::Application>{};
    };
    b.open_app = [](std::string_view, const Deadline&) { return Error(); };
    // This clock stands still until a test advances it, so time-based limits on reading the player
    // pass only when a test says so.
    b.clock = media_clock_;

    Config cfg;
    // Binding port 0 lets the system pick an unused port. The probe is closed again before the
    // server starts, since the server has to bind that same number.
    auto probe = transport::UdpSocket::Listen(0);
    ASSERT_TRUE(probe.ok());
    cfg.port = (*probe)->LocalPort();
    (*probe)->Close();
    cfg.data_path = dir_.string();
    // A short normal tier, so that the media poll job notices a player change soon.
    cfg.polling = {50, 100, 1000};
    srv_ = Server::New(sessions_, cfg, std::move(b));
    ASSERT_TRUE(srv_->Start().ok());

    phone_ = *UdpAddr::Parse("127.0.0.1:40001");
    session::ConnectRequirements req;
    req.device_id = kDevice;
    req.pairing_nonce = std::string(32, 'a');
    // A connect request only becomes a session once it is approved with the match code that the
    // request returned; without it the server would refuse the phone's envelopes as unauthorized.
    auto res = sessions_->RequestConnect(phone_, kDevice, "Phone", req);
    ASSERT_TRUE(res.accepted);
    ASSERT_TRUE(sessions_->Approve(kDevice, res.match_code).error.ok());
    srv_->AttachChannelForTesting(channel_);
    // Grant's result tests true on failure, hence ASSERT_FALSE. The list leaves out launching apps
    // on purpose: the "permission denied" case depends on core.apps being readable but not
    // launchable.
    ASSERT_FALSE(srv_->Capabilities()->Grant(
        "phone:p", {"core.pointer.control", "core.keyboard.press", "core.keyboard.hotkey",
                    "core.media.all", "core.apps.read"}));
  }

  // The server stops before the directory goes and before the members are destroyed, because its
  // media snapshot callback uses player_ and player_mu_.
  void TearDown() override {
    if (srv_) srv_->Stop();
    std::filesystem::remove_all(dir_);
  }

  // A null body is sent as empty text and not as the word "null"; any other value, an empty array
  // included, is written out as JSON.
  Error Send(const std::string& type, const Json& body, bool via_dtls = true,
             const std::string& device = kDevice) {
    return SendText(type, body.is_null() ? "" : body.dump(), via_dtls, device);
  }
  // Returns what Handle returns: an error when the request as a whole is refused. A capability
  // that fails still gives a success here and reports its failure in the "capability.result" body,
  // so tests check both places.
  Error SendText(const std::string& type, const std::string& body, bool via_dtls = true,
                 const std::string& device = kDevice) {
    protocol::Envelope env;
    env.v = 6;
    env.type = type;
    env.device_id = device;
    env.device_name = "Phone";
    env.ts = 1;
    env.body = body;
    auto encoded = protocol::Encode(env);
    EXPECT_TRUE(encoded.ok()) << encoded.error().message();
    if (!encoded.ok()) return encoded.error();
    return srv_->Handle(*encoded, phone_, via_dtls);
  }

  // Picks the result by request id, so tests need not rely on the order in which calls are
  // answered. The "" default lets a body without the field simply not match.
  std::optional<Json> ResultFor(const std::string& request_id) {
    return channel_->WaitFor("capability.result", [&](const Json& b) {
      return b.value("request_id", "") == request_id;
    });
  }

  // Changes only the playback state; title, volume and the rest keep their values. Subscribers
  // hear of it when the player is next read, not from this call.
  void SetPlayer(const std::string& playback_state) {
    std::lock_guard lock(player_mu_);
    player_["playback_state"] = playback_state;
  }

  // The scheduler lists the job only while it is registered, which the demand handler does when
  // core.media gains its first subscriber and undoes when the count returns to 0.
  bool MediaJobRunning() { return srv_->PollSnapshot().count("core:media") > 0; }

  std::filesystem::path dir_;
  std::shared_ptr<session::Manager> sessions_;
  std::shared_ptr<Server> srv_;
  std::shared_ptr<RecordingChannel> channel_ = std::make_shared<RecordingChannel>();
  UdpAddr phone_;
  std::shared_ptr<HookedPointer> pointer_ = std::make_shared<HookedPointer>();
  std::shared_ptr<kb::RecordingInjector> keys_ = std::make_shared<kb::RecordingInjector>();
  std::shared_ptr<md::RecordingInjector> media_ = std::make_shared<md::RecordingInjector>();
  std::shared_ptr<FakeClock> media_clock_ = std::make_shared<FakeClock>();
  std::mutex player_mu_;
  // The volume is a percentage here but a fraction in results: 40 comes back from getVolume as a
  // level of 0.4.
  nlohmann::json player_ = {{"playback_state", "playing"},
                            {"source_available", true},
                            {"title", "Song"},
                            {"artist", "Band"},
                            {"album", "LP"},
                            {"app", "Player"},
                            {"output_available", true},
                            {"volume", 40},
                            {"is_muted", false}};
};

// Runs one call per outcome, all on the same server, so the checks after the loop cover the side
// effects of all the cases together.
TEST_F(CapabilityRoutesTest, CallResultsAndErrors) {
  struct Case {
    std::string name;
    Json body;
    std::string want;  // the whole "capability.result" body
  };
  // Every case needs a request_id, because the loop looks it up in a const object, where a missing
  // key is not allowed.
  const std::vector<Case> cases = {
      {"pointer move",
       {{"capability", "core.pointer"},
        {"action", "move"},
        {"request_id", "r1"},
        {"payload", {{"dx", 3}, {"dy", 4}, {"sensitivity", 2}}}},
       R"({"request_id":"r1","value":{}})"},
      {"value comes back",
       {{"capability", "core.media"}, {"action", "getVolume"}, {"request_id", "r2"}},
       R"({"request_id":"r2","value":{"level":0.4,"muted":false,"available":true}})"},
      {"unknown capability",
       {{"capability", "core.nope"}, {"action", "x"}, {"request_id", "r3"}},
       R"({"request_id":"r3","error":{"code":"capability_unavailable","message":"core.nope"}})"},
      {"permission denied",
       {{"capability", "core.apps"},
        {"action", "launch"},
        {"request_id", "r4"},
        {"payload", {{"target", "firefox"}}}},
       R"({"request_id":"r4","error":{"code":"permission_denied","message":"core.apps.launch"}})"},
      {"invalid arguments",
       {{"capability", "core.pointer"}, {"action", "move"}, {"request_id", "r5"}},
       R"({"request_id":"r5","error":{"code":"invalid_arguments","message":"missing dx"}})"},
      {"unknown method",
       {{"capability", "core.pointer"}, {"action", "fly"}, {"request_id", "r6"}},
       R"({"request_id":"r6","error":{"code":"invalid_arguments","message":"unknown method"}})"},
      {"service refusal",
       {{"capability", "core.keyboard"},
        {"action", "press"},
        {"request_id", "r7"},
        {"payload", {{"key", "escape"}}}},
       R"({"request_id":"r7","error":{"code":"invalid_arguments","message":"unsupported key"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Send("capability.call", c.body).ok());
    auto got = ResultFor(c.body["request_id"]);
    ASSERT_TRUE(got.has_value());
    // Both sides are compared as plain json, which sorts its keys. Ordered json would also compare
    // the key order, and `want` is not meant to fix that.
    EXPECT_EQ(nlohmann::json(*got), nlohmann::json::parse(c.want));
    // The received body keeps the order it was written in, so this pins what the line above
    // ignores: ResultBody puts the request id first.
    EXPECT_EQ(got->begin().key(), "request_id");
  }
  // Only r1 reached the pointer: its sensitivity of 2 turns (3, 4) into (6, 8). The calls with
  // missing arguments or an unknown method left no gesture, and the refused key produced no key
  // event.
  EXPECT_EQ(pointer_->gestures(), (std::vector<pt::Gesture>{{"move", 6, 8}}));
  EXPECT_TRUE(keys_->events().empty());
}

// Copying or writing out a value recurses once per level, so a phone nesting a body
// deeply enough would take the server down with it; such a body is refused like any
// other unreadable one.
TEST_F(CapabilityRoutesTest, MalformedAndDeeplyNestedBodiesAreRefusedAndServingGoesOn) {
  // The brackets balance, so the text is well-formed JSON of 400,000 bytes. The "not JSON" answer
  // thus comes from its depth and not from a syntax error.
  constexpr size_t kDepth = 200000;
  const std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
  // The cases fail at successive steps of reading: parsing, the check for an object, then the
  // fields. `ack` is read last, after the strings and the payload.
  const struct {
    std::string type;
    std::string body;
    std::string want;
  } cases[] = {
      {"capability.call",
       R"({"capability":"core.pointer","action":"move","request_id":"d1","payload":)" + deep +
           "}",
       "invalid capability body: not JSON"},
      {"capability.call", deep, "invalid capability body: not JSON"},
      {"capability.subscribe",
       R"({"capability":"core.media","topic":"playback","request_id":"d2","payload":)" + deep +
           "}",
       "invalid capability body: not JSON"},
      {"capability.call", "[1]", "invalid capability body: not an object"},
      {"capability.call", R"({"capability":5})", "field capability: expected a string"},
      {"capability.call", R"({"capability":"core.media","ack":"no"})",
       "field ack: expected a boolean"},
  };
  for (const auto& c : cases) {
    // The body is cut to 40 characters so that a failure does not print the whole nested text.
    SCOPED_TRACE(c.type + " " + c.body.substr(0, 40));
    // These refusals come back as Handle's own error; with no readable request there is no request
    // id to answer to.
    EXPECT_EQ(SendText(c.type, c.body).message(), c.want);
  }
  // Uses the same server after all the refusals, so it fails if one of them stopped the serving.
  ASSERT_TRUE(Send("capability.call",
                   {{"capability", "core.media"}, {"action", "getVolume"}, {"request_id", "after"}})
                  .ok());
  EXPECT_TRUE(ResultFor("after").has_value());
  EXPECT_TRUE(pointer_->gestures().empty());
}

TEST_F(CapabilityRoutesTest, NativeFailuresBecomeClearErrors) {
  // The two fakes fail in different ways: the pointer returns an error with a text, which reaches
  // the phone unchanged, while the media fake only reports false, so the message has to come from
  // the capability.
  pointer_->FailWith(Error("no X display"));
  media_->set_result(false);
  ASSERT_TRUE(Send("capability.call", {{"capability", "core.pointer"},
                                       {"action", "click"},
                                       {"request_id", "a"},
                                       {"payload", {{"button", "left"}, {"double_click", false}}}})
                  .ok());
  ASSERT_TRUE(Send("capability.call", {{"capability", "core.media"},
                                       {"action", "setVolume"},
                                       {"request_id", "b"},
                                       {"payload", {{"level", 0.4}}}})
                  .ok());
  auto click = ResultFor("a");
  ASSERT_TRUE(click.has_value());
  // Comparing the dumped text also fixes the key order: request_id before error, and code before
  // message.
  EXPECT_EQ(
      click->dump(),
      R"({"request_id":"a","error":{"code":"capability_unavailable","message":"no X display"}})");
  auto volume = ResultFor("b");
  ASSERT_TRUE(volume.has_value());
  EXPECT_EQ(
      volume->dump(),
      R"({"request_id":"b","error":{"code":"provider_failed","message":"volume unavailable"}})");
}

TEST_F(CapabilityRoutesTest, NoAcknowledgementPerformsTheCallSilently) {
  ASSERT_TRUE(Send("capability.call", {{"capability", "core.pointer"},
                                       {"action", "scroll"},
                                       {"request_id", "q"},
                                       {"ack", false},
                                       {"payload", {{"dx", 0}, {"dy", -5}, {"sensitivity", 1}}}})
                  .ok());
  // A failing call without acknowledgement is silent too.
  ASSERT_TRUE(
      Send("capability.call", {{"capability", "core.nope"}, {"request_id", "q2"}, {"ack", false}})
          .ok());
  // Pointer calls are handled before Send returns, so the gesture can be checked without waiting.
  // A sensitivity of 1 leaves -5 as it is.
  EXPECT_EQ(pointer_->gestures(), (std::vector<pt::Gesture>{{"scroll", 0, -5}}));
  // With ack false OnCapability returns before it builds a result, whether the call succeeded or
  // failed.
  EXPECT_EQ(channel_->Total(), 0u);
}

// The move is complete and permitted, so it would leave a gesture if any of the checks let it
// through.
TEST_F(CapabilityRoutesTest, RequestsThatFailBeforeTheyAreReadGetNoResult) {
  Json move = {{"capability", "core.pointer"},
               {"action", "move"},
               {"request_id", "x"},
               {"payload", {{"dx", 1}, {"dy", 1}, {"sensitivity", 1}}}};
  // While a phone is connected, plaintext is turned away before the capability routes run; the
  // last part of the test gets a different text from the routes themselves.
  EXPECT_EQ(Send("capability.call", move, /*via_dtls=*/false).message(),
            "plaintext not allowed for capability.call");
  // The address is right but the device id is not the one in the session, so the session check
  // refuses it.
  EXPECT_EQ(Send("capability.call", move, true, "other").message(), "unauthorized");
  // A field of the wrong kind fails the whole read. Although request_id is readable here, the
  // request is dropped and no result carries it.
  EXPECT_FALSE(Send("capability.call", {{"capability", 5}, {"request_id", "x"}}).ok());
  EXPECT_FALSE(Send("capability.call", {{"request_id", "x"}, {"ack", "no"}}).ok());
  // An empty array is not null, so it goes out as "[]" and fails the check for an object.
  EXPECT_FALSE(Send("capability.call", Json::array()).ok());
  EXPECT_TRUE(pointer_->gestures().empty());
  EXPECT_TRUE(channel_->Of("capability.result").empty());
  // Only the unauthorised sender is told, with the server's own error.
  EXPECT_EQ(channel_->Of("error").size(), 1u);

  // Without a connected phone a plaintext request reaches the capability routes.
  sessions_->Disconnect(kDevice);
  // OnCapability checks for DTLS before it checks the session, so the answer is about DTLS even
  // though the session has just ended.
  EXPECT_EQ(Send("capability.call", move, /*via_dtls=*/false).message(),
            "permission_denied: DTLS required");
  EXPECT_TRUE(pointer_->gestures().empty());
}

// The session ends after the request was accepted but before its result is sent, the gap that the
// channel generation taken at the start of OnCapability guards.
TEST_F(CapabilityRoutesTest, ResultOfACallWhoseChannelClosedIsNotSentInPlaintext) {
  pointer_->during_move = [this] { sessions_->Disconnect(kDevice); };
  Error err = Send("capability.call", {{"capability", "core.pointer"},
                                       {"action", "move"},
                                       {"request_id", "m"},
                                       {"payload", {{"dx", 1}, {"dy", 1}, {"sensitivity", 1}}}});
  // This error comes from sending the result, not from the move, and passes back through
  // OnCapability and Handle to the caller.
  EXPECT_EQ(err.message(), "dtls not connected");
  EXPECT_EQ(pointer_->gestures().size(), 1u);
  EXPECT_TRUE(channel_->Of("capability.result").empty());
}

TEST_F(CapabilityRoutesTest, SubscriptionFollowsThePlayerThroughTheMediaPollJob) {
  // Follows one subscription from start to end: the first state, two changes picked up by polling,
  // then silence after the unsubscribe.
  EXPECT_FALSE(MediaJobRunning());
  ASSERT_TRUE(Send("capability.subscribe",
                   {{"capability", "core.media"}, {"topic", "playback"}, {"request_id", "s1"}})
                  .ok());
  auto result = ResultFor("s1");
  ASSERT_TRUE(result.has_value());
  // A successful subscribe has neither value nor error, so the body holds just the request id.
  EXPECT_EQ(result->dump(), R"({"request_id":"s1"})");
  EXPECT_TRUE(MediaJobRunning());

  // The returned predicate keeps its own copy of `status`, so it does not depend on the argument's
  // lifetime. It checks the request id first and looks into the state only for s1.
  auto state_is = [](const std::string& status) {
    return [status](const Json& b) {
      return b.value("request_id", "") == "s1" && b["state"]["value"]["status"] == status;
    };
  };
  // The forwarder starts before the subscribe's result is sent, so this state may arrive before or
  // after that result; the test assumes neither order.
  auto playing = channel_->WaitFor("capability.state", state_is("playing"));
  ASSERT_TRUE(playing.has_value());
  EXPECT_EQ((*playing)["state"]["capability"], "core.media");
  EXPECT_EQ((*playing)["state"]["topic"], "playback");
  EXPECT_EQ((*playing)["state"]["revision"], 1);
  EXPECT_EQ((*playing)["state"]["value"].dump(), R"({"status":"playing","available":true})");

  SetPlayer("Paused");  // not one of the three states: "unknown"
  // Waiting here matters: if "paused" were set before a poll had read "Paused", the unknown state
  // would never be published and the final revision would be 2 instead of 3.
  ASSERT_TRUE(channel_->WaitFor("capability.state", state_is("unknown")).has_value());
  SetPlayer("paused");
  auto paused = channel_->WaitFor("capability.state", state_is("paused"));
  ASSERT_TRUE(paused.has_value());
  // Revisions count the published changes: playing is 1, unknown 2, paused 3.
  EXPECT_EQ((*paused)["state"]["revision"], 3);

  // The request id is enough, since the server finds the subscription under caller and id, here
  // "phone:p/s1".
  ASSERT_TRUE(Send("capability.unsubscribe", {{"request_id", "s1"}}).ok());
  auto gone = ResultFor("s1");
  ASSERT_TRUE(gone.has_value());
  EXPECT_TRUE(WaitUntil([&] { return !MediaJobRunning(); }));
  // Counted only once the job is gone, so a state published by a last poll is not mistaken for one
  // sent after the unsubscribe.
  size_t states = channel_->Of("capability.state").size();

  // The player changes again and a read publishes it: nothing reaches the old request id.
  SetPlayer("stopped");
  media_clock_->Advance(std::chrono::seconds(1));  // past the read throttle
  ASSERT_TRUE(Send("capability.call",
                   {{"capability", "core.media"}, {"action", "getPlayback"}, {"request_id", "g"}})
                  .ok());
  auto read = ResultFor("g");
  ASSERT_TRUE(read.has_value());
  // Shows that the new player state really was read; without this, an unchanged number of states
  // would prove nothing.
  EXPECT_EQ((*read)["value"]["status"], "stopped");
  EXPECT_EQ(channel_->Of("capability.state").size(), states);
}

TEST_F(CapabilityRoutesTest, SameRequestIdReplacesAndUnknownUnsubscribeAnswers) {
  Json sub = {{"capability", "core.media"}, {"topic", "volume"}, {"request_id", "v"}};
  ASSERT_TRUE(Send("capability.subscribe", sub).ok());
  // The same id gives the same key, "phone:p/v". The server subscribes anew before it cancels the
  // old one, so the subscriber count goes 1, 2, 1 and does not touch 0 in between.
  ASSERT_TRUE(Send("capability.subscribe", sub).ok());
  EXPECT_TRUE(MediaJobRunning());
  // One unsubscribe ends the only subscription left, so nobody demands the media job.
  ASSERT_TRUE(Send("capability.unsubscribe", {{"request_id", "v"}}).ok());
  // Had the replaced subscription been kept, the count would stay at 1 and the job would go on
  // running.
  EXPECT_TRUE(WaitUntil([&] { return !MediaJobRunning(); }));

  ASSERT_TRUE(Send("capability.unsubscribe", {{"request_id", "never"}}).ok());
  auto unknown = ResultFor("never");
  ASSERT_TRUE(unknown.has_value());
  // An id that matches no subscription is no error: nothing is cancelled and the answer looks like
  // that of a successful unsubscribe.
  EXPECT_EQ(unknown->dump(), R"({"request_id":"never"})");
}

TEST_F(CapabilityRoutesTest, SubscribeErrorsAreAnswered) {
  // A new grant replaces the caller's earlier permissions, so of core.media only reading the
  // playback topic is left.
  ASSERT_FALSE(srv_->Capabilities()->Grant("phone:p", {"core.media.playback.read"}));
  ASSERT_TRUE(Send("capability.subscribe",
                   {{"capability", "core.media"}, {"topic", "volume"}, {"request_id", "a"}})
                  .ok());
  // The phone has no permission for this topic either, yet the answer names the unknown topic and
  // not a denied permission.
  ASSERT_TRUE(Send("capability.subscribe",
                   {{"capability", "core.media"}, {"topic", "lyrics"}, {"request_id", "b"}})
                  .ok());
  auto denied = ResultFor("a");
  ASSERT_TRUE(denied.has_value());
  EXPECT_EQ(denied->dump(),
            R"({"request_id":"a","error":{"code":"permission_denied","message":"volume"}})");
  auto unknown = ResultFor("b");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->dump(),
            R"({"request_id":"b","error":{"code":"invalid_arguments","message":"unknown topic"}})");
  // A refused subscribe must not count as demand, or the job would run with nobody to cancel it.
  EXPECT_FALSE(MediaJobRunning());
}

TEST_F(CapabilityRoutesTest, LosingThePermissionEndsForwarding) {
  ASSERT_TRUE(Send("capability.subscribe",
                   {{"capability", "core.media"}, {"topic", "track"}, {"request_id", "t"}})
                  .ok());
  // Accepts any state, just to be sure that forwarding was under way before the permission is
  // taken away.
  ASSERT_TRUE(channel_->WaitFor("capability.state", [](const Json&) { return true; }));
  ASSERT_FALSE(srv_->Capabilities()->Grant("phone:p", {"core.pointer.control"}));
  // No unsubscribe is sent, so the job stops only if losing the permission ended the subscription.
  EXPECT_TRUE(WaitUntil([&] { return !MediaJobRunning(); }));
}

TEST_F(CapabilityRoutesTest, ClosingTheChannelClearsSubscriptions) {
  // The topic doubles as the request id, which gives three separate subscriptions. One left
  // uncancelled would keep the demand above 0 and the job registered.
  for (const char* topic : {"playback", "track", "volume"}) {
    ASSERT_TRUE(Send("capability.subscribe",
                     {{"capability", "core.media"}, {"topic", topic}, {"request_id", topic}})
                    .ok());
  }
  EXPECT_TRUE(MediaJobRunning());
  // The phone's session ends, which closes its channel.
  sessions_->Disconnect(kDevice);
  EXPECT_TRUE(WaitUntil([&] { return !MediaJobRunning(); }));
}

TEST(DemandHandlerTest, JobsFollowTheSubscriberCounts) {
  auto poller = std::make_shared<poll::Scheduler>();
  auto noop = [](const Deadline&) { return Error(); };
  // com.a has two capabilities that share one job, "plugin:com.a". The tier "fast" is not low,
  // normal or high, so com.c gets no job however many subscribers it has.
  auto handler = NewDemandHandler(poller, core::Services{},
                                  {{"com.a", "low", {"com.a.x", "com.a.y"}, noop},
                                   {"com.b", "", {"com.b.x"}, noop},  // no poll tier: never polled
                                   {"com.c", "fast", {"com.c.x"}, noop}});
  // The names keep the snapshot's order, and comparing vectors checks that order as well as the
  // names.
  auto jobs = [&] {
    std::vector<std::string> names;
    for (const auto& [name, stats] : poller->Snapshot()) names.push_back(name);
    return names;
  };
  using Names = std::vector<std::string>;

  struct Step {
    std::string capability;
    // The capability's present number of subscribers, which replaces the number given before; it
    // is not a change to add.
    int count;
    Names want;
  };
  // For com.a the handler sums both counts: 1, then 1 + 2 = 3, then 0 + 2 = 2, so the job stays
  // until com.a.y also drops to 0.
  const std::vector<Step> steps = {
      {"core.media", 1, {"core:media"}},
      {"core.media", 2, {"core:media"}},
      {"com.a.x", 1, {"core:media", "plugin:com.a"}},
      {"com.a.y", 2, {"core:media", "plugin:com.a"}},
      {"com.a.x", 0, {"core:media", "plugin:com.a"}},  // com.a.y still followed
      {"com.b.x", 3, {"core:media", "plugin:com.a"}},
      {"com.c.x", 1, {"core:media", "plugin:com.a"}},
      {"com.unknown.x", 1, {"core:media", "plugin:com.a"}},
      {"com.a.y", 0, {"core:media"}},
      {"core.media", 1, {"core:media"}},
      {"core.media", 0, {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.capability + " " + std::to_string(step.count));
    // The handler remembers counts and running jobs between calls, so each step builds on those
    // before it and reordering them changes what is expected.
    handler(step.capability, step.count);
    EXPECT_EQ(jobs(), step.want);
  }
  poller->Stop();
}

}  // namespace
}  // namespace padwire::server
