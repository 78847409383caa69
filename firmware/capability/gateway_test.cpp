/*
 * Exercises the capability gateway through its public interface, plus the wire decoding of
 * capability errors. The fixture builds a gateway with four core capabilities, a settable clock
 * and a provider that logs the requests reaching it, so a test can show both what a caller got
 * back and whether the provider ran. Tests add the plugin capability "demo.cap", grant permissions
 * to a caller, then call, publish or subscribe and compare exact codes, messages, revisions and
 * demand counts. Grants come before calls and subscriptions, since both are checked against them.
 * The last two tests build their own gateway, one to outlive it and one to block inside a
 * provider.
 */
#include "firmware/capability/gateway.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace padwire::capability {
namespace {

using ojson = nlohmann::ordered_json;

// Looks up one built-in contract by id. The list is a function-local static, so the returned
// reference stays valid for the whole run. An unknown id records a non-fatal failure and falls
// back to the first contract, because a fatal gtest assertion cannot be used in a function that
// returns a value.
const Contract& Core(const std::string& id) {
  static const std::vector<Contract> all = CoreContracts();
  for (const auto& c : all) {
    if (c.id == id) return c;
  }
  ADD_FAILURE() << "no contract " << id;
  return all[0];
}

// A plugin contract: owner "demo", capability "demo.cap".
Contract Demo(const std::string& id = "demo.cap") {
  // One permission, "<id>.use", guards both the method and the topic, so a single grant opens the
  // whole capability. "echo" takes an empty request but must return a "text" string, which lets a
  // test trigger result validation just by choosing what the provider returns.
  Contract c;
  c.id = id;
  c.version = "1.0.0";
  c.permissions[id + ".use"] = "Use it";
  c.types["Empty"] = ObjectType{};
  Field text;
  text.type = "string";
  c.types["Text"] = ObjectType{"object", {{"text", text}}, {"text"}, false};
  c.methods["echo"] = Method{"Empty", "Text", {id + ".use"}};
  c.topics["news"] = Topic{"Text", {id + ".use"}};
  return c;
}

// The provider keeps its own copy of the value and returns it on each call, ignoring method and
// request.
std::shared_ptr<Provider> Returning(ResultValue value) {
  return MakeProvider([value](const Deadline&, const std::string&, const std::string&)
                          -> CapResult<ResultValue> { return value; });
}

// Records demand calls in order. The handler runs under the gateway's lock, so it only appends to
// the list and never calls back into the gateway.
class DemandLog {
 public:
  DemandHandler Handler() {
    return [this](const std::string& cap, int count) {
      std::lock_guard lock(mu_);
      calls_.emplace_back(cap, count);
    };
  }
  // Hands over the calls and leaves the log empty, so the next Take() shows only what happened
  // since this one. Tests use that to prove a step made no demand call.
  std::vector<std::pair<std::string, int>> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, int>> calls_;
};

class GatewayTest : public ::testing::Test {
 protected:
  GatewayTest() : gw_(Gateway::Options{[this] { return now_ms_.load(); }}) {
    for (const char* id : {"core.apps", "core.keyboard", "core.media", "core.pointer"}) {
      // A Status holds a value only when there is an error, so EXPECT_FALSE means the step
      // succeeded. This reading applies to Register, Attach, Grant and Publish throughout.
      EXPECT_FALSE(gw_.Register("core", Recorder(), Core(id)));
    }
  }

  // Logs each call as "<method> <request text>" and returns no value, which the gateway encodes as
  // "{}". That fits only methods whose result type accepts an empty object.
  std::shared_ptr<Provider> Recorder() {
    return MakeProvider([this](const Deadline&, const std::string& method,
                               const std::string& request) -> CapResult<ResultValue> {
      std::lock_guard lock(mu_);
      calls_.push_back(method + " " + request);
      return ResultValue();
    });
  }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // The keys go in as level, muted, available, and the ordered JSON type keeps that order in the
  // stored text, which the subscription test compares byte for byte.
  Status PublishVolume(double level) {
    return gw_.Publish("core", "core.media", "volume",
                       ojson{{"level", level}, {"muted", false}, {"available", true}});
  }

  // Declared before gw_ because the gateway's clock reads it: members are built in declaration
  // order, so it exists before the gateway can ask for the time.
  std::atomic<int64_t> now_ms_{1000};
  Gateway gw_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// An error read from a line message keeps one code, whether or not its text repeats it.
TEST(CapabilityErrorTest, FromWireTakesTheCodeOffTheText) {
  // The code is taken off only when the text starts with it, followed by ": " and something more.
  // "timeout: " has nothing after the prefix and stays whole, and "relayedness: x" merely begins
  // with the same letters as "relayed".
  struct Case {
    const char* code;
    const char* text;
    CapabilityError want;
  } cases[] = {
      {"capability_unavailable", "capability_unavailable: refused",
       CapabilityError::Make("capability_unavailable", "refused")},
      {"provider_failed", "boom", CapabilityError::Make("provider_failed", "boom")},
      {"timeout", "timeout: ", CapabilityError::Make("timeout", "timeout: ")},
      {"", "plain text", CapabilityError::Make("", "plain text")},
      {"relayed", "relayedness: x", CapabilityError::Make("relayed", "relayedness: x")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CapabilityError::FromWire(c.code, c.text), c.want) << c.text;
  }
}

// The rows share one gateway and depend on their order: the second is a duplicate only because the
// first was accepted. The namespace check comes before the duplicate check, so "other" gets the
// mismatch although "demo.cap" is taken, while "core" passes it and gets the duplicate error. The
// dot belongs to the prefix, so "demo" cannot claim "demox.cap", and "core.x" is refused even
// under its own prefix.
TEST_F(GatewayTest, RegisterNamespaceAndDuplicates) {
  struct Case {
    const char* owner;
    const char* id;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {"demo", "demo.cap", nullptr},
      {"demo", "demo.cap", "duplicate provider"},
      {"other", "demo.cap", "provider namespace mismatch"},
      {"demo", "demox.cap", "provider namespace mismatch"},
      {"core", "demo.cap", "duplicate provider"},
      {"core", "anything.else", nullptr},
      {"core", "core.media", "duplicate provider"},
      {"core.x", "core.x.y", "provider namespace mismatch"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.owner) + " " + tc.id);
    Status err = gw_.Register(tc.owner, nullptr, Demo(tc.id));
    if (tc.message == nullptr) {
      EXPECT_FALSE(err) << err->Text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->message, tc.message);
    }
  }
  Contract bad = Demo("demo.bad");
  // Only the version differs in form from the accepted contracts, so it alone causes the refusal.
  bad.version = "1";
  EXPECT_EQ(gw_.Register("demo", nullptr, bad)->message, "incomplete capability contract");
  // Four from the fixture plus "demo.cap" and "anything.else"; refused registrations leave nothing
  // behind.
  EXPECT_EQ(gw_.Contracts().size(), 6u);
}

// The caller has no grant for "demo.cap", yet the answer is capability_unavailable: a missing
// provider is reported before a missing permission, and reads the same as an unknown id. An empty
// request counts as "{}", so "move" fails on its missing dx rather than as bad JSON.
TEST_F(GatewayTest, CallChecksBeforeProvider) {
  ASSERT_FALSE(gw_.Register("demo", nullptr, Demo()));
  ASSERT_FALSE(gw_.Grant("phone:a", {"core.pointer.control", "core.media.read"}));
  struct Case {
    const char* cap;
    const char* method;
    const char* request;
    const char* code;
    const char* message;
  } cases[] = {
      {"demo.cap", "echo", "{}", "capability_unavailable", "demo.cap"},  // no provider yet
      {"nope.cap", "x", "{}", "capability_unavailable", "nope.cap"},
      {"core.pointer", "jump", "{}", "invalid_arguments", "unknown method"},
      {"core.apps", "launch", R"({"target":"x"})", "permission_denied", "core.apps.launch"},
      {"core.pointer", "move", "", "invalid_arguments", "missing dx"},
      {"core.pointer", "move", R"({"dx":1,"dy":1,"sensitivity":0})", "invalid_arguments",
       "invalid sensitivity"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.cap) + "." + tc.method);
    auto res = gw_.Call(Deadline(), "phone:a", tc.cap, tc.method, tc.request);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error(), CapabilityError::Make(tc.code, tc.message));
  }
  // None of the refusals above reached a provider.
  EXPECT_TRUE(Calls().empty());

  auto ok = gw_.Call(Deadline(), "phone:a", "core.pointer", "move",
                     R"({"dx":1,"dy":-2,"sensitivity":20})");
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(*ok, "{}");
  // Exactly one entry: the accepted call ran once, and its request arrived unchanged.
  EXPECT_EQ(Calls(), std::vector<std::string>{R"(move {"dx":1,"dy":-2,"sensitivity":20})"});
}

// The grant and the request are valid, so only the deadline can stop these calls. Cancelling and
// expiring share the code "timeout" and differ in the message.
TEST_F(GatewayTest, CallTimesOutBeforeProvider) {
  ASSERT_FALSE(gw_.Grant("phone:a", {"core.pointer.control"}));
  const char* req = R"({"dx":1,"dy":1,"sensitivity":1})";
  Deadline cancelled;
  cancelled.Cancel();
  auto res = gw_.Call(cancelled, "phone:a", "core.pointer", "move", req);
  EXPECT_EQ(res.error(), CapabilityError::Make("timeout", "context canceled"));
  // A negative duration puts the deadline in the past from the start, so no waiting is needed.
  auto expired = Deadline::After(std::chrono::nanoseconds(-1));
  res = gw_.Call(expired, "phone:a", "core.pointer", "move", req);
  EXPECT_EQ(res.error(), CapabilityError::Make("timeout", "context deadline exceeded"));
  EXPECT_TRUE(Calls().empty());
}

TEST_F(GatewayTest, ProviderResults) {
  // Registered without a provider; each row then attaches its own, replacing the one before.
  ASSERT_FALSE(gw_.Register("demo", nullptr, Demo()));
  ASSERT_FALSE(gw_.Grant("plugin:x", {"demo.cap.use"}));
  // Results are encoded first, then validated. No value becomes "{}" and so lacks "text", while
  // NaN already fails in encoding. In the UTF-8 row, \xff and the \xc3 that lacks its continuation
  // byte each become one U+FFFD, and the call succeeds. A plain provider error is wrapped as
  // provider_failed, whereas an error with a code of its own passes through unchanged.
  struct Case {
    const char* name;
    std::shared_ptr<Provider> provider;
    const char* code;  // nullptr: success with `text`
    const char* text;
  } cases[] = {
      {"valid", Returning(ojson{{"text", "hi"}}), nullptr, R"({"text":"hi"})"},
      {"missing field", Returning(ojson::object()), "provider_failed",
       "invalid result: invalid_arguments: missing text"},
      {"nothing", Returning(ResultValue()), "provider_failed",
       "invalid result: invalid_arguments: missing text"},
      {"not an object", Returning(ojson::array()), "provider_failed",
       "invalid result: invalid_arguments: expected object"},
      {"not finite", Returning(ojson{{"text", std::nan("")}}), "provider_failed",
       "json: unsupported value: NaN"},
      {"invalid UTF-8", Returning(ojson{{"text", "a\xff\xc3z"}}), nullptr,
       "{\"text\":\"a\xef\xbf\xbd\xef\xbf\xbdz\"}"},
      {"plain error",
       MakeProvider([](const Deadline&, const std::string&, const std::string&)
                        -> CapResult<ResultValue> { return CapabilityError::Plain("boom"); }),
       "provider_failed", "boom"},
      {"capability error",
       MakeProvider([](const Deadline&, const std::string&, const std::string&)
                        -> CapResult<ResultValue> {
         return CapabilityError::Make("timeout", "slow plugin");
       }),
       "timeout", "slow plugin"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_FALSE(gw_.Attach("demo", "demo.cap", tc.provider));
    auto res = gw_.Call(Deadline(), "plugin:x", "demo.cap", "echo", "");
    if (tc.code == nullptr) {
      ASSERT_TRUE(res.ok()) << res.error().Text();
      EXPECT_EQ(*res, tc.text);
    } else {
      ASSERT_FALSE(res.ok());
      EXPECT_EQ(res.error(), CapabilityError::Make(tc.code, tc.text));
    }
  }
  // A foreign owner and an unknown capability get the same answer.
  EXPECT_EQ(gw_.Attach("other", "demo.cap", Recorder())->message, "provider ownership mismatch");
  EXPECT_EQ(gw_.Attach("demo", "demo.none", Recorder())->message, "provider ownership mismatch");
}

TEST_F(GatewayTest, ExpandAndGrant) {
  // The group "core.media.read" stands for the playback, track and volume permissions. Track is
  // named again on its own but appears once, at its first position.
  auto perms = gw_.Expand({"core.media.read", "core.media.track.read", "core.pointer.control"});
  ASSERT_TRUE(perms.ok());
  EXPECT_EQ(*perms, (std::vector<std::string>{"core.media.playback.read", "core.media.track.read",
                                              "core.media.volume.read", "core.pointer.control"}));
  ASSERT_FALSE(gw_.Grant("phone:a", {"core.pointer.control"}));
  // One unknown name refuses the whole grant: "core.media.read" is not applied either, and the
  // earlier grant stays in force.
  Status err = gw_.Grant("phone:a", {"core.media.read", "core.bogus.perm"});
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, CapabilityError::Make("permission_denied", "unknown permission: core.bogus.perm"));
  EXPECT_EQ(gw_.Granted("phone:a"), std::vector<std::string>{"core.pointer.control"});
}

TEST_F(GatewayTest, PublishAndSubscribeDeliverNewestOnly) {
  ASSERT_FALSE(gw_.Grant("phone:a", {"core.media.read"}));
  // The permission is there but nothing has been published, which is reported as unavailable
  // rather than as an empty state.
  auto none = gw_.Snapshot("phone:a", "core.media", "volume");
  EXPECT_EQ(none.error(),
            CapabilityError::Make("capability_unavailable", "core.media/volume has no snapshot"));

  ASSERT_FALSE(PublishVolume(0.5));
  auto sub = gw_.Subscribe("phone:a", "core.media", "volume");
  ASSERT_TRUE(sub.ok());
  auto first = sub->queue->TryPop();  // the stored state arrives at once
  ASSERT_TRUE(first);
  EXPECT_EQ(first->revision, 1u);
  EXPECT_EQ(first->captured_at_ms, 1000);
  EXPECT_EQ(first->value, R"({"level":0.5,"muted":false,"available":true})");

  // The first state was popped above, so anything found in the queue now would be a new delivery.
  ASSERT_FALSE(PublishVolume(0.5));  // same bytes: nothing
  EXPECT_FALSE(sub->queue->TryPop());
  EXPECT_EQ(gw_.Snapshot("phone:a", "core.media", "volume")->revision, 1u);

  now_ms_ = 2000;
  // These become revisions 2 and 3. The queue holds one state, so 0.7 replaces the unread 0.6 and
  // the subscriber sees the revision jump from 1 to 3.
  ASSERT_FALSE(PublishVolume(0.6));
  ASSERT_FALSE(PublishVolume(0.7));
  auto latest = sub->queue->TryPop();
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->revision, 3u);
  EXPECT_EQ(latest->captured_at_ms, 2000);
  EXPECT_EQ(latest->ToJson()["value"]["level"], 0.7);
  EXPECT_FALSE(sub->queue->TryPop());

  // Cancelling twice is allowed; the second call does nothing.
  sub->cancel();
  sub->cancel();
  EXPECT_TRUE(sub->queue->Closed());
}

TEST_F(GatewayTest, PublishRefusals) {
  ASSERT_FALSE(gw_.Register("demo", Recorder(), Demo()));
  EXPECT_EQ(gw_.Publish("demo", "core.media", "volume", ojson::object())->message,
            "not capability owner");
  EXPECT_EQ(gw_.Publish("core", "core.media", "lyrics", ojson::object())->message,
            "unknown topic");
  EXPECT_EQ(*gw_.Publish("core", "core.media", "volume", ojson{{"level", 2}}),
            CapabilityError::Make("invalid_arguments", "missing muted"));
  // Infinity has no JSON form, so this fails while encoding and returns the encoder's plain error,
  // not an invalid_arguments from validation.
  EXPECT_EQ(*PublishVolume(std::numeric_limits<double>::infinity()),
            CapabilityError::Plain("json: unsupported value: +Inf"));
  // Invalid UTF-8 in a text is stored replaced, not refused.
  EXPECT_FALSE(gw_.Publish("demo", "demo.cap", "news", ojson{{"text", "\xfe"}}));
  ASSERT_FALSE(gw_.Grant("plugin:q", {"demo.cap.use"}));
  EXPECT_EQ(gw_.Snapshot("plugin:q", "demo.cap", "news")->value, "{\"text\":\"\xef\xbf\xbd\"}");
  // A plugin publishes its own topic without holding any grant.
  EXPECT_FALSE(gw_.Publish("demo", "demo.cap", "news", ojson{{"text", "x"}}));
}

TEST_F(GatewayTest, SubscribeChecks) {
  ASSERT_FALSE(gw_.Register("demo", nullptr, Demo()));
  ASSERT_FALSE(gw_.Grant("phone:a", {"core.media.playback.read", "demo.cap.use"}));
  // The caller holds the permission, but a capability without a provider cannot be subscribed to.
  EXPECT_EQ(gw_.Subscribe("phone:a", "demo.cap", "news").error().code, "capability_unavailable");
  EXPECT_EQ(gw_.Subscribe("phone:a", "core.media", "lyrics").error().message, "unknown topic");
  // Only playback is granted, so the neighbouring topic is refused. The message names the topic,
  // where a refused Call names the missing permission.
  EXPECT_EQ(gw_.Subscribe("phone:a", "core.media", "volume").error(),
            CapabilityError::Make("permission_denied", "volume"));
  EXPECT_EQ(gw_.Snapshot("phone:a", "core.media", "volume").error(),
            CapabilityError::Make("permission_denied", "volume"));
}

TEST_F(GatewayTest, SubscriptionLimitPerCaller) {
  ASSERT_FALSE(gw_.Grant("phone:a", {"core.media.read"}));
  ASSERT_FALSE(gw_.Grant("phone:b", {"core.media.read"}));
  std::vector<Subscription> subs;
  // Fills the limit with 64 subscriptions on each of two topics; repeats on the same topic count
  // separately.
  for (int i = 0; i < 128; ++i) {
    auto s = gw_.Subscribe("phone:a", "core.media", i % 2 ? "track" : "playback");
    ASSERT_TRUE(s.ok()) << i;
    subs.push_back(*s);
  }
  // The 129th is refused although its topic is new to this caller, so the limit is per caller and
  // not per topic.
  auto over = gw_.Subscribe("phone:a", "core.media", "volume");
  EXPECT_EQ(over.error(), CapabilityError::Make("invalid_arguments", "subscription limit reached"));
  EXPECT_TRUE(gw_.Subscribe("phone:b", "core.media", "volume").ok());  // per caller
  // Cancelling frees a place at once. The stored copy works for this because it shares the queue
  // and the cancel function with the original.
  subs[5].cancel();
  EXPECT_TRUE(gw_.Subscribe("phone:a", "core.media", "volume").ok());
}

TEST_F(GatewayTest, RegrantClosesOnlyLostSubscriptions) {
  DemandLog demand;
  ASSERT_FALSE(gw_.Grant("phone:a", {"core.media.read"}));
  auto volume = gw_.Subscribe("phone:a", "core.media", "volume");
  auto playback = gw_.Subscribe("phone:a", "core.media", "playback");
  ASSERT_TRUE(volume.ok() && playback.ok());
  gw_.SetDemandHandler(demand.Handler());
  // Drops the calls made on installing the handler, so later checks see only changes.
  demand.Take();

  // Replaces the grants without the volume permission. Of two open subscriptions one remains,
  // hence a single demand call with count 1.
  ASSERT_FALSE(gw_.Grant("phone:a", {"core.media.playback.read", "core.media.track.read"}));
  EXPECT_TRUE(volume->queue->Closed());
  EXPECT_FALSE(playback->queue->Closed());
  EXPECT_EQ(demand.Take(), (std::vector<std::pair<std::string, int>>{{"core.media", 1}}));

  ASSERT_FALSE(PublishVolume(0.1));
  EXPECT_FALSE(volume->queue->TryPop());  // a closed queue holds nothing

  gw_.Revoke("phone:a");
  EXPECT_TRUE(playback->queue->Closed());
  EXPECT_EQ(demand.Take(), (std::vector<std::pair<std::string, int>>{{"core.media", 0}}));
  EXPECT_TRUE(gw_.Granted("phone:a").empty());
  // Revoking a caller with nothing left must not report demand again.
  gw_.Revoke("phone:a");
  EXPECT_TRUE(demand.Take().empty());
}

TEST_F(GatewayTest, DemandHandlerAndUnregister) {
  ASSERT_FALSE(gw_.Register("demo", Recorder(), Demo()));
  ASSERT_FALSE(gw_.Grant("plugin:p", {"demo.cap.use", "core.media.read"}));
  // Opened before the handler is installed, so the handler's first round must already report a
  // count of 1 for "demo.cap".
  auto news = gw_.Subscribe("plugin:p", "demo.cap", "news");
  ASSERT_TRUE(news.ok());

  DemandLog demand;
  gw_.SetDemandHandler(demand.Handler());
  auto initial = demand.Take();
  // Collected into a map because the order of the first round is not part of the check.
  std::map<std::string, int> counts(initial.begin(), initial.end());
  EXPECT_EQ(counts, (std::map<std::string, int>{{"core.apps", 0},
                                                {"core.keyboard", 0},
                                                {"core.media", 0},
                                                {"core.pointer", 0},
                                                {"demo.cap", 1}}));

  auto media = gw_.Subscribe("plugin:p", "core.media", "track");
  ASSERT_TRUE(media.ok());
  EXPECT_EQ(demand.Take(), (std::vector<std::pair<std::string, int>>{{"core.media", 1}}));

  // This state is still unread when Unregister closes the queue, and the TryPop below shows that
  // it is discarded with the subscription.
  ASSERT_FALSE(gw_.Publish("demo", "demo.cap", "news", ojson{{"text", "one"}}));
  gw_.Unregister("demo");
  EXPECT_TRUE(news->queue->Closed());
  EXPECT_FALSE(news->queue->TryPop());
  EXPECT_FALSE(media->queue->Closed());
  EXPECT_EQ(demand.Take(), (std::vector<std::pair<std::string, int>>{{"demo.cap", 0}}));
  news->cancel();  // after the end: no further demand call
  EXPECT_TRUE(demand.Take().empty());

  // Registered again, the topic starts over at revision 1.
  ASSERT_FALSE(gw_.Register("demo", Recorder(), Demo()));
  ASSERT_FALSE(gw_.Publish("demo", "demo.cap", "news", ojson{{"text", "two"}}));
  // The caller reads this without a new Grant: its permission outlived the unregistering, while
  // the old state did not. Had the state been kept, "two" would be revision 2.
  EXPECT_EQ(gw_.Snapshot("plugin:p", "demo.cap", "news")->revision, 1u);
  gw_.Unregister("nobody");
  EXPECT_TRUE(demand.Take().empty());
}

TEST(GatewayLifetimeTest, QueuesCloseAndCancelIsSafeAfterGatewayEnds) {
  Subscription sub;
  {
    Gateway gw;
    ASSERT_FALSE(gw.Register("core", MakeProvider([](const Deadline&, const std::string&,
                                                     const std::string&) -> CapResult<ResultValue> {
                               return ResultValue();
                             }),
                             Core("core.media")));
    ASSERT_FALSE(gw.Grant("phone:a", {"core.media.all"}));
    auto s = gw.Subscribe("phone:a", "core.media", "track");
    ASSERT_TRUE(s.ok());
    // Copied out of the block so that the queue and the cancel function outlive the gateway, which
    // ends at the closing brace.
    sub = *s;
  }
  EXPECT_TRUE(sub.queue->Closed());
  sub.cancel();
}

// A provider is held inside its call while another capability is used. If the gateway kept its
// lock during the call, Publish would wait for it, release would never be set and the test would
// hang instead of failing.
TEST(GatewayConcurrencyTest, SlowProviderDoesNotBlockOthers) {
  Gateway gw;
  std::atomic<bool> release{false};
  std::atomic<bool> entered{false};
  ASSERT_FALSE(gw.Register(
      "core",
      MakeProvider([&](const Deadline&, const std::string&, const std::string&)
                       -> CapResult<ResultValue> {
        // Tells the main thread that the call is now inside the provider; without this signal the
        // publish below could run before the slow call began.
        entered = true;
        while (!release) std::this_thread::yield();
        return ResultValue();
      }),
      Core("core.pointer")));
  // No provider is attached here: publishing and reading a snapshot work without one, unlike Call
  // and Subscribe.
  ASSERT_FALSE(gw.Register("core", nullptr, Core("core.media")));
  ASSERT_FALSE(gw.Grant("phone:a", {"core.pointer.control", "core.media.read"}));
  std::thread slow([&] {
    EXPECT_TRUE(gw.Call(Deadline(), "phone:a", "core.pointer", "click",
                        R"({"button":"left","double_click":false})")
                    .ok());
  });
  while (!entered) std::this_thread::yield();
  // The gateway's lock is free while the provider runs.
  EXPECT_FALSE(gw.Publish("core", "core.media", "playback",
                          ojson{{"status", "playing"}, {"available", true}}));
  EXPECT_TRUE(gw.Snapshot("phone:a", "core.media", "playback").ok());
  // Must come before join(), since the slow thread leaves the provider only once this is set.
  release = true;
  slow.join();
}

}  // namespace
}  // namespace padwire::capability
