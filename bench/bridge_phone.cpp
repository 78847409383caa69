// The phone side of the bridge benchmark: a second process that the host starts and
// drives by one command per line on standard input, answering each with one JSON line
// on standard output. It speaks through the phone simulator library.
//
//   new NAME                 a fresh identity (the next pair is a first pairing)
//   pair PORT                connect, pair or reconnect, open and authenticate the channel
//   disconnect               end the session
//   calls N WARMUP           acknowledged "core.pointer" moves, one at a time
//   plugin N WARMUP ID ACT   "plugin.command" round trips to plugin ID, action ACT
//   flood RATE COUNT         COUNT unacknowledged moves paced at RATE a second (0: unpaced)
//   quit
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_stats.h"
#include "firmware/protocol/protocol.h"
#include "tools/phonesim/phonesim.h"

namespace padwire::bench {
namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;
using phonesim::Message;
using phonesim::Phone;
using phonesim::Via;

// Pair makes one deadline from this and hands it to each step, so the 20 seconds cover the whole
// pairing, not each step. Disconnect starts its own.
constexpr auto kStepLimit = std::chrono::seconds(20);
// A call whose answer has not come for this long is sent again (a lost datagram).
constexpr auto kStall = std::chrono::seconds(2);
// ReplyNumber finds this as plain text, so it relies on compact JSON with no space after the
// colon, and on the "bench-" prefix that EnvelopeTemplate writes.
constexpr const char* kIdMarker = "\"request_id\":\"bench-";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The host waits for one line per command, so the text is dumped without indentation and flushed
// at once; otherwise it could sit in the stdio buffer.
void Reply(const Json& j) {
  std::string line = j.dump();
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void Fail(const std::string& what) { Reply({{"ok", false}, {"error", what}}); }

// An envelope whose request id is "bench-<i>", built once as the text around the number.
class EnvelopeTemplate {
 public:
  // The marker "bench-@" is seven characters: the head keeps the first six and the tail starts
  // after the "@", so Make(100000) yields "bench-100000". Encoding happens here once, which keeps
  // JSON work out of the timed sends.
  EnvelopeTemplate(const Phone& phone, const std::string& type, Json body) {
    body["request_id"] = "bench-@";
    std::string text = protocol::Encode(phone.MakeEnvelope(type, body)).value();
    size_t at = text.find("bench-@");
    head_ = text.substr(0, at + 6);
    tail_ = text.substr(at + 7);
  }
  std::string Make(size_t i) const { return head_ + std::to_string(i) + tail_; }

 private:
  std::string head_, tail_;
};

// The request number in a reply of `reply_type` carrying a "bench-<n>" request id.
std::optional<size_t> ReplyNumber(std::string_view record, std::string_view reply_type) {
  // The caller passes the type with its quotes, so a longer type name that merely contains it does
  // not match. Searching the text avoids a JSON parse on each record.
  if (record.find(reply_type) == std::string_view::npos) return std::nullopt;
  size_t at = record.find(kIdMarker);
  if (at == std::string_view::npos) return std::nullopt;
  size_t n = 0;
  bool digits = false;
  for (size_t i = at + std::strlen(kIdMarker); i < record.size(); ++i) {
    char c = record[i];
    if (c < '0' || c > '9') break;
    n = n * 10 + static_cast<size_t>(c - '0');
    digits = true;
  }
  // A marker with no number after it must not pass for request 0.
  if (!digits) return std::nullopt;
  return n;
}

struct LoopResult {
  std::vector<double> latencies_us;
  double seconds = 0;
  size_t resends = 0;
};

// Shared with the tap, which may still run on the reading task for a late answer after
// the loop has returned.
struct LoopState {
  std::mutex mu;
  std::condition_variable cv;
  // Counts the accepted answers and is also the index of the call in flight, so the id expected
  // next is first + done.
  size_t done = 0;
  bool finished = false;
  Error failure;
  // Set again on a resend, so the latency of a repeated call runs from its latest send and leaves
  // out the stall before it.
  Clock::time_point sent_at;
  std::vector<double> latencies_us;
};

// Calls first..first+n-1 one at a time. Each answer is taken on the channel's reading
// task, which sends the next call at once: the phone adds no thread hand-over.
Result<LoopResult> RunLoop(Phone& phone, const EnvelopeTemplate& tmpl,
                           const std::string& reply_type, size_t first, size_t n) {
  auto st = std::make_shared<LoopState>();
  // Sized up front so the tap stores by index and never grows the vector between calls.
  st->latencies_us.resize(n);
  // An empty run, such as a warm-up of 0, is finished before it starts: nothing is sent and the
  // wait is skipped.
  st->finished = n == 0;
  Phone* target = &phone;
  // Call with st->mu held, since it writes sent_at. It keeps its own copy of the template but only
  // a pointer to the phone. The clock is read before the text is built, so that small cost is part
  // of the latency.
  auto send_locked = [st, target, tmpl, first](size_t k) -> Error {
    st->sent_at = Clock::now();
    return target->SendSecureText(tmpl.Make(first + k));
  };
  // Installed before the first send, so even the fastest answer finds it. It returns false for
  // records that are not numbered replies of the awaited type.
  phone.SetRecordTap(
      [st, send_locked, first, n, quoted = "\"" + reply_type + "\""](std::string_view record) {
        std::optional<size_t> number = ReplyNumber(record, quoted);
        if (!number) return false;
        // Read before taking the mutex, so waiting for the lock does not count as latency.
        Clock::time_point now = Clock::now();
        std::lock_guard lock(st->mu);
        // With first 100000 and three calls done, only 100003 is accepted; a second answer to
        // 100002 is swallowed here and cannot complete the wrong call.
        if (st->finished || *number != first + st->done) return true;  // late answer to a resend
        st->latencies_us[st->done] = Us(now - st->sent_at);
        if (++st->done == n) {
          st->finished = true;
        } else if (Error err = send_locked(st->done)) {
          st->failure = err;
          st->finished = true;
        }
        // The waiting thread is woken only at the end, not for each answer, so it does not compete
        // with the calls being timed.
        if (st->finished) st->cv.notify_all();
        return true;
      });

  LoopResult out;
  auto begin = Clock::now();
  {
    // Held across the first send: a quick answer blocks in the tap until wait_for releases the
    // mutex, when the state is consistent.
    std::unique_lock lock(st->mu);
    if (n > 0) {
      if (Error err = send_locked(0)) {
        st->failure = err;
        st->finished = true;
      }
    }
    size_t seen = st->done;
    while (!st->finished) {
      if (st->cv.wait_for(lock, kStall, [&] { return st->finished; })) break;
      // Any progress during the window starts a new one. A stalled call is therefore resent
      // between two and four seconds after the last accepted answer, depending on where in the
      // window that answer fell.
      if (st->done != seen) {
        seen = st->done;
        continue;
      }
      // The count covers the whole run, not one call: five resends are allowed and the sixth stall
      // fails the run.
      if (++out.resends > 5) {
        st->failure = Error::Format("no answer to call %zu", first + st->done);
        st->finished = true;
        break;
      }
      // The same number goes out again, so whichever copy is answered first completes the call.
      if (Error err = send_locked(st->done)) {
        st->failure = err;
        st->finished = true;
      }
    }
  }
  out.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  // Done with the mutex free, because a tap still running on the reading task needs it. The lock
  // is taken again below before the results are moved out.
  phone.SetRecordTap(nullptr);
  std::lock_guard lock(st->mu);
  if (st->failure) return st->failure;
  out.latencies_us = std::move(st->latencies_us);
  return out;
}

Json LoopReply(LoopResult& r, size_t envelope_bytes) {
  size_t n = r.latencies_us.size();
  Percentiles p = Summarize(r.latencies_us);
  return {{"ok", true},
          {"calls", n},
          {"p50_us", p.p50},
          {"p99_us", p.p99},
          {"p999_us", p.p999},
          {"max_us", p.max},
          {"calls_per_s", r.seconds > 0 ? static_cast<double>(n) / r.seconds : 0.0},
          {"resends", r.resends},
          {"envelope_bytes", envelope_bytes}};
}

// The empty request_id only reserves the key's place in the ordered JSON; EnvelopeTemplate
// overwrites its value.
Json MoveBody(bool ack) {
  Json body = {{"capability", "core.pointer"},
               {"action", "move"},
               {"request_id", ""},
               {"payload", {{"dx", 1}, {"dy", 1}, {"sensitivity", 1}}}};
  if (!ack) body["ack"] = false;
  return body;
}

// Keeps the identity and the request counter across commands, while the phone object lasts for one
// session. Commands that need a session answer "not paired" when there is none.
class PhoneSide {
 public:
  void New(const std::string& name) {
    Result<phonesim::PhoneState> state = phonesim::NewPhoneState("", name);
    if (!state.ok()) return Fail(state.error().message());
    state_ = *state;
    Reply({{"ok", true}, {"device_id", state_.device_id}});
  }

  void Pair(int port) {
    // The old phone is destroyed before a new one is opened from the same identity.
    phone_.reset();
    phonesim::PhoneOptions opts;
    opts.host = *transport::UdpAddr::Parse("127.0.0.1:" + std::to_string(port));
    Result<std::unique_ptr<Phone>> opened = Phone::Open(state_, opts);
    if (!opened.ok()) return Fail(opened.error().message());
    phone_ = std::move(*opened);
    Deadline deadline = Deadline::After(kStepLimit);
    // The steps of Phone::Pair, timed one by one.
    Clock::time_point begin = Clock::now();
    Result<Message> reply = phone_->Connect(deadline);
    if (!reply.ok()) return Fail("connect: " + reply.error().message());
    bool by_proof = false;
    // Connect can lead three ways: a challenge to be answered with a proof, a pending reply that
    // waits for approval, or a direct connection.
    if (reply->type() == "session.challenge") {
      if (Error err = phone_->SendProof(*reply)) return Fail("proof: " + err.message());
      reply = phone_->Await(
          {"session.connected", "session.pending", "session.busy", "session.rejected"}, Via::kPlain,
          deadline);
      if (!reply.ok()) return Fail("after proof: " + reply.error().message());
      if (reply->type() == "session.pending") {
        if (Error err = phone_->AcceptPending(*reply)) return Fail(err.message());
      } else {
        // True only when the proof alone was enough; a proof answered with pending still needs
        // approval and reports false.
        by_proof = reply->type() == "session.connected";
      }
    }
    if (reply->type() == "session.pending") {
      reply = phone_->AwaitApproval(deadline);
      if (!reply.ok()) return Fail("approval: " + reply.error().message());
    }
    // Busy and rejected answers end up here, with their type as the error text.
    if (reply->type() != "session.connected") return Fail("answered " + reply->type());
    // All times are measured from begin, so they accumulate: 5 ms connected and 12 ms handshaken
    // means the handshake took 7 ms.
    Clock::time_point connected = Clock::now();
    bool register_identity = reply->Flag("register_identity");
    if (Error err = phone_->OpenChannel(deadline)) return Fail("handshake: " + err.message());
    Clock::time_point handshaken = Clock::now();
    if (Error err = phone_->AuthenticateChannel(deadline)) {
      return Fail("channel proof: " + err.message());
    }
    Clock::time_point authenticated = Clock::now();
    if (register_identity) {
      if (Error err = phone_->RegisterIdentity(deadline)) return Fail("register: " + err.message());
    }
    Clock::time_point registered = Clock::now();
    // Stored in the identity so that the next pair opens its phone with this fingerprint; reached
    // only when every step succeeded.
    state_.pinned_fingerprint = phone_->fingerprint();
    Reply({{"ok", true},
           {"by_proof", by_proof},
           {"connected_ms", Ms(connected - begin)},
           {"handshake_ms", Ms(handshaken - begin)},
           {"authenticated_ms", Ms(authenticated - begin)},
           {"registered_ms", Ms(registered - begin)}});
  }

  void Disconnect() {
    if (!phone_) return Fail("not paired");
    Result<Message> bye = phone_->Disconnect(Deadline::After(kStepLimit));
    // Dropped before the result is checked, so the session is over even when the goodbye fails.
    phone_.reset();
    if (!bye.ok()) return Fail("disconnect: " + bye.error().message());
    Reply({{"ok", true}});
  }

  void Calls(size_t n, size_t warmup) {
    if (!phone_) return Fail("not paired");
    EnvelopeTemplate tmpl(*phone_, "capability.call", MoveBody(true));
    Loop(tmpl, "capability.result", n, warmup);
  }

  void Plugin(size_t n, size_t warmup, const std::string& id, const std::string& action) {
    if (!phone_) return Fail("not paired");
    Json body = {
        {"plugin_id", id}, {"action", action}, {"request_id", ""}, {"payload", Json::object()}};
    EnvelopeTemplate tmpl(*phone_, "plugin.command", body);
    Loop(tmpl, "plugin.command.result", n, warmup);
  }

  void Flood(double rate, size_t count) {
    if (!phone_) return Fail("not paired");
    EnvelopeTemplate tmpl(*phone_, "capability.call", MoveBody(false));
    size_t sent = 0;
    Clock::time_point begin = Clock::now();
    for (size_t i = 0; i < count; ++i) {
      if (rate > 0) {
        // Due times count from the start, not from the previous send, so one late send does not
        // delay the rest: at rate 1000, move 250 is due at 250 ms.
        auto due = begin + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(static_cast<double>(i) / rate));
        for (auto now = Clock::now(); now < due; now = Clock::now()) {
          // Sleeps to about 100 microseconds before the due time and spins through the rest, since
          // a sleep may overrun. A move 1 ms ahead sleeps for 900 microseconds.
          if (due - now > std::chrono::microseconds(200)) {
            std::this_thread::sleep_for(due - now - std::chrono::microseconds(100));
          }
        }
      }
      if (Error err = phone_->SendSecureText(tmpl.Make(next_id_++))) {
        return Fail("flood: " + err.message());
      }
      ++sent;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    Reply({{"ok", true},
           {"sent", sent},
           {"seconds", seconds},
           {"sent_per_s", seconds > 0 ? static_cast<double>(sent) / seconds : 0.0}});
  }

 private:
  void Loop(const EnvelopeTemplate& tmpl, const std::string& reply_type, size_t n, size_t warmup) {
    Result<LoopResult> warm = RunLoop(*phone_, tmpl, reply_type, next_id_, warmup);
    // Advanced before the error check, so ids are not reused and a late warm-up answer cannot
    // match a measured call. A warm-up of 1000 from 100000 starts the measured run at 101000.
    next_id_ += warmup;
    if (!warm.ok()) return Fail("warm-up: " + warm.error().message());
    Result<LoopResult> r = RunLoop(*phone_, tmpl, reply_type, next_id_, n);
    next_id_ += n + 10;
    if (!r.ok()) return Fail(r.error().message());
    // This envelope is built only to measure its size and is not sent.
    Reply(LoopReply(*r, tmpl.Make(next_id_).size()));
  }

  phonesim::PhoneState state_;
  std::unique_ptr<Phone> phone_;
  size_t next_id_ = 100000;  // six digits, as in a long session
};

}  // namespace
}  // namespace padwire::bench

int main() {
  // The host drives every step; without it there is nothing left to measure.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // If the parent died before prctl took effect, no signal will come; being reparented to process
  // 1 reveals that case.
  if (getppid() == 1) return 1;
  padwire::bench::PhoneSide side;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "new") {
      std::string name;
      in >> name;
      side.New(name);
    } else if (cmd == "pair") {
      int port = 0;
      in >> port;
      side.Pair(port);
    } else if (cmd == "disconnect") {
      side.Disconnect();
    } else if (cmd == "calls") {
      // Missing numbers stay 0, so "calls 500" runs without a warm-up.
      size_t n = 0, warmup = 0;
      in >> n >> warmup;
      side.Calls(n, warmup);
    } else if (cmd == "plugin") {
      size_t n = 0, warmup = 0;
      std::string id, action;
      in >> n >> warmup >> id >> action;
      side.Plugin(n, warmup, id, action);
    } else if (cmd == "flood") {
      double rate = 0;
      size_t count = 0;
      in >> rate >> count;
      side.Flood(rate, count);
    } else if (cmd == "quit") {
      // Quit is acknowledged before leaving; end of input ends the loop without a reply.
      padwire::bench::Reply({{"ok", true}});
      break;
    } else {
      padwire::bench::Fail("unknown command: " + cmd);
    }
  }
  return 0;
}
