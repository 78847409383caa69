/*
 * Builds the answers of a method call, delivers at most one per call and checks arguments by their
 * exact QVariant type. Copies of a MethodReply share one slot, which holds the sink until the
 * first answer takes it. The Arg functions return nullopt rather than convert, and IsCodecValue
 * walks nested containers to accept or refuse a value as a whole.
 */
#include "app/ui/shell/method_call.h"

#include <QVariantHash>
#include <QVariantList>
#include <limits>

namespace kavora {

MethodAnswer MethodAnswer::Value(QVariant value) {
  MethodAnswer a;
  a.value = std::move(value);
  return a;
}

MethodAnswer MethodAnswer::Error(QString code, QString message, QVariant details) {
  MethodAnswer a;
  a.kind = Kind::kError;
  a.code = std::move(code);
  a.message = std::move(message);
  a.details = std::move(details);
  return a;
}

MethodAnswer MethodAnswer::NotImplemented(const QString& method) {
  MethodAnswer a;
  a.kind = Kind::kNotImplemented;
  a.message = method;
  return a;
}

MethodReply::MethodReply(Sink sink) : slot_(std::make_shared<Slot>()) {
  slot_->sink = std::move(sink);
}

void MethodReply::Send(MethodAnswer answer) const {
  if (slot_->answered) return;
  // Marked before the sink runs, so a sink that answers again through a copy returns at once
  // instead of recursing.
  slot_->answered = true;
  Sink sink = std::move(slot_->sink);
  if (sink) sink(std::move(answer));
}

bool MethodReply::answered() const { return slot_->answered; }

bool IsCodecValue(const QVariant& value) {
  switch (value.typeId()) {
    // An invalid QVariant and a nullptr both count as the codec's null.
    case QMetaType::UnknownType:
    case QMetaType::Nullptr:
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::QString:
      return true;
    case QMetaType::QVariantList:
      for (const QVariant& v : value.toList()) {
        if (!IsCodecValue(v)) return false;
      }
      return true;
    case QMetaType::QVariantMap:
      for (const QVariant& v : value.toMap()) {
        if (!IsCodecValue(v)) return false;
      }
      return true;
    case QMetaType::QVariantHash:
      for (const QVariant& v : value.toHash()) {
        if (!IsCodecValue(v)) return false;
      }
      return true;
    // A double ends here too, so a list holding 1.5 is refused whole.
    default:
      return false;
  }
}

std::optional<bool> ArgBool(const QVariant& value) {
  if (value.typeId() != QMetaType::Bool) return std::nullopt;
  return value.toBool();
}

std::optional<qint64> ArgInt(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
      return value.toLongLong();
    case QMetaType::ULongLong: {
      const qulonglong v = value.toULongLong();
      // Past the signed maximum the cast would turn negative: 9223372036854775808 would become
      // -9223372036854775808.
      if (v > static_cast<qulonglong>(std::numeric_limits<qint64>::max())) return std::nullopt;
      return static_cast<qint64>(v);
    }
    default:
      return std::nullopt;
  }
}

std::optional<QString> ArgString(const QVariant& value) {
  if (value.typeId() != QMetaType::QString) return std::nullopt;
  return value.toString();
}

std::optional<QVariantMap> ArgMap(const QVariant& value) {
  if (value.typeId() == QMetaType::QVariantMap) return value.toMap();
  if (value.typeId() == QMetaType::QVariantHash) {
    // Copied entry by entry, so callers get one map type, ordered by key, whichever container came
    // in.
    QVariantMap map;
    const QVariantHash hash = value.toHash();
    for (auto it = hash.begin(); it != hash.end(); ++it) map.insert(it.key(), it.value());
    return map;
  }
  return std::nullopt;
}

}  // namespace kavora
