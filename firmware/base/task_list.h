// Threads started for one piece of work each. Finished ones are joined whenever a new
// one starts, so the list stays as short as the work in flight.
#pragma once

#include <atomic>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

namespace padwire {

class TaskList {
 public:
  TaskList() = default;
  ~TaskList() { Close(); }
  TaskList(const TaskList&) = delete;
  TaskList& operator=(const TaskList&) = delete;

  // Starts `fn` on a thread of its own; false (and nothing runs) once closed.
  bool Start(std::function<void(std::stop_token)> fn) {
    std::list<Task> finished;  // joined on return, outside the lock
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
    return true;
  }

  // Asks every task started so far to stop and waits for them; the list stays open.
  void JoinAll() { Join(false); }
  // JoinAll, and later Start calls start nothing.
  void Close() { Join(true); }

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  void Join(bool close) {
    std::list<Task> tasks;
    {
      std::lock_guard lock(mu_);
      if (close) closed_ = true;
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.thread.request_stop();
    for (auto& t : tasks) {
      // A task that ends its owner from inside itself cannot join itself.
      if (t.thread.joinable() && t.thread.get_id() == std::this_thread::get_id()) {
        t.thread.detach();
      }
    }
  }  // `tasks` joins the rest here

  std::mutex mu_;
  std::list<Task> tasks_;
  bool closed_ = false;
};

}  // namespace padwire
