/*
 * Runs the bridge library on a thread of its own, so a slow library call does not hold up the
 * thread that owns the host. The host queues command maps to the worker, which handles them one at
 * a time in posting order and answers with reply maps; status, events and other pushes leave
 * through the same message signal. A library has to be opened before the commands that need it and
 * stays bound until "dispose", the last command handled, which also ends the thread. Polling has
 * an effect only between a successful start and the next stop.
 */
#include "app/bridge/bridge_worker.h"

#include <QDebug>
#include <QMetaObject>
#include <QThread>

#include "app/bridge/padwire_bindings.h"
#include "app/bridge/start_failure.h"

namespace kavora {
namespace {

// A mask, not a bit position: a status of 5 has it set (5 & 4 is 4), a status of 3 does not.
constexpr int kConnectedBit = 4;

// Looks at the stored type, because QVariant would also convert a boolean or a text such as "42"
// to an integer.
bool isInteger(const QVariant& v) {
  switch (v.metaType().id()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
      return true;
    default:
      return false;
  }
}

// Whole numbers count too, so a sensitivity sent as 2 is accepted and read as 2.0.
bool isNumber(const QVariant& v) {
  return isInteger(v) || v.metaType().id() == QMetaType::Double ||
         v.metaType().id() == QMetaType::Float;
}

// The exception is caught in handle() and becomes the error text of the reply.
[[noreturn]] void badArgument(const QString& key, const char* kind) {
  throw BindingError(
      QStringLiteral("Invalid argument \"%1\": expected %2").arg(key, QLatin1String(kind)));
}

// Arguments are read strictly: a missing required value or a value of the wrong kind ends
// the command before any library call.
int intArg(const QVariantMap& m, const QString& key, std::optional<int> fallback) {
  const QVariant v = m.value(key);
  // A missing key and an explicit null look the same here. Without a fallback they fall through to
  // the type check, which rejects them.
  if (v.isNull() && fallback) return *fallback;
  if (!isInteger(v)) badArgument(key, "an integer");
  bool fits = false;
  const int out = v.toInt(&fits);
  if (!fits) badArgument(key, "an integer");
  return out;
}

double numberArg(const QVariantMap& m, const QString& key) {
  const QVariant v = m.value(key);
  if (!isNumber(v)) badArgument(key, "a number");
  return v.toDouble();
}

bool boolArg(const QVariantMap& m, const QString& key, std::optional<bool> fallback) {
  const QVariant v = m.value(key);
  if (v.isNull() && fallback) return *fallback;
  if (v.metaType().id() != QMetaType::Bool) badArgument(key, "a boolean");
  return v.toBool();
}

QString textArg(const QVariantMap& m, const QString& key, std::optional<QString> fallback) {
  const QVariant v = m.value(key);
  if (v.isNull() && fallback) return *fallback;
  if (v.metaType().id() != QMetaType::QString) badArgument(key, "a text");
  return v.toString();
}

// A missing list is an empty one. The items of a mixed list are converted and not checked, so a
// number 7 becomes the text 7.
QStringList listArg(const QVariantMap& m, const QString& key) {
  const QVariant v = m.value(key);
  if (v.isNull()) return {};
  if (v.metaType().id() == QMetaType::QStringList) return v.toStringList();
  if (v.metaType().id() != QMetaType::QVariantList) badArgument(key, "a list");
  QStringList out;
  for (const QVariant& item : v.toList()) out.append(item.toString());
  return out;
}

}  // namespace

BridgeWorker::Diagnostics BridgeWorker::SystemDiagnostics() {
  return {&ProbeUdpPort, &AvahiDaemonReachable};
}

BridgeWorker::BridgeWorker(QObject* parent) : BridgeWorker(SystemDiagnostics(), parent) {}

BridgeWorker::BridgeWorker(Diagnostics diagnostics, QObject* parent)
    : QObject(parent), diagnostics_(std::move(diagnostics)) {}

BridgeWorker::~BridgeWorker() = default;

// Pushes carry no id, which sets them apart from replies.
void BridgeWorker::push(const char* type, const QVariant& value) {
  emit message({{QStringLiteral("type"), QLatin1String(type)}, {QStringLiteral("value"), value}});
}

void BridgeWorker::handle(const QVariant& incoming) {
  // After "dispose", and for anything that is not a map, there is no reply at all; the same goes
  // for a command without a type.
  if (finished_ || incoming.metaType().id() != QMetaType::QVariantMap) return;
  const QVariantMap command = incoming.toMap();
  const QVariant type = command.value(QStringLiteral("type"));
  if (type.isNull()) return;
  const QVariant id = command.value(QStringLiteral("id"));
  // A command without an id is answered with -1, which cannot match a request of the repository,
  // whose ids start at 1.
  QVariantMap reply{{QStringLiteral("type"), QStringLiteral("reply")},
                    {QStringLiteral("id"), id.isNull() ? QVariant(qint64{-1}) : id},
                    {QStringLiteral("ok"), true}};
  try {
    run(type.toString(), command, reply);
  } catch (const std::exception& e) {
    // A command may have stored its value before it threw; a failed reply must not carry one.
    reply.remove(QStringLiteral("value"));
    reply[QStringLiteral("ok")] = false;
    reply[QStringLiteral("error")] = QString::fromUtf8(e.what());
  }
  // The reply leaves before finished() makes the thread quit. The check for "dispose" stands after
  // the catch, so the worker ends even when disposing threw.
  emit message(reply);
  if (type.toString() == QLatin1String("dispose")) {
    finished_ = true;
    emit finished();
  }
}

// Turns a missing library into an error reply. Commands call it before they read their arguments,
// so "not loaded" is reported ahead of a bad argument.
PadwireBindings& BridgeWorker::library() {
  if (!binding_) throw BindingError(QLatin1String(kFirmwareNotLoaded));
  return *binding_;
}

void BridgeWorker::openLibrary(const QString& path) {
  // A second open is ignored even when it names another file; the first library stays until
  // "dispose".
  if (binding_) return;
  // The loader's own words go to the log; the reply says what the user can do about it.
  void* handle = nullptr;
  try {
    handle = PadwireBindings::openLibrary(path);
  } catch (const BindingError& e) {
    qWarning().noquote() << "[bridge] cannot open the library" << path << ":" << e.what();
    throw BindingError(StartFailureText(LibraryFailureFor(path, false), {0, path}));
  }
  // Here the file did open but could not be bound. The true passed below, against false above,
  // lets the user's sentence tell the two cases apart.
  try {
    binding_ = std::make_unique<PadwireBindings>(handle);
  } catch (const BindingError& e) {
    qWarning().noquote() << "[bridge] cannot bind the library" << path << ":" << e.what();
    throw BindingError(StartFailureText(LibraryFailureFor(path, true), {0, path}));
  }
}

void BridgeWorker::run(const QString& type, const QVariantMap& c, QVariantMap& reply) {
  // Commands that never call this, such as "poll" and "dropClient", are answered as ok with no
  // value.
  auto value = [&reply](const QVariant& v) { reply[QStringLiteral("value")] = v; };
  if (type == QLatin1String("init")) {
    const QString path = textArg(c, QStringLiteral("libraryPath"), std::nullopt);
    openLibrary(path);
    value(true);
  } else if (type == QLatin1String("ensureAdvertisingStopped")) {
    if (!binding_) {
      const QString path = textArg(c, QStringLiteral("libraryPath"), QString());
      if (path.isEmpty()) return;
      openLibrary(path);
    }
    binding_->stopMulticast();
  } else if (type == QLatin1String("start")) {
    startSequence(c, reply);
  } else if (type == QLatin1String("poll")) {
    pollPass();
  } else if (type == QLatin1String("reloadPlugins")) {
    value(library().reloadPlugins());
  } else if (type == QLatin1String("pollDiagnostics")) {
    value(library().pollDiagnosticsJson());
  } else if (type == QLatin1String("setPollingPolicy")) {
    PadwireBindings& lib = library();
    // Read one statement at a time, since the evaluation order of call arguments is not fixed:
    // with several bad values the first in this order is the one reported.
    const int high = intArg(c, QStringLiteral("highMs"), std::nullopt);
    const int normal = intArg(c, QStringLiteral("normalMs"), std::nullopt);
    const int low = intArg(c, QStringLiteral("lowMs"), std::nullopt);
    value(lib.setPollingPolicy(high, normal, low));
  } else if (type == QLatin1String("setLogFileEnabled")) {
    PadwireBindings& lib = library();
    value(lib.setLogFileEnabled(boolArg(c, QStringLiteral("enabled"), std::nullopt)));
  } else if (type == QLatin1String("stop") || type == QLatin1String("shutdown")) {
    stopSequence();
    value(true);
  } else if (type == QLatin1String("approve")) {
    PadwireBindings& lib = library();
    const QString device = textArg(c, QStringLiteral("deviceId"), std::nullopt);
    const QString code = textArg(c, QStringLiteral("code"), std::nullopt);
    value(lib.approve(device, code));
  } else if (type == QLatin1String("reject")) {
    PadwireBindings& lib = library();
    value(lib.reject(textArg(c, QStringLiteral("deviceId"), std::nullopt)));
  } else if (type == QLatin1String("dropClient")) {
    // Without a library there is no client to drop, so this succeeds, unlike "approve" and
    // "reject", which fail.
    if (binding_) binding_->dropClient(textArg(c, QStringLiteral("deviceId"), std::nullopt));
  } else if (type == QLatin1String("setTrustedClients")) {
    if (binding_) binding_->setTrustedClients(listArg(c, QStringLiteral("ids")));
  } else if (type == QLatin1String("dispose")) {
    // The shutdown needs the binding and does nothing without it, so it has to come before the
    // reset.
    shutdownLibrary();
    binding_.reset();
  } else {
    throw BindingError(QStringLiteral("Unknown command: ") + type);
  }
}

// When the server or the advertisement cannot start, what was already started is undone, the error
// status is pushed and then an exception is thrown. The receiver therefore sees the status before
// the failed reply.
void BridgeWorker::startSequence(const QVariantMap& c, QVariantMap& reply) {
  PadwireBindings& lib = library();
  const int port = intArg(c, QStringLiteral("port"), std::nullopt);
  const double sensitivity = numberArg(c, QStringLiteral("sensitivity"));
  const bool debug = boolArg(c, QStringLiteral("debug"), false);
  const bool save_logs = boolArg(c, QStringLiteral("saveLogsToFile"), true);
  const QString host_version = textArg(c, QStringLiteral("hostVersion"), QString());
  const QString plugins_path = textArg(c, QStringLiteral("pluginsPath"), QString());
  const QString data_path = textArg(c, QStringLiteral("dataPath"), QString());
  const int high = intArg(c, QStringLiteral("highMs"), 250);
  const int normal = intArg(c, QStringLiteral("normalMs"), 1000);
  const int low = intArg(c, QStringLiteral("lowMs"), 15000);
  const QStringList trusted = listArg(c, QStringLiteral("trustedClients"));

  lib.setHostVersion(host_version);
  // Pushed ahead of the steps that may fail, so the version is known even when the start is
  // refused.
  push("firmwareVersion", lib.firmwareVersion());
  if (!plugins_path.isEmpty()) lib.setPluginsPath(plugins_path);
  if (!data_path.isEmpty()) lib.setDataPath(data_path);
  lib.setTrustedClients(trusted);
  lib.setLogFileEnabled(save_logs);
  lib.setPollingPolicy(high, normal, low);
  lib.stopMulticast();
  // The library logs its reason and answers false; the cause is looked for at once, while
  // the port or the daemon is still in the state the library met.
  const StartFailureContext context{EffectiveUdpPort(port), QString(), save_logs};
  if (!lib.startUDP(port, sensitivity, debug)) {
    // The probe asks about the effective port, while the failure is chosen from the requested port
    // and the probe's result. An unset probe counts as 0.
    const int probe = diagnostics_.probe_udp_port ? diagnostics_.probe_udp_port(context.port) : 0;
    lib.stopMulticast();
    push("status", QStringLiteral("error"));
    throw BindingError(StartFailureText(UdpFailureFor(port, probe), context));
  }
  if (!lib.startMulticast(port)) {
    // An unset check counts as reachable, which leads to the general advertisement failure and not
    // to the one blaming the daemon.
    const bool avahi = !diagnostics_.avahi_reachable || diagnostics_.avahi_reachable();
    // The UDP server is already up at this point and would keep its port if it were not stopped.
    lib.stopUDP();
    push("status", QStringLiteral("error"));
    throw BindingError(StartFailureText(
        avahi ? StartFailure::advertisementFailed : StartFailure::avahiNotRunning, context));
  }
  polling_ = true;
  last_connected_.reset();
  push("status", QStringLiteral("running"));
  push("certFingerprint", lib.certFingerprint());
  reply[QStringLiteral("value")] = true;
}

void BridgeWorker::shutdownLibrary() {
  // Cleared even without a library, so "poll" commands already queued behind the stop do nothing.
  polling_ = false;
  if (!binding_) return;
  // The stop is answered as done whatever happens inside the library.
  try {
    binding_->shutdownBridge();
  } catch (const std::exception&) {
  }
}

// Both pushes go out whether or not a library was open, so a stop without one still reports its
// state.
void BridgeWorker::stopSequence() {
  shutdownLibrary();
  last_connected_.reset();
  push("nativeConnected", false);
  push("status", QStringLiteral("stopped"));
}

void BridgeWorker::pollPass() {
  if (!binding_ || !polling_) return;
  // The event and the status are read in separate blocks, so a failing event read does not hide a
  // change of connection. One event is taken per pass: three waiting events need three passes.
  try {
    if (std::optional<QString> line = binding_->pollEvent()) push("event", *line);
  } catch (const std::exception&) {
  }
  try {
    const bool connected = (binding_->status() & kConnectedBit) != 0;
    // After a start the remembered value is empty, which differs from false as well as true, so
    // the first pass reports the flag either way. Later passes push changes only.
    if (last_connected_ != connected) {
      last_connected_ = connected;
      push("nativeConnected", connected);
    }
  } catch (const std::exception&) {
  }
}

BridgeWorkerHost::BridgeWorkerHost(QObject* parent) : QObject(parent) {}

// Does nothing when finish() already ran. Otherwise it asks the worker to dispose and gives it no
// time, so a busy worker is left to clean up by itself.
BridgeWorkerHost::~BridgeWorkerHost() { finish(std::nullopt, std::chrono::milliseconds(0)); }

void BridgeWorkerHost::start() {
  // Neither object gets a parent: an object with a parent cannot move to another thread, and both
  // may outlive the host.
  thread_ = new QThread();
  thread_->setObjectName(QStringLiteral("bridge-worker"));
  worker_ = new BridgeWorker();
  worker_->moveToThread(thread_);
  connect(
      worker_, &BridgeWorker::message, this,
      [this](const QVariantMap& m) {
        // Messages already queued when the host closes still arrive here and are dropped.
        if (!closed_) emit message(m);
      },
      Qt::QueuedConnection);
  // The worker ends its own thread after answering "dispose", so every command queued
  // before it still runs.
  QThread* thread = thread_;
  // Runs directly on the worker's thread with its own copy of the pointer, because the host may
  // have cleared thread_ by then.
  connect(
      worker_, &BridgeWorker::finished, worker_, [thread] { thread->quit(); },
      Qt::DirectConnection);
  // The worker announces itself once its thread runs.
  connect(
      thread_, &QThread::started, this,
      [this] {
        if (!closed_) emit announced();
      },
      Qt::QueuedConnection);
  thread_->start();
}

void BridgeWorkerHost::post(const QVariantMap& command) {
  if (worker_ == nullptr || closed_) return;
  // The queued call runs on the worker's thread and so works on a copy, not on the host's member.
  // Commands posted before the thread runs wait in its queue.
  BridgeWorker* worker = worker_;
  QMetaObject::invokeMethod(
      worker_, [worker, command] { worker->handle(command); }, Qt::QueuedConnection);
}

// Returns true when the thread has ended or never existed, false when the limit ran out first.
bool BridgeWorkerHost::finish(std::optional<qint64> dispose_id, std::chrono::milliseconds limit) {
  if (thread_ == nullptr) return true;
  if (!closed_) {
    // Set before "dispose" is queued, so not even the reply to it is passed on.
    closed_ = true;
    BridgeWorker* worker = worker_;
    QVariantMap dispose{{QStringLiteral("type"), QStringLiteral("dispose")}};
    if (dispose_id) dispose[QStringLiteral("id")] = *dispose_id;
    QMetaObject::invokeMethod(
        worker_, [worker, dispose] { worker->handle(dispose); }, Qt::QueuedConnection);
  }
  // Blocks the caller. Commands queued earlier run before "dispose", so the limit has to cover
  // them as well.
  const bool ended = thread_->wait(QDeadlineTimer(limit.count()));
  if (ended) {
    // The thread has ended, so no code runs in the worker any more and it can be deleted from this
    // thread.
    delete worker_;
    delete thread_;
  } else {
    // Still inside a library call: let it finish and clean up after itself. The host no
    // longer hears from it.
    QThread* thread = thread_;
    connect(thread, &QThread::finished, worker_, &QObject::deleteLater);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
  }
  worker_ = nullptr;
  thread_ = nullptr;
  return ended;
}

}  // namespace kavora
