// The plugin side's own background tasks (exit monitors and refresh runs). Finished
// tasks are joined as new ones start, so a long session does not pile up ended threads.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace padwire::server {

class TaskList {
 public:
  TaskList() = default;
  ~TaskList() { JoinAll(); }
  TaskList(const TaskList&) = delete;
  TaskList& operator=(const TaskList&) = delete;

  // Starts `fn` on a task of its own; false (and nothing runs) once JoinAll was called.
  bool Go(std::function<void(std::stop_token)> fn) {
    std::list<Task> finished;
    std::lock_guard lock(mu_);
    if (closed_) return false;
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->finished->load()) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::jthread([fn = std::move(fn), done](std::stop_token stop) {
                            fn(stop);
                            done->store(true);
                          }),
                          done});
    return true;  // `finished` joins its ended threads here
  }

  // Asks every task to stop and waits for them; later Go calls start nothing.
  void JoinAll() {
    std::list<Task> tasks;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.thread.request_stop();
    for (auto& t : tasks) {
      // A task that stops the server from inside itself cannot join itself.
      if (t.thread.get_id() == std::this_thread::get_id()) t.thread.detach();
    }
  }

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
  bool closed_ = false;
};

}  // namespace padwire::server
