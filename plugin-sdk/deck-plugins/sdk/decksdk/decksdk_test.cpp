/*
 * Plays the host at the far end of a pipe: tests write JSON request lines and compare the plugin
 * side's reply lines, often as raw text so that key order and escaping count too. A scripted
 * plugin runs behind the harness on the library's own threads and records what it was asked to do.
 * Tests that need the library to block run it on a second thread and answer from the first. Order
 * is proved without sleeping, by sending a catalog request afterwards: once its reply arrives, the
 * reader has passed the lines before it.
 */
#include "plugin-sdk/deck-plugins/sdk/decksdk/decksdk.h"

#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "firmware/base/json.h"
#include "plugin-sdk/deck-plugins/sdk/decksdk/line_reader.h"
#include "plugin-sdk/deck-plugins/sdk/decksdk/pipe_harness.h"

namespace decksdk {
namespace {

using nlohmann::json;
using testing::kPatience;
using testing::Patient;
using testing::PipeHarness;

// Runs during static initialization, before any test. With the signal ignored, a write to a pipe
// whose reader is gone returns an error that Send can report, instead of killing the test program.
// Run sets this itself, but RunWithHost does not.
const bool kIgnoreSigpipe = (std::signal(SIGPIPE, SIG_IGN), true);

// Filled by position from the parameters of Invoke, so the field order must match theirs. All four
// are strings, and a swap would still compile.
struct InvokeArgs {
  std::string type, action, body, payload;
};

// A plugin scripted through its public fields. The library's threads read those fields without a
// lock, so tests set them before they create the harness. mu_ covers just the recorded invokes.
class TestPlugin : public Plugin, public Initializer {
 public:
  std::vector<Button> Catalog() override { return buttons; }

  // Records the call before running the hook, so WaitInvokes can see an invoke whose hook is still
  // blocked. The lock is released first, or a blocked hook would also block invokes() and
  // WaitInvokes.
  Status Invoke(const std::string& type, const std::string& action, const std::string& body,
                const std::string& payload) override {
    {
      std::lock_guard lock(mu_);
      invokes_.push_back({type, action, body, payload});
    }
    cv_.notify_all();
    return on_invoke ? on_invoke(action) : std::nullopt;
  }

  // Runs on the init task, and requests wait until it returns. Without a hook it returns at once
  // and they are served straight away.
  void Init(Host& host) override {
    if (on_init) on_init(host);
  }

  // Returns silently when kPatience runs out, so a test that depends on the number must check
  // invokes() afterwards.
  void WaitInvokes(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kPatience, [&] { return invokes_.size() >= n; });
  }
  // Hands out a copy, so a test can sort or count it while handlers go on appending.
  std::vector<InvokeArgs> invokes() {
    std::lock_guard lock(mu_);
    return invokes_;
  }

  std::vector<Button> buttons;
  std::function<Status(const std::string& action)> on_invoke;
  std::function<void(Host&)> on_init;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<InvokeArgs> invokes_;
};

// HandleRequest looks for Poller with a dynamic_cast. TestPlugin has no such base and gets a plain
// "ok" for a poll; this subclass reaches the other branch, with an error to report.
class PollingPlugin : public TestPlugin, public Poller {
 public:
  Status Poll() override { return CapabilityError::Make("timeout", "slow source"); }
};

// One worker means two threads in RequestLoop, one handling while the other reads. Handlers then
// run one at a time in arrival order, which makes the order of their replies predictable.
HostOptions OneWorker() {
  HostOptions o = Patient();
  o.workers = 1;
  return o;
}

// The title holds the three markup characters that the line encoder escapes, and toggle is
// explicitly false to show that a false flag is left out of the editor object.
Button LaunchButton() {
  Button b;
  b.id = "launch.app";
  b.title = "Launch <Application> & more";
  b.icon_key = "apps";
  b.action = "launch";
  b.plugin_id = "com.kavora.launch";
  b.editor = EditorOpts{.tap = true, .toggle = false};
  return b;
}

// Title, action and plugin_id are written even when empty, while icon_key, rows and editor
// disappear when unset.
TEST(MessagesTest, ButtonKeysInOrderAndEmptyOnesLeftOut) {
  Button b;
  b.id = "x";
  b.columns = 2;
  b.component_id = "c";
  EXPECT_EQ(ButtonJSON(b).dump(),
            R"({"id":"x","title":"","columns":2,"action":"","plugin_id":"","component_id":"c"})");
  // An editor that is present but has no flag set still appears, as {}, so it differs from having
  // no editor.
  b.editor = EditorOpts{};
  b.rows = 1;
  EXPECT_EQ(ButtonJSON(b).dump(),
            R"({"id":"x","title":"","columns":2,"rows":1,"action":"","plugin_id":"",)"
            R"("editor":{},"component_id":"c"})");
}

// Both messages are filled in exactly the reverse of their wire order, so the expected text shows
// that the order comes from the encoders and not from assignment. The two differ: a request puts
// "error" before "op", a response after it.
TEST(MessagesTest, RequestAndResponseKeyOrder) {
  Request r;
  r.ack = false;
  r.body = json{{"a", 1}};
  r.payload = json::object();
  r.request_id = "r";
  r.action = "act";
  r.plugin_id = "p";
  r.type = "t";
  r.op = "invoke";
  r.error = "e";
  r.code = "c";
  r.value = json(1);
  r.topic = "tp";
  r.capability = "cap";
  r.ipc_id = "i";
  EXPECT_EQ(RequestJSON(r).dump(),
            R"({"ipc_id":"i","capability":"cap","topic":"tp","value":1,"code":"c","error":"e",)"
            R"("op":"invoke","type":"t","plugin_id":"p","action":"act","request_id":"r",)"
            R"("payload":{},"body":{"a":1},"ack":false})");
  // "op" is the one key a default request still writes; an unset "ack" is absent rather than
  // false.
  EXPECT_EQ(RequestJSON(Request{}).dump(), R"({"op":""})");

  Response resp;
  resp.body = json("b");
  resp.type = "t";
  resp.error = "e";
  resp.op = "ok";
  resp.code = "c";
  resp.value = json{{"k", true}};
  resp.ipc_id = "i";
  EXPECT_EQ(ResponseJSON(resp).dump(),
            R"({"ipc_id":"i","value":{"k":true},"code":"c","op":"ok","error":"e","type":"t",)"
            R"("body":"b"})");

  // Values built by plugin code may carry invalid UTF-8: the line encoder replaces it;
  // building the line must not throw on it first.
  Request call;
  call.op = "capability.call";
  call.payload = json{{"target", "a\xff"}};
  // The byte FF cannot occur in UTF-8. It becomes the replacement character U+FFFD, which is the
  // three bytes EF BF BD, and the encoder ends the line with a newline.
  EXPECT_EQ(EncodeLine(RequestJSON(call)),
            "{\"op\":\"capability.call\",\"payload\":{\"target\":\"a\xEF\xBF\xBD\"}}\n");
  Response reply;
  reply.op = "ok";
  reply.value = json{{"name", "b\xfe"}};
  EXPECT_EQ(EncodeLine(ResponseJSON(reply)),
            "{\"value\":{\"name\":\"b\xEF\xBF\xBD\"},\"op\":\"ok\"}\n");
}

TEST(MessagesTest, DecodeRequestRejectsWhatIsNotARequest) {
  struct Case {
    std::string line;
    bool decodes;
  };
  // Builds a body of arrays inside arrays: depth 2 gives "body":[[]].
  auto nested = [](size_t depth) {
    return R"({"op":"invoke","body":)" + std::string(depth, '[') + std::string(depth, ']') +
           "}";
  };
  // A null document or null field is accepted, but a field of the wrong type rejects the whole
  // line. The last case puts 20000 brackets inside a string, where they are text and add no depth.
  const Case cases[] = {
      {"", false},         {"not json", false},       {"[1]", false},
      {"null", true},      {R"({"op":5})", false},    {R"({"op":"x","ack":"no"})", false},
      {R"({"op":"x","ack":null,"ipc_id":null})", true},
      // Levels count below the line's own object.
      {nested(padwire::kMaxJsonDepth), true},
      {nested(padwire::kMaxJsonDepth + 1), false},
      {R"({"op":"x","body":")" + std::string(20000, '[') + R"("})", true},
  };
  for (const auto& c : cases) {
    // Some lines are thousands of characters long, so a failure prints just the first 40.
    EXPECT_EQ(DecodeRequest(c.line).has_value(), c.decodes) << c.line.substr(0, 40);
  }
}

// The escapes are ordinary JSON, so a parser gets "<a&b>" back unchanged.
TEST(MessagesTest, EncodeLineEscapesMarkupCharacters) {
  EXPECT_EQ(EncodeLine(nlohmann::ordered_json{{"t", "<a&b>"}}),
            "{\"t\":\"\\u003ca\\u0026b\\u003e\"}\n");
}

TEST(SdkTest, CatalogIsAnsweredEvenWithAckFalse) {
  TestPlugin plugin;
  plugin.buttons = {LaunchButton()};
  PipeHarness h(&plugin);
  h.WriteLine(R"({"op":"catalog","ipc_id":"host-1","ack":false})");
  EXPECT_EQ(h.ReadLine().value_or(""),
            R"({"ipc_id":"host-1","op":"ok","buttons":[{"id":"launch.app",)"
            R"("title":"Launch \u003cApplication\u003e \u0026 more","icon_key":"apps",)"
            R"("action":"launch","plugin_id":"com.kavora.launch","editor":{"tap":true}}]})");
}

TEST(SdkTest, HostRequestsAndTheirReplies) {
  TestPlugin plugin;
  // Covers the ways a handler can fail. A capability error keeps its own code, while a plain error
  // and both kinds of exception are reported as provider_failed. The thrown int has no message to
  // pass on, hence "unknown exception".
  plugin.on_invoke = [](const std::string& action) -> Status {
    if (action == "fail-cap") return CapabilityError::Make("permission_denied", "no grant");
    if (action == "fail-plain") return CapabilityError::Plain("disk on fire");
    if (action == "throw") throw std::runtime_error("boom");
    if (action == "throw-int") throw 42;
    return std::nullopt;
  };
  // One worker answers in order, so a reply that should not exist would arrive before
  // the marker that follows it.
  PipeHarness h(&plugin, OneWorker());
  // The request carries no time limit, so this provider fails unless HandleRequest supplies one.
  // The successful h8 reply therefore also proves that the deadline was set.
  h.host().RegisterProvider("com.x.echo", [](const Deadline& ctx, const std::string& method,
                                              const std::string& payload) -> CapResult<json> {
    if (!ctx.HasDeadline()) return CapabilityError::Plain("no limit");
    return json{{"method", method}, {"payload", json::parse(payload)}};
  });
  // Returns a value with invalid UTF-8. Its reply must still go out, with the bad byte replaced.
  h.host().RegisterProvider("com.x.bytes", [](const Deadline&, const std::string&,
                                               const std::string&) -> CapResult<json> {
    return json{{"name", "file-\xff"}};
  });
  const std::string deep = R"({"op":"invoke","ipc_id":"deep","action":"ok","body":)" +
                           std::string(200000, '[') + std::string(200000, ']') + "}";

  struct Case {
    std::string request;
    std::string reply;  // empty: no reply expected
  };
  // "ack":false silences errors as well as successes, as h5 and h7 show. The result for plugin-77
  // matches no pending call, so DeliverResult drops it.
  const Case cases[] = {
      {R"({"op":"poll"})", R"({"op":"ok"})"},
      {R"({"op":"invoke","ipc_id":"h1","action":"ok"})", R"({"ipc_id":"h1","op":"ok"})"},
      {R"({"op":"invoke","ipc_id":"h2","action":"fail-cap"})",
       R"({"ipc_id":"h2","code":"permission_denied","op":"error",)"
       R"("error":"permission_denied: no grant"})"},
      {R"({"op":"invoke","ipc_id":"h3","action":"fail-plain"})",
       R"({"ipc_id":"h3","code":"provider_failed","op":"error","error":"disk on fire"})"},
      {R"({"op":"invoke","ipc_id":"h4","action":"throw"})",
       R"({"ipc_id":"h4","code":"provider_failed","op":"error","error":"boom"})"},
      {R"({"op":"invoke","ipc_id":"h4b","action":"throw-int"})",
       R"({"ipc_id":"h4b","code":"provider_failed","op":"error","error":"unknown exception"})"},
      {R"({"op":"invoke","action":"ok","ack":false})", ""},
      {R"({"op":"invoke","ipc_id":"h5","action":"fail-cap","ack":false})", ""},
      {R"({"op":"frobnicate","ipc_id":"h6"})",
       R"({"ipc_id":"h6","code":"invalid_arguments","op":"error",)"
       R"("error":"invalid_arguments: unknown op"})"},
      {R"({"op":"frobnicate","ipc_id":"h7","ack":false})", ""},
      {R"({"op":"capability.invoke","ipc_id":"h8","capability":"com.x.echo",)"
       R"("action":"say","payload":{"n":1}})",
       R"({"ipc_id":"h8","value":{"method":"say","payload":{"n":1}},"op":"ok"})"},
      {R"({"op":"capability.invoke","ipc_id":"h9","capability":"com.x.gone","action":"a"})",
       R"({"ipc_id":"h9","code":"capability_unavailable","op":"error",)"
       R"("error":"capability_unavailable: com.x.gone"})"},
      {R"({"op":"capability.invoke","ipc_id":"h10","capability":"com.x.bytes","action":"a"})",
       "{\"ipc_id\":\"h10\",\"value\":{\"name\":\"file-\xEF\xBF\xBD\"},\"op\":\"ok\"}"},
      {R"({"op":"capability.result","ipc_id":"plugin-77","value":{}})", ""},
      // Too deeply nested to decode: skipped like any line that does not decode.
      {deep, ""},
      {"this is a log line, not JSON", ""},
      {"", ""},
  };
  int marker = 0;
  for (const auto& c : cases) {
    h.WriteLine(c.request);
    std::string id = "marker-" + std::to_string(++marker);
    // The marker is a catalog request because that is answered whatever came before it. Its reply
    // is read before the next case is written, so a stray reply is blamed on the request that
    // caused it.
    h.WriteJSON({{"op", "catalog"}, {"ipc_id", id}});
    if (!c.reply.empty()) {
      EXPECT_EQ(h.ReadLine().value_or("<none>"), c.reply) << c.request.substr(0, 80);
    }
    EXPECT_EQ(h.ReadJSON().value("ipc_id", ""), id)
        << "unexpected reply to " << c.request.substr(0, 80);
  }
  // Invokes with "ack" false ran although nothing was sent for them.
  auto count = [&](const std::string& action) {
    auto inv = plugin.invokes();
    return std::count_if(inv.begin(), inv.end(), [&](auto& i) { return i.action == action; });
  };
  // h1 and the silent "ok" make two; h2 and h5 make the two "fail-cap". The last marker's reply
  // has been read and there is one worker, so the earlier handlers have finished by now.
  EXPECT_EQ(count("ok"), 2);
  EXPECT_EQ(count("fail-cap"), 2);
}

TEST(SdkTest, InvokeGetsTheRequestFields) {
  TestPlugin plugin;
  PipeHarness h(&plugin);
  h.WriteLine(R"({"op":"invoke","type":"plugin.command","action":"go",)"
              R"("payload":{"path":"/a"},"body":{"action":"go"},"ack":false})");
  h.WriteLine(R"({"op":"invoke","action":"bare","ack":false})");
  plugin.WaitInvokes(2);
  auto inv = plugin.invokes();
  ASSERT_EQ(inv.size(), 2u);
  // The two invokes may run on different threads and be recorded in either order. Sorting by
  // action puts "bare" first and "go" second.
  std::sort(inv.begin(), inv.end(), [](auto& a, auto& b) { return a.action < b.action; });
  EXPECT_EQ(inv[0].action, "bare");
  // An absent body or payload reaches the plugin as an empty string, not as the text "null".
  EXPECT_EQ(inv[0].body, "");
  EXPECT_EQ(inv[0].payload, "");
  EXPECT_EQ(inv[1].type, "plugin.command");
  EXPECT_EQ(inv[1].body, R"({"action":"go"})");
  EXPECT_EQ(inv[1].payload, R"({"path":"/a"})");
}

TEST(SdkTest, PollerErrorIsReported) {
  PollingPlugin plugin;
  PipeHarness h(&plugin);
  h.WriteLine(R"({"op":"poll","ipc_id":"p1"})");
  EXPECT_EQ(h.ReadLine().value_or(""),
            R"({"ipc_id":"p1","code":"timeout","op":"error","error":"timeout: slow source"})");
}

TEST(SdkTest, InitCallsTheHostWhileRequestsWait) {
  TestPlugin plugin;
  // These carry the results from the init task to the test's thread, which meanwhile acts as the
  // host.
  std::promise<CapResult<json>> first;
  std::promise<CapResult<json>> second;
  plugin.on_init = [&](Host& host) {
    first.set_value(host.Call(Deadline(), "core.apps", "launch", {{"target", "x"}}));
    second.set_value(host.Call(Deadline(), "core.keyboard", "hotkey", {{"combo", "cmd+c"}}));
  };
  PipeHarness h(&plugin);
  EXPECT_EQ(h.ReadLine().value_or(""),
            R"({"ipc_id":"plugin-1","capability":"core.apps","op":"capability.call",)"
            R"("action":"launch","payload":{"target":"x"}})");
  // Read while Init runs: waits for it, while the reader goes on delivering answers.
  h.WriteLine(R"({"op":"catalog","ipc_id":"host-1"})");
  h.WriteLine(R"({"op":"capability.result","ipc_id":"plugin-1","value":{"done":true}})");
  // A second answer to the same call is dropped: either the slot is already filled or the call has
  // left the pending map. The first result must stand.
  h.WriteLine(R"({"op":"capability.result","ipc_id":"plugin-1","value":{"second":true}})");
  auto r1 = first.get_future().get();
  ASSERT_TRUE(r1.ok()) << r1.error().Text();
  EXPECT_EQ(*r1, json({{"done", true}}));

  // Had the catalog been served during Init, its reply would have arrived here, ahead of the
  // second call.
  EXPECT_EQ(h.ReadJSON().value("ipc_id", ""), "plugin-2");
  h.WriteLine(R"({"op":"capability.result","ipc_id":"plugin-2","code":"permission_denied",)"
              R"("error":"permission_denied: missing grant"})");
  auto r2 = second.get_future().get();
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().code, "permission_denied");
  // The wire text repeats the code in front of the message. The error built from it holds the two
  // apart, so the message is just "missing grant".
  EXPECT_EQ(r2.error().message, "missing grant");
  // Released once Init has returned. The plugin's catalog is empty, so "buttons" is left out of
  // the reply.
  EXPECT_EQ(h.ReadLine().value_or(""), R"({"ipc_id":"host-1","op":"ok"})");
}

TEST(SdkTest, UnansweredCallTimesOutAndIsCancelled) {
  TestPlugin plugin;
  HostOptions o;
  // The caller's own Deadline sets no limit, so this one ends the call after 50 ms.
  o.call_limit = std::chrono::milliseconds(50);
  PipeHarness h(&plugin, o);
  auto call = std::async(std::launch::async, [&] {
    return h.host().Call(Deadline(), "core.apps", "launch", {{"target", "x"}});
  });
  EXPECT_EQ(h.ReadJSON().value("ipc_id", ""), "plugin-1");
  // The cancel line names the abandoned call in "action" and has no ipc_id of its own. Exchange
  // sends it before returning, so it can be read before the call's result is collected.
  EXPECT_EQ(h.ReadLine().value_or(""), R"({"op":"capability.cancel","action":"plugin-1"})");
  auto r = call.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "timeout");
  EXPECT_EQ(r.error().message, "context deadline exceeded");
}

TEST(SdkTest, CallerCancellationEndsTheCall) {
  TestPlugin plugin;
  PipeHarness h(&plugin);
  Deadline ctx;
  auto call = std::async(std::launch::async, [&] {
    return h.host().Call(ctx, "core.apps", "launch", {{"target", "x"}});
  });
  // Reading the request first makes sure the call is registered and sent before it is cancelled.
  EXPECT_EQ(h.ReadJSON().value("ipc_id", ""), "plugin-1");
  ctx.Cancel();
  EXPECT_EQ(h.ReadLine().value_or(""), R"({"op":"capability.cancel","action":"plugin-1"})");
  // Exchange gives a cancelled call the same "timeout" code as an expired one; the message tells
  // them apart.
  EXPECT_EQ(call.get().error().message, "context canceled");
}

TEST(SdkTest, InputEndFailsPendingCalls) {
  TestPlugin plugin;
  PipeHarness h(&plugin);
  auto call = std::async(std::launch::async, [&] {
    return h.host().Call(Deadline(), "core.apps", "launch", {{"target", "x"}});
  });
  EXPECT_EQ(h.ReadJSON().value("ipc_id", ""), "plugin-1");
  // The end of input makes the reading thread call RaiseDone, which wakes calls still waiting for
  // an answer. Without that, this call would sit until its limit.
  h.CloseInput();
  ASSERT_TRUE(h.WaitFinished());
  auto r = call.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), CapabilityError::Make("provider_failed", "host disconnected"));
  // Later calls fail the same way.
  auto later = h.host().Call(Deadline(), "core.apps", "launch", {});
  EXPECT_EQ(later.error().message, "host disconnected");
}

TEST(SdkTest, SubscriptionDeliversNewestStateAndUnsubscribes) {
  TestPlugin plugin;
  PipeHarness h(&plugin, OneWorker());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Subscribe blocks until the host answers, so it runs on another thread while this one supplies
  // the answer.
  auto sub = std::async(std::launch::async, [&] {
    return h.host().Subscribe(Deadline(), "core.media", "volume", [&](const std::string& v) {
      {
        std::lock_guard lock(mu);
        seen.push_back(v);
      }
      cv.notify_all();
      // Holds just the first delivery, since the size is 2 by the second. It waits outside the
      // lock, so the test can still inspect what was seen.
      if (seen.size() == 1) released.wait();
    });
  });
  EXPECT_EQ(h.ReadLine().value_or(""),
            R"({"ipc_id":"plugin-1","capability":"core.media","topic":"volume",)"
            R"("op":"capability.subscribe"})");
  // The line's "value" is a record that has its own "value" inside. The subscriber gets the inner
  // one: state(1) arrives as {"level":1}. The ipc_id is that of the subscribe request.
  auto state = [](int level) {
    return json{{"op", "capability.state"},
                {"ipc_id", "plugin-1"},
                {"value", {{"capability", "core.media"}, {"topic", "volume"},
                           {"value", {{"level", level}}}}}};
  };
  // A state may overtake the answer to the subscribe.
  h.WriteJSON(state(1));
  h.WriteLine(R"({"op":"capability.result","ipc_id":"plugin-1"})");
  auto cancel = sub.get();
  ASSERT_TRUE(cancel.ok()) << cancel.error().Text();
  {
    std::unique_lock lock(mu);
    // State 1 must have reached the callback before state 2 is written, or state 2 could replace
    // it in the one-place slot and state 1 would be lost.
    ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return seen.size() == 1; }));
  }
  // The callback is busy: of the states that arrive meanwhile only the newest survives.
  h.WriteJSON(state(2));
  // A value that is not an object is ignored and leaves the waiting state in place.
  h.WriteLine(R"({"op":"capability.state","ipc_id":"plugin-1","value":"not a record"})");
  h.WriteJSON(state(3));
  h.WriteJSON(state(4));
  h.WriteLine(R"({"op":"catalog","ipc_id":"sync"})");  // the reader has passed the states
  EXPECT_EQ(h.ReadJSON().value("ipc_id", ""), "sync");
  // By now 2 and 3 have been overwritten and the slot holds 4, so the freed forwarder delivers 4
  // next.
  release.set_value();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return seen.size() == 2; }));
  }
  (*cancel)();
  EXPECT_EQ(h.ReadLine().value_or(""),
            R"({"ipc_id":"plugin-2","op":"capability.unsubscribe","action":"plugin-1"})");
  h.WriteJSON(state(5));
  h.WriteLine(R"({"op":"catalog","ipc_id":"sync2"})");
  EXPECT_EQ(h.ReadJSON().value("ipc_id", ""), "sync2");
  std::lock_guard lock(mu);
  EXPECT_THAT(seen, ::testing::ElementsAre(R"({"level":1})", R"({"level":4})"));
}

TEST(SdkTest, RefusedSubscriptionReturnsTheHostError) {
  TestPlugin plugin;
  PipeHarness h(&plugin);
  auto sub = std::async(std::launch::async, [&] {
    return h.host().Subscribe(Deadline(), "core.media", "volume", [](const std::string&) {});
  });
  // The subscription is already in the map and its forwarder running at this point; the refusal
  // makes Subscribe take it out again and stop the thread.
  EXPECT_EQ(h.ReadJSON().value("ipc_id", ""), "plugin-1");
  h.WriteLine(R"({"op":"capability.result","ipc_id":"plugin-1","code":"permission_denied",)"
              R"("error":"permission_denied: x"})");
  auto r = sub.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "permission_denied");
}

TEST(SdkTest, FullQueueIsRefusedWithoutBlockingTheReader) {
  TestPlugin plugin;
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  plugin.on_invoke = [&](const std::string& action) -> Status {
    if (action == "block") open.wait();
    return std::nullopt;
  };
  HostOptions o;
  o.workers = 1;
  o.queue = 1;
  PipeHarness h(&plugin, o);
  h.WriteLine(R"({"op":"invoke","ipc_id":"a","action":"block"})");
  // "a" must be running, not queued. If it still filled the single queue place, "b" would be
  // refused instead of "c".
  plugin.WaitInvokes(1);
  h.WriteLine(R"({"op":"invoke","ipc_id":"b","action":"x"})");  // queued
  h.WriteLine(R"({"op":"invoke","ipc_id":"c","action":"x"})");  // refused
  // The refusal overtakes both earlier requests because the reading thread sends it itself, while
  // the one handler is blocked.
  EXPECT_EQ(h.ReadLine().value_or(""),
            R"({"ipc_id":"c","code":"provider_failed","op":"error",)"
            R"("error":"provider_failed: plugin request queue full"})");
  gate.set_value();
  EXPECT_EQ(h.ReadJSON().value("ipc_id", ""), "a");
  EXPECT_EQ(h.ReadJSON().value("ipc_id", ""), "b");
}

// The thread that reads a request handles it; another must go on reading, or a handler
// that calls the host would never get its answer.
TEST(SdkTest, HandlerCallingTheHostGetsItsAnswerWhileLaterRequestsWait) {
  TestPlugin plugin;
  Host* host = nullptr;
  plugin.on_invoke = [&](const std::string& action) -> Status {
    if (action != "call") return std::nullopt;
    auto r = host->Call(Deadline::After(kPatience), "core.apps", "list", {});
    if (!r.ok()) return r.error();
    return std::nullopt;
  };
  PipeHarness h(&plugin, OneWorker());
  // Set before the first request is written, so the hook does not run while the pointer is null.
  host = &h.host();
  // There are two threads, and handling a request passes the reading turn to the other one.
  // Repeating the exchange shows that the turn can be handed over again after both have been busy.
  for (int round = 1; round <= 3; ++round) {
    const std::string id = "c" + std::to_string(round);
    h.WriteJSON({{"op", "invoke"}, {"ipc_id", id}, {"action", "call"}});
    json call = h.ReadJSON();
    EXPECT_EQ(call.value("op", ""), "capability.call");
    // Read while the only handler waits: queued behind it.
    h.WriteJSON({{"op", "invoke"}, {"ipc_id", id + "-next"}, {"action", "x"}});
    // Sent after the second request, so the reader has to take that one in and go on before it can
    // deliver this answer.
    h.WriteJSON({{"op", "capability.result"}, {"ipc_id", call.value("ipc_id", "")},
                 {"value", json::object()}});
    EXPECT_EQ(h.ReadJSON(), json({{"ipc_id", id}, {"op", "ok"}}));
    EXPECT_EQ(h.ReadJSON(), json({{"ipc_id", id + "-next"}, {"op", "ok"}}));
  }
}

TEST(SdkTest, LineLimit) {
  TestPlugin plugin;
  PipeHarness h(&plugin);
  // Exactly the longest accepted line, carriage return included, is still served.
  std::string head = R"({"op":"catalog","ipc_id":")";
  // The 2 leaves room for the closing quote and brace, which brings the line to exactly
  // kMaxLineBytes.
  std::string line = head + std::string(kMaxLineBytes - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(line.size(), kMaxLineBytes);
  h.WriteLine(line + "\r");
  EXPECT_EQ(h.ReadJSON().value("op", ""), "ok");
  // One byte more ends reading as the end of input does.
  h.WriteRaw(std::string(kMaxLineBytes + 2, 'y'));
  ASSERT_TRUE(h.WaitFinished());
  h.WriteLine(R"({"op":"catalog","ipc_id":"late"})");
  // Silence is the expected result, so a passing run spends the full 200 ms here.
  EXPECT_FALSE(h.ReadLine(std::chrono::milliseconds(200)).has_value());
}

// A test that fails before reading a long reply must end as a failure: the harness's
// teardown may not wait for a plugin blocked writing to a pipe nobody reads.
TEST(PipeHarnessTest, TeardownEndsWithAReplyLeftUnread) {
  auto plugin = std::make_unique<TestPlugin>();
  auto harness = std::make_unique<PipeHarness>(plugin.get());
  // Far more than a pipe holds.
  harness->WriteJSON({{"op", "catalog"}, {"ipc_id", std::string(256 * 1024, 'x')}});
  std::promise<void> torn_down;
  std::future<void> done = torn_down.get_future();
  // The thread owns all it uses, so it can be left behind if it blocks.
  std::thread teardown([plugin = std::move(plugin), harness = std::move(harness),
                        torn_down = std::move(torn_down)]() mutable {
    // The harness goes before the plugin, because it was given a bare pointer to it.
    harness.reset();
    torn_down.set_value();
  });
  if (done.wait_for(kPatience) != std::future_status::ready) {
    // Joining would hang the test as well, and destroying a thread that is still joinable would
    // terminate the program.
    teardown.detach();
    FAIL() << "the harness's teardown hangs";
  }
  teardown.join();
}

TEST(SdkDeathTest, NilPluginStopsTheProgram) {
  // The descriptors are not used: the constructor stores them, and the null check comes before the
  // request loop is built. EXPECT_EXIT runs the statement in a child process, so the exit does not
  // end the other tests.
  Host host(-1, -1);
  EXPECT_EXIT(RunWithHost(nullptr, host), ::testing::ExitedWithCode(1), "nil plugin");
}

}  // namespace
}  // namespace decksdk
