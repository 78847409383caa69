/*
 * Turns bridge operations into numbered requests to a single worker and returns the outcome
 * through callbacks. The worker is spawned on first need; a reply with the request's id, or a
 * timer, settles the callback. Messages that answer no request update the status, connected flag
 * and version or go out as events. start() chains the spawn, the opening of the library and the
 * start request, and registers the poll job only when the library has started. dispose() runs
 * shutdown() first, then ends the worker and silences the status, event and connected signals.
 */
#include "app/bridge/bridge_repository.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include "app/bridge/bridge_worker.h"
#include "app/bridge/firmware_loader.h"

namespace kavora {
namespace {

const QString kPollJob = QStringLiteral("bridge-events");
constexpr char kHostVersion[] = "1.5.0";

// Accepts only a real boolean true. QVariant would also convert a 1 or the text "true", while a
// missing or wrongly typed value here counts as false.
bool isTrue(const QVariant& v) { return v.metaType().id() == QMetaType::Bool && v.toBool(); }

// Callbacks are optional, and calling an empty std::function throws, so they are called through
// these helpers.
template <typename T>
void call(const std::function<void(T)>& done, T value) {
  if (done) done(std::move(value));
}

void call(const std::function<void()>& done) {
  if (done) done();
}

}  // namespace

BridgeRepository::BridgeRepository(QObject* parent) : BridgeRepository(Options{}, parent) {}

// Members are initialised in the order of their declaration, so options_ must be declared before
// scheduler_, which reads the poll interval from it.
BridgeRepository::BridgeRepository(Options options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      scheduler_(PollScheduler::Intervals{options_.pollInterval}) {
  // Registration lets queued connections and QVariant carry these types.
  qRegisterMetaType<kavora::BridgeServiceStatus>();
  qRegisterMetaType<kavora::BridgeEvent>();
}

BridgeRepository::~BridgeRepository() {
  if (disposed_) return;
  disposed_ = true;
  closed_ = true;
  scheduler_.dispose();
  // Callbacks must not reach into an object that is going away.
  spawn_waiters_.clear();
  // teardownWorker() answers whatever is left in these two lists with a failure, so they are
  // emptied before it runs.
  pending_.clear();
  teardownWorker();
}

// Writes the limit as hours:minutes:seconds with six decimals. 90500 ms is 90500000 us and 90
// whole seconds, which gives "0:01:30.500000".
QString BridgeRepository::handshakeTimeoutText(std::chrono::milliseconds waited) {
  const qint64 us = waited.count() * 1000;
  const qint64 seconds = us / 1000000;
  return QStringLiteral("TimeoutException after %1:%2:%3.%4: Future not completed")
      .arg(seconds / 3600)
      .arg((seconds / 60) % 60, 2, 10, QLatin1Char('0'))
      .arg(seconds % 60, 2, 10, QLatin1Char('0'))
      .arg(us % 1000000, 6, 10, QLatin1Char('0'));
}

// --- worker side -----------------------------------------------------------------------

void BridgeRepository::ensureWorker(BridgeDoneCallback done) {
  // The outcome of the spawn, good or bad, is kept and answers later calls at once, before this
  // function returns. Until it is known callers queue up, and only the first of them creates the
  // worker.
  if (spawn_result_) {
    call(done, *spawn_result_);
    return;
  }
  if (disposed_) {
    call(done, BridgeDone::failure(badStateText(QStringLiteral("BridgeRepository disposed"))));
    return;
  }
  spawn_waiters_.append(std::move(done));
  if (!worker_) spawnWorker();
}

void BridgeRepository::spawnWorker() {
  worker_ = std::make_unique<BridgeWorkerHost>();
  BridgeWorkerHost* host = worker_.get();
  connect(host, &BridgeWorkerHost::announced, this, &BridgeRepository::onWorkerAnnounced);
  connect(host, &BridgeWorkerHost::message, this, &BridgeRepository::onWorkerMessage);
  host->start();
  // The timer belongs to the worker host and disappears with it, so it cannot fire after teardown.
  QTimer::singleShot(options_.handshakeLimit, host, [this] {
    if (spawn_result_) return;
    spawn_result_ = BridgeDone::failure(handshakeTimeoutText(options_.handshakeLimit));
    // The result is stored and the list taken out before any callback runs. A callback may call
    // ensureWorker() again; it then gets the stored result and does not change the list being
    // walked.
    const QList<BridgeDoneCallback> waiters = std::exchange(spawn_waiters_, {});
    for (const BridgeDoneCallback& w : waiters) call(w, *spawn_result_);
  });
}

void BridgeRepository::onWorkerAnnounced() {
  worker_ready_ = true;
  // A late announcement still marks the worker ready, so teardown can send it a dispose id, but
  // the waiters have already been told of the timeout and that answer stands.
  if (spawn_result_) return;
  spawn_result_ = BridgeDone::success({});
  const QList<BridgeDoneCallback> waiters = std::exchange(spawn_waiters_, {});
  for (const BridgeDoneCallback& w : waiters) call(w, *spawn_result_);
}

void BridgeRepository::request(const QString& type, const QVariantMap& arguments,
                               BridgeCallback<QVariant> done) {
  // Does not spawn or wait: callers that need a worker go through ensureWorker() first. The
  // failure reaches the callback before request() returns.
  if (!worker_ready_ || !worker_) {
    call(done,
         BridgeResult<QVariant>::failure(badStateText(QStringLiteral("Bridge worker not ready"))));
    return;
  }
  const qint64 id = next_request_id_++;
  // Entered before the command is posted, so that the reply finds its entry.
  pending_.insert(id, Pending{type, std::move(done)});
  // "type" and "id" are written after the copy and would replace arguments of the same name.
  QVariantMap command = arguments;
  command[QStringLiteral("type")] = type;
  command[QStringLiteral("id")] = id;
  worker_->post(command);
  // The reply and this timer compete for the entry. Whichever comes first removes it, so the
  // callback runs once and the other finds nothing.
  QTimer::singleShot(options_.requestLimit, worker_.get(), [this, id] {
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    Pending p = it.value();
    pending_.erase(it);
    call(p.done, BridgeResult<QVariant>::failure(
                     timeoutText(QStringLiteral("Bridge worker request timed out: ") + p.type)));
    // A start that timed out may still succeed inside the worker, so it has to be undone.
    if (p.type == QLatin1String("start")) stopAfterAbandonedStart();
  });
}

// A reply whose request has timed out finds no entry and is dropped. The entry is copied and
// erased before the callback, which may send a new request and so change the hash under the
// iterator.
void BridgeRepository::settle(qint64 id, BridgeResult<QVariant> result) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  Pending p = it.value();
  pending_.erase(it);
  call(p.done, std::move(result));
}

void BridgeRepository::onWorkerMessage(const QVariantMap& message) {
  const QString type = message.value(QStringLiteral("type")).toString();
  if (type != QLatin1String("reply")) {
    handlePush(type, message);
    return;
  }
  const QVariant id = message.value(QStringLiteral("id"));
  if (id.isNull()) return;
  // "ok" says only that the worker carried out the request. The library's own answer is in
  // "value", so a refused start arrives as a success holding false.
  if (isTrue(message.value(QStringLiteral("ok")))) {
    settle(id.toLongLong(),
           BridgeResult<QVariant>::success(message.value(QStringLiteral("value"))));
    return;
  }
  const QVariant error = message.value(QStringLiteral("error"));
  settle(id.toLongLong(),
         BridgeResult<QVariant>::failure(badStateText(
             error.isNull() ? QStringLiteral("bridge worker error") : error.toString())));
}

void BridgeRepository::handlePush(const QString& type, const QVariantMap& message) {
  const QVariant value = message.value(QStringLiteral("value"));
  if (type == QLatin1String("event")) {
    const QString line = value.toString();
    // An empty line would parse into an event with an empty type.
    if (line.isEmpty()) return;
    std::optional<BridgeEvent> event = BridgeEvent::parse(line);
    if (event && !closed_) emit eventStream(*event);
  } else if (type == QLatin1String("nativeConnected")) {
    emitNativeConnected(isTrue(value));
  } else if (type == QLatin1String("status")) {
    const QString text = value.toString();
    if (text == QLatin1String("running")) {
      // A start that already timed out is being undone; it never ran as far as the app
      // is concerned.
      if (!start_abandoned_) setStatus(BridgeServiceStatus::running);
    } else if (text == QLatin1String("stopped")) {
      // The stop queued behind an abandoned start has run: later starts count again.
      start_abandoned_ = false;
      setStatus(BridgeServiceStatus::stopped);
    } else if (text == QLatin1String("error")) {
      setStatus(BridgeServiceStatus::error);
    }
  } else if (type == QLatin1String("firmwareVersion")) {
    // A message without a value keeps the known version; one with a null value clears it.
    if (message.contains(QStringLiteral("value"))) firmware_version_ = value.toString();
  }
}

void BridgeRepository::teardownWorker() {
  if (worker_) {
    // The dispose command takes its id from the request counter, so it cannot match a request
    // still in flight. A worker that never announced itself gets no id.
    const std::optional<qint64> dispose_id =
        worker_ready_ ? std::optional<qint64>(next_request_id_++) : std::nullopt;
    if (!worker_->finish(dispose_id, options_.quitLimit)) {
      qWarning().noquote() << "[bridge] worker still inside the library after"
                           << options_.quitLimit.count() << "ms; leaving it to finish";
    }
    worker_.reset();
  }
  worker_ready_ = false;
  // With the stored result gone, later ensureWorker() calls reach the disposed check and fail
  // there. Both callers set disposed_ first, so no new worker is spawned.
  spawn_result_.reset();
  library_opened_ = false;
  const BridgeDone gone =
      BridgeDone::failure(badStateText(QStringLiteral("BridgeRepository disposed")));
  // Open callbacks are answered last, when the members already describe a repository without a
  // worker.
  const QList<BridgeDoneCallback> waiters = std::exchange(spawn_waiters_, {});
  for (const BridgeDoneCallback& w : waiters) call(w, gone);
  const QHash<qint64, Pending> pending = std::exchange(pending_, {});
  for (const Pending& p : pending) {
    call(p.done, BridgeResult<QVariant>::failure(gone.error()));
  }
}

// --- state -----------------------------------------------------------------------------

void BridgeRepository::setStatus(BridgeServiceStatus status) {
  // The stored status still changes after closing; only the signal is held back.
  status_ = status;
  if (!closed_) emit statusStream(status);
}

void BridgeRepository::emitNativeConnected(bool value) {
  native_connected_ = value;
  // Only changes are emitted: false, false, true gives two signals.
  if (last_emitted_connected_ == value) return;
  last_emitted_connected_ = value;
  if (!closed_) emit nativeConnectedStream(value);
}

void BridgeRepository::registerPollJob() {
  scheduler_.registerJob(kPollJob, PollTier::high, [this](std::function<void()> finished) {
    // The reply is ignored because events arrive as separate messages. `finished` runs after a
    // failure or timeout too, so the scheduler learns that the run has ended.
    request(QStringLiteral("poll"), {},
            [finished = std::move(finished)](const BridgeResult<QVariant>&) { finished(); });
  });
}

// --- operations ------------------------------------------------------------------------

void BridgeRepository::failStart(const QString& error, const BridgeCallback<bool>& done) {
  // Set before the callback, so that the callback already reads the error status.
  setStatus(BridgeServiceStatus::error);
  call(done, BridgeResult<bool>::failure(error));
}

void BridgeRepository::stopAfterAbandonedStart() {
  // The worker is still inside the start; the stop queued behind it leaves the library
  // stopped, so the app never shows a service that runs without its poll job and the
  // next start finds the port free.
  start_abandoned_ = true;
  request(QStringLiteral("stop"), {}, [](const BridgeResult<QVariant>&) {});
}

void BridgeRepository::start(const QStringList& trustedClients, BridgeCallback<bool> done) {
  // A running service is left as it is: the settings are not loaded and this call's trusted
  // clients are not sent. setTrustedClients() changes the list while it runs.
  if (isRunning()) {
    call(done, BridgeResult<bool>::success(true));
    return;
  }
  const BridgeResult<BridgeStartSettings> settings =
      options_.loadSettings ? options_.loadSettings()
                            : BridgeResult<BridgeStartSettings>::success({});
  // Nothing has been asked of the worker yet, so the status stays unchanged, unlike the failures
  // that go through failStart().
  if (!settings.ok()) {
    call(done, BridgeResult<bool>::failure(settings.error()));
    return;
  }
  const BridgeStartSettings s = settings.value();
  ensureWorker([this, s, trustedClients, done](const BridgeDone& spawned) {
    if (!spawned.ok()) return failStart(spawned.error(), done);
    const QString path = libraryPath();
    auto send_start = [this, s, trustedClients, done] {
      const FirmwareLoader::Folder plugins_folder = FirmwareLoader::pluginsFolder();
      const FirmwareLoader::Folder firmware_folder = FirmwareLoader::firmwareFolder();
      // Says which folder cannot be used and why (a link, another user's folder, ...).
      for (const FirmwareLoader::Folder& folder : {plugins_folder, firmware_folder}) {
        if (!folder.usable()) return failStart(badStateText(folder.error), done);
      }
      const QString plugins = plugins_folder.path;
      // The library gets only the parent of this folder, as dataPath: "/data/app/firmware" becomes
      // "/data/app".
      const QString firmware = firmware_folder.path;
      const QVariantMap arguments{
          {QStringLiteral("port"), s.port},
          {QStringLiteral("sensitivity"), s.mouseSensitivity},
          {QStringLiteral("debug"), false},
          {QStringLiteral("saveLogsToFile"), s.saveLogsToFile},
          {QStringLiteral("hostVersion"), QLatin1String(kHostVersion)},
          {QStringLiteral("pluginsPath"), plugins},
          {QStringLiteral("dataPath"), QFileInfo(firmware).path()},
          {QStringLiteral("trustedClients"), QVariant(trustedClients)},
          {QStringLiteral("highMs"), s.highMs},
          {QStringLiteral("normalMs"), s.normalMs},
          {QStringLiteral("lowMs"), s.lowMs},
      };
      // Has three outcomes: a failed request gives an error, a refusal by the library gives a
      // success holding false, and true means that it runs. The first two both leave the status at
      // error.
      request(QStringLiteral("start"), arguments, [this, done](const BridgeResult<QVariant>& r) {
        if (!r.ok()) return failStart(r.error(), done);
        if (!isTrue(r.value())) {
          setStatus(BridgeServiceStatus::error);
          return call(done, BridgeResult<bool>::success(false));
        }
        registerPollJob();
        setStatus(BridgeServiceStatus::running);
        call(done, BridgeResult<bool>::success(true));
      });
    };
    // The library is opened once per worker; after that the start goes out without "init".
    if (library_opened_) return send_start();
    request(QStringLiteral("init"), {{QStringLiteral("libraryPath"), path}},
            [this, done, send_start](const BridgeResult<QVariant>& r) {
              if (!r.ok()) return failStart(r.error(), done);
              library_opened_ = true;
              send_start();
            });
  });
}

void BridgeRepository::stop(BridgeCallback<bool> done) {
  // Without a ready worker there is nothing to ask, but the state is still set and the caller gets
  // a success.
  if (!worker_ready_) {
    scheduler_.unregister(kPollJob);
    setStatus(BridgeServiceStatus::stopped);
    emitNativeConnected(false);
    call(done, BridgeResult<bool>::success(true));
    return;
  }
  request(QStringLiteral("stop"), {}, [this, done](const BridgeResult<QVariant>& r) {
    // After a failed stop the library may still be running, so the poll job and the connected flag
    // stay as they are.
    if (!r.ok()) {
      setStatus(BridgeServiceStatus::error);
      return call(done, BridgeResult<bool>::failure(r.error()));
    }
    scheduler_.unregister(kPollJob);
    setStatus(BridgeServiceStatus::stopped);
    emitNativeConnected(false);
    call(done, BridgeResult<bool>::success(true));
  });
}

void BridgeRepository::shutdown(std::function<void()> done) {
  // Removed before the request goes out, so that no new poll queues up behind the shutdown.
  scheduler_.unregister(kPollJob);
  auto finish = [this, done] {
    setStatus(BridgeServiceStatus::stopped);
    emitNativeConnected(false);
    call(done);
  };
  if (!worker_ready_) return finish();
  // The result is ignored: a failed or timed-out request also ends as stopped, and `done` is
  // called just the same.
  request(QStringLiteral("shutdown"), {}, [finish](const BridgeResult<QVariant>&) { finish(); });
}

void BridgeRepository::dispose(std::function<void()> done) {
  if (disposed_) return call(done);
  // Set before the asynchronous part, so that a second dispose() completes at once and does not
  // start another teardown.
  disposed_ = true;
  shutdown([this, done] {
    scheduler_.dispose();
    teardownWorker();
    // Comes last, so that the stopped status and the cleared connected flag from shutdown() still
    // reach listeners.
    closed_ = true;
    call(done);
  });
}

QString BridgeRepository::libraryPath() {
  if (options_.resolveLibraryPath) return options_.resolveLibraryPath();
  const FirmwareLoader::LibraryChoice choice = FirmwareLoader::chooseLibrary();
  // The same notice is emitted once, however often the path is asked for; a different text is
  // emitted again. A resolver set in the options bypasses both the choice and the notice.
  if (!choice.skipped.isEmpty() && choice.skipped != library_notice_) {
    library_notice_ = choice.skipped;
    emit libraryNoticeStream(library_notice_);
  }
  return choice.path;
}

void BridgeRepository::ensureAdvertisingStopped(std::function<void()> done) {
  ensureWorker([this, done](const BridgeDone& spawned) {
    // `done` carries no error, so a failed spawn or request looks the same to the caller as a
    // success.
    if (!spawned.ok()) return call(done);
    const QString path = libraryPath();
    request(QStringLiteral("ensureAdvertisingStopped"), {{QStringLiteral("libraryPath"), path}},
            [this, done](const BridgeResult<QVariant>& r) {
              if (r.ok()) library_opened_ = true;
              call(done);
            });
  });
}

void BridgeRepository::approve(const QString& deviceId, const QString& code,
                               BridgeCallback<bool> done) {
  ensureWorker([this, deviceId, code, done](const BridgeDone& spawned) {
    if (!spawned.ok()) return call(done, BridgeResult<bool>::failure(spawned.error()));
    request(QStringLiteral("approve"),
            {{QStringLiteral("deviceId"), deviceId}, {QStringLiteral("code"), code}},
            [done](const BridgeResult<QVariant>& r) {
              // Keeps a refusal apart from a fault: success with false means that the library said
              // no, failure means that the request itself did not go through.
              call(done, r.ok() ? BridgeResult<bool>::success(isTrue(r.value()))
                                : BridgeResult<bool>::failure(r.error()));
            });
  });
}

void BridgeRepository::reject(const QString& deviceId, BridgeCallback<bool> done) {
  ensureWorker([this, deviceId, done](const BridgeDone& spawned) {
    if (!spawned.ok()) return call(done, BridgeResult<bool>::failure(spawned.error()));
    request(QStringLiteral("reject"), {{QStringLiteral("deviceId"), deviceId}},
            [done](const BridgeResult<QVariant>& r) {
              call(done, r.ok() ? BridgeResult<bool>::success(isTrue(r.value()))
                                : BridgeResult<bool>::failure(r.error()));
            });
  });
}

namespace {

// Reduces a reply to whether the request went through. The value is dropped, so a library answer
// of false still counts as success.
BridgeCallback<QVariant> doneOnly(BridgeDoneCallback done) {
  return [done](const BridgeResult<QVariant>& r) {
    call(done, r.ok() ? BridgeDone::success({}) : BridgeDone::failure(r.error()));
  };
}

}  // namespace

void BridgeRepository::dropClient(const QString& deviceId, BridgeDoneCallback done) {
  // Does not spawn a worker just for this: without one there is no session to drop.
  if (!worker_ready_) return call(done, BridgeDone::success({}));
  request(QStringLiteral("dropClient"), {{QStringLiteral("deviceId"), deviceId}},
          doneOnly(std::move(done)));
}

void BridgeRepository::setTrustedClients(const QStringList& ids, BridgeDoneCallback done) {
  // The list is not stored here, so without a worker it has no effect; start() sends the list it
  // is given.
  if (!worker_ready_) return call(done, BridgeDone::success({}));
  request(QStringLiteral("setTrustedClients"), {{QStringLiteral("ids"), QVariant(ids)}},
          doneOnly(std::move(done)));
}

void BridgeRepository::reloadPlugins(std::function<void(bool)> done) {
  // Plugins are reloaded only in a running service; otherwise the answer is false and no worker is
  // spawned.
  if (!isRunning()) return call(done, false);
  ensureWorker([this, done](const BridgeDone& spawned) {
    if (!spawned.ok()) return call(done, false);
    request(QStringLiteral("reloadPlugins"), {},
            [done](const BridgeResult<QVariant>& r) { call(done, r.ok() && isTrue(r.value())); });
  });
}

void BridgeRepository::setPollingPolicy(int highMs, int normalMs, int lowMs,
                                        std::function<void(bool)> done) {
  // Each interval has its own range and the three must also be in order: 500, 3000, 15000 passes,
  // while 2000, 1000, 5000 fails because high exceeds normal, though each value is in range.
  // Checking first keeps bad values from spawning a worker.
  const bool inside = highMs >= 50 && highMs <= 2000 && normalMs >= 100 && normalMs <= 10000 &&
                      lowMs >= 1000 && lowMs <= 60000 && highMs <= normalMs && normalMs <= lowMs;
  if (!inside) return call(done, false);
  ensureWorker([this, highMs, normalMs, lowMs, done](const BridgeDone& spawned) {
    if (!spawned.ok()) return call(done, false);
    request(QStringLiteral("setPollingPolicy"),
            {{QStringLiteral("highMs"), highMs},
             {QStringLiteral("normalMs"), normalMs},
             {QStringLiteral("lowMs"), lowMs}},
            [done](const BridgeResult<QVariant>& r) { call(done, r.ok() && isTrue(r.value())); });
  });
}

void BridgeRepository::setLogFileEnabled(bool enabled, std::function<void(bool)> done) {
  ensureWorker([this, enabled, done](const BridgeDone& spawned) {
    if (!spawned.ok()) return call(done, false);
    request(QStringLiteral("setLogFileEnabled"), {{QStringLiteral("enabled"), enabled}},
            [done](const BridgeResult<QVariant>& r) { call(done, r.ok() && isTrue(r.value())); });
  });
}

void BridgeRepository::pollDiagnostics(std::function<void(QMap<QString, PollDiagnostic>)> done) {
  using Map = QMap<QString, PollDiagnostic>;
  ensureWorker([this, done](const BridgeDone& spawned) {
    if (!spawned.ok()) return call(done, Map{});
    request(QStringLiteral("pollDiagnostics"), {}, [done](const BridgeResult<QVariant>& r) {
      if (!r.ok()) return call(done, Map{});
      // A null answer is read as an object without jobs and so gives an empty map.
      const QString text = r.value().isNull() ? QStringLiteral("{}") : r.value().toString();
      const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
      // Text that is not valid JSON gives a null document and ends here as well.
      if (!doc.isObject()) return call(done, Map{});
      Map out;
      const QJsonObject jobs = doc.object();
      for (auto it = jobs.begin(); it != jobs.end(); ++it) {
        // A job whose entry is not an object keeps its row with default counters:
        // {"a":{"runs":3},"b":7} gives 3 runs for a and defaults for b.
        const QJsonObject entry = it.value().isObject() ? it.value().toObject() : QJsonObject{};
        PollDiagnostic d;
        for (auto [key, slot] : {std::pair{"runs", &d.runs}, std::pair{"skipped", &d.skipped},
                                 std::pair{"failures", &d.failures}}) {
          const QJsonValue v = entry.value(QLatin1String(key));
          if (v.isUndefined() || v.isNull()) continue;
          // A missing or null counter keeps its default, but one of the wrong type discards the
          // whole result: {"a":{"runs":"3"}} gives an empty map.
          if (!v.isDouble()) return call(done, Map{});
          *slot = static_cast<qint64>(v.toDouble());
        }
        out.insert(it.key(), d);
      }
      call(done, out);
    });
  });
}

}  // namespace kavora
