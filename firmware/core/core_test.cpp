/*
 * Drives the built-in capabilities through a real gateway, with recording fakes and lambdas
 * standing in for the native layer. The fixture registers them afresh for a test and grants one
 * phone its permissions; the test then calls methods with JSON text and checks both the answer and
 * what reached the fakes. The lambdas read the fixture's fields when they run, so changing a field
 * changes what the next native read returns. Media timing runs on a fake clock, which lets the
 * refresh throttle be checked without waiting. The last test registers with no backends at all.
 */
#include "firmware/core/core.h"

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "firmware/core/native/keyboard/keyboard_fake.h"
#include "firmware/core/native/media/media_fake.h"
#include "firmware/core/native/pointer/pointer_fake.h"

namespace padwire::core {
namespace {

using capability::CapabilityError;
using capability::Gateway;
using nlohmann::json;
namespace kb = native::keyboard;
namespace md = native::media;
namespace pt = native::pointer;

constexpr char kPhone[] = "phone:p";

// The fakes are built with the fixture object, before SetUp hands them to Register, so a test
// holds the same injectors that the services call.
class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Build(MakeBackends()); }

  Backends MakeBackends() {
    Backends b;
    b.pointer = pointer_;
    b.keyboard = keys_;
    b.media = media_;
    // The count goes up before the error check, so failed reads are counted too. Capturing `this`
    // is what lets a test alter snapshot_ or snapshot_error_ after registration.
    b.media_snapshot = [this](const Deadline&) -> CapResult<json> {
      ++snapshots_;
      if (snapshot_error_) return *snapshot_error_;
      return snapshot_;
    };
    b.list_apps = [this](const Deadline&) -> Result<std::vector<native::apps::Application>> {
      return apps_;
    };
    // The target is recorded before the result is returned, so a launch that fails still shows up
    // in opened_.
    b.open_app = [this](std::string_view target, const Deadline&) {
      opened_.emplace_back(target);
      return open_error_;
    };
    b.clock = clock_;
    return b;
  }

  void Build(Backends b) {
    gw_ = std::make_unique<Gateway>();
    auto services = Register(*gw_, std::move(b));
    ASSERT_TRUE(services.ok()) << services.error().Text();
    services_ = *services;
    // Grant yields an error or nothing, so a false value is the success case here. The same holds
    // for Refresh in the tests below.
    ASSERT_FALSE(gw_->Grant(kPhone, {"core.pointer.control", "core.keyboard.press",
                                     "core.keyboard.hotkey", "core.media.all",
                                     "core.apps.read", "core.apps.launch"}));
  }

  // Sends the request as the granted phone. Methods without arguments use the default "{}" body.
  CapResult<std::string> Call(const std::string& cap, const std::string& method,
                              const std::string& req = "{}") {
    return gw_->Call(Deadline::After(std::chrono::seconds(3)), kPhone, cap, method, req);
  }

  std::shared_ptr<pt::RecordingInjector> pointer_ = std::make_shared<pt::RecordingInjector>();
  std::shared_ptr<kb::RecordingInjector> keys_ = std::make_shared<kb::RecordingInjector>();
  std::shared_ptr<md::RecordingInjector> media_ = std::make_shared<md::RecordingInjector>();
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  // A complete snapshot: volume is a percentage, so 40 is reported as level 0.4. Tests overwrite
  // single keys, or the whole object to leave keys out.
  json snapshot_ = {{"playback_state", "playing"}, {"source_available", true},
                    {"title", "Song"},             {"artist", "Band"},
                    {"album", "LP"},               {"app", "Player"},
                    {"output_available", true},    {"volume", 40},
                    {"is_muted", false}};
  std::optional<CapabilityError> snapshot_error_;
  int snapshots_ = 0;
  std::vector<native::apps::Application> apps_;
  std::vector<std::string> opened_;
  Error open_error_;
  // Declared before services_ so that it is destroyed after it: the services refer to this gateway
  // and must not outlive it.
  std::unique_ptr<Gateway> gw_;
  Services services_;
};

TEST_F(CoreTest, RegistersFourContractsAsCore) {
  auto contracts = gw_->Contracts();
  ASSERT_EQ(contracts.size(), 4u);
  // Registered once: a second registration of the same gateway is refused.
  auto again = Register(*gw_, MakeBackends());
  EXPECT_EQ(again.error().message, "duplicate provider");
  // The topic belongs to owner "core", so publishing to it under another owner name is refused.
  EXPECT_EQ(gw_->Publish("demo", "core.media", "volume", json::object())->message,
            "not capability owner");
}

// Covers two kinds of refusal. Single key names are matched exactly, so "Up" fails as an invalid
// argument, while a hotkey accepts capitals and spaces around the plus signs. A combo that cannot
// be parsed passes the argument check and fails in the provider instead.
TEST_F(CoreTest, Keyboard) {
  struct Case {
    const char* method;
    const char* req;
    const char* error;  // text form, nullptr: success
  } cases[] = {
      {"press", R"({"key":"up"})", nullptr},
      {"press", R"({"key":"enter"})", nullptr},
      {"press", R"({"key":"Up"})", "invalid_arguments: unsupported key"},
      {"press", R"({"key":"escape"})", "invalid_arguments: unsupported key"},
      {"hotkey", R"({"combo":"Cmd + Shift + K"})", nullptr},
      {"hotkey", R"({"combo":"option+del"})", "provider_failed: invalid hotkey combo"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.req);
    auto res = Call("core.keyboard", tc.method, tc.req);
    if (tc.error == nullptr) {
      EXPECT_TRUE(res.ok()) << res.error().Text();
    } else {
      EXPECT_EQ(res.ok() ? "" : res.error().Text(), tc.error);
    }
  }
  auto batches = keys_->batches();
  ASSERT_EQ(batches.size(), 3u);  // up, enter, the shortcut
  // One key press is a down event followed by an up event with the same code. Refused requests
  // leave no batch behind, so six cases give three batches.
  EXPECT_EQ(batches[0], (std::vector<kb::KeyEvent>{{126, true, 0}, {126, false, 0}}));
  EXPECT_EQ(batches[2].size(), 6u);  // shift and cmd down, k down and up, cmd and shift up

  // From here on the injector fails, and its message has to reach the caller under
  // "capability_unavailable".
  keys_->FailWith(Error("no X display"));
  auto res = Call("core.keyboard", "press", R"({"key":"down"})");
  EXPECT_EQ(res.error(), CapabilityError::Make("capability_unavailable", "no X display"));
}

// Movement is scaled by the sensitivity before it is injected: 2 * 2.5 gives 5 and -4 * 2.5 gives
// -10. The double_click flag selects a different gesture rather than sending two clicks.
TEST_F(CoreTest, Pointer) {
  ASSERT_TRUE(Call("core.pointer", "move", R"({"dx":2,"dy":-4,"sensitivity":2.5})").ok());
  ASSERT_TRUE(Call("core.pointer", "scroll", R"({"dx":0,"dy":10,"sensitivity":1})").ok());
  ASSERT_TRUE(Call("core.pointer", "click", R"({"button":"left","double_click":true})").ok());
  ASSERT_TRUE(Call("core.pointer", "click", R"({"button":"right","double_click":false})").ok());
  EXPECT_EQ(pointer_->gestures(), (std::vector<pt::Gesture>{{"move", 5, -10},
                                                            {"scroll", 0, 10},
                                                            {"left_double_click"},
                                                            {"right_click"}}));
  pointer_->FailWith(Error("no X display"));
  EXPECT_EQ(Call("core.pointer", "move", R"({"dx":1,"dy":1,"sensitivity":1})").error().code,
            "capability_unavailable");
}

TEST_F(CoreTest, Apps) {
  EXPECT_EQ(*Call("core.apps", "list"), R"({"apps":[]})");
  // No new registration is needed: list_apps returns the current apps_ on the next call.
  apps_ = {{"/a/firefox.desktop", "Firefox", "/a/firefox.desktop"}};
  EXPECT_EQ(*Call("core.apps", "list"),
            R"({"apps":[{"id":"/a/firefox.desktop","name":"Firefox","target":"/a/firefox.desktop"}]})");
  EXPECT_TRUE(Call("core.apps", "launch", R"({"target":"/a/firefox.desktop"})").ok());
  // A launch error keeps its text but is reported as "provider_failed", unlike a failing pointer
  // or keyboard injector.
  open_error_ = Error("exit status 2");
  EXPECT_EQ(Call("core.apps", "launch", R"({"target":"nope"})").error(),
            CapabilityError::Make("provider_failed", "exit status 2"));
  EXPECT_EQ(opened_, (std::vector<std::string>{"/a/firefox.desktop", "nope"}));
}

// Checks both sides of the 250 ms interval. At 100 ms the old level 0.4 is still served; at 100 +
// 150 = 250 ms the age is no longer below the interval, so the snapshot is read again and gives
// 0.8.
TEST_F(CoreTest, MediaReadsAreThrottled) {
  auto first = Call("core.media", "getVolume");
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(*first, R"({"level":0.4,"muted":false,"available":true})");
  snapshot_["volume"] = 80;
  clock_->Advance(std::chrono::milliseconds(100));
  EXPECT_EQ(*Call("core.media", "getVolume"), *first);  // served from the cache
  EXPECT_EQ(snapshots_, 1);
  clock_->Advance(std::chrono::milliseconds(150));
  EXPECT_EQ(*Call("core.media", "getVolume"), R"({"level":0.8,"muted":false,"available":true})");
  EXPECT_EQ(snapshots_, 2);
}

// A successful control call must refresh even though the cache is still fresh. The first
// getPlayback is read one, the refresh after play is read two, and the second getPlayback is
// answered from the cache, so the count stays at two.
TEST_F(CoreTest, MediaControlForcesRefresh) {
  ASSERT_TRUE(Call("core.media", "getPlayback").ok());
  snapshot_["playback_state"] = "paused";
  ASSERT_TRUE(Call("core.media", "play").ok());  // no time passes
  EXPECT_EQ(*Call("core.media", "getPlayback"), R"({"status":"paused","available":true})");
  EXPECT_EQ(snapshots_, 2);

  // The fake now reports failure. Volume calls and media keys answer with different codes, because
  // the service maps a false result and a returned error separately.
  media_->set_result(false);
  EXPECT_EQ(Call("core.media", "setVolume", R"({"level":0.5})").error(),
            CapabilityError::Make("provider_failed", "volume unavailable"));
  EXPECT_EQ(Call("core.media", "next").error(),
            CapabilityError::Make("capability_unavailable", "media action failed"));
  EXPECT_EQ(snapshots_, 2);  // failed calls refresh nothing

  media_->set_result(true);
  ASSERT_TRUE(Call("core.media", "adjustVolume", R"({"delta":-0.03})").ok());
  ASSERT_TRUE(Call("core.media", "setMute", R"({"muted":true})").ok());
  ASSERT_TRUE(Call("core.media", "togglePlayback").ok());
  auto calls = media_->calls();
  // Failed calls are recorded as well: play, setVolume, next, adjustVolume, setMute,
  // togglePlayback. That puts the adjustment at index 3 and the toggle at index 5.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0], (md::RecordingInjector::Call{"action", "play"}));
  EXPECT_EQ(calls[3], (md::RecordingInjector::Call{"adjust", "", -0.03}));
  EXPECT_EQ(calls[5], (md::RecordingInjector::Call{"action", "play_pause"}));
}

TEST_F(CoreTest, RefreshPublishesTopics) {
  ASSERT_FALSE(gw_->Grant(kPhone, {"core.media.read"}));
  auto playback = gw_->Subscribe(kPhone, "core.media", "playback");
  auto volume = gw_->Subscribe(kPhone, "core.media", "volume");
  ASSERT_TRUE(playback.ok() && volume.ok());

  // "buffering" is not one of the accepted states and becomes "unknown". The missing keys fall
  // back to empty text, zero and false, while the track's availability still follows
  // source_available.
  snapshot_ = {{"playback_state", "buffering"}, {"source_available", true}};
  ASSERT_FALSE(services_.Refresh(Deadline()));
  EXPECT_EQ(playback->queue->TryPop()->value, R"({"status":"unknown","available":true})");
  EXPECT_EQ(volume->queue->TryPop()->value, R"({"level":0.0,"muted":false,"available":false})");
  auto track = gw_->Snapshot(kPhone, "core.media", "track");
  ASSERT_TRUE(track.ok());
  EXPECT_EQ(track->value, R"({"title":"","artist":"","album":"","app":"","available":true})");

  // Unchanged state reaches nobody; a boosted device is held to the topic's range.
  ASSERT_FALSE(services_.Refresh(Deadline()));
  EXPECT_FALSE(playback->queue->TryPop());
  snapshot_["volume"] = 150;
  snapshot_["output_available"] = true;
  ASSERT_FALSE(services_.Refresh(Deadline()));
  // 150 / 100 is 1.5, which is cut to 1.0. As this is the next value in the queue, the unchanged
  // refresh before it queued nothing for volume either.
  EXPECT_EQ(volume->queue->TryPop()->value, R"({"level":1.0,"muted":false,"available":true})");
}

TEST_F(CoreTest, MediaFailuresKeepCache) {
  ASSERT_TRUE(Call("core.media", "getTrack").ok());
  // Moves past the 250 ms interval; otherwise the next getTrack would be served from the cache and
  // never meet the error.
  clock_->Advance(std::chrono::seconds(1));
  snapshot_error_ = CapabilityError::Plain("no session bus");
  EXPECT_EQ(Call("core.media", "getTrack").error(),
            CapabilityError::Make("provider_failed", "no session bus"));
  // Clears the native error so that the cancelled deadline is the only reason left for the refresh
  // to fail.
  snapshot_error_.reset();
  Deadline done;
  done.Cancel();
  EXPECT_EQ(services_.Refresh(done)->message, "context canceled");
  // Neither failure published anything, so the topic still holds the track from the first read.
  EXPECT_EQ(gw_->Snapshot(kPhone, "core.media", "track")->value,
            R"({"title":"Song","artist":"Band","album":"LP","app":"Player","available":true})");
}

// Registration succeeds with every backend empty, and the failure appears only when a method is
// called.
TEST(CoreBackendsTest, MissingBackendsAnswerUnavailable) {
  Gateway gw;
  auto services = Register(gw, Backends{});
  ASSERT_TRUE(services.ok());
  ASSERT_FALSE(gw.Grant("phone:x", {"core.pointer.control", "core.keyboard.press",
                                    "core.apps.read", "core.media.all"}));
  Deadline d;
  EXPECT_EQ(gw.Call(d, "phone:x", "core.pointer", "move", R"({"dx":1,"dy":1,"sensitivity":1})")
                .error(),
            CapabilityError::Make("capability_unavailable", "core.pointer"));
  EXPECT_EQ(gw.Call(d, "phone:x", "core.keyboard", "press", R"({"key":"up"})").error().code,
            "capability_unavailable");
  EXPECT_EQ(gw.Call(d, "phone:x", "core.apps", "list", "{}").error().code,
            "capability_unavailable");
  EXPECT_EQ(gw.Call(d, "phone:x", "core.media", "getVolume", "{}").error().code,
            "capability_unavailable");
  // A control call does not refresh first, so this message comes from the missing media injector
  // and not from the missing snapshot function.
  EXPECT_EQ(gw.Call(d, "phone:x", "core.media", "play", "{}").error().message,
            "media action failed");
}

}  // namespace
}  // namespace padwire::core
