// A paired phone keeps working while another process floods the host's port with junk
// from many source ports. Only what must hold under any load is checked here; how many
// calls were answered and what the flood cost in memory are figures of the flood
// benchmark (bench/hostile_flood_bench), since both depend on what else the machine runs.
#include <cstdio>
#include <string>

#include "firmware/bridge/event_queue.h"
#include "tests/hostile/flood_run.h"

namespace padwire::hostile {
namespace {

class FloodTest : public FloodFixture {
 protected:
  void CheckSessionKept(long rate, double seconds) {
    FloodRun run;
    ASSERT_NO_FATAL_FAILURE(Flood(rate, seconds, run));
    std::printf("[hostile] flood: %s datagrams in %.0f s; phone calls %zu answered, %zu failed\n",
                run.sent.c_str(), seconds, run.flood.ok, run.flood.failed);
    std::fflush(stdout);

    EXPECT_TRUE(sessions_->IsConnected());
    EXPECT_EQ(sessions_->Generation(), run.generation);
    EXPECT_TRUE(phone_->channel_open());
    EXPECT_GT(run.flood.ok + run.flood.failed, 0u);
    // Once the flood is over, every call is answered again.
    EXPECT_EQ(run.after.failed, 0u) << run.after.first_error;
    // Each answered move reached the pointer once; a call that timed out may still have
    // reached the host late.
    EXPECT_GE(run.moves, run.quiet.ok + run.flood.ok + run.after.ok);
    EXPECT_LE(run.moves, run.quiet.ok + run.flood.ok + run.flood.failed + run.after.ok);
    // The runtime queue never holds more than its room.
    EXPECT_LE(run.queued, bridge::EventQueue<session::Event>::kDefaultCapacity);
    // Strangers may at most be reported as incompatible (by design even under the
    // phone's id); nothing touches the session.
    for (const auto& e : run.events) {
      EXPECT_EQ(e.type, "incompatible") << e.device_id << " " << e.message;
    }
  }
};

TEST_F(FloodTest, PairedPhoneKeepsItsSessionThroughAPlaintextAndDtlsJunkFlood) {
  CheckSessionKept(DefaultRate(), DefaultSeconds());
}

// Manual only (--gtest_also_run_disabled_tests): an unthrottled sender sharing the
// host's cores out-sends the socket's reading task, and the kernel's receive buffer then
// drops the phone's records together with the junk (on 2 cores about 80 % of all
// datagrams are lost at the socket and a few percent of the phone's calls time out).
// The session must still hold.
TEST_F(FloodTest, DISABLED_PairedPhoneKeepsItsSessionThroughAnUnthrottledFlood) {
  CheckSessionKept(0, DefaultSeconds());
}

}  // namespace
}  // namespace padwire::hostile
