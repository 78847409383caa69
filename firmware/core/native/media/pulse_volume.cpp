// Volume and mute of PulseAudio's default sink (PipeWire's pulse server works the same).
// Each call opens its own short connection on a private pa_mainloop, and every wait is
// bounded, so a stuck server costs a caller at most the limit.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>

#include "firmware/base/deadline.h"
#include "firmware/core/native/media/media.h"

namespace padwire::core::native::media {
namespace {

// Longest single poll; the deadline is checked again before each one.
constexpr auto kIterateStep = std::chrono::milliseconds(50);

struct SinkState {
  bool found = false;
  pa_cvolume volume{};
  bool muted = false;
};

// One connection for one backend call, driven wholly on the caller's thread: callbacks run only
// inside Iterate(). The deadline starts at construction and covers connecting and every operation
// after it together.
class PulseSession {
 public:
  explicit PulseSession(std::chrono::milliseconds limit) : deadline_(Deadline::After(limit)) {
    loop_ = pa_mainloop_new();
    // Failure to create the loop or the context leaves ctx_ null, which Connect() reports.
    if (loop_ != nullptr) ctx_ = pa_context_new(pa_mainloop_get_api(loop_), "padwire");
  }
  ~PulseSession() {
    if (ctx_ != nullptr) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    // The context uses the loop's API, so the loop is freed last.
    if (loop_ != nullptr) pa_mainloop_free(loop_);
  }

  Error Connect() {
    if (ctx_ == nullptr) return Error("pulseaudio: cannot create a context");
    // NOAUTOSPAWN makes a missing server an error instead of starting one.
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return Failure();
    }
    while (true) {
      pa_context_state_t st = pa_context_get_state(ctx_);
      if (st == PA_CONTEXT_READY) return Error();
      // The states on the way to ready count as good; failed and terminated end the wait.
      if (!PA_CONTEXT_IS_GOOD(st)) return Failure();
      if (Error err = Iterate()) return err;
    }
  }

  // Runs `op` to completion; takes ownership of it.
  Error Wait(pa_operation* op) {
    if (op == nullptr) return Failure();
    Error err;
    // Leaving the loop does not prove an answer: an operation is also cancelled when the
    // connection drops. Callers therefore check what their callback stored.
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if ((err = Iterate())) break;
    }
    // The callback writes to the caller's local variables, so after a timeout it must be kept from
    // running later.
    if (err) pa_operation_cancel(op);
    pa_operation_unref(op);
    return err;
  }

  // Connects and names the default sink.
  Result<std::string> DefaultSink() {
    if (Error err = Connect()) return err;
    std::string name;
    // The server info is valid only during the callback, so the name is copied out. A lambda
    // without captures is needed to convert to a C callback.
    auto cb = [](pa_context*, const pa_server_info* info, void* user) {
      if (info != nullptr && info->default_sink_name != nullptr) {
        *static_cast<std::string*>(user) = info->default_sink_name;
      }
    };
    if (Error err = Wait(pa_context_get_server_info(ctx_, cb, &name))) return err;
    if (name.empty()) return Error("pulseaudio: no default output");
    return name;
  }

  // Needs the connection that DefaultSink() opened.
  Result<SinkState> Sink(const std::string& name) {
    SinkState state;
    auto cb = [](pa_context*, const pa_sink_info* info, int eol, void* user) {
      auto* s = static_cast<SinkState*>(user);
      // The callback comes once more with a non-zero eol and no info to end the list.
      if (eol == 0 && info != nullptr && !s->found) {
        s->found = true;
        s->volume = info->volume;
        s->muted = info->mute != 0;
      }
    };
    if (Error err = Wait(pa_context_get_sink_info_by_name(ctx_, name.c_str(), cb, &state))) {
      return err;
    }
    if (!state.found) return Error("pulseaudio: no default output");
    return state;
  }

  // Runs a set operation that reports success through a pa_context_success_cb_t.
  template <typename Start>
  Error Set(Start start) {
    // Stays -1 if the callback never ran; the server's answer makes it 1 for success or 0 for
    // failure.
    int ok = -1;
    auto cb = [](pa_context*, int success, void* user) { *static_cast<int*>(user) = success; };
    if (Error err = Wait(start(static_cast<pa_context_success_cb_t>(cb), &ok))) return err;
    if (ok != 1) return Failure();
    return Error();
  }

  pa_context* ctx() { return ctx_; }

 private:
  Error Iterate() {
    if (Error err = deadline_.Err()) return Error::Wrap("pulseaudio", err);
    // At most 50 ms, so the microseconds below fit an int.
    auto left = std::min<Deadline::clock::duration>(deadline_.Remaining(), kIterateStep);
    auto usec = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    if (pa_mainloop_prepare(loop_, static_cast<int>(usec)) < 0 || pa_mainloop_poll(loop_) < 0 ||
        pa_mainloop_dispatch(loop_) < 0) {
      return Error("pulseaudio: main loop failed");
    }
    return Error();
  }

  Error Failure() {
    int code = ctx_ != nullptr ? pa_context_errno(ctx_) : PA_ERR_UNKNOWN;
    return Error::Format("pulseaudio: %s", pa_strerror(code));
  }

  Deadline deadline_;
  pa_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
};

class PulseVolume : public VolumeBackend {
 public:
  explicit PulseVolume(std::chrono::milliseconds limit) : limit_(limit) {}

  Result<Output> Read() override {
    PulseSession s(limit_);
    Result<std::string> name = s.DefaultSink();
    if (!name.ok()) return name.error();
    Result<SinkState> sink = s.Sink(*name);
    if (!sink.ok()) return sink.error();
    // The loudest channel counts: a sink at 150 % gives 98304 / 65536 = 1.5, which ClampLevel cuts
    // to 1.
    double level = static_cast<double>(pa_cvolume_max(&sink->volume)) / PA_VOLUME_NORM;
    return Output{ClampLevel(level), sink->muted};
  }

  Error SetLevel(double level) override {
    PulseSession s(limit_);
    Result<std::string> name = s.DefaultSink();
    if (!name.ok()) return name.error();
    // The present channel volumes are needed for scaling: channels at 60 % and 30 % set to 0.4
    // become 40 % and 20 %.
    Result<SinkState> sink = s.Sink(*name);
    if (!sink.ok()) return sink.error();
    auto v = static_cast<pa_volume_t>(std::lround(ClampLevel(level) * PA_VOLUME_NORM));
    pa_cvolume volume = sink->volume;
    pa_cvolume_scale(&volume, v);  // keeps the channels' balance
    return s.Set([&](pa_context_success_cb_t cb, int* ok) {
      return pa_context_set_sink_volume_by_name(s.ctx(), name->c_str(), &volume, cb, ok);
    });
  }

  Error SetMute(bool muted) override {
    PulseSession s(limit_);
    Result<std::string> name = s.DefaultSink();
    if (!name.ok()) return name.error();
    return s.Set([&](pa_context_success_cb_t cb, int* ok) {
      return pa_context_set_sink_mute_by_name(s.ctx(), name->c_str(), muted ? 1 : 0, cb, ok);
    });
  }

 private:
  // Limit for a whole call, not for each of its round trips.
  std::chrono::milliseconds limit_;
};

}  // namespace

std::shared_ptr<VolumeBackend> NewPulseVolume(std::chrono::milliseconds limit) {
  return std::make_shared<PulseVolume>(limit);
}

}  // namespace padwire::core::native::media
