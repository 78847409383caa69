/*
 * Checks the capability dispatchers and clients against fakes at both ends. Fake providers log
 * each decoded request, so the dispatch tests can compare the method reached and the record it
 * received as one line of text. A fake transport does the same for the clients: it notes what was
 * sent and hands back a prepared reply or error. Expected strings are compared exactly, so they
 * also pin the method names, the key order and the number format of the JSON.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin-sdk/capabilities/generated/apps/apps.h"
#include "plugin-sdk/capabilities/generated/keyboard/keyboard.h"
#include "plugin-sdk/capabilities/generated/media/media.h"
#include "plugin-sdk/capabilities/generated/pointer/pointer.h"

namespace padwire::capabilities {
namespace {

using nlohmann::json;

// Records each provider call as "Method <request JSON>".
struct Log {
  std::vector<std::string> calls;
  // Converting to ordered_json runs the record's own to_json, so a logged line checks the encoder
  // as well as the decoder.
  template <typename Req>
  void Add(const char* name, const Req& r) {
    calls.push_back(std::string(name) + " " + nlohmann::ordered_json(r).dump());
  }
};

struct MediaFake : media::Provider {
  Log log;
// #Name turns the method name into the logged text. The media:: prefix is needed because these
// records live in another namespace, and because a method such as SetVolume hides the record of
// the same name inside the class.
#define FAKE(Res, Name, Req)                                                    \
  CapResult<media::Res> Name(const Deadline&, const media::Req& r) override { \
    log.Add(#Name, r);                                                          \
    return media::Res{};                                                        \
  }
  // Arguments are result, method, request. The request is not always named like the method:
  // SetMute takes a Mute.
  FAKE(Empty, AdjustVolume, AdjustVolume)
  FAKE(Empty, Next, Empty)
  FAKE(Empty, Pause, Empty)
  FAKE(Empty, Play, Empty)
  FAKE(Empty, Previous, Empty)
  FAKE(Empty, SetMute, Mute)
  FAKE(Empty, SetVolume, SetVolume)
  FAKE(Empty, TogglePlayback, Empty)
  FAKE(Playback, GetPlayback, Empty)
  FAKE(Track, GetTrack, Empty)
#undef FAKE
  CapResult<media::Volume> GetVolume(const Deadline&, const media::Empty& r) override {
    log.Add("GetVolume", r);
    // Fixed values that the JSON and the typed route must both bring back unchanged.
    return media::Volume{0.25, true, true};
  }
};

// Ten methods are checked by their log line; getVolume follows separately because its returned
// values are checked too.
TEST(MediaDispatchTest, RoutesEveryMethod) {
  const std::pair<const char*, const char*> cases[] = {
      {"getPlayback", "GetPlayback {}"},
      {"getTrack", "GetTrack {}"},
      {"togglePlayback", "TogglePlayback {}"},
      {"play", "Play {}"},
      {"pause", "Pause {}"},
      {"next", "Next {}"},
      {"previous", "Previous {}"},
      {"setVolume", R"(SetVolume {"level":0.5})"},
      {"adjustVolume", R"(AdjustVolume {"delta":-0.5})"},
      {"setMute", R"(SetMute {"muted":true})"},
  };
  for (const auto& [method, call] : cases) {
    SCOPED_TRACE(method);
    // A new fake for each case keeps earlier calls out of the log, so the one-element comparison
    // below also proves that the provider was called exactly once.
    MediaFake fake;
    // One payload serves all cases, since each record picks out its own key: setVolume logs only
    // {"level":0.5}, and play logs {}.
    auto res = media::Dispatch(Deadline(), fake, method,
                               R"({"level": 0.5, "delta": -0.5, "muted": true})");
    // Unknown keys are the gateway's business; the decoder ignores them.
    ASSERT_TRUE(res.ok()) << res.error().Text();
    EXPECT_EQ(fake.log.calls, std::vector<std::string>{call});
  }
  MediaFake fake;
  auto vol = media::Dispatch(Deadline(), fake, "getVolume", "{}");
  ASSERT_TRUE(vol.ok());
  EXPECT_EQ(vol->dump(), R"({"level":0.25,"muted":true,"available":true})");
}

// Covers the failures that must stop before the provider: an unknown method, a payload that does
// not decode, and a typed request of the wrong type.
TEST(DispatchTest, Errors) {
  MediaFake fake;
  // "GetVolume" is the C++ method's name; the wire name is "getVolume", and the lookup is
  // case-sensitive.
  auto unknown = media::Dispatch(Deadline(), fake, "GetVolume", "{}");
  EXPECT_EQ(unknown.error(), CapabilityError::Plain("unknown method: GetVolume"));
  auto bad = media::Dispatch(Deadline(), fake, "setVolume", R"({"level": "loud"})");
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(bad.error().IsCapability());
  EXPECT_NE(bad.error().message.find("json"), std::string::npos);
  // Empty text is not taken as {}; it is a decoding error.
  EXPECT_FALSE(media::Dispatch(Deadline(), fake, "setVolume", "").ok());
  EXPECT_TRUE(fake.log.calls.empty());

  auto typed_unknown = media::DispatchTyped(Deadline(), fake, "louder", std::any(media::Empty{}));
  EXPECT_EQ(typed_unknown.error(), CapabilityError::Plain("unknown method: louder"));
  media::SetVolume sv{0.3};
  // Another record, a pointer to the right record and an empty std::any must all be refused,
  // because std::any matches the exact stored type and converts nothing.
  for (const std::any& wrong : {std::any(media::Mute{true}), std::any(&sv), std::any()}) {
    auto res = media::DispatchTyped(Deadline(), fake, "setVolume", wrong);
    EXPECT_EQ(res.error(), CapabilityError::Plain("invalid request type: setVolume"));
  }
  auto ok = media::DispatchTyped(Deadline(), fake, "getVolume", std::any(media::Empty{}));
  ASSERT_TRUE(ok.ok());
  // any_cast throws if the value holds another type, so this checks the result's type along with
  // its fields.
  EXPECT_EQ(std::any_cast<media::Volume>(*ok), (media::Volume{0.25, true, true}));
}

// One object stands in for three providers. Each Dispatch takes the base it needs, and the shared
// log shows the order of calls across the capabilities.
struct OtherFakes : apps::Provider, keyboard::Provider, pointer::Provider {
  Log log;
  CapResult<apps::Empty> Launch(const Deadline&, const apps::Launch& r) override {
    log.Add("Launch", r);
    return apps::Empty{};
  }
  CapResult<apps::Applications> List(const Deadline&, const apps::Empty& r) override {
    log.Add("List", r);
    return apps::Applications{};
  }
  CapResult<keyboard::Empty> Hotkey(const Deadline&, const keyboard::Combo& r) override {
    log.Add("Hotkey", r);
    return keyboard::Empty{};
  }
  CapResult<keyboard::Empty> Press(const Deadline&, const keyboard::Key& r) override {
    log.Add("Press", r);
    // Logged before failing, so the test can see both that the call arrived and that the
    // provider's own error comes back.
    return CapabilityError::Make("invalid_arguments", "unsupported key");
  }
  CapResult<pointer::Empty> Click(const Deadline&, const pointer::Click& r) override {
    log.Add("Click", r);
    return pointer::Empty{};
  }
  CapResult<pointer::Empty> Move(const Deadline&, const pointer::Motion& r) override {
    log.Add("Move", r);
    return pointer::Empty{};
  }
  CapResult<pointer::Empty> Scroll(const Deadline&, const pointer::Motion& r) override {
    log.Add("Scroll", r);
    return pointer::Empty{};
  }
};

TEST(DispatchTest, AppsKeyboardPointer) {
  OtherFakes f;
  Deadline d;
  EXPECT_EQ(apps::Dispatch(d, f, "list", "{}")->dump(), R"({"apps":[]})");
  EXPECT_TRUE(apps::Dispatch(d, f, "launch", R"({"target":"/x.desktop"})").ok());
  EXPECT_TRUE(keyboard::Dispatch(d, f, "hotkey", R"({"combo":"cmd+k"})").ok());
  EXPECT_EQ(keyboard::Dispatch(d, f, "press", R"({"key":"Up"})").error(),
            CapabilityError::Make("invalid_arguments", "unsupported key"));
  // Whole numbers in the payload land in floating-point fields, which is why the log below shows 1
  // as 1.0.
  EXPECT_TRUE(pointer::Dispatch(d, f, "move", R"({"dx":1,"dy":2,"sensitivity":3})").ok());
  EXPECT_TRUE(pointer::Dispatch(d, f, "scroll", R"({"dx":0,"dy":-4,"sensitivity":1})").ok());
  EXPECT_TRUE(pointer::Dispatch(d, f, "click", R"({"button":"right","double_click":true})").ok());
  EXPECT_TRUE(pointer::DispatchTyped(d, f, "click", std::any(pointer::Click{"left", false})).ok());
  EXPECT_EQ(pointer::DispatchTyped(d, f, "move", std::any(pointer::Click{})).error().message,
            "invalid request type: move");
  EXPECT_EQ(pointer::Dispatch(d, f, "Move", "{}").error().message, "unknown method: Move");
  // Eight lines for ten dispatches: the typed "move" holding a Click and the unknown "Move" never
  // reached the provider.
  EXPECT_EQ(f.log.calls, (std::vector<std::string>{
                             "List {}",
                             R"(Launch {"target":"/x.desktop"})",
                             R"(Hotkey {"combo":"cmd+k"})",
                             R"(Press {"key":"Up"})",
                             R"(Move {"dx":1.0,"dy":2.0,"sensitivity":3.0})",
                             R"(Scroll {"dx":0.0,"dy":-4.0,"sensitivity":1.0})",
                             R"(Click {"button":"right","double_click":true})",
                             R"(Click {"button":"left","double_click":false})",
                         }));
}

// Stands in for the link to the provider: Call answers from reply, or from fail once that is set.
class FakeTransport : public Transport {
 public:
  CapResult<json> Call(const Deadline&, const std::string& capability, const std::string& method,
                       const nlohmann::ordered_json& request) override {
    // Recorded before fail is looked at, so failed calls are listed in sent as well.
    sent.push_back(capability + " " + method + " " + request.dump());
    if (fail) return *fail;
    return reply;
  }
  CapResult<std::function<void()>> Subscribe(const Deadline&, const std::string&,
                                             const std::string&,
                                             std::function<void(const std::string&)>) override {
    return std::function<void()>([] {});
  }
  std::vector<std::string> sent;
  // Starts as JSON null, which is enough for methods that return Empty.
  json reply;
  std::optional<CapabilityError> fail;
};

TEST(ClientTest, CallsAndDecodes) {
  FakeTransport t;
  Deadline d;
  EXPECT_TRUE(apps::Client(t).Launch(d, {"firefox.desktop"}).ok());
  EXPECT_TRUE(keyboard::Client(t).Hotkey(d, {"ctrl+alt+t"}).ok());
  t.reply = json{{"level", 0.4}, {"muted", false}, {"available", true}};
  auto vol = media::Client(t).GetVolume(d);
  ASSERT_TRUE(vol.ok());
  EXPECT_EQ(*vol, (media::Volume{0.4, false, true}));
  // The extra braces make an array holding one object; the innermost pairs are that object's keys
  // and values.
  t.reply = json{{"apps", {{{"id", "i"}, {"name", "N"}, {"target", "t"}}}}};
  // The request is left out here, and the default Empty goes out as {}.
  auto list = apps::Client(t).List(d);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->apps, (std::vector<apps::Application>{{"i", "N", "t"}}));
  EXPECT_EQ(t.sent, (std::vector<std::string>{
                        R"(core.apps launch {"target":"firefox.desktop"})",
                        R"(core.keyboard hotkey {"combo":"ctrl+alt+t"})",
                        "core.media getVolume {}",
                        "core.apps list {}",
                    }));

  // The transport succeeds here, but text cannot fill the numeric level, so the client has to
  // report the failed decoding.
  t.reply = json{{"level", "high"}};
  EXPECT_FALSE(media::Client(t).GetVolume(d).ok());
  t.fail = CapabilityError::Make("permission_denied", "core.apps.launch");
  EXPECT_EQ(apps::Client(t).Launch(d, {"x"}).error(), *t.fail);
}

}  // namespace
}  // namespace padwire::capabilities
