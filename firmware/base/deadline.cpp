/*
 * Spreads cancellation down a tree of shared states, while each Deadline holds its end time by
 * value. A parent refers to its children weakly, so it never keeps one alive. Cancelling sets a
 * flag once, wakes sleepers, runs the registered wakes and then descends. Passing the end time
 * sets no flag; it is found by comparing with the clock.
 */
#include "firmware/base/deadline.h"

#include <algorithm>

namespace padwire {

Deadline::Deadline() : state_(std::make_shared<State>()), at_(clock::time_point::max()) {}

Deadline Deadline::After(clock::duration d) { return At(clock::now() + d); }

Deadline Deadline::At(clock::time_point t) {
  Deadline out;
  out.at_ = t;
  return out;
}

Deadline Deadline::Within(clock::duration d) const {
  Deadline child;
  auto now = clock::now();
  // Comparing d with the time left keeps now + d from overflowing for huge d. With 5 s left, d =
  // 10 s gives at_ and d = 2 s gives now + 2 s.
  auto limit = (d >= at_ - now) ? at_ : now + d;
  child.at_ = std::min(at_, limit);
  bool already;
  {
    // Reading the flag and adding the child under one lock leaves no gap: a concurrent cancel
    // either finds the child listed or is seen here.
    std::lock_guard lock(state_->mu);
    already = state_->cancelled;
    auto& kids = state_->children;
    kids.erase(std::remove_if(kids.begin(), kids.end(), [](auto& w) { return w.expired(); }),
               kids.end());
    kids.push_back(child.state_);
  }
  if (already) CancelState(child.state_);
  return child;
}

void Deadline::CancelState(const std::shared_ptr<State>& s) {
  std::vector<std::weak_ptr<State>> kids;
  std::map<uint64_t, std::shared_ptr<std::function<void()>>> wakes;
  {
    std::lock_guard lock(s->mu);
    if (s->cancelled) return;
    s->cancelled = true;
    // Taken out under the lock but used after it is released, so a wake may call back into this
    // deadline without deadlocking.
    kids.swap(s->children);
    wakes.swap(s->wakes);
  }
  s->cv.notify_all();
  for (auto& [id, wake] : wakes) (*wake)();
  for (auto& w : kids) {
    if (auto k = w.lock()) CancelState(k);
  }
}

void Deadline::Cancel() const { CancelState(state_); }

bool Deadline::Cancelled() const {
  std::lock_guard lock(state_->mu);
  return state_->cancelled;
}

bool Deadline::Expired() const { return HasDeadline() && clock::now() >= at_; }

Deadline::clock::duration Deadline::Remaining() const {
  if (Cancelled()) return clock::duration::zero();
  if (!HasDeadline()) return clock::duration::max();
  auto left = at_ - clock::now();
  return left > clock::duration::zero() ? left : clock::duration::zero();
}

bool Deadline::SleepFor(clock::duration d) const {
  auto now = clock::now();
  auto until = (d >= clock::time_point::max() - now) ? clock::time_point::max() : now + d;
  // Strict: when both ends coincide, the sleep counts as complete and returns true.
  bool wake_at_deadline = at_ < until;
  auto target = std::min(until, at_);
  std::unique_lock lock(state_->mu);
  // Without any end time, only a cancel can end the wait.
  if (target == clock::time_point::max()) {
    state_->cv.wait(lock, [&] { return state_->cancelled; });
    return false;
  }
  state_->cv.wait_until(lock, target, [&] { return state_->cancelled; });
  return !state_->cancelled && !wake_at_deadline;
}

void Deadline::Wait() const { SleepFor(clock::duration::max()); }

Error Deadline::Err() const {
  if (Cancelled()) return Error("context canceled");
  if (Expired()) return Error("context deadline exceeded");
  return Error();
}

Deadline::CancelWatch Deadline::OnCancel(std::function<void()> wake) const {
  uint64_t id;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled) {
      id = ++state_->next_wake;
      state_->wakes.emplace(id, std::make_shared<std::function<void()>>(std::move(wake)));
      return CancelWatch(state_, id);
    }
  }
  wake();
  return CancelWatch();
}

Deadline::CancelWatch::~CancelWatch() { Reset(); }

Deadline::CancelWatch::CancelWatch(CancelWatch&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.state_.reset();
}

Deadline::CancelWatch& Deadline::CancelWatch::operator=(CancelWatch&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.state_.reset();
  }
  return *this;
}

void Deadline::CancelWatch::Reset() {
  if (auto s = state_.lock()) {
    std::lock_guard lock(s->mu);
    // After a cancel the map is already empty, so this erases nothing.
    s->wakes.erase(id_);
  }
  state_.reset();
}

}  // namespace padwire
