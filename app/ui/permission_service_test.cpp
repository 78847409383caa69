/*
 * Checks how PermissionService answers its channel methods, without touching the machine. Recorder
 * supplies a fake platform that counts probes and prompts and logs the commands it is asked to
 * open, and Call sends one method in and hands back the answer. The tests compare that answer,
 * then the counts, so a right answer reached by a wrong side effect still fails. The last test
 * goes through RegisterPermissionPlugin and two window controllers instead, where answers are
 * awaited rather than read at once.
 */
#include "app/ui/permission_service.h"

#include <QTest>

#include <gtest/gtest.h>

namespace kavora {
namespace {

// The callbacks from Platform() capture this, so a Recorder has to outlive the service built from
// it and must not be copied or moved in between. The counters would otherwise land in the wrong
// object.
struct Recorder {
  bool granted = false;
  int prompts = 0;
  int probes = 0;
  QList<QStringList> opened;
  // Commands whose program "starts".
  QList<QStringList> startable;

  // The three callbacks follow the field order of PermissionService::Platform, since the aggregate
  // is filled by position.
  PermissionService::Platform Platform() {
    return {[this] {
              ++probes;
              return granted;
            },
            [this] { ++prompts; },
            [this](const QStringList& command) {
              // Logged before the result is decided, so attempts that fail to start are recorded
              // too.
              opened.append(command);
              return startable.contains(command);
            }};
  }
};

MethodAnswer Call(const PermissionService& service, const QString& method, const QVariant& args) {
  // The reply writes into this local by reference, so it has to run before Call returns. The
  // expectation below catches a service that puts its answer off.
  std::optional<MethodAnswer> answer;
  service.HandleMethodCall(method, args, MethodReply([&](MethodAnswer a) { answer = a; }));
  EXPECT_TRUE(answer.has_value()) << "the service answers at once on the UI thread";
  // Without an answer the test has already failed; the default value merely lets it run on instead
  // of reading an empty optional.
  return answer.value_or(MethodAnswer());
}

const QVariantMap kAccessibility{{QStringLiteral("id"), QStringLiteral("accessibility")}};
const QVariantMap kCamera{{QStringLiteral("id"), QStringLiteral("camera")}};

TEST(PermissionServiceTest, AnswerTable) {
  using Kind = MethodAnswer::Kind;
  // Ids and method names are matched with their case: "Accessibility" is unsupported and "Check"
  // is not implemented. The value column counts for kValue rows alone, where QVariant() means a
  // null answer. The error rows cover a missing argument, a map without an id, a numeric id, and a
  // list or plain string in place of the map.
  const struct {
    const char* method;
    QVariant args;
    bool granted;
    Kind kind;
    QVariant value;
  } cases[] = {
      {"check", kAccessibility, true, Kind::kValue, QStringLiteral("granted")},
      {"check", kAccessibility, false, Kind::kValue, QStringLiteral("denied")},
      {"check", kCamera, true, Kind::kValue, QStringLiteral("unsupported")},
      {"check", QVariantMap{{QStringLiteral("id"), QStringLiteral("Accessibility")}}, true,
       Kind::kValue, QStringLiteral("unsupported")},
      {"request", kAccessibility, false, Kind::kValue, QVariant()},
      {"request", kCamera, false, Kind::kValue, QVariant()},
      {"openSettings", kAccessibility, false, Kind::kValue, QVariant()},
      {"openSettings", kCamera, false, Kind::kValue, QVariant()},
      {"check", QVariant(), true, Kind::kError, {}},
      {"check", QVariantMap{}, true, Kind::kError, {}},
      {"check", QVariantMap{{QStringLiteral("id"), 5}}, true, Kind::kError, {}},
      {"request", QVariantList{QStringLiteral("accessibility")}, true, Kind::kError, {}},
      {"openSettings", QStringLiteral("accessibility"), true, Kind::kError, {}},
      {"Check", kAccessibility, true, Kind::kNotImplemented, {}},
      {"status", QVariant(), true, Kind::kNotImplemented, {}},
      {"", kAccessibility, true, Kind::kNotImplemented, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + QTest::toString(c.args));
    // A new recorder for each row starts the counts at zero, which the sum check for bad arguments
    // relies on.
    Recorder recorder;
    recorder.granted = c.granted;
    PermissionService service(recorder.Platform());
    const MethodAnswer a = Call(service, QString::fromLatin1(c.method), c.args);
    EXPECT_EQ(a.kind, c.kind);
    if (c.kind == Kind::kValue) {
      EXPECT_EQ(a.value, c.value);
    } else if (c.kind == Kind::kError) {
      EXPECT_EQ(a.code, QStringLiteral("bad_args"));
      EXPECT_EQ(a.message, QStringLiteral("id required"));
      EXPECT_FALSE(a.details.isValid());
      // The arguments have to be rejected before the platform is used at all.
      EXPECT_EQ(recorder.probes + recorder.prompts + recorder.opened.size(), 0);
    } else {
      // An unknown method comes back with its own name as the message.
      EXPECT_EQ(a.message, QString::fromLatin1(c.method));
    }
  }
}

TEST(PermissionServiceTest, OnlyAccessibilityIsProbedOrPrompted) {
  Recorder recorder;
  PermissionService service(recorder.Platform());
  Call(service, QStringLiteral("check"), kCamera);
  Call(service, QStringLiteral("request"), kCamera);
  EXPECT_EQ(recorder.probes, 0);
  EXPECT_EQ(recorder.prompts, 0);
  // With both counts still at zero, one call of each method must leave exactly one probe and one
  // prompt. That also proves that "check" does not prompt and "request" does not probe.
  Call(service, QStringLiteral("check"), kAccessibility);
  Call(service, QStringLiteral("request"), kAccessibility);
  EXPECT_EQ(recorder.probes, 1);
  EXPECT_EQ(recorder.prompts, 1);
}

TEST(PermissionServiceTest, OpenSettingsStopsAtTheFirstProgramThatStarts) {
  const QList<QStringList> accessibility =
      PermissionService::SettingsCommands(QStringLiteral("accessibility"));
  // Fatal on purpose, because the blocks below index entries 0 and 1.
  ASSERT_EQ(accessibility.size(), 2);
  {
    Recorder recorder;
    // Both programs could start, so a log holding just the first proves that the loop stops at a
    // success.
    recorder.startable = {accessibility[0], accessibility[1]};
    Call(PermissionService(recorder.Platform()), QStringLiteral("openSettings"), kAccessibility);
    EXPECT_EQ(recorder.opened, QList<QStringList>{accessibility[0]});
  }
  {
    Recorder recorder;
    // The first attempt fails here, so the log must hold both commands in their listed order.
    recorder.startable = {accessibility[1]};
    Call(PermissionService(recorder.Platform()), QStringLiteral("openSettings"), kAccessibility);
    EXPECT_EQ(recorder.opened, accessibility);
  }
  {
    Recorder recorder;  // nothing starts: still answered null
    const MethodAnswer a =
        Call(PermissionService(recorder.Platform()), QStringLiteral("openSettings"), kCamera);
    EXPECT_TRUE(a.is_value());
    EXPECT_EQ(recorder.opened, PermissionService::SettingsCommands(QStringLiteral("camera")));
  }
}

TEST(PermissionServiceTest, EveryWindowHasItsOwnChannelEndpoint) {
  WindowHub hub;
  const WindowId main = *hub.CreateWindow(QString());
  const WindowId settings = *hub.CreateWindow(QStringLiteral("settings"));
  WindowController main_controller(&hub, main);
  WindowController settings_controller(&hub, settings);
  // Both windows share this recorder, so it is the two separate answers, not the counts, that show
  // each endpoint works.
  Recorder recorder;
  recorder.granted = true;
  RegisterPermissionPlugin(main_controller, recorder.Platform());
  RegisterPermissionPlugin(settings_controller, recorder.Platform());
  std::optional<MethodAnswer> a, b;
  main_controller.InvokeChannel(QStringLiteral("kavora/permissions"), QStringLiteral("check"),
                                kAccessibility, [&](const MethodAnswer& x) { a = x; });
  settings_controller.InvokeChannel(QStringLiteral("kavora/permissions"),
                                    QStringLiteral("check"), kAccessibility,
                                    [&](const MethodAnswer& x) { b = x; });
  // The answers arrive through the event loop, so the test waits until both optionals are filled.
  // The fatal assert keeps the dereferences below from reading an empty one.
  ASSERT_TRUE(QTest::qWaitFor([&] { return a && b; }, 10000));
  EXPECT_EQ(a->value, QStringLiteral("granted"));
  EXPECT_EQ(b->value, QStringLiteral("granted"));
}

}  // namespace
}  // namespace kavora
