// One session event of the bridge library in the app's form.
#pragma once

#include <QMetaType>
#include <QString>
#include <optional>

namespace kavora {

struct BridgeEvent {
  QString type;
  QString deviceId;
  QString deviceName;
  QString clientVersion;
  QString minHost;
  QString minFirmware;
  QString recommendedHost;
  QString recommendedFirmware;
  QString which;
  QString hostMinClient;
  QString hostRecommendedClient;
  QString matchCode;

  // Reads one "|"-joined event line; lines with fewer fields than the library writes
  // today (older libraries) fill what they carry and leave the rest empty. No event when
  // the session generation (the 14th field) is present but not a number.
  static std::optional<BridgeEvent> parse(const QString& line);

  friend bool operator==(const BridgeEvent&, const BridgeEvent&) = default;
};

}  // namespace kavora

Q_DECLARE_METATYPE(kavora::BridgeEvent)
