// Threads started for one piece of work each. Finished ones are joined whenever a new
// one starts, so the list stays as short as the work in flight; the owner joins the rest
// by taking the list and dropping it.
#pragma once

#include <atomic>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <thread>
#include <utility>

namespace padwire::plugin {

struct Task {
  std::jthread thread;
  std::shared_ptr<std::atomic<bool>> finished;
};

using TaskList = std::list<Task>;

// Not synchronised: the caller holds whatever lock guards `tasks`.
inline void SpawnTask(TaskList& tasks, std::function<void()> fn) {
  for (auto it = tasks.begin(); it != tasks.end();) {
    it = it->finished->load() ? tasks.erase(it) : std::next(it);
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  tasks.push_back(Task{std::jthread([fn = std::move(fn), finished] {
                         fn();
                         finished->store(true);
                       }),
                       finished});
}

}  // namespace padwire::plugin
