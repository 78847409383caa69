/*
 * Compares the versions a peer sends with its minimums and recommendations and turns a shortfall
 * into an issue with a message for the user. The two free functions each return at most one issue,
 * the first that applies, checking forced updates before recommended ones. The cubit runs both on
 * one device, fills in a generic issue for a side the peer named, and merges the results into one
 * published state. Callers can read state() right after applyPeerCompat, since the signal is only
 * emitted on a change.
 */
#include "app/pairing/compat.h"

#include "app/pairing/sem_ver.h"

namespace kavora {

std::optional<CompatIssue> evaluateClient(const QString& clientVersion,
                                          const QString& hostMinClient,
                                          const QString& hostRecommendedClient) {
  // An unknown version or a missing minimum gives no verdict at all, so a recommendation alone is
  // ignored: "1.0.0" with minimum "" and recommended "2.0.0" yields nothing.
  if (clientVersion.isEmpty() || hostMinClient.isEmpty()) return std::nullopt;
  if (SemVer::needsForceUpdate(clientVersion, hostMinClient)) {
    return CompatIssue{CompatSeverity::force, CompatWhich::client,
                       "Phone app v" + clientVersion +
                           " is too old. Update Kavora on the phone to v" + hostMinClient + "+."};
  }
  // Reached only with the minimum met: 1.5.0 against minimum 1.5.0 and recommended 1.6.0 gives the
  // soft issue, 1.6.0 gives none.
  if (!hostRecommendedClient.isEmpty() &&
      SemVer::needsSoftUpdate(clientVersion, hostMinClient, hostRecommendedClient)) {
    return CompatIssue{CompatSeverity::soft, CompatWhich::client,
                       "Phone app update recommended (v" + hostRecommendedClient +
                           "). Ask the user to update Kavora."};
  }
  return std::nullopt;
}

// The order of the four checks decides which issue is reported when several apply: forced host,
// forced firmware, soft host, soft firmware. With the app at 1.5.0, minHost 2.0.0 and minFirmware
// 9.0.0, only the host issue comes back.
std::optional<CompatIssue> evaluateHostSelf(const QString& firmwareVersion,
                                            const QString& minFirmware, const QString& minHost,
                                            const QString& recommendedFirmware,
                                            const QString& recommendedHost) {
  const QString host = kHostAppVersion;
  const QString firmware = firmwareVersion.isEmpty() ? host : firmwareVersion;
  if (!minHost.isEmpty() && SemVer::needsForceUpdate(host, minHost)) {
    return CompatIssue{
        CompatSeverity::force, CompatWhich::host,
        "This Kavora PC app (v" + host + ") is outdated. Update to v" + minHost + "+."};
  }
  if (!minFirmware.isEmpty() && SemVer::needsForceUpdate(firmware, minFirmware)) {
    return CompatIssue{
        CompatSeverity::force, CompatWhich::firmware,
        "Kavora PC firmware (v" + firmware + ") is outdated. Update to v" + minFirmware + "+."};
  }
  // A missing minimum becomes 0.0.0, so a recommendation alone is enough here, unlike in
  // evaluateClient.
  if (!recommendedHost.isEmpty() &&
      SemVer::needsSoftUpdate(host, minHost.isEmpty() ? "0.0.0" : minHost, recommendedHost)) {
    return CompatIssue{CompatSeverity::soft, CompatWhich::host,
                       "Kavora PC update recommended (v" + recommendedHost + ")."};
  }
  if (!recommendedFirmware.isEmpty() &&
      SemVer::needsSoftUpdate(firmware, minFirmware.isEmpty() ? "0.0.0" : minFirmware,
                              recommendedFirmware)) {
    return CompatIssue{CompatSeverity::soft, CompatWhich::firmware,
                       "Firmware update recommended (v" + recommendedFirmware + ")."};
  }
  return std::nullopt;
}

QList<CompatIssue> CompatState::forceIssues() const {
  QList<CompatIssue> out;
  for (const CompatIssue& issue : issues) {
    if (issue.severity == CompatSeverity::force) out.append(issue);
  }
  return out;
}

CompatCubit::CompatCubit(std::function<QString()> firmwareVersion, QObject* parent)
    : QObject(parent), firmware_version_(std::move(firmwareVersion)) {}

std::optional<CompatIssue> CompatCubit::evaluateClient(const Device& device) const {
  return kavora::evaluateClient(device.clientVersion, device.hostMinClient,
                                device.hostRecommendedClient);
}

std::optional<CompatIssue> CompatCubit::evaluateHostSelf(const Device& device) const {
  // The callback is asked at each evaluation, so a version reported later is picked up; an unset
  // callback gives the empty version.
  return kavora::evaluateHostSelf(firmware_version_ ? firmware_version_() : QString(),
                                  device.minFirmware, device.minHost, device.recommendedFirmware,
                                  device.recommendedHost);
}

void CompatCubit::applyPeerCompat(const Device& device, const QString& which) {
  std::optional<CompatIssue> client_issue = evaluateClient(device);
  std::optional<CompatIssue> host_issue = evaluateHostSelf(device);
  last_client_issue_ = client_issue;
  last_host_issue_ = host_issue;
  // The peer's word counts when the local comparison finds nothing. An issue found here, even a
  // soft one, keeps the generic forced one out.
  if (which == "client" && !client_issue) {
    client_issue = CompatIssue{CompatSeverity::force, CompatWhich::client,
                               "Phone app is outdated for this Kavora PC host. Update Kavora "
                               "on the phone."};
  }
  // host_issue holds either a host or a firmware issue, so one already found for either keeps the
  // generic one out.
  if ((which == "host" || which == "firmware") && !host_issue) {
    host_issue = which == "firmware"
                     ? CompatIssue{CompatSeverity::force, CompatWhich::firmware,
                                   "Kavora PC firmware is outdated for the connecting phone."}
                     : CompatIssue{CompatSeverity::force, CompatWhich::host,
                                   "This Kavora PC app is outdated for the connecting phone."};
  }
  // One issue per side, a forced one winning over a soft one; forced issues first.
  QList<CompatIssue> kept;
  for (const std::optional<CompatIssue>& issue : {host_issue, client_issue}) {
    if (!issue) continue;
    auto same = std::find_if(kept.begin(), kept.end(),
                             [&](const CompatIssue& k) { return k.which == issue->which; });
    if (same == kept.end()) {
      kept.append(*issue);
    } else if (issue->severity == CompatSeverity::force &&
               same->severity != CompatSeverity::force) {
      *same = *issue;
    }
  }
  // Stable, so that host stays before client within one severity. A soft host issue and a forced
  // client issue end up as client, host.
  std::stable_partition(kept.begin(), kept.end(), [](const CompatIssue& issue) {
    return issue.severity == CompatSeverity::force;
  });
  CompatState next{kept};
  // Equality covers severity, side and message, so a repeated request with the same outcome emits
  // nothing.
  if (next == state_) return;
  state_ = std::move(next);
  emit stateChanged(state_);
}

}  // namespace kavora
