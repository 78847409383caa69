// The bridge worker: the one thread that owns the library binding and makes every
// library call, one command at a time, answering each command with one reply and
// pushing session events and service state back as messages.
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QThread;

namespace kavora {

class PadwireBindings;

class BridgeWorker : public QObject {
  Q_OBJECT

 public:
  // The texts the worker answers with.
  static constexpr char kFirmwareNotLoaded[] = "Firmware not loaded";

  // How the worker finds the cause of a failed start (start_failure.h); replaceable in
  // tests.
  struct Diagnostics {
    std::function<int(int port)> probe_udp_port;  // 0 or the bind's errno
    std::function<bool()> avahi_reachable;
  };
  static Diagnostics SystemDiagnostics();

  explicit BridgeWorker(QObject* parent = nullptr);
  explicit BridgeWorker(Diagnostics diagnostics, QObject* parent = nullptr);
  ~BridgeWorker() override;

  // Handles one command map to its end; anything that is not a map is ignored.
  void handle(const QVariant& message);

 signals:
  // A reply or a push.
  void message(const QVariantMap& message);
  // "dispose" has been answered; nothing more is handled.
  void finished();

 private:
  void run(const QString& type, const QVariantMap& command, QVariantMap& reply);
  PadwireBindings& library();
  void openLibrary(const QString& path);
  void startSequence(const QVariantMap& command, QVariantMap& reply);
  void shutdownLibrary();
  void stopSequence();
  void pollPass();
  void push(const char* type, const QVariant& value);

  Diagnostics diagnostics_;
  std::unique_ptr<PadwireBindings> binding_;
  bool polling_ = false;
  std::optional<bool> last_connected_;
  bool finished_ = false;
};

// The worker on its own thread, named "bridge-worker", as the main side sees it.
class BridgeWorkerHost : public QObject {
  Q_OBJECT

 public:
  explicit BridgeWorkerHost(QObject* parent = nullptr);
  // Ends the worker as finish() does, without waiting.
  ~BridgeWorkerHost() override;

  // Starts the thread; announced() follows once the worker runs on it.
  void start();
  // Queues one command for the worker.
  void post(const QVariantMap& command);
  // Stops delivering the worker's messages, sends "dispose" when `dispose_id` is set, and
  // waits at most `limit` for the thread to end. False: the worker is still inside the
  // library; it is left to end on its own.
  bool finish(std::optional<qint64> dispose_id, std::chrono::milliseconds limit);

 signals:
  void announced();
  void message(const QVariantMap& message);

 private:
  QThread* thread_ = nullptr;
  BridgeWorker* worker_ = nullptr;
  bool closed_ = false;
};

}  // namespace kavora
