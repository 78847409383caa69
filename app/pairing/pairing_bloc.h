// Turns the library's pairing requests into what the home screen shows (the number-match
// dialog, a forced-update notice, or nothing), approves or rejects phones in the library
// and keeps the device lists and the library's trusted ids in step.
#pragma once

#include <QObject>
#include <QString>
#include <optional>
#include <variant>

#include "app/bridge/bridge_event.h"
#include "app/bridge/bridge_repository.h"
#include "app/devices/device.h"
#include "app/devices/device_list_cubit.h"
#include "app/pairing/bridge_service_cubit.h"
#include "app/pairing/compat.h"
#include "app/pairing/match_code.h"

namespace kavora {

struct PairingIdle {
  friend bool operator==(const PairingIdle&, const PairingIdle&) = default;
};
struct PairingShowNumberMatch {
  PairingSession session;
  friend bool operator==(const PairingShowNumberMatch&, const PairingShowNumberMatch&) = default;
};
struct PairingWrongPin {
  QString message = QStringLiteral("Wrong PIN");
  friend bool operator==(const PairingWrongPin&, const PairingWrongPin&) = default;
};
struct PairingCompatRequired {
  QList<CompatIssue> issues;  // all forced
  friend bool operator==(const PairingCompatRequired&, const PairingCompatRequired&) = default;
};
using PairingState =
    std::variant<PairingIdle, PairingShowNumberMatch, PairingWrongPin, PairingCompatRequired>;

struct PairingBridgeEvent {
  BridgeEvent event;
};
// The full match code, or the picked two-digit text (see pairingPickValue).
struct PairingCodeSelected {
  QString value;
};
struct PairingUserRejected {};
struct PairingCompatAcknowledged {};
struct PairingServiceStopped {};
struct PairingWrongPinDismissed {};
using PairingEvent =
    std::variant<PairingBridgeEvent, PairingCodeSelected, PairingUserRejected,
                 PairingCompatAcknowledged, PairingServiceStopped, PairingWrongPinDismissed>;

// The device a session event introduces (its "which" is not carried over).
Device toDevice(const BridgeEvent& event);
// What the dialog sends for a picked number: the full commitment when the pick is the
// session's display code, else the picked text, which the library refuses.
QString pairingPickValue(const PairingSession& session, const QString& picked);

class PairingBloc : public QObject {
  Q_OBJECT

 public:
  PairingBloc(BridgeRepository* repository, CompatCubit* compat, DeviceListCubit* device_lists,
              BridgeServiceCubit* service, QObject* parent = nullptr);

  const PairingState& state() const { return state_; }
  const std::optional<PairingSession>& session() const { return session_; }

  // Each event's handling starts at once, also while an earlier one still waits for the
  // bridge; a newer pairing request makes an older waiting one drop its result.
  void add(const PairingEvent& event);
  void close();

 signals:
  void stateChanged(const kavora::PairingState& state);
  // A picked code whose approval publishes no state: the library call failed (the state
  // stays on the request), or the library approved the phone but it could not be saved
  // (`phone_approved`).
  void approvalFailed(qint64 generation, bool phone_approved, const QString& message);

 private:
  void OnBridgeEvent(const BridgeEvent& event);
  void OnPending(const BridgeEvent& event);
  void OnCodeSelected(const QString& value);
  void OnUserRejected();
  void ClearSession();
  void Publish(PairingState next);
  // After the library's answer: block the phone and resend the trusted ids; `then` runs
  // when both succeeded.
  void BlockAndSync(const Device& device, std::function<void()> then);

  BridgeRepository* repository_;
  CompatCubit* compat_;
  DeviceListCubit* device_lists_;
  QList<QMetaObject::Connection> subscriptions_;
  qint64 generation_ = 0;
  std::optional<PairingSession> session_;
  // The generation of the session whose picked code is with the library: a second pick of
  // the same dialog (a double click) is not sent again.
  std::optional<qint64> approving_;
  PairingState state_;
  bool closed_ = false;
};

}  // namespace kavora

Q_DECLARE_METATYPE(kavora::PairingState)
