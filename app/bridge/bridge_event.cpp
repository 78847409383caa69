/*
 * Splits a line at "|" and lets the number of parts decide which position holds which field; the
 * message text is never copied.
 */
#include "app/bridge/bridge_event.h"

#include <QStringList>

namespace kavora {

std::optional<BridgeEvent> BridgeEvent::parse(const QString& line) {
  const QStringList parts = line.split(QLatin1Char('|'));
  const qsizetype n = parts.size();
  BridgeEvent e;
  // value() gives an empty string past the end, so short lines need no length check here.
  e.type = parts.value(0);
  e.deviceId = parts.value(1);
  e.deviceName = parts.value(2);
  if (n >= 5 && n <= 9) {
    // The message between the name and the version may itself hold "|".
    e.clientVersion = parts.value(n - 1);
    return e;
  }
  if (n < 10) return e;
  e.clientVersion = parts.value(4);
  e.minHost = parts.value(5);
  e.minFirmware = parts.value(6);
  e.recommendedHost = parts.value(7);
  e.recommendedFirmware = parts.value(8);
  e.which = parts.value(9);
  if (n >= 12) {
    e.hostMinClient = parts.value(10);
    e.hostRecommendedClient = parts.value(11);
  }
  if (n >= 13) e.matchCode = parts.value(12);
  if (n >= 14) {
    bool number = false;
    // Only the check counts; the number is not kept.
    parts[13].toULongLong(&number);
    if (!number) return std::nullopt;
  }
  return e;
}

}  // namespace kavora
