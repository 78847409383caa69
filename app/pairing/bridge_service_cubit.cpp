/*
 * Keeps the observable state of the bridge service and of its client connection, and turns start
 * and stop requests into repository calls. Requests pass through a queue that runs one at a time,
 * and their results, like the repository's own status signals, reach listeners through Publish,
 * which drops repeats. ConnectionCubit listens to both the repository and the service state to
 * derive one connected flag. After close() neither cubit emits again.
 */
#include "app/pairing/bridge_service_cubit.h"

#include <QPointer>

namespace kavora {

BridgeServiceState BridgeServiceState::copyWith(std::optional<BridgeServiceStatus> status,
                                                std::optional<bool> busy,
                                                std::optional<QString> error,
                                                bool clearError) const {
  BridgeServiceState next = *this;
  if (status) next.status = *status;
  if (busy) next.busy = *busy;
  // Clearing wins when an error is passed as well; an empty optional otherwise means the field
  // keeps its value.
  if (clearError) {
    next.error.reset();
  } else if (error) {
    next.error = error;
  }
  return next;
}

std::function<BridgeResult<BridgeStartSettings>()> BridgeStartSettingsLoader(
    SettingsRepository settings) {
  // The settings are loaded at each call, not when the loader is made, so a later start sees
  // changed values.
  return [settings] {
    HostSettings host = settings.load();
    PollPolicy policy = host.effectivePolicy();
    return BridgeResult<BridgeStartSettings>::success(
        BridgeStartSettings{host.port, host.mouseSensitivity, host.saveLogsToFile, policy.highMs,
                            policy.normalMs, policy.lowMs});
  };
}

BridgeServiceCubit::BridgeServiceCubit(BridgeRepository* repository, DeviceListCubit* device_lists,
                                       QObject* parent)
    : QObject(parent), repository_(repository), device_lists_(device_lists) {
  qRegisterMetaType<kavora::BridgeServiceState>();
  status_subscription_ = connect(repository_, &BridgeRepository::statusStream, this,
                                 [this](BridgeServiceStatus status) {
                                   // Reaching running clears an old error, while other statuses
                                   // keep it. Busy is left alone, as the running action resets it.
                                   Publish(state_.copyWith(status, std::nullopt, std::nullopt,
                                                           status == BridgeServiceStatus::running));
                                 });
}

void BridgeServiceCubit::Publish(BridgeServiceState next) {
  // The new state is stored before the signal, so a listener that reads the cubit sees the same
  // value it was sent.
  if (closed_ || next == state_) return;
  state_ = std::move(next);
  emit stateChanged(state_);
}

// An action must call its `finished` exactly once, or later requests wait forever. A stop asked
// for during a start runs after that start has been answered.
void BridgeServiceCubit::RunSerialized(Action action, std::function<void()> done) {
  queue_.append({std::move(action), std::move(done)});
  if (!action_running_) RunNext();
}

void BridgeServiceCubit::RunNext() {
  if (queue_.isEmpty()) return;
  auto [action, done] = queue_.takeFirst();
  // Set before the action runs, because the action may finish at once.
  action_running_ = true;
  QPointer<BridgeServiceCubit> self(this);
  action([self, done = std::move(done)] {
    // Runs while the flag is still set, so a start or stop requested inside `done` is queued
    // rather than nested. It may also delete the cubit, hence the check that follows.
    if (done) done();
    if (!self) return;
    self->action_running_ = false;
    self->RunNext();
  });
}

void BridgeServiceCubit::start(std::function<void()> done) {
  RunSerialized(
      [this](std::function<void()> finished) {
        // Shows busy and clears the last error, but keeps the status until the repository answers.
        Publish(state_.copyWith(std::nullopt, true, std::nullopt, true));
        // Must come before the whitelist is read below, as the start passes that list on.
        device_lists_->ensureLoaded();
        QPointer<BridgeServiceCubit> self(this);
        repository_->start(
            DeviceIds(device_lists_->state().whitelist),
            [self, finished](BridgeResult<bool> started) {
              // The cubit may be gone when the answer comes. Only publishing is skipped then;
              // `finished` still runs, so the caller's `done` is reached.
              if (self) {
                if (!started.ok()) {
                  self->Publish({BridgeServiceStatus::error, false, started.error()});
                } else if (started.value()) {
                  self->Publish({BridgeServiceStatus::running, false, std::nullopt});
                } else {
                  self->Publish({BridgeServiceStatus::error, false,
                                 QStringLiteral("Failed to start service")});
                }
              }
              finished();
            });
      },
      std::move(done));
}

void BridgeServiceCubit::stop(std::function<void()> done) {
  RunSerialized(
      [this](std::function<void()> finished) {
        Publish(state_.copyWith(std::nullopt, true, std::nullopt, true));
        QPointer<BridgeServiceCubit> self(this);
        repository_->stop([self, finished](BridgeResult<bool> stopped) {
          if (self) {
            // Only ok() counts here; unlike in start, the value carried is not looked at.
            if (stopped.ok()) {
              self->Publish({BridgeServiceStatus::stopped, false, std::nullopt});
            } else {
              self->Publish({BridgeServiceStatus::error, false, stopped.error()});
            }
          }
          finished();
        });
      },
      std::move(done));
}

void BridgeServiceCubit::syncTrustedClients(BridgeDoneCallback done) {
  // Goes straight to the repository, outside the queue, with the whitelist as it stands now; it
  // neither loads the list nor changes the state.
  repository_->setTrustedClients(DeviceIds(device_lists_->state().whitelist), std::move(done));
}

void BridgeServiceCubit::close() {
  disconnect(status_subscription_);
  // Queued actions still run and call their `done`; only their state changes are dropped.
  closed_ = true;
}

ConnectionCubit::ConnectionCubit(BridgeRepository* repository, BridgeServiceCubit* service,
                                 QObject* parent)
    : QObject(parent), repository_(repository) {
  subscriptions_.append(connect(repository_, &BridgeRepository::nativeConnectedStream, this,
                                &ConnectionCubit::Publish));
  subscriptions_.append(
      connect(repository_, &BridgeRepository::eventStream, this, [this](const BridgeEvent& e) {
        // These events only prompt a fresh read of the repository's flag; the event type itself
        // does not decide the value.
        if (e.type == "connected" || e.type == "disconnected" || e.type == "rejected") {
          Publish(repository_->nativeConnected());
        }
      }));
  subscriptions_.append(connect(
      service, &BridgeServiceCubit::stateChanged, this, [this](const BridgeServiceState& state) {
        // A service that is not running counts as disconnected, even if the repository's flag is
        // still set.
        Publish(state.status == BridgeServiceStatus::running && repository_->nativeConnected());
      }));
}

void ConnectionCubit::Publish(bool connected) {
  // The three sources often report the same change, so equal values are dropped and listeners hear
  // it once.
  if (closed_ || connected == state_) return;
  state_ = connected;
  emit stateChanged(state_);
}

void ConnectionCubit::close() {
  for (const QMetaObject::Connection& c : subscriptions_) disconnect(c);
  subscriptions_.clear();
  closed_ = true;
}

}  // namespace kavora
