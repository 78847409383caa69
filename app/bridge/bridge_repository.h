// The main window's single door to the bridge library: owns the bridge worker, starts and
// stops the service, polls the library while it runs and turns the worker's pushes into
// three signals (service status, session events, phone-connected flag).
#pragma once

#include <QHash>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "app/bridge/bridge_event.h"
#include "app/bridge/bridge_result.h"
#include "app/bridge/poll_scheduler.h"

namespace kavora {

class BridgeWorkerHost;

enum class BridgeServiceStatus { stopped, running, error };

// What "start" needs from the host settings.
struct BridgeStartSettings {
  int port = 55555;
  double mouseSensitivity = 1.0;
  bool saveLogsToFile = true;
  int highMs = 250;
  int normalMs = 1000;
  int lowMs = 15000;
};

// One entry of the library's poll diagnostics.
struct PollDiagnostic {
  qint64 runs = 0;
  qint64 skipped = 0;
  qint64 failures = 0;
  friend bool operator==(const PollDiagnostic&, const PollDiagnostic&) = default;
};

class BridgeRepository : public QObject {
  Q_OBJECT

 public:
  struct Options {
    // Reads the host settings at every start; a failure is passed on to the caller of
    // start() without touching the status. Unset: the default settings.
    std::function<BridgeResult<BridgeStartSettings>()> loadSettings;
    // The library file to open; unset: FirmwareLoader::chooseLibrary().
    std::function<QString()> resolveLibraryPath;
    std::chrono::milliseconds handshakeLimit{5000};
    std::chrono::milliseconds requestLimit{30000};
    std::chrono::milliseconds pollInterval{250};
    // How long quitting waits for the worker to leave the library.
    std::chrono::milliseconds quitLimit{15000};
  };

  explicit BridgeRepository(QObject* parent = nullptr);
  explicit BridgeRepository(Options options, QObject* parent = nullptr);
  // Disposes when dispose() was not called: the worker is told to shut the bridge down
  // and is waited for (bounded by quitLimit).
  ~BridgeRepository() override;

  // The operations are virtual so that state holders can be tested against a fake.

  // Starts the service; true when it runs. Failures set the status to error and reach
  // `done` as their text.
  virtual void start(const QStringList& trustedClients, BridgeCallback<bool> done);
  virtual void stop(BridgeCallback<bool> done);
  // Stops the poll job and the bridge; never fails.
  virtual void shutdown(std::function<void()> done = {});
  // shutdown(), then ends the worker (waiting, bounded, for it to leave the library) and
  // closes the three signals: nothing is emitted afterwards. Final.
  virtual void dispose(std::function<void()> done = {});

  // Spawns the worker, opens the library and stops any advertisement left running.
  virtual void ensureAdvertisingStopped(std::function<void()> done = {});
  virtual void approve(const QString& deviceId, const QString& code, BridgeCallback<bool> done);
  virtual void reject(const QString& deviceId, BridgeCallback<bool> done);
  // Both do nothing (and succeed) while no worker has announced itself.
  virtual void dropClient(const QString& deviceId, BridgeDoneCallback done = {});
  virtual void setTrustedClients(const QStringList& ids, BridgeDoneCallback done = {});
  // These never fail: any failure gives false.
  virtual void reloadPlugins(std::function<void(bool)> done);
  virtual void setPollingPolicy(int highMs, int normalMs, int lowMs,
                                std::function<void(bool)> done);
  virtual void setLogFileEnabled(bool enabled, std::function<void(bool)> done);
  // Any failure gives an empty map.
  virtual void pollDiagnostics(std::function<void(QMap<QString, PollDiagnostic>)> done);

  virtual bool isRunning() const { return status_ == BridgeServiceStatus::running; }
  virtual BridgeServiceStatus status() const { return status_; }
  // The last value given to nativeConnectedStream's emitter.
  virtual bool nativeConnected() const { return native_connected_; }
  virtual QString firmwareVersion() const { return firmware_version_; }
  // The sentence telling the user which damaged library file was skipped, when one was.
  QString libraryNotice() const { return library_notice_; }
  bool isDisposed() const { return disposed_; }

  // Sends one command to the worker and gives its reply's value (Part of the public API
  // so that tests can drive the worker protocol through the repository).
  void request(const QString& type, const QVariantMap& arguments, BridgeCallback<QVariant> done);

  static QString handshakeTimeoutText(std::chrono::milliseconds waited);

 signals:
  // Every status set, also when unchanged.
  void statusStream(kavora::BridgeServiceStatus status);
  void eventStream(const kavora::BridgeEvent& event);
  // Only changes; the first value always.
  void nativeConnectedStream(bool connected);
  // A new libraryNotice().
  void libraryNoticeStream(const QString& notice);

 private:
  // The library file to open; a skipped firmware copy sets libraryNotice().
  QString libraryPath();
  void ensureWorker(BridgeDoneCallback done);
  void spawnWorker();
  void onWorkerMessage(const QVariantMap& message);
  void onWorkerAnnounced();
  void handlePush(const QString& type, const QVariantMap& message);
  void settle(qint64 id, BridgeResult<QVariant> result);
  void setStatus(BridgeServiceStatus status);
  void emitNativeConnected(bool value);
  void registerPollJob();
  void failStart(const QString& error, const BridgeCallback<bool>& done);
  void stopAfterAbandonedStart();
  void teardownWorker();

  struct Pending {
    QString type;
    BridgeCallback<QVariant> done;
  };

  Options options_;
  std::unique_ptr<BridgeWorkerHost> worker_;
  bool worker_ready_ = false;
  // The spawn outcome, cached: a failed spawn keeps failing until dispose.
  std::optional<BridgeDone> spawn_result_;
  QList<BridgeDoneCallback> spawn_waiters_;
  qint64 next_request_id_ = 1;
  QHash<qint64, Pending> pending_;
  bool library_opened_ = false;
  BridgeServiceStatus status_ = BridgeServiceStatus::stopped;
  QString firmware_version_;
  QString library_notice_;
  bool native_connected_ = false;
  std::optional<bool> last_emitted_connected_;
  // Set from a start's time-out until the worker reports the stop queued behind it: the
  // late "running" push of that start is not shown.
  bool start_abandoned_ = false;
  PollScheduler scheduler_;
  bool disposed_ = false;
  bool closed_ = false;
};

}  // namespace kavora

Q_DECLARE_METATYPE(kavora::BridgeServiceStatus)
