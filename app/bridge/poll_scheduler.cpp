/*
 * Runs named jobs from one timer per tier, and keeps a timer only while its tier has a job.
 * Registering a job appends it to the shared list and runs it; after that, each tick of its timer
 * walks a copy of the list and passes the jobs of that tier to runJob. That is the single gate: it
 * skips a job that has left the list or whose last run has not yet reported its end.
 */
#include "app/bridge/poll_scheduler.h"

#include <QPointer>
#include <QTimer>

namespace kavora {

struct PollScheduler::Job {
  QString name;
  PollTier tier;
  Run run;
  // Stays true from the start of a run until its finished callback is called; a run that never
  // calls it keeps its job from starting again.
  bool busy = false;
};

PollScheduler::PollScheduler(QObject* parent) : PollScheduler(Intervals{}, parent) {}

PollScheduler::PollScheduler(Intervals intervals, QObject* parent)
    : QObject(parent), intervals_(intervals) {}

PollScheduler::~PollScheduler() { dispose(); }

void PollScheduler::registerJob(const QString& name, PollTier tier, Run run) {
  // Names stay unique in the list because the old holder goes first. If it was alone in its tier,
  // its timer goes too and a new one starts a full interval.
  unregister(name);
  auto job = std::make_shared<Job>(Job{name, tier, std::move(run)});
  jobs_.append(job);
  const int index = static_cast<int>(tier);
  if (timers_[index] == nullptr) {
    auto* timer = new QTimer(this);
    const std::chrono::milliseconds interval = tier == PollTier::high     ? intervals_.high
                                               : tier == PollTier::normal ? intervals_.normal
                                                                          : intervals_.low;
    timer->setInterval(interval);
    connect(timer, &QTimer::timeout, this, [this, tier] { tick(tier); });
    timer->start();
    timers_[index] = timer;
  }
  // Comes after the append, because runJob ignores a job that is not in the list.
  runJob(job);
}

void PollScheduler::unregister(const QString& name) {
  jobs_.removeIf([&](const std::shared_ptr<Job>& job) { return job->name == name; });
  for (PollTier tier : {PollTier::high, PollTier::normal, PollTier::low}) {
    const int index = static_cast<int>(tier);
    if (timers_[index] == nullptr) continue;
    const bool used = std::any_of(jobs_.begin(), jobs_.end(), [&](const std::shared_ptr<Job>& job) {
      return job->tier == tier;
    });
    if (!used) {
      delete timers_[index];
      timers_[index] = nullptr;
    }
  }
}

void PollScheduler::dispose() {
  for (QTimer*& timer : timers_) {
    delete timer;
    timer = nullptr;
  }
  jobs_.clear();
}

bool PollScheduler::hasJob(const QString& name) const {
  return std::any_of(jobs_.begin(), jobs_.end(),
                     [&](const std::shared_ptr<Job>& job) { return job->name == name; });
}

bool PollScheduler::hasTimer(PollTier tier) const {
  return timers_[static_cast<int>(tier)] != nullptr;
}

void PollScheduler::tick(PollTier tier) {
  // A run may register or unregister jobs, which changes jobs_ in the middle of the loop; the copy
  // keeps the iteration valid.
  const QList<std::shared_ptr<Job>> snapshot = jobs_;
  for (const std::shared_ptr<Job>& job : snapshot) {
    if (job->tier == tier) runJob(job);
  }
}

void PollScheduler::runJob(const std::shared_ptr<Job>& job) {
  // The list is searched by pointer, not by name, so a job replaced during a tick is skipped
  // although its successor has the same name.
  if (!jobs_.contains(job) || job->busy) return;
  // Set before the call, since a run may finish before it returns; set afterwards, the flag would
  // stay true for good.
  job->busy = true;
  // The job object outlives its removal while a run holds it, so a late finish is harmless.
  job->run([job] { job->busy = false; });
}

}  // namespace kavora
