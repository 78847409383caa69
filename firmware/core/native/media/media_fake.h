// Fakes of the media layer for tests in any package.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "firmware/core/native/media/media.h"

namespace padwire::core::native::media {

// Records every call; each returns `result` (true unless set otherwise; a failed action
// says "media action failed").
class RecordingInjector : public Injector {
 public:
  // Equality compares every member exactly, doubles without tolerance, so a forwarding test can
  // compare whole call lists.
  struct Call {
    std::string name;  // "action", "adjust", "set_mute", "set_volume"
    std::string text;  // the action name
    double value = 0;  // delta, level, or 1/0 for mute
    bool operator==(const Call&) const = default;
  };
  Error Action(std::string_view name) override {
    // Add stores the call before its result is looked at, so an action that is told to fail still
    // shows up in calls().
    return Add({"action", std::string(name)}) ? Error() : Error("media action failed");
  }
  bool Adjust(double delta) override { return Add({"adjust", "", delta}); }
  bool SetMute(bool muted) override { return Add({"set_mute", "", muted ? 1.0 : 0.0}); }
  bool SetVolume(double level) override { return Add({"set_volume", "", level}); }

  void set_result(bool r) {
    std::lock_guard lock(mu_);
    result_ = r;
  }
  std::vector<Call> calls() const {
    // A copy is made under the lock, so a caller can inspect it while other threads go on
    // recording.
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  bool Add(Call c) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
    return result_;
  }
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  bool result_ = true;
};

// A CommandRunner that records every argument list and answers each with `result`.
class RecordingRunner {
 public:
  CommandRunner Runner() {
    // The closure holds a bare `this`, so this recorder must outlive every copy of the
    // CommandRunner it hands out. Deadline and options are dropped; a test that checks the time
    // limit needs a runner of its own.
    return [this](const std::vector<std::string>& argv, const Deadline&,
                  const apps::ChildOptions&) -> Result<apps::ChildResult> {
      std::lock_guard lock(mu_);
      runs_.push_back(argv);
      return result_;
    };
  }
  void set_result(Result<apps::ChildResult> r) {
    std::lock_guard lock(mu_);
    result_ = std::move(r);
  }
  std::vector<std::vector<std::string>> runs() const {
    std::lock_guard lock(mu_);
    return runs_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> runs_;
  Result<apps::ChildResult> result_ = apps::ChildResult{};
};

class RecordingKeySink : public KeySink {
 public:
  Error PostMediaKey(int key) override {
    std::lock_guard lock(mu_);
    // A failing sink records nothing: keys() lists only the keys whose post reported success.
    if (fail_) return fail_;
    keys_.push_back(key);
    return Error();
  }
  std::vector<int> keys() const {
    std::lock_guard lock(mu_);
    return keys_;
  }
  // The error stays in force for every later post until it is replaced; passing an empty Error()
  // makes the sink work again.
  void FailWith(Error err) {
    std::lock_guard lock(mu_);
    fail_ = std::move(err);
  }

 private:
  mutable std::mutex mu_;
  std::vector<int> keys_;
  Error fail_;
};

// An in-memory output device.
class FakeVolume : public VolumeBackend {
 public:
  Result<Output> Read() override {
    std::lock_guard lock(mu_);
    if (fail_) return fail_;
    return output_;
  }
  Error SetLevel(double level) override {
    std::lock_guard lock(mu_);
    if (fail_) return fail_;
    // The level is stored as it comes, without clamping, so a test sees exactly what its caller
    // sent: SetVolume(1.7) through SystemInjector has to arrive here as 1.0.
    output_.level = level;
    return Error();
  }
  Error SetMute(bool muted) override {
    std::lock_guard lock(mu_);
    if (fail_) return fail_;
    output_.muted = muted;
    return Error();
  }
  Output output() const {
    // Ignores fail_, so a test can still look at the stored state while Read() and the setters
    // report an error.
    std::lock_guard lock(mu_);
    return output_;
  }
  void set_output(Output o) {
    std::lock_guard lock(mu_);
    output_ = o;
  }
  void FailWith(Error err) {
    std::lock_guard lock(mu_);
    fail_ = std::move(err);
  }

 private:
  mutable std::mutex mu_;
  Output output_;
  Error fail_;
};

// Starts with no data, which is what a reader reports when nothing is playing; a JSON object
// appears only after set_data().
class FakeNowPlaying : public NowPlayingReader {
 public:
  std::optional<nlohmann::json> Read() override {
    std::lock_guard lock(mu_);
    return data_;
  }
  void set_data(std::optional<nlohmann::json> d) {
    std::lock_guard lock(mu_);
    data_ = std::move(d);
  }

 private:
  std::mutex mu_;
  std::optional<nlohmann::json> data_;
};

}  // namespace padwire::core::native::media
