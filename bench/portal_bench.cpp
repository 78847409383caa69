// Acknowledged pointer moves through the RemoteDesktop portal path against the XTest path
// in the same run, and what a portal whose replies come late does to the phone's other
// requests. The portal is the recording one (firmware/core/native/portal/fake_portal.h) on
// a private dbus-daemon; the bridge is a server of this process with one paired phone.
//
//   portal_bench [--calls N] [--pairs N] [--json FILE]
//
// XTest needs a DISPLAY (scripts/test-services starts Xvfb); without one only the portal
// path is measured.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_stats.h"
#include "firmware/base/clock.h"
#include "firmware/core/core.h"
#include "firmware/core/native/pointer/pointer.h"
#include "firmware/core/native/portal/fake_portal.h"
#include "firmware/core/native/portal/remote_desktop.h"
#include "tests/integration/in_process_host.h"

namespace {

using padwire::Deadline;
using padwire::Error;
using padwire::bench::Percentiles;
using padwire::bench::Summarize;
using padwire::core::native::portal::RemoteDesktop;
using padwire::core::native::portal::SessionStatus;
using padwire::core::native::portal::State;
using padwire::core::native::portal::fakes::FakePortal;
using padwire::core::native::portal::fakes::PrivateBus;
namespace pointer = padwire::core::native::pointer;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// The phone's capability deadline: no move may be answered later.
constexpr auto kDeadline = std::chrono::seconds(3);

// Sends each gesture to the portal's injector or to XTest's, as the run chooses.
class SwitchInjector : public pointer::Injector {
 public:
  // `x11` may be null, which leaves the portal as the one path; `portal` may not, since Now()
  // dereferences it without a check.
  SwitchInjector(std::shared_ptr<pointer::Injector> portal, std::shared_ptr<pointer::Injector> x11)
      : portal_(std::move(portal)), x11_(std::move(x11)) {}
  // Takes effect from the next gesture on. The flag is atomic, so it may be flipped from another
  // thread than the one that injects.
  void UsePortal(bool portal) { use_portal_ = portal; }
  Error LeftClick() override { return Now().LeftClick(); }
  Error LeftDoubleClick() override { return Now().LeftDoubleClick(); }
  Error Move(double dx, double dy) override { return Now().Move(dx, dy); }
  Error RightClick() override { return Now().RightClick(); }
  Error RightDoubleClick() override { return Now().RightDoubleClick(); }
  Error Scroll(double dx, double dy) override { return Now().Scroll(dx, dy); }

 private:
  // Without an XTest injector the flag is ignored and every gesture goes to the portal.
  pointer::Injector& Now() { return use_portal_ || !x11_ ? *portal_ : *x11_; }
  std::shared_ptr<pointer::Injector> portal_;
  std::shared_ptr<pointer::Injector> x11_;
  std::atomic<bool> use_portal_{true};
};

// Keeps the fraction: 1500 ns comes out as 1.5.
double Micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Failed moves never enter the samples, so "calls" counts the successful ones and can be lower
// than the number asked for.
Json Figures(std::vector<double>& us) {
  Percentiles p = Summarize(us);
  return {{"calls", us.size()}, {"p50_us", p.p50}, {"p99_us", p.p99}, {"p999_us", p.p999},
          {"max_us", p.max}};
}

// Holds references only, so the host and the injector must outlive it. The injector has to be the
// one inside the host's backends, or UsePortal() would not change the path that the measured moves
// take.
class Bench {
 public:
  Bench(padwire::testutil::InProcessHost& host, SwitchInjector& injector)
      : host_(host), injector_(injector) {}

  // One acknowledged move; its round trip in microseconds, or a negative value when it
  // failed.
  double Move(int i) {
    // A block in Paths() starts again at i = 0, so a full one of 250 makes 125 steps each way and
    // nets zero.
    const double d = i % 2 == 0 ? 1 : -1;  // back and forth, so the pointer stays put
    auto start = Clock::now();
    // Waits 6 s, twice the capability deadline, so that a move answered too late is still timed
    // instead of being cut off at the very limit under test.
    auto r = host_.client->Call("core.pointer", "move", {{"dx", d}, {"dy", d}, {"sensitivity", 1}},
                                Deadline::After(kDeadline * 2));
    double us = Micros(Clock::now() - start);
    // Both the call and the reply it brought must be ok; a refused move would otherwise count as a
    // fast one.
    return r.ok() && r->ok() ? us : -1;
  }

  // Blocks of moves on each path in turn, so that both see the same machine. `paced`
  // leaves at least 1.1 ms between moves, so that every move passes the pointer's 1 ms
  // throttle and reaches its backend.
  void Paths(size_t calls, bool paced, std::vector<double>* portal, std::vector<double>* x11,
             size_t* failed) {
    constexpr size_t kBlock = 250;
    // `done` moves on only after both paths have run the same block, so they get equal numbers of
    // attempts. With 600 calls the blocks are 250, 250 and 100; `done` ends at 750, which just
    // stops the loop.
    for (size_t done = 0; done < calls;) {
      for (bool use_portal : {true, false}) {
        if (!use_portal && x11 == nullptr) continue;
        injector_.UsePortal(use_portal);
        for (size_t i = 0; i < kBlock && done + i < calls; ++i) {
          // The sleep comes before Move() starts its clock, so pacing adds nothing to the measured
          // time.
          if (paced) std::this_thread::sleep_for(std::chrono::microseconds(1100));
          double us = Move(static_cast<int>(i));
          if (us < 0) {
            // One counter serves both paths, and main's exit code depends on it.
            ++*failed;
          } else {
            (use_portal ? portal : x11)->push_back(us);
          }
        }
      }
      done += kBlock;
    }
    // MoveThenPing() never chooses a path itself and relies on the portal being selected here.
    injector_.UsePortal(true);
  }

  // Pairs of an acknowledged move and a ping sent right behind it, 5 ms apart: the ping's
  // round trip and the move's.
  void MoveThenPing(size_t pairs, std::vector<double>* pings, std::vector<double>* moves,
                    size_t* failed) {
    padwire::phonesim::Phone& phone = *host_.phone;
    for (size_t i = 0; i < pairs; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const std::string id = "bench-move-" + std::to_string(i);
      auto start = Clock::now();
      // Nothing waits for the move's result before the ping goes out. Both round trips count from
      // `start`, so the ping's figure includes the time spent sending the move.
      Error sent = phone.SendSecure(
          "capability.call", {{"capability", "core.pointer"},
                              {"action", "move"},
                              {"payload", {{"dx", 1}, {"dy", 1}, {"sensitivity", 1}}},
                              {"request_id", id}});
      // An Error is true when something failed. `sent` ends up holding the failure of whichever
      // send went wrong, and the ping is skipped when the move could not be sent.
      if (!sent) {
        sent = phone.SendSecure("ping", {{"seq", static_cast<int64_t>(i)}, {"client_sent_ms", 0}});
      }
      if (sent) {
        ++*failed;
        continue;
      }
      // The pong and the result may come in either order; each is timed on arrival.
      double ping_us = -1, move_us = -1;
      while (ping_us < 0 || move_us < 0) {
        // The 9 s limit is renewed for each message, not shared by the pair. It lies well past the
        // 3 s capability deadline, so a late answer shows up in the figures as late.
        auto m = phone.Await({"pong", "capability.result"}, padwire::phonesim::Via::kSecure,
                             Deadline::After(kDeadline * 3));
        if (!m.ok()) break;
        double us = Micros(Clock::now() - start);
        if (m->type() == "pong") {
          ping_us = us;
        } else if (m->Body().value("request_id", "") == id) {
          // Only the result with this pair's id gets here; one left over from an earlier,
          // abandoned pair is passed over and the wait goes on. An error ends the pair at once,
          // because no second result would come to fill `move_us`.
          move_us = m->Body().contains("error") ? -1 : us;
          if (move_us < 0) break;
        }
      }
      // A pair is recorded whole or not at all, which keeps `pings` and `moves` the same length.
      if (ping_us < 0 || move_us < 0) {
        ++*failed;
        continue;
      }
      pings->push_back(ping_us);
      moves->push_back(move_us);
    }
  }

 private:
  padwire::testutil::InProcessHost& host_;
  SwitchInjector& injector_;
};

}  // namespace

int main(int argc, char** argv) {
  size_t calls = 5000;
  size_t pairs = 300;
  std::string json_file;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--calls" && i + 1 < argc) {
      calls = std::strtoul(argv[++i], nullptr, 10);
    } else if (a == "--pairs" && i + 1 < argc) {
      pairs = std::strtoul(argv[++i], nullptr, 10);
    } else if (a == "--json" && i + 1 < argc) {
      json_file = argv[++i];
    } else {
      std::fprintf(stderr, "usage: portal_bench [--calls N] [--pairs N] [--json FILE]\n");
      return 2;
    }
  }

  // Declared first and so destroyed last, after the portal and the session that were given its
  // address.
  PrivateBus bus;
  if (!bus.ok()) {
    std::fprintf(stderr, "portal_bench: no private dbus-daemon\n");
    return 1;
  }
  FakePortal portal(bus.address(), {});
  RemoteDesktop desktop(bus.address());
  desktop.Request();
  // Without an active session there would be no portal path to measure, so the run stops here
  // after at most 10 s.
  if (!desktop.WaitFor([](const SessionStatus& s) { return s.state == State::kActive; },
                       std::chrono::seconds(10))) {
    std::fprintf(stderr, "portal_bench: no consent: %s\n", desktop.GetStatus().reason.c_str());
    return 1;
  }

  const char* display = std::getenv("DISPLAY");
  // A DISPLAY that is set but empty counts as none.
  const bool xtest = display != nullptr && *display != '\0';
  auto real = padwire::Clock::Real();
  // Each path has an EventInjector of its own on the same clock and they differ in the sink, so
  // the comparison is between the sinks and what lies behind them.
  auto injector = std::make_shared<SwitchInjector>(
      std::make_shared<pointer::EventInjector>(pointer::NewPortalSink(desktop), real),
      xtest ? std::make_shared<pointer::EventInjector>(pointer::NewX11Sink(), real) : nullptr);

  padwire::testutil::InProcessHost host;
  padwire::core::Backends backends;
  backends.pointer = injector;
  backends.clock = real;
  host.backends = backends;
  host.Start("portal_bench", "Bench Phone");
  // A null client is how a failed pairing shows, and Bench::Move() would dereference it.
  if (host.client == nullptr) {
    std::fprintf(stderr, "portal_bench: the phone did not pair\n");
    return 1;
  }
  Bench bench(host, *injector);

  Json out;
  out["xtest"] = xtest;
  size_t failed = 0;
  std::vector<double> warm_portal, warm_x11;
  // Warm-up of at most 500 moves a path. Its timings are dropped, but its failures still count in
  // `failed`.
  bench.Paths(std::min<size_t>(500, calls), false, &warm_portal, xtest ? &warm_x11 : nullptr,
              &failed);
  for (bool paced : {false, true}) {
    std::vector<double> via_portal, via_x11;
    // Leaves out the calls of the warm-up or the previous run, so that "portal_calls_sent" belongs
    // to this run alone.
    portal.ClearCalls();
    // Paced moves are slow, so a fifth of the calls is enough, though never under 250: 5000 calls
    // give 1000 paced ones, or at least 1.1 s of sleeping per path, and 500 give 250.
    const size_t n = paced ? std::max<size_t>(calls / 5, 250) : calls;
    bench.Paths(n, paced, &via_portal, xtest ? &via_x11 : nullptr, &failed);
    // In the unpaced run the throttle can hold moves back, so this count may be lower than the
    // number of acknowledged moves.
    Json run = {{"portal", Figures(via_portal)},
                {"portal_calls_sent", portal.WaitForCalls(0).size()}};
    if (xtest) run["xtest"] = Figures(via_x11);
    out[paced ? "paced_moves" : "moves"] = run;
  }

  // The quiet run comes first and is the baseline for the ping ratio below; the second differs
  // only in the portal's reply delay.
  for (auto [name, delay] : {std::pair{"quiet", std::chrono::milliseconds(0)},
                             std::pair{"replies_delayed_2s", std::chrono::milliseconds(2000)}}) {
    portal.SetReplyDelay(delay);
    std::vector<double> pings, moves;
    size_t pair_failed = 0;
    bench.MoveThenPing(pairs, &pings, &moves, &pair_failed);
    out[name] = {{"ping", Figures(pings)}, {"move", Figures(moves)}, {"failed", pair_failed},
                 {"session_active", desktop.GetStatus().state == State::kActive}};
  }
  // Lifted before Stop(), so that a portal call made while shutting down does not wait 2 s for its
  // reply.
  portal.SetReplyDelay(std::chrono::milliseconds(0));
  out["failed_moves"] = failed;
  host.Stop();

  // A missing key would be inserted as null by operator[] and get<double>() would then throw, so
  // the "xtest" figures may be asked for only when XTest ran.
  auto get = [&](const char* a, const char* b, const char* c) {
    return out[a][b][c].get<double>();
  };
  std::printf("portal benchmark: %zu acknowledged moves per path, %zu move+ping pairs\n", calls,
              pairs);
  for (const char* run : {"moves", "paced_moves"}) {
    std::printf("%s (p50 / p99 / max us)\n", run);
    std::printf("  portal  %8.1f / %8.1f / %8.1f   (%zu portal calls)\n", get(run, "portal", "p50_us"),
                get(run, "portal", "p99_us"), get(run, "portal", "max_us"),
                out[run]["portal_calls_sent"].get<size_t>());
    if (xtest) {
      std::printf("  xtest   %8.1f / %8.1f / %8.1f   portal/xtest at p50 %.2f\n",
                  get(run, "xtest", "p50_us"), get(run, "xtest", "p99_us"),
                  get(run, "xtest", "max_us"),
                  get(run, "portal", "p50_us") / get(run, "xtest", "p50_us"));
    }
  }
  for (const char* run : {"quiet", "replies_delayed_2s"}) {
    std::printf("%s: ping p50 / p99 %.1f / %.1f us, move p50 / max %.1f / %.1f us, failed %zu\n",
                run, get(run, "ping", "p50_us"), get(run, "ping", "p99_us"),
                get(run, "move", "p50_us"), get(run, "move", "max_us"),
                out[run]["failed"].get<size_t>());
  }
  // A quiet p99 of 400 us against 700 us with late replies gives 1.75, which meets the target of
  // 2.
  const double ratio =
      get("replies_delayed_2s", "ping", "p99_us") / get("quiet", "ping", "p99_us");
  const double late_max_ms = get("replies_delayed_2s", "move", "max_us") / 1000;
  std::printf("targets\n");
  if (xtest) {
    const double p50 = get("moves", "portal", "p50_us") / get("moves", "xtest", "p50_us");
    std::printf("  portal move p50 <= 1.2x XTest's                %s  %.2fx\n",
                p50 <= 1.2 ? "yes" : "no", p50);
  }
  std::printf("  ping p99 with replies 2 s late <= 2x quiet     %s  %.2fx\n",
              ratio <= 2 ? "yes" : "no", ratio);
  // The maximum alone is not enough: a pair that failed leaves no sample in `moves`, so the target
  // also needs a failure count of zero.
  std::printf("  no move answered after the 3 s deadline        %s  max %.1f ms\n",
              late_max_ms <= 3000 && out["replies_delayed_2s"]["failed"] == 0 ? "yes" : "no",
              late_max_ms);
  if (!json_file.empty()) std::ofstream(json_file) << out.dump(2) << "\n";
  // Targets are only printed. The exit code reflects failed moves from Paths(), warm-up included,
  // and not failed pairs or missed targets.
  return failed == 0 ? 0 : 1;
}
