/*
 * Tests the plugin host with in-memory plugins, and the line message encoder and parser with
 * literal JSON. The fakes record each Handle call, with its action and deadline, and return a
 * preset error, so a test can compare what Route returned with what the plugins saw. Fan-outs run
 * in the background, so tests with omni plugins call WaitFanouts before reading the records.
 */
#include "firmware/plugin/host.h"

#include <gtest/gtest.h>

#include <mutex>

#include "firmware/plugin/line_msg.h"

namespace padwire::plugin {
namespace {

// Entry i of handled, had_deadline and whens describes the same call. Set buttons and result
// before the host uses the plugin, since mu guards only the records.
class FakePlugin : public Plugin {
 public:
  FakePlugin(std::string id, std::string mode, std::vector<std::string> types = {},
             std::string name = "")
      : id_(std::move(id)), mode_(std::move(mode)), types_(std::move(types)),
        name_(std::move(name)) {}
  std::vector<ButtonSpec> Catalog() const override { return buttons; }
  Error Handle(const Deadline& ctx, const Invoke& m) override {
    // Handle can run on the test's thread through Route and on a fan-out task, so appends need the
    // lock.
    std::lock_guard lock(mu);
    handled.push_back(m.action);
    had_deadline.push_back(ctx.HasDeadline());
    whens.push_back(ctx.When());
    return result;
  }
  std::string ID() const override { return id_; }
  std::string Mode() const override { return mode_; }
  std::string Name() const override { return name_.empty() ? id_ : name_; }
  std::vector<std::string> Types() const override { return types_; }

  std::vector<ButtonSpec> buttons;
  Error result;
  std::mutex mu;
  std::vector<std::string> handled;
  std::vector<bool> had_deadline;
  std::vector<Deadline::clock::time_point> whens;

 private:
  std::string id_, mode_;
  std::vector<std::string> types_;
  std::string name_;
};

// Inherits both interfaces so that the host's dynamic_cast finds PluginInfo; a plain FakePlugin
// covers the case where it fails.
class VersionedPlugin : public FakePlugin, public PluginInfo {
 public:
  using FakePlugin::FakePlugin;
  bool Builtin() const override { return true; }
  std::string Version() const override { return "2.0.0"; }
};

Invoke Command(const std::string& id, const std::string& action = "go") {
  return Invoke{kTypePluginCommand, id, action, "r1", "{}", ""};
}

TEST(HostTest, RegisterRefusals) {
  Host host;
  EXPECT_EQ(host.Register(nullptr).message(), "invalid plugin");
  EXPECT_EQ(host.Register(std::make_shared<FakePlugin>("", kModeTargeted)).message(),
            "invalid plugin");
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means success here. Listing
  // the two reserved types does not make registration fail.
  ASSERT_FALSE(host.Register(std::make_shared<FakePlugin>(
      "a", kModeTargeted, std::vector<std::string>{"x.type", "plugin.command", "plugin.invoke"})));
  EXPECT_EQ(host.Register(std::make_shared<FakePlugin>("a", kModeTargeted)).message(),
            "plugin already registered: a");
  // The refused plugin claims none of its types, not even the free ones.
  EXPECT_EQ(host.Register(std::make_shared<FakePlugin>(
                              "b", kModeTargeted,
                              std::vector<std::string>{"y.type", "x.type", "plugin.command"}))
                .message(),
            "type \"x.type\" already owned by a");
  // Succeeds only if the refused "b" left "y.type" unowned. It also repeats "plugin.command",
  // which "a" listed too, without a conflict.
  EXPECT_FALSE(host.Register(std::make_shared<FakePlugin>(
      "c", kModeTargeted, std::vector<std::string>{"y.type", "plugin.command"})));
  EXPECT_EQ(Quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
}

TEST(HostTest, UnregisterFreesTypes) {
  Host host;
  ASSERT_FALSE(host.Register(
      std::make_shared<FakePlugin>("a", kModeTargeted, std::vector<std::string>{"t"})));
  // Removing an unknown id must leave "a" and its type in place.
  host.Unregister("nobody");
  host.Unregister("a");
  auto b = std::make_shared<FakePlugin>("b", kModeTargeted, std::vector<std::string>{"t"});
  ASSERT_FALSE(host.Register(b));
  // Type "t" must now lead to "b". No omni plugin is registered, so Handle runs on this thread and
  // its record can be read without waiting.
  EXPECT_FALSE(host.Route(Deadline::Never(), Invoke{"t", "", "act", "", "", ""}));
  EXPECT_EQ(b->handled, std::vector<std::string>{"act"});
}

TEST(HostTest, RouteErrors) {
  Host host;
  auto omni = std::make_shared<FakePlugin>("o", kModeOmni);
  auto omni2 = std::make_shared<FakePlugin>("o2", kModeOmni);
  auto target = std::make_shared<FakePlugin>("t", kModeTargeted);
  target->result = Error("boom");
  // None of the expected messages below contains this text, so a fan-out error leaking into
  // Route's result would fail the comparison.
  omni->result = Error("omni failures go nowhere");
  ASSERT_FALSE(host.Register(omni));
  ASSERT_FALSE(host.Register(omni2));
  ASSERT_FALSE(host.Register(target));
  // Taken before the first Route, this and the later reading bracket the moment each fan-out
  // computed its deadline.
  const auto before = Deadline::clock::now();
  struct Case {
    Invoke message;
    std::string want;
  } cases[] = {
      {Command("o"), "plugin command target is not targeted: o"},
      {Command("zz"), "unknown plugin: zz"},
      {Command(""), "unknown plugin: "},
      {Invoke{kTypePluginInvoke, "", "a", "", "", ""}, "unknown plugin: "},
      {Invoke{"some.type", "", "a", "", "", ""}, "no plugin for type: some.type"},
      {Command("t"), "boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The caller's 3 s is well above the 500 ms omni budget, so passing the caller's deadline on
    // to the omni plugins would break the upper bound checked below.
    EXPECT_EQ(host.Route(Deadline::After(std::chrono::seconds(3)), c.message).message(), c.want);
  }
  host.WaitFanouts();
  const auto after = Deadline::clock::now();
  // "plugin.command" never fans out; the two other messages reached both omni plugins
  // even though routing failed, one after the other under one 500 ms budget each.
  std::scoped_lock lock(omni->mu, omni2->mu);
  // Four of the six cases are commands; the "plugin.invoke" with an empty id and the "some.type"
  // message account for the two calls.
  ASSERT_EQ(omni->handled.size(), 2u);
  ASSERT_EQ(omni2->handled.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(omni->had_deadline[i]);
    // Equal time points show that both plugins got the same deadline, not a fresh 500 ms each.
    EXPECT_EQ(omni->whens[i], omni2->whens[i]);
    EXPECT_GE(omni->whens[i], before + Host::kOmniBudget);
    EXPECT_LE(omni->whens[i], after + Host::kOmniBudget);
  }
}

TEST(HostTest, OmniAddressedByIdSeesTheMessageTwice) {
  Host host;
  auto omni = std::make_shared<FakePlugin>("o", kModeOmni);
  ASSERT_FALSE(host.Register(omni));
  // Only "plugin.command" refuses an omni target, so this invoke reaches "o" directly on this
  // thread and again through the fan-out.
  EXPECT_FALSE(host.Route(Deadline::Never(), Invoke{kTypePluginInvoke, "o", "x", "", "", ""}));
  host.WaitFanouts();
  // Addressed by id and as an omni plugin: it sees the message twice.
  EXPECT_EQ(omni->handled.size(), 2u);
}

TEST(HostTest, CatalogInRegistrationOrder) {
  Host host;
  // "zeta" is registered first but sorts after "alpha", so a catalog built from the id-ordered map
  // would come out reversed.
  auto second = std::make_shared<VersionedPlugin>("zeta", kModeTargeted);
  auto first = std::make_shared<FakePlugin>("alpha", kModeOmni, std::vector<std::string>{}, "");
  // The first button leaves plugin_id empty and must receive "zeta"; the second already says
  // "other" and must keep it.
  second->buttons = {ButtonSpec{"b", "B", "", 0, 0, "act", "", std::nullopt, ""},
                     ButtonSpec{"c", "C", "", 2, 1, "act", "other", EditorOpts{true, false}, ""}};
  ASSERT_FALSE(host.Register(second));
  ASSERT_FALSE(host.Register(first));
  auto catalog = host.Catalog();
  ASSERT_EQ(catalog.size(), 2u);
  // The zero columns and rows of "b" are left out, as is the false half of the editor options of
  // "c".
  EXPECT_EQ(catalog[0].ToJson().dump(),
            R"({"plugin_id":"zeta","name":"zeta","version":"2.0.0","mode":"targeted","builtin":true,)"
            R"("buttons":[{"id":"b","title":"B","action":"act","plugin_id":"zeta"},)"
            R"({"id":"c","title":"C","columns":2,"rows":1,"action":"act","plugin_id":"other",)"
            R"("editor":{"tap":true}}]})");
  // The empty name falls back to the id inside FakePlugin, and without PluginInfo no version or
  // builtin key appears.
  EXPECT_EQ(catalog[1].ToJson().dump(),
            R"({"plugin_id":"alpha","name":"alpha","mode":"omni","buttons":[]})");
}

TEST(LineMsgTest, EncodesInKeyOrderWithEscapes) {
  LineMsg m;
  m.op = "invoke";
  m.ipc_id = "host-1";
  m.type = "plugin.command";
  m.plugin_id = "p";
  m.action = "<a&b>";
  // Spaces around tokens must go, yet 2.50 must keep its trailing zero, so the number cannot pass
  // through a double on the way.
  m.payload = "{ \"x\" : [1, 2.50, \"<y>\"] }";
  m.ack = false;
  EXPECT_EQ(EncodeLine(m),
            R"({"ipc_id":"host-1","op":"invoke","type":"plugin.command","plugin_id":"p",)"
            R"("action":"\u003ca\u0026b\u003e","payload":{"x":[1,2.50,"\u003cy\u003e"]},"ack":false})");
  // Only a false ack is written; true is expressed by leaving the key out.
  m.ack = true;
  EXPECT_EQ(EncodeLine(m).find("ack"), std::string::npos);

  auto parsed = ParseLine(R"({"op":"ok","ipc_id":"host-2","value":{"a":1},"buttons":[{"id":"x","title":"X","action":"y"}]})");
  ASSERT_TRUE(parsed.ok());
  // The value comes back as JSON text, not as a parsed object.
  EXPECT_EQ(parsed->value, R"({"a":1})");
  ASSERT_TRUE(parsed->buttons.has_value());
  EXPECT_EQ((*parsed->buttons)[0].id, "x");
  // At 100000 levels, a recursive reader without a depth limit could exhaust the stack, so the
  // parser has to return an error instead.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The cases cover text that is not JSON, a top level that is no object, fields of the wrong
  // kind, and deep nesting under value, payload, body and on its own.
  for (const std::string& bad :
       {std::string("not json"), std::string("[1]"), std::string(R"({"op":5})"),
        std::string(R"({"op":"ok","buttons":{}})"),
        std::string(R"({"op":"ok","buttons":[{"columns":"2"}]})"),
        R"({"op":"ok","value":)" + deep + "}", R"({"op":"invoke","payload":)" + deep + "}",
        R"({"op":"ok","body":)" + deep + "}", deep}) {
    // Cut to 40 characters because the nested inputs run to over 200000.
    SCOPED_TRACE(bad.substr(0, 40));
    EXPECT_FALSE(ParseLine(bad).ok());
  }
}

}  // namespace
}  // namespace padwire::plugin
