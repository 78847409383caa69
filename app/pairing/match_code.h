// The two-digit number both screens show for a pairing request, and the four numbers the
// desktop offers to pick from.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>

#include "app/devices/device.h"
#include "firmware/base/error.h"

namespace kavora {

// One uniformly random byte per call.
using RandomByteSource = std::function<quint8()>;
// The system's cryptographically secure source.
RandomByteSource SystemRandomBytes();

// The first eight hex digits as a number, mod 100, two digits. Fails unless `commitment`
// is 64 lower-case hex digits.
padwire::Result<QString> pairingDisplayCode(const QString& commitment);
bool IsMatchCode(const QString& text);

// Four distinct two-digit texts, `code` among them at a random place.
QStringList buildMatchCodeOptions(const QString& code,
                                  const RandomByteSource& random = SystemRandomBytes());

// The pairing request on screen. Two sessions are equal when they are the same request
// of the same generation with the same warnings.
struct PairingSession {
  QString deviceId;
  QString commitment;
  qint64 generation = 0;
  Device device;
  QStringList warnings;

  QString key() const { return deviceId + "|" + commitment; }
  friend bool operator==(const PairingSession& a, const PairingSession& b) {
    return a.deviceId == b.deviceId && a.commitment == b.commitment &&
           a.generation == b.generation && a.warnings == b.warnings;
  }
};

}  // namespace kavora
