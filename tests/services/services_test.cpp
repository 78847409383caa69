// Proves that scripts/test-services brought up what the service-labelled tests rely on:
// an X display with XTest, an Avahi daemon that publishes on loopback, and a PulseAudio
// server with a sink.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "firmware/base/test_services.h"

// clang-format off
// Xlib's macros (None, Bool, Status) clash with GoogleTest, so it comes after it.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
// pulse/error.h and avahi-common/error.h share an include guard, so only one of them
// (pulse) is used here.
#include <pulse/pulseaudio.h>
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/simple-watch.h>
// clang-format on

namespace {

using Clock = std::chrono::steady_clock;
// Each test reaches one real service through that service's client library. The Avahi and
// PulseAudio tests turn the library's event loop themselves, and callbacks run from it store what
// arrives in a small struct on the test's stack. Their loops end when the wanted state appears or,
// at the latest, about when this limit passes. The deadline is set once per test, so connecting
// and the step after it share the 20 seconds.
constexpr std::chrono::seconds kWait{20};

TEST(ServicesTest, XDisplayWithXTest) {
  PADWIRE_REQUIRE_SERVICE("X");
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr) << "cannot open DISPLAY";
  int event_base, error_base, major, minor;
  EXPECT_TRUE(XTestQueryExtension(display, &event_base, &error_base, &major, &minor));
  XCloseDisplay(display);
}

// Written by the entry group's callback and read between turns of the poll on the same thread, so
// it needs no lock.
struct AvahiState {
  AvahiEntryGroupState group = AVAHI_ENTRY_GROUP_UNCOMMITED;
};

TEST(ServicesTest, AvahiPublishesOnLoopback) {
  PADWIRE_REQUIRE_SERVICE("AVAHI");
  AvahiSimplePoll* poll = avahi_simple_poll_new();
  ASSERT_NE(poll, nullptr);
  int error = 0;
  // With NO_FAIL a client is created even while no daemon is running, so success here proves
  // little; the loop below waits for the running state.
  AvahiClient* client =
      avahi_client_new(avahi_simple_poll_get(poll), AVAHI_CLIENT_NO_FAIL, nullptr, nullptr, &error);
  ASSERT_NE(client, nullptr) << "avahi error " << error;

  auto deadline = Clock::now() + kWait;
  while (avahi_client_get_state(client) != AVAHI_CLIENT_S_RUNNING && Clock::now() < deadline) {
    // Waits at most 100 ms, so that the deadline is checked again even when nothing arrives.
    avahi_simple_poll_iterate(poll, 100);
  }
  ASSERT_EQ(avahi_client_get_state(client), AVAHI_CLIENT_S_RUNNING);

  AvahiState state;
  AvahiEntryGroup* group = avahi_entry_group_new(
      client,
      [](AvahiEntryGroup*, AvahiEntryGroupState s, void* data) {
        static_cast<AvahiState*>(data)->group = s;
      },
      &state);
  ASSERT_NE(group, nullptr);
  // The process id keeps the names of simultaneous runs apart.
  std::string name = "padwire-services-test-" + std::to_string(getpid());
  ASSERT_EQ(avahi_entry_group_add_service(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                          AvahiPublishFlags(0), name.c_str(), "_padwire-test._udp",
                                          nullptr, nullptr, 55555, "k=v", nullptr),
            0);
  // Commit only starts the registration; the outcome comes later through the callback.
  ASSERT_EQ(avahi_entry_group_commit(group), 0);
  // A name collision does not end this loop: it runs to the deadline and the expectation below
  // fails.
  while (state.group != AVAHI_ENTRY_GROUP_ESTABLISHED && state.group != AVAHI_ENTRY_GROUP_FAILURE &&
         Clock::now() < deadline) {
    avahi_simple_poll_iterate(poll, 100);
  }
  EXPECT_EQ(state.group, AVAHI_ENTRY_GROUP_ESTABLISHED);
  // Freed in reverse order of creation, because freeing the client also frees the groups it still
  // has.
  avahi_entry_group_free(group);
  avahi_client_free(client);
  avahi_simple_poll_free(poll);
}

// `listed` tells a finished listing without sinks from one that has not finished, as `sinks` is 0
// in both.
struct PulseState {
  pa_context_state_t context = PA_CONTEXT_UNCONNECTED;
  int sinks = 0;
  bool listed = false;
};

TEST(ServicesTest, PulseAudioHasASink) {
  PADWIRE_REQUIRE_SERVICE("PULSE");
  pa_mainloop* loop = pa_mainloop_new();
  ASSERT_NE(loop, nullptr);
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "padwire-services-test");
  ASSERT_NE(context, nullptr);
  PulseState state;
  pa_context_set_state_callback(
      context,
      [](pa_context* c, void* data) {
        static_cast<PulseState*>(data)->context = pa_context_get_state(c);
      },
      &state);
  // Without NOAUTOSPAWN libpulse could start a server of its own, and the test would pass without
  // the one provided. A result of 0 means only that connecting has begun.
  ASSERT_EQ(pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr), 0);

  auto deadline = Clock::now() + kWait;
  while (state.context != PA_CONTEXT_READY && state.context != PA_CONTEXT_FAILED &&
         state.context != PA_CONTEXT_TERMINATED && Clock::now() < deadline) {
    pa_mainloop_iterate(loop, 0, nullptr);
    // These three calls make one turn of the loop with a limit of 100000 microseconds, or 100 ms;
    // a blocking pa_mainloop_iterate could outlast the deadline.
    if (pa_mainloop_prepare(loop, 100000) >= 0) {
      pa_mainloop_poll(loop);
      pa_mainloop_dispatch(loop);
    }
  }
  ASSERT_EQ(state.context, PA_CONTEXT_READY) << pa_strerror(pa_context_errno(context));

  pa_operation* op = pa_context_get_sink_info_list(
      context,
      [](pa_context*, const pa_sink_info* info, int eol, void* data) {
        auto* s = static_cast<PulseState*>(data);
        // The callback runs once for each sink with eol 0, then once more with a non-zero eol and
        // no sink. Two sinks thus make three calls, leaving `sinks` at 2. A negative eol, which
        // reports an error, also ends the wait.
        if (eol != 0) {
          s->listed = true;
        } else if (info != nullptr) {
          s->sinks++;
        }
      },
      &state);
  ASSERT_NE(op, nullptr);
  while (!state.listed && Clock::now() < deadline) pa_mainloop_iterate(loop, 1, nullptr);
  pa_operation_unref(op);
  EXPECT_TRUE(state.listed);
  EXPECT_GE(state.sinks, 1);
  // Disconnecting can run the state callback again, so `state` must still exist; the loop is freed
  // last because the context uses its API.
  pa_context_disconnect(context);
  pa_context_unref(context);
  pa_mainloop_free(loop);
}

}  // namespace
