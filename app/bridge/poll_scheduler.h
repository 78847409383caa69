// Runs named periodic jobs by tier; a job never runs twice at once.
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>

class QTimer;

namespace kavora {

enum class PollTier { high, normal, low };

class PollScheduler : public QObject {
  Q_OBJECT

 public:
  // A run gets the callback that marks it finished; it may call it later, on this thread.
  using Run = std::function<void(std::function<void()> finished)>;

  struct Intervals {
    std::chrono::milliseconds high{250};
    std::chrono::milliseconds normal{1000};
    std::chrono::milliseconds low{15000};
  };

  explicit PollScheduler(QObject* parent = nullptr);
  explicit PollScheduler(Intervals intervals, QObject* parent = nullptr);
  ~PollScheduler() override;

  // Replaces any job of that name and runs the new one once at once.
  void registerJob(const QString& name, PollTier tier, Run run);
  void unregister(const QString& name);
  void dispose();

  bool hasJob(const QString& name) const;
  bool hasTimer(PollTier tier) const;

 private:
  struct Job;
  void tick(PollTier tier);
  void runJob(const std::shared_ptr<Job>& job);

  Intervals intervals_;
  QList<std::shared_ptr<Job>> jobs_;  // insertion order
  QTimer* timers_[3] = {nullptr, nullptr, nullptr};
};

}  // namespace kavora
