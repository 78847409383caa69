// Window method calls and engine channels share one value model: one argument of the
// standard codec (null, bool, integer, string, list, string-keyed map) and one answer,
// which is a value, an error {code, message, details} or "not implemented".
#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

namespace kavora {

struct MethodAnswer {
  enum class Kind { kValue, kError, kNotImplemented };

  static MethodAnswer Value(QVariant value = QVariant());
  static MethodAnswer Error(QString code, QString message, QVariant details = QVariant());
  // The receiver handles no method of this name; the name is the answer's message.
  static MethodAnswer NotImplemented(const QString& method);

  bool is_value() const { return kind == Kind::kValue; }
  bool is_error() const { return kind == Kind::kError; }
  bool is_not_implemented() const { return kind == Kind::kNotImplemented; }

  Kind kind = Kind::kValue;
  QVariant value;
  QString code;
  QString message;
  QVariant details;
};

// The answering end of one call. Copies share one slot: only the first answer is delivered,
// so a handler that answers twice (or a copy kept after answering) cannot confuse the caller.
class MethodReply {
 public:
  using Sink = std::function<void(MethodAnswer)>;
  explicit MethodReply(Sink sink);

  void Send(MethodAnswer answer) const;
  void Success(QVariant value = QVariant()) const { Send(MethodAnswer::Value(std::move(value))); }
  void Error(QString code, QString message, QVariant details = QVariant()) const {
    Send(MethodAnswer::Error(std::move(code), std::move(message), std::move(details)));
  }
  bool answered() const;

 private:
  struct Slot {
    Sink sink;
    bool answered = false;
  };
  std::shared_ptr<Slot> slot_;
};

using MethodHandler =
    std::function<void(const QString& method, const QVariant& argument, MethodReply reply)>;
using AnswerCallback = std::function<void(const MethodAnswer&)>;

// True for the standard codec's values only; nested lists and maps are checked throughout.
bool IsCodecValue(const QVariant& value);

// Exact type checks for arguments: the text "no" is not a bool, "250" or 250.0 is not an
// integer. A QVariantHash is accepted as a string-keyed map as well.
std::optional<bool> ArgBool(const QVariant& value);
std::optional<qint64> ArgInt(const QVariant& value);
std::optional<QString> ArgString(const QVariant& value);
std::optional<QVariantMap> ArgMap(const QVariant& value);

}  // namespace kavora
