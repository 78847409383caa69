// The permission channel as every window's engine serves it.
#include "app/ui/shell/permission_service.h"

#include <gtest/gtest.h>

#include <QDebug>
#include <QTest>

namespace kavora {
namespace {

// Answers from `granted` and counts the calls, so a test can tell an answer that came from the
// probe from one decided before the probe was reached.
class FakeProbe : public InputAccessProbe {
 public:
  bool CanInjectInput() override {
    ++probes;
    return granted;
  }
  void RequestAccess() override { ++asks; }
  void OpenSettings() override { ++settings; }
  bool granted = false;
  int probes = 0;
  int asks = 0;      // the desktop's consent dialog asked for (Wayland)
  int settings = 0;  // asked again through "Open Settings"
};

const QVariantMap kAccessibility{{QStringLiteral("id"), QStringLiteral("accessibility")}};
const QVariantMap kCamera{{QStringLiteral("id"), QStringLiteral("camera")}};

// One window's controller with the permission channel registered over a fake probe, which the test
// also holds so that it can change the grant between calls. The hub is declared before the
// controller, which is given a pointer to it, and is therefore destroyed after it.
class PermissionChannelTest : public ::testing::Test {
 protected:
  PermissionChannelTest()
      : probe_(std::make_shared<FakeProbe>()),
        controller_(&hub_, *hub_.CreateWindow(QStringLiteral("settings"))) {
    RegisterPermissionPlugin(controller_, probe_);
  }

  MethodAnswer Call(const QString& method, const QVariant& args) {
    std::optional<MethodAnswer> answer;
    controller_.InvokeChannel(QStringLiteral("kavora/permissions"), method, args,
                              [&](const MethodAnswer& a) { answer = a; });
    // The answer may arrive later through the event loop, so the call waits up to 10 s. An
    // unanswered call fails here, and the default answer then returned is of kind value, not an
    // error.
    EXPECT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 10000));
    return answer.value_or(MethodAnswer());
  }

  WindowHub hub_;
  std::shared_ptr<FakeProbe> probe_;
  WindowController controller_;
};

TEST_F(PermissionChannelTest, AnswerTable) {
  using Kind = MethodAnswer::Kind;
  // The last three numbers are the expected calls to CanInjectInput, RequestAccess and
  // OpenSettings. Ids match exactly: "Accessibility" is as unsupported as "camera", and neither
  // reaches the probe. For the camera, "request" and "openSettings" succeed with no value and do
  // nothing. A missing id, an id that is not text or an argument that is not a map gives an error.
  // Method names are case-sensitive too, so "Check" is not implemented.
  const struct {
    const char* method;
    QVariant args;
    bool granted;
    Kind kind;
    QVariant value;
    int probes;
    int asks = 0;
    int settings = 0;
  } cases[] = {
      {"check", kAccessibility, true, Kind::kValue, QStringLiteral("granted"), 1},
      {"check", kAccessibility, false, Kind::kValue, QStringLiteral("denied"), 1},
      {"check", kCamera, true, Kind::kValue, QStringLiteral("unsupported"), 0},
      {"check", QVariantMap{{QStringLiteral("id"), QStringLiteral("Accessibility")}}, true,
       Kind::kValue, QStringLiteral("unsupported"), 0},
      {"request", kAccessibility, false, Kind::kValue, QVariant(), 0, 1, 0},
      {"request", kCamera, false, Kind::kValue, QVariant(), 0},
      {"openSettings", kAccessibility, false, Kind::kValue, QVariant(), 0, 0, 1},
      {"openSettings", kCamera, false, Kind::kValue, QVariant(), 0},
      {"check", QVariant(), true, Kind::kError, {}, 0},
      {"check", QVariantMap{}, true, Kind::kError, {}, 0},
      {"check", QVariantMap{{QStringLiteral("id"), 5}}, true, Kind::kError, {}, 0},
      {"request", QVariantList{QStringLiteral("accessibility")}, true, Kind::kError, {}, 0},
      {"openSettings", QStringLiteral("accessibility"), true, Kind::kError, {}, 0},
      {"Check", kAccessibility, true, Kind::kNotImplemented, {}, 0},
      {"status", QVariant(), true, Kind::kNotImplemented, {}, 0},
      {"", kAccessibility, true, Kind::kNotImplemented, {}, 0},
  };
  for (const auto& c : cases) {
    QString args;
    QDebug(&args) << c.args;
    SCOPED_TRACE(std::string(c.method) + " " + args.toStdString());
    probe_->granted = c.granted;
    // One probe serves all the rows, so its counts start from zero for each.
    probe_->probes = probe_->asks = probe_->settings = 0;
    const MethodAnswer a = Call(QString::fromLatin1(c.method), c.args);
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_EQ(probe_->probes, c.probes);
    EXPECT_EQ(probe_->asks, c.asks);
    EXPECT_EQ(probe_->settings, c.settings);
    if (c.kind == Kind::kValue) {
      EXPECT_EQ(a.value, c.value);
    } else if (c.kind == Kind::kError) {
      EXPECT_EQ(a.code, QStringLiteral("bad_args"));
      EXPECT_EQ(a.message, QStringLiteral("id required"));
      EXPECT_FALSE(a.details.isValid());
    } else {
      // "Not implemented" carries the method's name as its message, even when that name is empty.
      EXPECT_EQ(a.message, QString::fromLatin1(c.method));
    }
  }
}

// The app's own client reaches the same endpoint directly.
TEST_F(PermissionChannelTest, TheGateAsksThroughItsEnginesChannel) {
  auto channel = std::make_shared<MethodChannelOsPermissionChannel>(
      controller_.ChannelHandler(QStringLiteral("kavora/permissions")));
  const HostPermissionGate gate = HostPermissionGate::platform(channel);
  probe_->granted = false;
  ASSERT_TRUE(gate.missingRequired().ok());
  // One required permission is missing while the probe refuses. The same gate reports none after
  // the grant, so the earlier refusal is not remembered.
  EXPECT_EQ(gate.missingRequired()->size(), 1);
  probe_->granted = true;
  EXPECT_TRUE(gate.missingRequired()->isEmpty());
}

// Both controllers share one hub and one probe, yet registering on the first leaves the second
// without a handler until its own registration.
TEST(PermissionPluginTest, EveryWindowHasItsOwnEndpoint) {
  WindowHub hub;
  WindowController main(&hub, *hub.CreateWindow(QString()));
  WindowController plugins(&hub, *hub.CreateWindow(QStringLiteral("plugins")));
  auto probe = std::make_shared<FakeProbe>();
  probe->granted = true;
  RegisterPermissionPlugin(main, probe);
  EXPECT_TRUE(main.ChannelHandler(QStringLiteral("kavora/permissions")));
  EXPECT_FALSE(plugins.ChannelHandler(QStringLiteral("kavora/permissions")));
  RegisterPermissionPlugin(plugins, probe);
  EXPECT_TRUE(plugins.ChannelHandler(QStringLiteral("kavora/permissions")));
}

}  // namespace
}  // namespace kavora
