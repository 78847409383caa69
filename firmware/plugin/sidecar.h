// The library's end of one plugin process: it starts the program, owns its pipes,
// numbers and matches the requests it sends, serves the plugin's capability requests
// through the gateway, forwards topic states to it and stops it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "firmware/base/bounded_queue.h"
#include "firmware/base/deadline.h"
#include "firmware/base/error.h"
#include "firmware/capability/gateway.h"
#include "firmware/plugin/digest.h"
#include "firmware/plugin/host.h"
#include "firmware/plugin/line_msg.h"
#include "firmware/plugin/manifest.h"
#include "firmware/base/task_list.h"

namespace padwire::plugin {

struct SidecarOptions {
  // How long a starting plugin has to answer its first "catalog".
  std::chrono::milliseconds catalog_timeout{10000};
  // Budget of each capability request the plugin makes.
  std::chrono::milliseconds request_timeout{3000};
};

inline constexpr char kApprovalChanged[] = "package approval missing or changed";
inline constexpr char kRequestQueueFull[] = "Capability request queue full";

class Sidecar : public Plugin, public PluginInfo, public std::enable_shared_from_this<Sidecar> {
 public:
  static constexpr size_t kWriteQueueLines = 256;
  static constexpr int kRequestSlots = 32;

  // `plugin_dir` is the plugin's folder inside the plugins folder.
  static std::shared_ptr<Sidecar> Create(Manifest manifest, std::string plugin_dir, bool debug,
                                         std::shared_ptr<capability::Gateway> gateway,
                                         SidecarOptions options = {});
  ~Sidecar() override;
  Sidecar(const Sidecar&) = delete;
  Sidecar& operator=(const Sidecar&) = delete;

  // Starts the program and waits for its first catalog; on failure the process is
  // stopped and the error is "catalog <id>: <reason>" or the start failure. A process
  // record starts once: after Stop, or a second time, it fails with "plugin stopped"
  // or "plugin already started".
  Error Start();

  // Plugin.
  std::vector<ButtonSpec> Catalog() const override;
  Error Handle(const Deadline& ctx, const Invoke& message) override;
  std::string ID() const override { return manifest_.id; }
  std::string Mode() const override;
  std::string Name() const override;
  std::vector<std::string> Types() const override { return manifest_.types; }
  // PluginInfo.
  // A package from elsewhere cannot pose as one that ships with the app.
  bool Builtin() const override { return manifest_.builtin && IsShippedPluginId(manifest_.id); }
  std::string Version() const override { return manifest_.version; }

  // One poll exchange; no approval re-check.
  Error Poll(const Deadline& ctx);
  // The provider the gateway calls for capability `capability` declared by this plugin.
  std::shared_ptr<capability::Provider> CapabilityProvider(const std::string& capability);
  // Checks the package against its approval (re-hashing only files whose identity
  // changed); on a mismatch withdraws the plugin's grants and
  // capabilities from the gateway (the process keeps running).
  capability::Status VerifyApproval();

  // The done signal: set once the process has ended (or writing to it failed).
  bool Done() const;
  void WaitDone() const;
  bool WaitDoneFor(std::chrono::milliseconds timeout) const;
  // "<nil>" when the process ended without error.
  std::string ExitError() const;

  // Ends the process group and every exchange; later calls do nothing more.
  void Stop();

  const Manifest& manifest() const { return manifest_; }
  const std::string& dir() const { return dir_; }
  // The process id (also its process group id), -1 before start.
  pid_t Pid() const;

 private:
  Sidecar(Manifest manifest, std::string plugin_dir, bool debug,
          std::shared_ptr<capability::Gateway> gateway, SidecarOptions options);

  using Clock = std::chrono::steady_clock;
  struct Slot {
    std::optional<LineMsg> answer;
  };
  struct Sub {
    uint64_t seq;
    std::function<void()> cancel;
  };
  struct InFlight {
    uint64_t seq;
    Deadline token;
  };

  Error Enqueue(const LineMsg& msg);
  capability::CapResult<LineMsg> Exchange(LineMsg msg, std::chrono::nanoseconds limit,
                                          const Deadline* token);
  Error ApplyAnswer(const LineMsg& answer);

  void WriterLoop();
  void ReaderLoop();
  enum class Drained { kEmpty, kEnded, kLeftOver };
  // Reads the plugin's output until nothing more is there (kEmpty), dispatching every
  // line it completes, or until the output has ended (end of file, a read error, an
  // overlong line). With a slot, stops early once it is answered or `until` has passed,
  // perhaps leaving output unread (kLeftOver). Holds read_mu_.
  Drained DrainOutputLocked(int fd, const Slot* slot = nullptr,
                            Clock::time_point until = Clock::time_point::max());
  // Reads the plugin's output on the calling thread until `slot` is answered, the
  // process ends or stops, or `until`; nothing when another thread is reading it.
  void ReadUntilAnswered(const std::shared_ptr<Slot>& slot, Clock::time_point until);
  struct OutputFds {
    int output = -1, poll = -1, kick = -1, wake = -1;
  };
  OutputFds OutputFdsLocked() const {
    return OutputFds{stdout_fd_, output_poll_, output_kick_, wake_r_};
  }
  enum class OutputWait { kReady, kStopping, kTimedOut };
  // Waits until output or a kick is there, the wake pipe is readable or `until`.
  static OutputWait WaitOutput(const OutputFds& fds, std::optional<Clock::time_point> until);
  // Makes one waiter drain the output (edge-triggered, so it is not lost when nobody
  // waits yet).
  static void KickOutputReader(const OutputFds& fds);
  void StderrLoop(int fd);
  void Dispatch(const std::string& line);
  void ServeRequest(LineMsg req, uint64_t seq, Deadline token);
  void Forward(std::string ipc_id, uint64_t seq, std::string capability, std::string topic,
               std::shared_ptr<capability::StateQueue> queue);
  void SetDoneLocked();
  std::string ExitErrorLocked() const;

  const Manifest manifest_;
  const std::string dir_;
  const bool debug_;
  const std::shared_ptr<capability::Gateway> gateway_;
  const SidecarOptions options_;
  const std::string caller_;  // "plugin:<id>"
  ApprovalCheck approval_;

  mutable std::mutex mu_;
  // Exchanges wait on cv_ for their answers; the exit monitor waits on done_cv_, so an
  // answer does not wake it.
  mutable std::condition_variable cv_;
  mutable std::condition_variable done_cv_;
  std::map<std::string, std::shared_ptr<Slot>> pending_;
  std::atomic<uint64_t> counter_{0};
  std::atomic<uint64_t> seq_{0};
  std::map<std::string, Sub> subs_;
  std::map<std::string, InFlight> inflight_;
  int busy_ = 0;
  // Lines queued for the writer task and not yet written whole.
  int unwritten_ = 0;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  int wake_r_ = -1;
  int wake_w_ = -1;
  // The plugin's output, the kick and the wake pipe, waited on by the reader task and by
  // an exchange that reads its own answer. Output and kick are edge-triggered and
  // epoll wakes its most recent waiter first, so an answer wakes only the exchange
  // waiting for it, not the reader task as well; the wake pipe stays level-triggered and
  // reaches every waiter.
  int output_poll_ = -1;
  int output_kick_ = -1;
  std::vector<ButtonSpec> buttons_;
  std::shared_ptr<BoundedQueue<std::string>> queue_;
  bool stopped_ = false;
  bool done_ = false;
  std::optional<std::string> exit_error_;
  TaskList tasks_;

  // Whoever reads the plugin's output holds this: the reader task, or an exchange that
  // reads its own answer rather than wait to be woken by the reader task.
  std::mutex read_mu_;
  std::string read_buffer_;  // the start of a line not yet complete
  bool read_ended_ = false;

  // Held by Stop throughout and by Start while it sets the process and tasks up.
  std::mutex stop_mu_;
  bool started_ = false;
  bool stop_finished_ = false;
  std::jthread writer_;
  std::jthread reader_;
  std::jthread stderr_reader_;
};

}  // namespace padwire::plugin
