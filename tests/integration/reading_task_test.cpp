// The paired phone's requests are handled on the socket's reading task while the
// channel's read task is idle; one that may wait moves to the read task first. This
// checks, with a host whose application listing waits until the test releases it, that
// such a request neither holds up the socket nor lets a later request overtake it.
#include <condition_variable>
#include <mutex>

#include "firmware/base/wait_until.h"
#include "firmware/core/native/apps/apps.h"
#include "tests/hostile/hostile_fixture.h"

namespace padwire::hostile {
namespace {

using phonesim::Via;

class ReadingTaskTest : public HostileTest {
 protected:
  void SetUp() override {
    HostileTest::SetUp();
    if (HasFatalFailure()) return;
    runtime_->StopUDP();
    core::Backends backends;
    backends.pointer = pointer_;
    backends.list_apps = [this](const Deadline&) {
      std::unique_lock lock(listing_mu_);
      listing_started_ = true;
      listing_cv_.notify_all();
      listing_cv_.wait(lock, [&] { return listing_released_; });
      return Result<std::vector<core::native::apps::Application>>(
          std::vector<core::native::apps::Application>{});
    };
    runtime_->SetBackendsForTesting(backends);
    ASSERT_FALSE(runtime_->StartUDP(port_, false));
    fingerprint_ = runtime_->CertFingerprint();
  }
  void TearDown() override {
    ReleaseListing();
    HostileTest::TearDown();
  }

  void ReleaseListing() {
    std::lock_guard lock(listing_mu_);
    listing_released_ = true;
    listing_cv_.notify_all();
  }
  bool ListingStarted() {
    std::lock_guard lock(listing_mu_);
    return listing_started_;
  }

  std::string NextResultId(phonesim::Phone& phone) {
    auto m = phone.Await({"capability.result"}, Via::kSecure, Deadline::After(kWait));
    if (!m.ok()) return "error: " + m.error().message();
    return m->Body().value("request_id", "");
  }

  std::mutex listing_mu_;
  std::condition_variable listing_cv_;
  bool listing_started_ = false;   // under listing_mu_
  bool listing_released_ = false;  // under listing_mu_
};

TEST_F(ReadingTaskTest, ARequestThatWaitsNeitherHoldsUpTheSocketNorIsOvertaken) {
  phonesim::Phone& phone = NewPhone("phone-1");
  Pair(phone);
  ASSERT_FALSE(
      phone.SendSecure("capability.call",
                       {{"capability", "core.apps"}, {"action", "list"}, {"request_id", "apps"}}));
  ASSERT_TRUE(testutil::WaitUntil([&] { return ListingStarted(); }));
  ASSERT_FALSE(phone.SendSecure("capability.call",
                                {{"capability", "core.pointer"},
                                 {"action", "move"},
                                 {"request_id", "move"},
                                 {"payload", {{"dx", 1}, {"dy", 1}, {"sensitivity", 1.0}}}}));

  // The socket is still read while the listing waits.
  phonesim::Phone& stranger = NewPhone("stranger-1");
  ASSERT_FALSE(stranger.SendConnect());
  auto busy = stranger.Await({}, Via::kPlain, Deadline::After(kWait));
  ASSERT_TRUE(busy.ok()) << busy.error().message();
  EXPECT_EQ(busy->type(), "session.busy");
  EXPECT_EQ(Moves(), 0u) << "the move waits behind the listing";

  ReleaseListing();
  EXPECT_EQ(NextResultId(phone), "apps");
  EXPECT_EQ(NextResultId(phone), "move");
  EXPECT_EQ(Moves(), 1u);

  // With the read task idle again, the next move is answered as usual.
  CallStats stats;
  Move(phone, stats);
  EXPECT_EQ(stats.ok, 1u) << stats.first_error;
}

}  // namespace
}  // namespace padwire::hostile
