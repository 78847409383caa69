/*
 * Runs a plugin as a child process and talks to it in lines over its standard streams. Start
 * spawns it with writer, reader and stderr threads, then asks for its catalog. Exchange registers
 * a slot, sends a line and waits until Dispatch fills the slot; requests made by the plugin become
 * tasks in ServeRequest. mu_ guards the maps and process state, read_mu_ admits one output reader
 * at a time, and stop_mu_ orders Start against Stop. Stop kills the process group, joins the
 * threads and closes the descriptors, after which the record cannot start again.
 */
#include "firmware/plugin/sidecar.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "firmware/base/atomic_file.h"
#include "firmware/base/json.h"
#include "firmware/logging/logging.h"
#include "firmware/plugin/digest.h"
#include "firmware/plugin/entrypoint.h"

extern char** environ;

namespace padwire::plugin {
namespace {

using capability::CapabilityError;
using capability::CapResult;
using capability::Status;
using Clock = std::chrono::steady_clock;

// Time limits for an exchange whose caller gave no usable deadline. kInvokeMinimum is different:
// Handle applies it when the caller's deadline has already passed.
constexpr auto kPollDefault = std::chrono::seconds(1);
constexpr auto kInvokeDefault = std::chrono::seconds(2);
constexpr auto kInvokeMinimum = std::chrono::milliseconds(100);
constexpr auto kProviderDefault = std::chrono::seconds(3);

// Resets the variable to -1, so a second call closes nothing. Closing the old number twice could
// hit a descriptor opened in between.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Turns a wait status into readable text: exit code 3 gives "exit status 3", and a kill gives
// "signal: killed". A clean exit gives an empty string, which ExitErrorLocked later shows as
// "<nil>".
std::string ExitText(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? std::string() : Sprintf("exit status %d", code);
  }
  if (WIFSIGNALED(status)) {
    std::string name = strsignal(WTERMSIG(status));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return "signal: " + name;
  }
  return Sprintf("wait status %d", status);
}

// Gives the folder that holds the plugin folder, for the approval record. "plugins/foo/" first
// loses its trailing slash, because parent_path would otherwise return "plugins/foo"; the result
// is "plugins". A bare "foo" has an empty parent and gives ".".
std::string ParentDir(const std::string& dir) {
  std::string s = std::filesystem::path(dir).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  std::string parent = std::filesystem::path(s).parent_path().string();
  return parent.empty() ? "." : parent;
}

// Waits until `fd` is ready for `events` or the wake pipe is readable; false on wake
// or a poll failure.
bool WaitFd(int fd, short events, int wake_fd) {
  for (;;) {
    struct pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The wake end is tested first, so a stop wins even when `fd` is ready too. Error and hang-up
    // flags on `fd` count as ready, and the caller's next read or write then reports the actual
    // condition.
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

// One write of a whole line to the plugin's non-blocking input. A line of at most
// PIPE_BUF bytes goes in whole or not at all, so no other writer's bytes can interleave.
// SIGPIPE stays blocked meanwhile: the caller's thread is not the writer task and a plugin
// that closed its input must not end the process.
bool WriteWholeLine(int fd, std::string_view line) {
  sigset_t pipe_signal, before;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
  ssize_t n;
  while ((n = ::write(fd, line.data(), line.size())) < 0 && errno == EINTR) {
  }
  // A failed write leaves SIGPIPE pending for this thread, and restoring the old mask would
  // deliver it. It is consumed only if the caller had not blocked the signal, since otherwise a
  // pending one may have been there before.
  if (n < 0 && errno == EPIPE && !sigismember(&before, SIGPIPE)) {
    const struct timespec now {};
    ::sigtimedwait(&pipe_signal, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  // False covers a full pipe as well as a real failure; the caller does not need to tell them
  // apart, because the writer task tries the line again.
  return n == static_cast<ssize_t>(line.size());
}

}  // namespace

// The object must be owned by a shared_ptr, because Exchange and CapabilityProvider take weak
// references to it through weak_from_this.
std::shared_ptr<Sidecar> Sidecar::Create(Manifest manifest, std::string plugin_dir, bool debug,
                                         std::shared_ptr<capability::Gateway> gateway,
                                         SidecarOptions options) {
  return std::shared_ptr<Sidecar>(new Sidecar(std::move(manifest), std::move(plugin_dir), debug,
                                              std::move(gateway), options));
}

// The later initialisers read manifest_ and dir_, as the parameters have been moved from by then.
// Those two members must therefore stay declared ahead of caller_ and approval_ in the class.
Sidecar::Sidecar(Manifest manifest, std::string plugin_dir, bool debug,
                 std::shared_ptr<capability::Gateway> gateway, SidecarOptions options)
    : manifest_(std::move(manifest)),
      dir_(std::move(plugin_dir)),
      debug_(debug),
      gateway_(std::move(gateway)),
      options_(options),
      caller_("plugin:" + manifest_.id),
      approval_(ParentDir(dir_), manifest_.id, dir_, manifest_.entrypoint, manifest_.config,
                manifest_.files) {}

// The threads and tasks use `this`, so they have to be finished before the members go away.
Sidecar::~Sidecar() { Stop(); }

// Everything other than exactly "omni", an empty mode included, counts as targeted.
std::string Sidecar::Mode() const {
  return manifest_.mode == kModeOmni ? kModeOmni : kModeTargeted;
}

std::string Sidecar::Name() const { return manifest_.name.empty() ? manifest_.id : manifest_.name; }

std::vector<ButtonSpec> Sidecar::Catalog() const {
  std::lock_guard lock(mu_);
  return buttons_;
}

pid_t Sidecar::Pid() const {
  std::lock_guard lock(mu_);
  return pid_;
}

bool Sidecar::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

// Waits for done_, which SetDoneLocked sets when the process has been reaped or when writing to it
// failed. The process may thus still be running when this returns.
void Sidecar::WaitDone() const {
  std::unique_lock lock(mu_);
  done_cv_.wait(lock, [&] { return done_; });
}

bool Sidecar::WaitDoneFor(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return done_cv_.wait_for(lock, timeout, [&] { return done_; });
}

std::string Sidecar::ExitError() const {
  std::lock_guard lock(mu_);
  return ExitErrorLocked();
}

// The caller holds mu_. Both a clean exit and an exit not yet recorded read as "<nil>".
std::string Sidecar::ExitErrorLocked() const {
  return exit_error_.value_or("").empty() ? "<nil>" : *exit_error_;
}

// Wakes two groups: exchanges sleeping on cv_, which then fail with the exit reason, and WaitDone
// callers on done_cv_. The caller holds mu_, so no waiter can miss the change between its check
// and its sleep.
void Sidecar::SetDoneLocked() {
  done_ = true;
  cv_.notify_all();
  done_cv_.notify_all();
}

// Spawns the plugin, starts its threads and returns once the first catalog answer has been
// applied. If the catalog fails, the process is stopped again before the error is returned.
Error Sidecar::Start() {
  std::unique_lock stop_lock(stop_mu_);
  // A stopped record stays stopped: a process started now would outlive every Stop.
  if (stop_finished_) return Error("plugin stopped");
  if (started_) return Error("plugin already started");
  // Set before anything can fail, so a Start that fails is not repeated on the same record.
  started_ = true;
  auto program = ResolveEntrypoint(dir_, manifest_.entrypoint);
  if (!program.ok()) return program.error();
  // The child changes into the plugin folder before exec, so a relative program path
  // would be looked up from there.
  std::string path = *program;
  {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    if (!ec) path = absolute.string();
  }

  // The -1 values let close_all run when only some of the pipes have been opened.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, wake[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err, wake}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
  };
  for (int* p : {in, out, err, wake}) {
    if (::pipe2(p, O_CLOEXEC) != 0) {
      int e = errno;
      close_all();
      return Error::Format("pipe: %s", ErrnoText(e).c_str());
    }
  }

  int poll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  int kick_fd = poll_fd >= 0 ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
  bool polled = kick_fd >= 0;
  // Output and kick are edge-triggered: one arrival is reported once, so whoever takes the event
  // must read until the pipe is empty or pass the rest on with a kick. The wake pipe is
  // level-triggered, because its single byte is never read and has to stay visible to every
  // waiter.
  const uint32_t edge = EPOLLIN | EPOLLET;
  for (auto [fd, events] : {std::pair<int, uint32_t>{out[0], edge}, {kick_fd, edge},
                            {wake[0], EPOLLIN}}) {
    struct epoll_event ev {};
    ev.events = events;
    ev.data.fd = fd;
    // After the first failure the remaining calls are skipped, which keeps errno at the value that
    // is reported below.
    polled = polled && ::epoll_ctl(poll_fd, EPOLL_CTL_ADD, fd, &ev) == 0;
  }
  if (!polled) {
    int e = errno;
    CloseFd(poll_fd);
    CloseFd(kick_fd);
    close_all();
    return Error::Format("epoll: %s", ErrnoText(e).c_str());
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // The actions run in the child in the order they are added. The pipe ends are close-on-exec, but
  // the copies made by dup2 are not, so the plugin keeps just its three standard streams.
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
  // Descriptors opened elsewhere without close-on-exec must not reach the plugin.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Its own process group, so Stop can end whatever the plugin started; the library
  // ignores SIGPIPE, which exec would otherwise pass on.
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2}) {
    sigaddset(&defaults, s);
  }
  // An empty mask is set explicitly, since the child would otherwise inherit the signals blocked
  // in the calling thread.
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &mask);
  // Group 0 makes the child the leader of a new group whose id equals its pid. The calls to kill
  // with -pid rely on this.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  char* argv[] = {path.data(), nullptr};
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, hence `rc` in the message
  // below.
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    CloseFd(poll_fd);
    CloseFd(kick_fd);
    close_all();
    return Error::Format("fork/exec %s: %s", path.c_str(), ErrnoText(rc).c_str());
  }
  // The parent gives up the child's ends. While it held out[1] or err[1] open, a read would not
  // see end of file after the plugin exits, and an open in[0] would keep writes from failing with
  // EPIPE.
  CloseFd(in[0]);
  CloseFd(out[1]);
  CloseFd(err[1]);
  ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
  ::fcntl(out[0], F_SETFL, ::fcntl(out[0], F_GETFL) | O_NONBLOCK);
  ::fcntl(err[0], F_SETFL, ::fcntl(err[0], F_GETFL) | O_NONBLOCK);

  {
    // The state is published in full before the threads start, because they fetch their
    // descriptors and the pid from these fields.
    std::lock_guard lock(mu_);
    pid_ = pid;
    stdin_fd_ = in[1];
    stdout_fd_ = out[0];
    stderr_fd_ = err[0];
    wake_r_ = wake[0];
    wake_w_ = wake[1];
    output_poll_ = poll_fd;
    output_kick_ = kick_fd;
    queue_ = std::make_shared<BoundedQueue<std::string>>(kWriteQueueLines);
    pending_.clear();
    subs_.clear();
    inflight_.clear();
    busy_ = 0;
    unwritten_ = 0;
    stopped_ = false;
    done_ = false;
  }
  {
    std::lock_guard lock(read_mu_);
    read_buffer_.clear();
    read_ended_ = false;
  }
  writer_ = std::jthread([this] { WriterLoop(); });
  reader_ = std::jthread([this] { ReaderLoop(); });
  stderr_reader_ = std::jthread([this, fd = err[0]] { StderrLoop(fd); });
  // Released before the catalog exchange: Stop takes stop_mu_ itself, both in the failure branch
  // below and when another thread wants to end a start that is still waiting.
  stop_lock.unlock();

  LineMsg req;
  req.op = "catalog";
  auto answer = Exchange(req, options_.catalog_timeout, nullptr);
  Error applied;
  if (answer.ok()) applied = ApplyAnswer(*answer);
  if (!answer.ok() || applied) {
    Stop();
    std::string reason = answer.ok() ? applied.message() : answer.error().Text();
    return Error::Format("catalog %s: %s", manifest_.id.c_str(), reason.c_str());
  }
  return Error();
}

// Sends a line without waiting for an answer. Success means that the line was written or queued,
// not that the plugin has read it. Takes mu_, so callers must not hold it.
Error Sidecar::Enqueue(const LineMsg& msg) {
  std::string line = EncodeLine(msg);
  // The extra one accounts for the line feed added below, so the limit covers the line as sent.
  if (line.size() + 1 > kMaxLineBytes) {
    return Error::Format("plugin %s line too long", manifest_.id.c_str());
  }
  line.push_back('\n');
  std::lock_guard lock(mu_);
  if (stopped_ || !queue_) return Error("plugin stopped");
  // With no line waiting for the writer task, a short one goes out from here, saving the
  // task's wake-up; a full pipe or a failed write leaves it to the writer task, which
  // waits for room or records the failure as before.
  if (unwritten_ == 0 && line.size() <= PIPE_BUF && WriteWholeLine(stdin_fd_, line)) {
    return Error();
  }
  if (!queue_->TryPush(std::move(line))) {
    return Error::Format("plugin %s write queue full", manifest_.id.c_str());
  }
  ++unwritten_;
  return Error();
}

// Sends one request and blocks until its answer, a stop, the plugin's exit, the time limit or the
// token ends the wait. Answers are matched by ipc_id, so several exchanges can be open at once and
// may be answered in any order.
CapResult<LineMsg> Sidecar::Exchange(LineMsg msg, std::chrono::nanoseconds limit,
                                     const Deadline* token) {
  const std::string id = "host-" + std::to_string(++counter_);
  msg.ipc_id = id;
  auto slot = std::make_shared<Slot>();
  {
    // Registered before the line goes out; a quick answer would otherwise find no slot in Dispatch
    // and be dropped.
    std::lock_guard lock(mu_);
    pending_[id] = slot;
  }
  if (Error e = Enqueue(msg)) {
    std::lock_guard lock(mu_);
    pending_.erase(id);
    return CapabilityError::Plain(e.message());
  }
  const auto now = Clock::now();
  // Compares the limit with the time left on the clock's range before adding, so that a huge limit
  // becomes "no end" instead of overflowing into the past.
  const auto until = limit >= Clock::time_point::max() - now ? Clock::time_point::max()
                                                              : now + limit;
  // Without a token to watch, the caller reads its answer itself when no other thread is
  // reading: one wake-up fewer than the reader task's hand-over.
  if (!token) ReadUntilAnswered(slot, until);
  std::optional<LineMsg> answer;
  std::optional<CapabilityError> failure;
  // A cancelled token wakes the wait below. The wake takes the lock, so it cannot fall
  // between the wait's check of the token and its sleep.
  Deadline::CancelWatch watch;
  if (token) {
    watch = token->OnCancel([weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->mu_);
        self->cv_.notify_all();
      }
    });
  }
  {
    std::unique_lock lock(mu_);
    for (;;) {
      // The answer is looked at first, so one that arrived together with a stop, an exit or the
      // time limit is still returned.
      if (slot->answer) {
        answer = std::move(slot->answer);
        break;
      }
      if (stopped_) {
        failure = CapabilityError::Make(capability::kProviderFailed, manifest_.id + " stopped");
        break;
      }
      if (done_) {
        failure = CapabilityError::Make(
            capability::kProviderFailed,
            Sprintf("%s exited: %s", manifest_.id.c_str(), ExitErrorLocked().c_str()));
        break;
      }
      auto t = Clock::now();
      // A cancel before the wait began left no time at all; it still reads as the cancel.
      if (t >= until && !(token && token->Cancelled())) {
        failure = CapabilityError::Make(capability::kTimeout, manifest_.id);
        break;
      }
      if (token && token->Done()) {
        failure = CapabilityError::Make(capability::kTimeout, token->Err().message());
        break;
      }
      auto wake = until;
      // Sleeps until the nearer of the two ends. With a limit of 3 s and a token that ends in 1 s,
      // the wait wakes after 1 s and the token check above reports it.
      if (token) wake = std::min(wake, token->When());
      cv_.wait_until(lock, wake);
    }
    // From here on a late answer finds no slot and is ignored.
    pending_.erase(id);
  }
  if (failure) return *failure;
  // A plugin may report failure through the op or by filling in the error text; either one is
  // enough.
  if (answer->op == "error" || !answer->error.empty()) {
    return CapabilityError::FromWire(answer->code, answer->error);
  }
  return std::move(*answer);
}

// Accepts "ok", "catalog" or an answer with some other op that carries buttons. A missing or empty
// button list leaves the current catalog as it is.
Error Sidecar::ApplyAnswer(const LineMsg& answer) {
  const bool has_buttons = answer.buttons && !answer.buttons->empty();
  if (answer.op != "ok" && answer.op != "catalog" && !has_buttons) {
    return Error::Format("unexpected op: %s", answer.op.c_str());
  }
  if (has_buttons) {
    std::vector<ButtonSpec> list = *answer.buttons;
    for (auto& b : list) {
      // Plugins may omit their own id on a button; it is filled in on the copy before the list is
      // published under the lock.
      if (b.plugin_id.empty()) b.plugin_id = manifest_.id;
    }
    std::lock_guard lock(mu_);
    buttons_ = std::move(list);
  }
  return Error();
}

// Checks approval before anything reaches the plugin. When the manifest asks for no
// acknowledgement the call ends after Enqueue, so later trouble in the plugin does not show up
// here.
Error Sidecar::Handle(const Deadline& ctx, const Invoke& message) {
  if (Status s = VerifyApproval()) return s->ToError();
  LineMsg req;
  req.op = "invoke";
  req.type = message.type;
  req.plugin_id = message.plugin_id.empty() ? manifest_.id : message.plugin_id;
  req.action = message.action;
  req.request_id = message.request_id;
  req.payload = message.payload;
  req.body = message.body;
  if (!manifest_.WantsAck()) {
    req.ack = false;
    return Enqueue(req);
  }
  std::chrono::nanoseconds limit = kInvokeDefault;
  if (ctx.HasDeadline()) {
    auto left = ctx.Remaining();
    // An expired deadline still leaves the plugin 100 ms. With 500 ms remaining, the limit is 500
    // ms, not the two-second default.
    limit = left > std::chrono::nanoseconds::zero()
                ? std::chrono::duration_cast<std::chrono::nanoseconds>(left)
                : std::chrono::nanoseconds(kInvokeMinimum);
  }
  auto answer = Exchange(req, limit, nullptr);
  if (!answer.ok()) return answer.error().ToError();
  return ApplyAnswer(*answer);
}

// Asks the plugin for news and takes over buttons it sends along. A deadline that is missing or
// has run out gives the one-second default.
Error Sidecar::Poll(const Deadline& ctx) {
  std::chrono::nanoseconds limit = kPollDefault;
  if (ctx.HasDeadline() && ctx.Remaining() > std::chrono::nanoseconds::zero()) {
    limit = std::chrono::duration_cast<std::chrono::nanoseconds>(ctx.Remaining());
  }
  LineMsg req;
  req.op = "poll";
  auto answer = Exchange(req, limit, nullptr);
  if (!answer.ok()) return answer.error().ToError();
  return ApplyAnswer(*answer);
}

std::shared_ptr<capability::Provider> Sidecar::CapabilityProvider(const std::string& capability) {
  // The provider holds a weak reference, so handing it out does not keep the plugin alive. Once
  // the record is gone, a call reports the capability as unavailable.
  std::weak_ptr<Sidecar> weak = weak_from_this();
  return capability::MakeProvider(
      [weak, capability](const Deadline& ctx, const std::string& method,
                         const std::string& request) -> CapResult<capability::ResultValue> {
        auto self = weak.lock();
        if (!self) {
          return CapabilityError::Make(capability::kCapabilityUnavailable, capability);
        }
        if (Status s = self->VerifyApproval()) return *s;
        std::chrono::nanoseconds limit = kProviderDefault;
        if (ctx.HasDeadline()) {
          limit = std::chrono::duration_cast<std::chrono::nanoseconds>(ctx.Remaining());
        }
        LineMsg req;
        req.op = "capability.invoke";
        req.capability = capability;
        req.action = method;
        req.payload = request;
        // Passes the context as token, so a cancelled caller stops waiting at once. Exchange then
        // leaves reading to the reader task, because a thread asleep on the output would not
        // notice the cancel.
        auto answer = self->Exchange(req, limit, &ctx);
        if (!answer.ok()) return answer.error();
        // A missing value is no object, so the gateway's result check refuses it.
        if (answer->value.empty()) return capability::ResultValue(nlohmann::ordered_json());
        auto value = ParseJson<nlohmann::ordered_json>(answer->value);
        if (!value.ok()) {
          return CapabilityError::Make(capability::kProviderFailed, value.error().message());
        }
        return capability::ResultValue(std::move(value).value());
      });
}

// An empty status means approved. A changed package also loses its gateway rights and
// registrations, whereas an approval check that could not be carried out merely fails this one
// operation.
Status Sidecar::VerifyApproval() {
  auto matches = approval_.Matches();
  if (!matches.ok()) return CapabilityError::Plain(matches.error().message());
  if (*matches) return std::nullopt;
  if (gateway_) {
    gateway_->Revoke(caller_);
    gateway_->Unregister(manifest_.id);
  }
  return CapabilityError::Make(capability::kPermissionDenied, kApprovalChanged);
}

// Takes queued lines in order and writes each in full, waiting for room in the pipe. Ends when the
// queue yields nothing more, on a wake, or on a write failure.
void Sidecar::WriterLoop() {
  // A plugin that closed its input must fail this write, not end the whole process
  // with SIGPIPE; the signal stays blocked in this thread only.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  std::shared_ptr<BoundedQueue<std::string>> queue;
  int fd, wake;
  {
    std::lock_guard lock(mu_);
    queue = queue_;
    fd = stdin_fd_;
    wake = wake_r_;
  }
  // Pop waits without mu_, so Enqueue can go on adding lines meanwhile.
  while (auto line = queue->Pop()) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
    }
    std::string_view rest = *line;
    while (!rest.empty()) {
      // The input is non-blocking, so a long line can go out in several pieces. This wait precedes
      // each piece and gives up as soon as Stop writes to the wake pipe.
      if (!WaitFd(fd, POLLOUT, wake)) return;
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        const int write_errno = errno;
        if (write_errno == EPIPE) {
          const struct timespec now {};
          ::sigtimedwait(&pipe_signal, nullptr, &now);
        }
        std::string why = Sprintf("write |1: %s", ErrnoText(write_errno).c_str());
        if (debug_) {
          logging::Printf("[plugin-loader] write %s: %s", manifest_.id.c_str(), why.c_str());
        }
        std::lock_guard lock(mu_);
        // An exit reason already recorded is kept. ReaderLoop later replaces this text with the
        // real exit status once it has reaped the process.
        if (!exit_error_) exit_error_ = why;
        SetDoneLocked();
        return;
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    std::lock_guard lock(mu_);
    // Counted down after the last byte is out, not at Pop, because Enqueue takes zero to mean that
    // it may write to the pipe itself.
    --unwritten_;
  }
}

// Reads output whenever no exchange is doing so, and alone is responsible for reaping the process.
// After the output ends it stays in waitid until the plugin exits, which Stop forces by killing
// the group.
void Sidecar::ReaderLoop() {
  OutputFds fds;
  pid_t pid;
  {
    std::lock_guard lock(mu_);
    fds = OutputFdsLocked();
    pid = pid_;
  }
  for (;;) {
    if (WaitOutput(fds, std::nullopt) == OutputWait::kStopping) break;
    // Tried without blocking first: if an exchange holds the lock, it has to be kicked before this
    // thread waits for it.
    std::unique_lock reading(read_mu_, std::try_to_lock);
    if (!reading.owns_lock()) {
      // An exchange reads its own answer and may have gone to sleep before the output
      // that woke this task came: the kick wakes it to read that too.
      KickOutputReader(fds);
      reading.lock();
    }
    if (DrainOutputLocked(fds.output) == Drained::kEnded) break;
  }

  // Wait without reaping, so the process id (and group id) stays reserved until the
  // reap below happens under the lock that Stop's kill also takes.
  siginfo_t info{};
  int waited;
  while ((waited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT)) != 0 &&
         errno == EINTR) {
  }
  std::lock_guard lock(mu_);
  // A plugin that exited may have left children in its group, which Stop would no
  // longer reach once the leader is reaped. The unreaped leader still holds the group
  // id, so this cannot hit anybody else's group.
  if (waited == 0) ::kill(-pid, SIGKILL);
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid) exit_error_ = ExitText(status);
  // Set under the same lock as the reap. From now on the pid may belong to another process, so the
  // kills in Stop and DrainOutputLocked test this flag first.
  reaped_ = true;
  SetDoneLocked();
}

// The caller holds read_mu_, which guards read_buffer_ and read_ended_. Reads until the pipe is
// empty or has ended; with a slot it also returns early once that slot's answer is in, leaving the
// rest to someone else.
Sidecar::Drained Sidecar::DrainOutputLocked(int fd, const Slot* slot, Clock::time_point until) {
  char chunk[4096];
  for (;;) {
    if (read_ended_) return Drained::kEnded;
    if (slot != nullptr) {
      // A plugin that writes without pause must not hold its caller past the answer.
      std::lock_guard lock(mu_);
      if (slot->answer || stopped_ || Clock::now() >= until) return Drained::kLeftOver;
    }
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return Drained::kEmpty;
    if (n <= 0) {  // a last line without a line feed is dropped
      read_ended_ = true;
      return Drained::kEnded;
    }
    // Bytes kept from earlier reads contain no line feed, so the search starts at the new ones.
    // With "ab" kept and "c\nde\nf" read, the loop dispatches "abc" and "de", and the erase below
    // leaves "f".
    size_t scan_from = read_buffer_.size();
    read_buffer_.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = read_buffer_.find('\n', scan_from)) != std::string::npos;) {
      // Dispatch takes mu_, so that lock must not be held here.
      Dispatch(read_buffer_.substr(start, nl - start));
      start = nl + 1;
      scan_from = start;
    }
    read_buffer_.erase(0, start);
    // Measures just the unfinished rest, after complete lines have been removed.
    if (read_buffer_.size() > kMaxLineBytes) {
      // A plugin that floods one endless line is broken; end it rather than grow.
      logging::Printf("[plugin] %s: output line longer than %zu bytes; stopping plugin",
                      manifest_.id.c_str(), kMaxLineBytes);
      std::lock_guard lock(mu_);
      if (!reaped_ && pid_ > 0) ::kill(-pid_, SIGKILL);
      read_ended_ = true;
      return Drained::kEnded;
    }
  }
}

// Sleeps until output, a kick, a stop or `until`. Without `until` there is no time limit. Output
// and kick both come back as ready, and the caller finds out by reading.
Sidecar::OutputWait Sidecar::WaitOutput(const OutputFds& fds,
                                        std::optional<Clock::time_point> until) {
  for (;;) {
    struct timespec timeout {};
    if (until) {
      // A time already past becomes zero, which makes the call a plain check. 1.5 s left is split
      // into 1 second and 500000000 nanoseconds.
      const auto left = std::max(*until - Clock::now(), Clock::duration::zero());
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
      timeout.tv_sec = static_cast<time_t>(std::min<int64_t>(secs.count(), INT32_MAX));
      timeout.tv_nsec = static_cast<long>(std::chrono::nanoseconds(left - secs).count());
    }
    struct epoll_event events[3];
    int n = ::epoll_pwait2(fds.poll, events, 3, until ? &timeout : nullptr, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      return OutputWait::kStopping;  // the descriptor is gone: nothing more to read
    }
    if (n == 0) return OutputWait::kTimedOut;
    // The whole batch is searched, so a stop takes precedence over output reported in the same
    // call.
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == fds.wake) return OutputWait::kStopping;
    }
    return OutputWait::kReady;
  }
}

// Each write to the eventfd produces a new edge, even though nobody reads the counter back.
void Sidecar::KickOutputReader(const OutputFds& fds) {
  const uint64_t one = 1;
  while (::write(fds.kick, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// Lets an exchange read the output in its own thread. It returns nothing: Exchange checks the slot
// afterwards and sleeps on cv_ if the answer has not come, for instance because another thread was
// already reading.
void Sidecar::ReadUntilAnswered(const std::shared_ptr<Slot>& slot, Clock::time_point until) {
  std::unique_lock reading(read_mu_, std::try_to_lock);
  if (!reading.owns_lock()) return;
  OutputFds fds;
  {
    std::lock_guard lock(mu_);
    fds = OutputFdsLocked();
  }
  for (;;) {
    {
      // Checked again before each sleep, because an answer may have been dispatched by the reader
      // task before this thread got the lock.
      std::lock_guard lock(mu_);
      if (slot->answer || stopped_ || done_) return;
    }
    if (Clock::now() >= until) return;
    if (WaitOutput(fds, until) != OutputWait::kReady) return;
    switch (DrainOutputLocked(fds.output, slot.get(), until)) {
      case Drained::kEmpty:
        break;
      case Drained::kEnded:  // the reader task takes the end over: it reaps the process
      case Drained::kLeftOver:  // and reads the rest, which will make no new edge
        KickOutputReader(fds);
        return;
    }
  }
}

// Copies the plugin's standard error to the log line by line. A last line without a line feed is
// still logged at the end, unlike on standard output.
void Sidecar::StderrLoop(int fd) {
  int wake;
  {
    std::lock_guard lock(mu_);
    wake = wake_r_;
  }
  std::string buffer;
  bool skipping = false;
  char chunk[4096];
  auto emit = [&](std::string_view line) {
    logging::Printf("[plugin] %s: %.*s", manifest_.id.c_str(), static_cast<int>(line.size()),
                    line.data());
  };
  for (;;) {
    if (!WaitFd(fd, POLLIN, wake)) break;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (n == 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
      // While skipping, this line feed ends the oversized line, so its tail is dropped and normal
      // logging resumes with the next line.
      if (!skipping) emit(std::string_view(buffer).substr(start, nl - start));
      skipping = false;
    }
    buffer.erase(0, start);
    if (buffer.size() > kMaxLineBytes) {
      if (!skipping) {
        logging::Printf("[plugin] %s: standard error line longer than %zu bytes dropped",
                        manifest_.id.c_str(), kMaxLineBytes);
      }
      // Clearing the buffer bounds the memory used, and the flag makes the notice appear once per
      // oversized line however long it gets.
      skipping = true;
      buffer.clear();
    }
  }
  if (!buffer.empty() && !skipping) emit(buffer);
}

// Sorts one output line: answers go to the waiting slot, a cancel goes to the request it names,
// and other capability operations become tasks. Lines that do not parse are ignored.
void Sidecar::Dispatch(const std::string& text) {
  auto parsed = ParseLine(text);
  if (!parsed.ok()) return;
  LineMsg msg = std::move(parsed).value();
  const bool capability_op = msg.op.rfind("capability.", 0) == 0;
  if (!capability_op || msg.op == "capability.result" || msg.op == "capability.state") {
    std::lock_guard lock(mu_);
    auto it = pending_.find(msg.ipc_id);
    // The first answer for an id wins; duplicates and answers to unknown ids are dropped.
    if (it != pending_.end() && !it->second->answer) {
      it->second->answer = std::move(msg);
      cv_.notify_all();
    }
    return;
  }
  if (msg.op == "capability.cancel") {
    std::optional<Deadline> token;
    {
      std::lock_guard lock(mu_);
      // The plugin names the request to cancel by that request's ipc_id, carried in the action
      // field. One that has finished is no longer in the map, and the cancel then does nothing.
      if (auto it = inflight_.find(msg.action); it != inflight_.end()) token = it->second.token;
    }
    // Outside the lock: a cancel wakes waiters that take their own exchange's lock.
    if (token) token->Cancel();
    return;
  }
  bool full = false;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    // Caps the requests being served at once. Beyond the cap the plugin gets an error answer
    // instead of a wait, so this reading thread is not held up.
    if (busy_ >= kRequestSlots) {
      full = true;
    } else {
      ++busy_;
      // Recorded before the task runs, so a "capability.cancel" read right after the
      // request already finds it.
      const uint64_t seq = ++seq_;
      const Deadline token = Deadline::After(options_.request_timeout);
      inflight_[msg.ipc_id] = InFlight{seq, token};
      tasks_.Start([this, msg = std::move(msg), seq, token](std::stop_token) mutable {
        ServeRequest(std::move(msg), seq, token);
      });
    }
  }
  if (full) {
    LineMsg answer;
    answer.op = "capability.result";
    answer.ipc_id = msg.ipc_id;
    answer.code = capability::kProviderFailed;
    answer.error = kRequestQueueFull;
    // Sent after the lock is released, since Enqueue takes mu_. The message is still intact, as it
    // is moved only in the other branch.
    Enqueue(answer);
  }
}

// Runs as a task for one plugin request: checks approval, performs the operation through the
// gateway and answers under the request's own ipc_id. The slot taken in Dispatch is given back at
// the end on every path.
void Sidecar::ServeRequest(LineMsg req, uint64_t seq, Deadline token) {
  LineMsg answer;
  answer.op = "capability.result";
  answer.ipc_id = req.ipc_id;
  bool send = true;
  Status failure = VerifyApproval();
  // Whatever made the approval check fail (a changed package or an unreadable approvals
  // file), the plugin is told it is not permitted.
  const bool approval_failed = failure.has_value();
  if (!failure) {
    if (req.op == "capability.call") {
      auto result = gateway_->Call(token, caller_, req.capability, req.action, req.payload);
      if (result.ok()) {
        answer.value = *result;
      } else {
        failure = result.error();
      }
    } else if (req.op == "capability.publish") {
      Result<nlohmann::ordered_json> value = nlohmann::ordered_json();
      // A publish without a value passes JSON null on to the gateway.
      if (!req.value.empty()) value = ParseJson<nlohmann::ordered_json>(req.value);
      if (value.ok()) {
        failure = gateway_->Publish(manifest_.id, req.capability, req.topic, *value);
      } else {
        failure = CapabilityError::Plain(value.error().message());
      }
    } else if (req.op == "capability.subscribe") {
      auto sub = gateway_->Subscribe(caller_, req.capability, req.topic);
      if (!sub.ok()) {
        failure = sub.error();
      } else {
        std::function<void()> replaced;
        bool stopping;
        {
          std::lock_guard lock(mu_);
          // Checked under the lock that Stop uses to collect subscriptions. Either Stop sees the
          // new entry and cancels it, or this branch sees the stop and cancels the subscription
          // itself.
          stopping = stopped_;
          if (!stopping) {
            // Subscribing again with the same ipc_id replaces the earlier entry, whose cancel then
            // runs below without the lock, as the other cancel calls here do.
            if (auto it = subs_.find(req.ipc_id); it != subs_.end()) replaced = it->second.cancel;
            const uint64_t sub_seq = ++seq_;
            subs_[req.ipc_id] = Sub{sub_seq, sub->cancel};
            tasks_.Start([this, id = req.ipc_id, sub_seq, cap = req.capability,
                          topic = req.topic, queue = sub->queue](std::stop_token) {
              Forward(id, sub_seq, cap, topic, queue);
            });
          }
        }
        if (replaced) replaced();
        if (stopping) {
          sub->cancel();
          send = false;
        }
      }
    } else if (req.op == "capability.unsubscribe") {
      std::function<void()> cancel;
      {
        std::lock_guard lock(mu_);
        // An unknown id is no failure: the plugin still gets a normal answer.
        if (auto it = subs_.find(req.action); it != subs_.end()) {
          cancel = it->second.cancel;
          subs_.erase(it);
        }
      }
      if (cancel) cancel();
    } else {
      failure = CapabilityError::Make(capability::kInvalidArguments,
                                      "unknown capability operation");
    }
  }
  if (failure) {
    answer.value.clear();
    answer.code = approval_failed ? capability::kPermissionDenied : failure->AsCapability().code;
    answer.error = failure->Text();
  }
  if (send) Enqueue(answer);
  token.Cancel();
  std::lock_guard lock(mu_);
  // The plugin may reuse an ipc_id while the first request still runs. If "7" was recorded with
  // number 3 and again with number 4, the end of request 3 must not remove the record of request
  // 4.
  if (auto it = inflight_.find(req.ipc_id); it != inflight_.end() && it->second.seq == seq) {
    inflight_.erase(it);
  }
  --busy_;
}

// Passes the states of one subscription to the plugin until the queue gives no more, approval
// fails or the gateway refuses a snapshot.
void Sidecar::Forward(std::string ipc_id, uint64_t seq, std::string capability,
                      std::string topic, std::shared_ptr<capability::StateQueue> queue) {
  while (auto state = queue->Pop()) {
    if (VerifyApproval()) break;
    // Only the success of the snapshot matters here; the state that is sent comes from the queue.
    if (!gateway_->Snapshot(caller_, capability, topic).ok()) break;
    LineMsg msg;
    msg.op = "capability.state";
    msg.ipc_id = ipc_id;
    // Text that is not valid UTF-8 would make dump throw; the replace handler substitutes the bad
    // bytes instead.
    msg.value = state->ToJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    Enqueue(msg);
  }
  // The subscription is of no use once its states stop being forwarded.
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    // The number tells this subscription from a later one under the same id, which must be left in
    // place.
    if (auto it = subs_.find(ipc_id); it != subs_.end() && it->second.seq == seq) {
      cancel = it->second.cancel;
      subs_.erase(it);
    }
  }
  if (cancel) cancel();
}

// May be called repeatedly; later callers wait on stop_mu_ and then find the work done. The order
// matters: mark as stopped and kill, wake the sleepers, join the threads, and close descriptors
// last, while nobody uses them.
void Sidecar::Stop() {
  std::lock_guard stop_lock(stop_mu_);
  if (stop_finished_) return;
  std::vector<std::function<void()>> cancels;
  std::vector<Deadline> tokens;
  {
    std::lock_guard lock(mu_);
    // Tokens and cancels are copied under the lock and run after it is released, because
    // cancelling wakes code that takes mu_ again.
    for (auto& [id, req] : inflight_) tokens.push_back(req.token);
    for (auto& [id, sub] : subs_) cancels.push_back(sub.cancel);
    subs_.clear();
    // Set under the same lock as the kill and the queue's closing, so Enqueue and Dispatch accept
    // nothing new from this point.
    stopped_ = true;
    if (pid_ > 0 && !reaped_) ::kill(-pid_, SIGKILL);
    if (queue_) queue_->Close();
    cv_.notify_all();
  }
  for (auto& token : tokens) token.Cancel();
  for (auto& cancel : cancels) cancel();
  if (wake_w_ >= 0) {
    char b = 1;
    // One byte is enough for all waiters, because it stays in the pipe unread.
    while (::write(wake_w_, &b, 1) < 0 && errno == EINTR) {
    }
  }
  const auto self = std::this_thread::get_id();
  for (std::jthread* t : {&writer_, &reader_, &stderr_reader_}) {
    if (t->joinable()) {
      // A thread cannot join itself, so it is detached when Stop happens to run on one of these
      // three.
      if (t->get_id() == self) {
        t->detach();
      } else {
        t->join();
      }
    }
  }
  // No task starts once stopped_ is set, so one pass joins them all.
  tasks_.Close();
  // An exchange reading its own answer has been woken by the wake pipe; the descriptors
  // close once it has let go of them.
  std::lock_guard reading(read_mu_);
  std::lock_guard lock(mu_);
  CloseFd(stdin_fd_);
  CloseFd(stdout_fd_);
  CloseFd(stderr_fd_);
  CloseFd(wake_r_);
  CloseFd(wake_w_);
  CloseFd(output_poll_);
  CloseFd(output_kick_);
  // Set last, under stop_mu_, so a Start that comes later refuses to run.
  stop_finished_ = true;
}

}  // namespace padwire::plugin
