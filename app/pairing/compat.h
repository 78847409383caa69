// Whether the phone app, this desktop app or the bridge library is too old for the other
// side, from the versions a pairing request carries.
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

#include "app/devices/device.h"

namespace kavora {

// The desktop app's own version, also sent to the library as the host version.
inline constexpr char kHostAppVersion[] = "1.5.0";

enum class CompatSeverity { soft, force };
// The side that must update.
enum class CompatWhich { client, host, firmware };

struct CompatIssue {
  CompatSeverity severity;
  CompatWhich which;
  QString message;
  friend bool operator==(const CompatIssue&, const CompatIssue&) = default;
};

std::optional<CompatIssue> evaluateClient(const QString& clientVersion,
                                          const QString& hostMinClient,
                                          const QString& hostRecommendedClient);
// `firmwareVersion` is the library's version; empty counts as this app's version.
std::optional<CompatIssue> evaluateHostSelf(const QString& firmwareVersion,
                                            const QString& minFirmware, const QString& minHost,
                                            const QString& recommendedFirmware,
                                            const QString& recommendedHost);

struct CompatState {
  QList<CompatIssue> issues;
  QList<CompatIssue> forceIssues() const;
  friend bool operator==(const CompatState&, const CompatState&) = default;
};

class CompatCubit : public QObject {
  Q_OBJECT

 public:
  // `firmwareVersion` gives the library version the bridge last reported.
  explicit CompatCubit(std::function<QString()> firmwareVersion, QObject* parent = nullptr);

  const CompatState& state() const { return state_; }
  // `which` is the side an "incompatible" event names ("client", "host", "firmware"), or
  // empty.
  void applyPeerCompat(const Device& device, const QString& which = QString());
  std::optional<CompatIssue> evaluateClient(const Device& device) const;
  std::optional<CompatIssue> evaluateHostSelf(const Device& device) const;

 signals:
  void stateChanged(const kavora::CompatState& state);

 private:
  std::function<QString()> firmware_version_;
  std::optional<CompatIssue> last_client_issue_;
  std::optional<CompatIssue> last_host_issue_;
  CompatState state_;
};

}  // namespace kavora
