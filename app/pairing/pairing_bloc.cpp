/*
 * Drives a pairing request from the bridge event through the number dialog to an approved or
 * blocked phone. Bridge events, service changes and user actions enter through add(), and
 * repository answers come back through callbacks that first check that the object still exists. A
 * new request or an ended session raises a counter, so a generation stands for one request. On
 * approval and on blocking, the local list is changed first and the trusted ids are sent next; the
 * state returns to idle only if that succeeds.
 */
#include "app/pairing/pairing_bloc.h"

#include <QDebug>
#include <QPointer>

namespace kavora {

Device toDevice(const BridgeEvent& event) {
  Device device;
  device.deviceId = event.deviceId;
  device.deviceName = event.deviceName;
  device.clientVersion = event.clientVersion;
  device.minHost = event.minHost;
  device.minFirmware = event.minFirmware;
  device.recommendedHost = event.recommendedHost;
  device.recommendedFirmware = event.recommendedFirmware;
  device.hostMinClient = event.hostMinClient;
  device.hostRecommendedClient = event.hostRecommendedClient;
  device.matchCode = event.matchCode;
  return device;
}

// Gives the full commitment for the right number and the picked text unchanged otherwise. For a
// commitment starting with 00000007, "07" returns the commitment and "12" returns "12". The
// comparison is on text, so "7" does not match.
QString pairingPickValue(const PairingSession& session, const QString& picked) {
  padwire::Result<QString> code = pairingDisplayCode(session.commitment);
  return code.ok() && *code == picked ? session.commitment : picked;
}

PairingBloc::PairingBloc(BridgeRepository* repository, CompatCubit* compat,
                         DeviceListCubit* device_lists, BridgeServiceCubit* service,
                         QObject* parent)
    : QObject(parent), repository_(repository), compat_(compat), device_lists_(device_lists) {
  qRegisterMetaType<kavora::PairingState>();
  subscriptions_.append(connect(repository_, &BridgeRepository::eventStream, this,
                                [this](const BridgeEvent& e) { add(PairingBridgeEvent{e}); }));
  subscriptions_.append(connect(service, &BridgeServiceCubit::stateChanged, this,
                                [this](const BridgeServiceState& s) {
                                  // Every status other than running ends the session, not only
                                  // stopped.
                                  if (s.status != BridgeServiceStatus::running) {
                                    add(PairingServiceStopped{});
                                  }
                                }));
}

// Answers to repository calls already made can still arrive after this; closed_ makes Publish drop
// any state they bring.
void PairingBloc::close() {
  for (const QMetaObject::Connection& c : subscriptions_) disconnect(c);
  subscriptions_.clear();
  closed_ = true;
}

void PairingBloc::Publish(PairingState next) {
  if (closed_ || next == state_) return;
  state_ = std::move(next);
  emit stateChanged(state_);
}

// Raising the generation makes earlier ones stale: OnPending can tell that its request ended while
// it was working, and an old approving_ cannot match the next session.
void PairingBloc::ClearSession() {
  session_.reset();
  ++generation_;
}

void PairingBloc::add(const PairingEvent& event) {
  if (closed_) return;
  if (const auto* e = std::get_if<PairingBridgeEvent>(&event)) {
    OnBridgeEvent(e->event);
  } else if (const auto* e = std::get_if<PairingCodeSelected>(&event)) {
    OnCodeSelected(e->value);
  } else if (std::holds_alternative<PairingUserRejected>(event)) {
    OnUserRejected();
  } else if (std::holds_alternative<PairingCompatAcknowledged>(event)) {
    // Acts only while the notice is showing, so a late acknowledgement cannot close a number
    // dialog that has taken its place.
    if (std::holds_alternative<PairingCompatRequired>(state_)) Publish(PairingIdle{});
  } else if (std::holds_alternative<PairingServiceStopped>(event)) {
    ClearSession();
    Publish(PairingIdle{});
  } else if (std::holds_alternative<PairingWrongPinDismissed>(event)) {
    if (std::holds_alternative<PairingWrongPin>(state_)) Publish(PairingIdle{});
  }
}

void PairingBloc::OnBridgeEvent(const BridgeEvent& event) {
  if (event.type == "pending") {
    OnPending(event);
  } else if (event.type == "disconnected" || event.type == "rejected") {
    // The wrong-number notice stays until it is dismissed, even when the phone's disconnect or
    // rejection follows.
    if (std::holds_alternative<PairingWrongPin>(state_)) return;
    ClearSession();
    Publish(PairingIdle{});
  } else if (event.type == "incompatible") {
    compat_->applyPeerCompat(toDevice(event), event.which);
    // The state is already updated for this event when applyPeerCompat returns. Soft issues alone
    // leave the pairing state as it is.
    QList<CompatIssue> forced = compat_->state().forceIssues();
    if (!forced.isEmpty()) Publish(PairingCompatRequired{forced});
  } else if (event.type == "connected") {
    ClearSession();
    Publish(PairingIdle{});
  }
}

void PairingBloc::OnPending(const BridgeEvent& event) {
  // Dropped without an answer to the phone. A session therefore has a commitment that
  // pairingDisplayCode accepts.
  if (!IsMatchCode(event.matchCode) || event.deviceId.isEmpty()) return;
  const Device device = toDevice(event);
  const QString key = event.deviceId + "|" + event.matchCode;
  if (const auto* shown = std::get_if<PairingShowNumberMatch>(&state_)) {
    // Returning before the counter moves keeps the session, its warnings and an approval under way
    // intact when the same request is repeated.
    if (shown->session.key() == key) return;
  }
  const qint64 generation = ++generation_;
  compat_->applyPeerCompat(device);
  std::optional<CompatIssue> client_issue = compat_->evaluateClient(device);
  std::optional<CompatIssue> host_issue = compat_->evaluateHostSelf(device);

  QList<CompatIssue> forced;
  for (const auto& issue : {host_issue, client_issue}) {
    if (issue && issue->severity == CompatSeverity::force) forced.append(*issue);
  }
  // Becomes null when this object is destroyed, which lets the callbacks below do nothing in that
  // case.
  QPointer<PairingBloc> self(this);
  if (!forced.isEmpty()) {
    repository_->reject(device.deviceId, [self, forced](BridgeResult<bool> rejected) {
      if (!self || !rejected.ok()) return;
      self->ClearSession();
      self->Publish(PairingCompatRequired{forced});
    });
    return;
  }
  QStringList warnings;
  for (const auto& issue : {client_issue, host_issue}) {
    if (issue && issue->severity == CompatSeverity::soft) warnings.append(issue->message);
  }
  const QString action = device_lists_->actionFor(device.deviceId);
  // The calls above can lead back into this object, for example through a slot on the compat
  // signal. If that ended or replaced the request, the generation has moved on and this one must
  // not be shown.
  if (generation_ != generation) return;
  // Refused without being shown; the phone then goes through the same blocking step as when the
  // user refuses it.
  if (action == "reject") {
    repository_->reject(device.deviceId, [self, device](BridgeResult<bool> rejected) {
      if (!self || !rejected.ok()) return;
      self->BlockAndSync(device, [self] {
        self->ClearSession();
        self->Publish(PairingIdle{});
      });
    });
    return;
  }
  // Set before publishing, because a slot may answer the new state at once with a picked code and
  // OnCodeSelected needs the session.
  session_ = PairingSession{device.deviceId, event.matchCode, generation, device, warnings};
  Publish(PairingShowNumberMatch{*session_});
}

// `then` runs only if the phone was stored and the library took the ids; after either failure the
// state stays as it was. The ids sent are the whitelist as it stands after the blacklist change.
void PairingBloc::BlockAndSync(const Device& device, std::function<void()> then) {
  if (padwire::Error error = device_lists_->addToBlacklist(device)) {
    qWarning().noquote() << "[pairing]" << QString::fromStdString(error.message());
    return;
  }
  QPointer<PairingBloc> self(this);
  repository_->setTrustedClients(DeviceIds(device_lists_->state().whitelist),
                                 [self, then = std::move(then)](BridgeDone synced) {
                                   if (self && synced.ok()) then();
                                 });
}

void PairingBloc::OnCodeSelected(const QString& value) {
  // One approval at a time for each generation: a second pick is ignored while the first is
  // unanswered.
  if (!session_ || approving_ == session_->generation) return;
  // Copied, since session_ may be reset or replaced before the answer comes.
  const PairingSession session = *session_;
  approving_ = session.generation;
  QPointer<PairingBloc> self(this);
  repository_->approve(session.deviceId, value, [self, session](BridgeResult<bool> approved) {
    if (!self) return;
    if (!approved.ok()) {
      // The dialog stays up with its session, and may be picked from again.
      if (self->approving_ == session.generation) self->approving_.reset();
      emit self->approvalFailed(session.generation, false, approved.error());
      return;
    }
    // An ok result holding false is a refused number rather than a failed call, so the session
    // ends instead of staying open for another pick.
    if (!approved.value()) {
      self->approving_.reset();
      self->ClearSession();
      self->Publish(PairingWrongPin{});
      return;
    }
    if (padwire::Error error = self->device_lists_->addToWhitelist(session.device)) {
      const QString message = QString::fromStdString(error.message());
      qWarning().noquote() << "[pairing]" << message;
      // The flag is true because the library has approved the phone and only storing it failed;
      // the failed call above sends false.
      emit self->approvalFailed(session.generation, true, message);
      return;
    }
    self->repository_->setTrustedClients(DeviceIds(self->device_lists_->state().whitelist),
                                         [self](BridgeDone synced) {
                                           if (!self || !synced.ok()) return;
                                           self->ClearSession();
                                           self->Publish(PairingIdle{});
                                         });
  });
}

void PairingBloc::OnUserRejected() {
  if (!session_) {
    Publish(PairingIdle{});
    return;
  }
  const Device device = session_->device;
  QPointer<PairingBloc> self(this);
  repository_->reject(device.deviceId, [self, device](BridgeResult<bool> rejected) {
    if (!self || !rejected.ok()) return;
    // The phone is blocked only after the refusal went through. If that call fails, nothing is
    // stored and the session remains, so the user can refuse again.
    self->BlockAndSync(device, [self] {
      self->ClearSession();
      self->Publish(PairingIdle{});
    });
  });
}

}  // namespace kavora
