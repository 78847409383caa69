#include "app/pairing/match_code.h"

#include <QRandomGenerator>
#include <QSet>
#include <algorithm>

namespace kavora {
namespace {

// Draws below `bound` (at most 256) without bias: bytes past the last whole multiple of
// `bound` are drawn again.
int UniformBelow(int bound, const RandomByteSource& random) {
  const int limit = 256 - 256 % bound;
  for (;;) {
    int byte = random();
    if (byte < limit) return byte % bound;
  }
}

QString TwoDigits(int n) { return QString::number(n).rightJustified(2, '0'); }

}  // namespace

RandomByteSource SystemRandomBytes() {
  return [] { return static_cast<quint8>(QRandomGenerator::system()->generate() & 0xff); };
}

// Checked by hand: a pattern's "$" also matches before a final line feed.
bool IsMatchCode(const QString& text) {
  if (text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(),
                     [](QChar c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'); });
}

padwire::Result<QString> pairingDisplayCode(const QString& commitment) {
  if (!IsMatchCode(commitment)) {
    return padwire::Error("Invalid argument (commitment): Expected SHA256 hex");
  }
  quint32 n = commitment.left(8).toUInt(nullptr, 16);
  return TwoDigits(static_cast<int>(n % 100));
}

QStringList buildMatchCodeOptions(const QString& code, const RandomByteSource& random) {
  QStringList options{code.rightJustified(2, '0')};
  while (options.size() < 4) {
    // 200 is the largest multiple of 100 that a byte reaches.
    QString drawn = TwoDigits(UniformBelow(100, random));
    if (!options.contains(drawn)) options.append(drawn);
  }
  for (int n = static_cast<int>(options.size()); n >= 2; --n) {
    options.swapItemsAt(UniformBelow(n, random), n - 1);
  }
  return options;
}

}  // namespace kavora
