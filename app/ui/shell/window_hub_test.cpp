/*
 * Exercises the window hub through its public calls, with no real windows or engines behind it.
 * Most cases create a hub and a window, put a handler on that window's id, invoke a method and
 * then let the event loop run. Since calls and answers are queued, a callback stores its answer in
 * an optional or a flag, and WaitFor waits on that before the checks run. The last test covers the
 * strict argument readers, which need no hub.
 */
#include "app/ui/shell/window_hub.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "app/testing/wait_for.h"

namespace kavora {
namespace {

using testing::WaitFor;

TEST(WindowHubTest, WindowsKeepCreationOrderAndForgetRemovedOnes) {
  WindowHub hub;
  const WindowId main = *hub.CreateWindow(QString());
  const WindowId plugins = *hub.CreateWindow(QStringLiteral("plugins"));
  const WindowId settings = *hub.CreateWindow(QStringLiteral("settings"));
  // Taking out the middle window of three shows that the gap closes: settings moves from index 2
  // to index 1 and main stays first.
  hub.RemoveWindow(plugins);
  const QList<WindowInfo> windows = hub.Windows();
  // A wrong size must stop the test here, since the lines below index into the list.
  ASSERT_EQ(windows.size(), 2);
  EXPECT_EQ(windows[0].id, main);
  EXPECT_EQ(windows[1].id, settings);
  EXPECT_EQ(windows[1].argument, QStringLiteral("settings"));
  EXPECT_FALSE(hub.Contains(plugins));
}

TEST(WindowHubTest, FailingFactoryLeavesNoWindowAndReportsItsError) {
  WindowHub hub;
  // A non-empty text from the factory means failure, and that text is what the caller should get
  // back through `error`.
  hub.SetWindowFactory([](WindowId, const QString&) { return QStringLiteral("no engine"); });
  // Attached before the attempt, so that a creation announced and then withdrawn would still be
  // counted.
  QSignalSpy created(&hub, &WindowHub::windowCreated);
  QString error;
  EXPECT_FALSE(hub.CreateWindow(QStringLiteral("plugins"), &error).has_value());
  EXPECT_EQ(error, QStringLiteral("no engine"));
  EXPECT_TRUE(hub.Windows().isEmpty());
  EXPECT_EQ(created.count(), 0);
}

// The handler must never run inside the caller's frame, and the answer never inside the
// handler's frame: a window that calls while holding its own state would see it change.
TEST(WindowHubTest, CallsAndAnswersAreQueued) {
  WindowHub hub;
  const WindowId target = *hub.CreateWindow(QString());
  bool in_caller = false;
  bool in_handler = false;
  bool handler_ran_inside_caller = false;
  bool answer_inside_handler = false;
  hub.SetMethodHandler(target, [&](const QString&, const QVariant& argument, MethodReply reply) {
    // `in_caller` is true only around InvokeMethod, so a handler run synchronously would record
    // true here.
    handler_ran_inside_caller = in_caller;
    in_handler = true;
    // `in_handler` is still set during this call, so an answer delivered synchronously would be
    // caught by the callback. Adding 1 turns 41 into 42, which shows that the argument and the
    // answer both make the trip.
    reply.Success(argument.toInt() + 1);
    in_handler = false;
  });
  std::optional<MethodAnswer> answer;
  in_caller = true;
  hub.InvokeMethod(target, QStringLiteral("m"), 41, nullptr, [&](const MethodAnswer& a) {
    answer_inside_handler = in_handler;
    answer = a;
  });
  in_caller = false;
  // The event loop has not run since the call, so no answer can be there yet.
  EXPECT_FALSE(answer.has_value());
  ASSERT_TRUE(WaitFor([&] { return answer.has_value(); }));
  EXPECT_FALSE(handler_ran_inside_caller);
  EXPECT_FALSE(answer_inside_handler);
  EXPECT_TRUE(answer->is_value());
  EXPECT_EQ(answer->value.toInt(), 42);
}

TEST(WindowHubTest, FailedDeliveries) {
  struct Case {
    const char* name;
    bool install_handler;
    bool remove_target;
    QVariant argument;
    MethodAnswer::Kind kind;
    QString code;
  };
  // A double stands for a type the codec refuses. The last case hides one in a list inside a map,
  // so the check has to descend through both containers.
  const Case cases[] = {
      {"no handler", false, false, QVariant(), MethodAnswer::Kind::kNotImplemented, QString()},
      {"window gone", true, true, QVariant(), MethodAnswer::Kind::kError,
       QStringLiteral("window_not_found")},
      {"argument outside the codec", true, false, QVariant(1.5), MethodAnswer::Kind::kError,
       QStringLiteral("invalid_argument")},
      {"nested value outside the codec", true, false,
       QVariantMap{{QStringLiteral("a"), QVariantList{QVariant(2.5)}}}, MethodAnswer::Kind::kError,
       QStringLiteral("invalid_argument")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WindowHub hub;
    const WindowId target = *hub.CreateWindow(QString());
    bool handler_ran = false;
    if (c.install_handler) {
      hub.SetMethodHandler(target, [&](const QString&, const QVariant&, MethodReply reply) {
        handler_ran = true;
        reply.Success();
      });
    }
    // Removed only after the handler went in, so the case shows that an installed handler is no
    // longer reached once its window is gone.
    if (c.remove_target) hub.RemoveWindow(target);
    std::optional<MethodAnswer> answer;
    hub.InvokeMethod(target, QStringLiteral("bridge.isRunning"), c.argument, nullptr,
                     [&](const MethodAnswer& a) { answer = a; });
    ASSERT_TRUE(WaitFor([&] { return answer.has_value(); }));
    EXPECT_FALSE(handler_ran);
    EXPECT_EQ(answer->kind, c.kind);
    EXPECT_EQ(answer->code, c.code);
    // A not-implemented answer names the method in its message; for errors only the code is
    // compared.
    if (c.kind == MethodAnswer::Kind::kNotImplemented) {
      EXPECT_EQ(answer->message, QStringLiteral("bridge.isRunning"));
    }
  }
}

TEST(WindowHubTest, AnswerIsDroppedWhenTheCallersControllerIsGone) {
  WindowHub hub;
  const WindowId main = *hub.CreateWindow(QString());
  const WindowId plugins = *hub.CreateWindow(QStringLiteral("plugins"));
  bool handled = false;
  hub.SetMethodHandler(main, [&](const QString&, const QVariant&, MethodReply reply) {
    handled = true;
    reply.Success(true);
  });
  bool answered = false;
  auto* caller = new WindowController(&hub, plugins);
  caller->InvokeMethod(main, QStringLiteral("bridge.isRunning"), QVariant(),
                       [&](const MethodAnswer&) { answered = true; });
  // The call is still queued at this point. The handler on the main window must run all the same;
  // only the answer has lost its receiver.
  delete caller;
  ASSERT_TRUE(WaitFor([&] { return handled; }));
  // There is no condition to wait for when nothing should arrive, so two passes of the event loop
  // give a wrongly delivered answer the chance to show up.
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_FALSE(answered);
}

TEST(WindowHubTest, OnlyTheFirstAnswerOfAHandlerCounts) {
  WindowHub hub;
  const WindowId target = *hub.CreateWindow(QString());
  hub.SetMethodHandler(target, [](const QString&, const QVariant&, MethodReply reply) {
    // Both copies stand for the same call, so an answer given through one has to silence the
    // other.
    MethodReply copy = reply;
    reply.Success(1);
    copy.Error(QStringLiteral("late"), QStringLiteral("second answer"));
  });
  int answers = 0;
  MethodAnswer last;
  hub.InvokeMethod(target, QStringLiteral("m"), QVariant(), nullptr, [&](const MethodAnswer& a) {
    // Were the second answer to get through, the count would be 2 and `last` would hold the "late"
    // error.
    ++answers;
    last = a;
  });
  ASSERT_TRUE(WaitFor([&] { return answers > 0; }));
  QCoreApplication::processEvents();
  EXPECT_EQ(answers, 1);
  EXPECT_TRUE(last.is_value());
}

TEST(WindowHubTest, ChannelsBelongToOneWindow) {
  WindowHub hub;
  const WindowId a = *hub.CreateWindow(QString());
  const WindowId b = *hub.CreateWindow(QStringLiteral("plugins"));
  WindowController ca(&hub, a);
  WindowController cb(&hub, b);
  // Only the first window handles this channel name; the second call below uses the same name on
  // the other window and must not reach this handler.
  ca.SetChannelHandler(QStringLiteral("kavora/permissions"), [](const QString&, const QVariant&) {
    return MethodCallResult::Success(QStringLiteral("from a"));
  });
  std::optional<MethodAnswer> from_a, from_b;
  ca.InvokeChannel(QStringLiteral("kavora/permissions"), QStringLiteral("check"), QVariant(),
                   [&](const MethodAnswer& x) { from_a = x; });
  cb.InvokeChannel(QStringLiteral("kavora/permissions"), QStringLiteral("check"), QVariant(),
                   [&](const MethodAnswer& x) { from_b = x; });
  ASSERT_TRUE(WaitFor([&] { return from_a && from_b; }));
  EXPECT_EQ(from_a->value.toString(), QStringLiteral("from a"));
  EXPECT_TRUE(from_b->is_not_implemented());
}

TEST(MethodArgsTest, TypesAreCheckedExactly) {
  EXPECT_EQ(ArgBool(true), true);
  EXPECT_FALSE(ArgBool(QStringLiteral("no")).has_value());
  EXPECT_FALSE(ArgBool(1).has_value());
  EXPECT_EQ(ArgInt(250), 250);
  // 1LL << 40 does not fit in 32 bits, so the reader has to carry 64-bit values whole.
  EXPECT_EQ(ArgInt(QVariant::fromValue<qlonglong>(1LL << 40)), 1LL << 40);
  EXPECT_FALSE(ArgInt(QStringLiteral("250")).has_value());
  EXPECT_FALSE(ArgInt(250.0).has_value());
  EXPECT_FALSE(ArgInt(true).has_value());
  // The largest unsigned 64-bit value has no signed counterpart and must be refused rather than
  // wrapped to -1.
  EXPECT_FALSE(ArgInt(QVariant::fromValue<qulonglong>(~0ULL)).has_value());
  EXPECT_EQ(ArgString(QStringLiteral("x")), QStringLiteral("x"));
  EXPECT_FALSE(ArgString(5).has_value());
  EXPECT_FALSE(ArgMap(QVariantList{}).has_value());
  EXPECT_EQ(ArgMap(QVariantHash{{QStringLiteral("k"), 1}})->value(QStringLiteral("k")), 1);
}

}  // namespace
}  // namespace kavora
