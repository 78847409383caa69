/*
 * Reads a version text into three numbers and compares two of them part by part from the left, so
 * 1.10.0 ranks above 1.9.0 and "1.5" equals "1.5.0-beta".
 */
#include "app/pairing/sem_ver.h"

#include <QRegularExpression>
#include <QStringList>

namespace kavora {
namespace {

quint32 ReadPart(const QString& part) {
  if (part.isEmpty()) return 0;
  for (QChar c : part) {
    if (c < '0' || c > '9') return 0;
  }
  bool ok = false;
  quint32 value = part.toUInt(&ok, 10);
  return ok ? value : 0;
}

}  // namespace

std::array<quint32, 3> SemVer::parse(const QString& text) {
  QString core = text.trimmed();
  if (core.startsWith('v') || core.startsWith('V')) core.remove(0, 1);
  // Cut before splitting: otherwise the last part of "1.5.3-beta" would be "3-beta" and count as
  // 0.
  qsizetype cut = core.indexOf(QRegularExpression("[-+]"));
  if (cut >= 0) core.truncate(cut);
  QStringList parts = core.split('.');
  std::array<quint32, 3> out{0, 0, 0};
  for (int i = 0; i < 3 && i < parts.size(); ++i) out[i] = ReadPart(parts[i]);
  return out;
}

int SemVer::compare(const QString& a, const QString& b) {
  std::array<quint32, 3> x = parse(a), y = parse(b);
  for (int i = 0; i < 3; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

}  // namespace kavora
