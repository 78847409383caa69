#include "app/bridge/padwire_bindings.h"

#include <dlfcn.h>

#include <QDebug>
#include <QFile>
#include <QScopeGuard>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace kavora {

struct PadwireBindings::Api {
  bool (*StartUDP)(int32_t, double, bool);
  bool (*StopUDP)();
  bool (*SetLogFileEnabled)(bool);
  bool (*StartMulticast)(int32_t);
  bool (*StopMulticast)();
  void (*GetPendingConnectionID)(char**, char**);
  char* (*PollConnectionEvent)();
  int32_t (*GetStatus)();
  char* (*GetPollDiagnostics)();
  bool (*ApproveConnection)(char*, char*);
  bool (*ApproveTrustedConnection)(char*);
  bool (*RejectConnection)(char*);
  void (*FreeCString)(char*);
  char* (*GetFirmwareVersion)();
  char* (*GetCertFingerprint)();
  int32_t (*GetProtocolVersion)();
  void (*SetHostVersion)(char*);
  char* (*GetHostVersion)();
  void (*SetPluginsPath)(char*);
  void (*SetDataPath)(char*);
  void (*SetTrustedClients)(char*);
  void (*DropClient)(char*);
  void (*ShutdownBridge)();
  bool (*ReloadPlugins)();
  bool (*SetPollingPolicy)(int32_t, int32_t, int32_t);
};

namespace {

template <typename F>
void bind(void* handle, F*& slot, const char* name) {
  dlerror();
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) {
    const char* error = dlerror();
    throw BindingError(error != nullptr ? QString::fromUtf8(error)
                                        : QStringLiteral("undefined symbol: ") + name);
  }
  slot = reinterpret_cast<F*>(symbol);
}

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using CText = std::unique_ptr<char, FreeDeleter>;

// A fresh NUL-terminated UTF-8 copy for one call; freed when the call is over, also when
// it fails. A text holding NUL is refused: the library would see it cut short.
CText argument(const QString& text) {
  if (text.contains(QChar(u'\0'))) {
    throw BindingError(QStringLiteral("text argument holds a NUL character"));
  }
  const QByteArray utf8 = text.toUtf8();
  char* copy = static_cast<char*>(std::malloc(static_cast<size_t>(utf8.size()) + 1));
  if (copy == nullptr) throw BindingError(QStringLiteral("out of memory"));
  std::memcpy(copy, utf8.constData(), static_cast<size_t>(utf8.size()) + 1);
  return CText(copy);
}

bool carriesControl(const QString& id) {
  return std::any_of(id.begin(), id.end(),
                     [](QChar c) { return c.category() == QChar::Other_Control; });
}

}  // namespace

void* PadwireBindings::openLibrary(const QString& path) {
  const QByteArray name = QFile::encodeName(path);
  if (name.contains('\0')) throw BindingError(QStringLiteral("library path holds a NUL character"));
  void* handle = dlopen(name.constData(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = dlerror();
    throw BindingError(error != nullptr ? QString::fromUtf8(error)
                                        : QStringLiteral("cannot open ") + path);
  }
  return handle;
}

PadwireBindings::PadwireBindings(void* handle) {
  auto api = std::make_unique<Api>();
  bind(handle, api->StartUDP, "StartUDP");
  bind(handle, api->StopUDP, "StopUDP");
  bind(handle, api->SetLogFileEnabled, "SetLogFileEnabled");
  bind(handle, api->StartMulticast, "StartMulticast");
  bind(handle, api->StopMulticast, "StopMulticast");
  bind(handle, api->GetPendingConnectionID, "GetPendingConnectionID");
  bind(handle, api->PollConnectionEvent, "PollConnectionEvent");
  bind(handle, api->GetStatus, "GetStatus");
  bind(handle, api->GetPollDiagnostics, "GetPollDiagnostics");
  bind(handle, api->ApproveConnection, "ApproveConnection");
  bind(handle, api->ApproveTrustedConnection, "ApproveTrustedConnection");
  bind(handle, api->RejectConnection, "RejectConnection");
  bind(handle, api->FreeCString, "FreeCString");
  bind(handle, api->GetFirmwareVersion, "GetFirmwareVersion");
  bind(handle, api->GetCertFingerprint, "GetCertFingerprint");
  bind(handle, api->GetProtocolVersion, "GetProtocolVersion");
  bind(handle, api->SetHostVersion, "SetHostVersion");
  bind(handle, api->GetHostVersion, "GetHostVersion");
  bind(handle, api->SetPluginsPath, "SetPluginsPath");
  bind(handle, api->SetDataPath, "SetDataPath");
  bind(handle, api->SetTrustedClients, "SetTrustedClients");
  bind(handle, api->DropClient, "DropClient");
  bind(handle, api->ShutdownBridge, "ShutdownBridge");
  bind(handle, api->ReloadPlugins, "ReloadPlugins");
  bind(handle, api->SetPollingPolicy, "SetPollingPolicy");
  api_ = std::move(api);
}

PadwireBindings::~PadwireBindings() = default;

QString PadwireBindings::takeText(char* text) {
  if (text == nullptr) return {};
  const auto release = qScopeGuard([&] { api_->FreeCString(text); });
  return QString::fromUtf8(text);
}

bool PadwireBindings::startUDP(int port, double sensitivity, bool debug) {
  return api_->StartUDP(port, sensitivity, debug);
}

bool PadwireBindings::stopUDP() { return api_->StopUDP(); }

bool PadwireBindings::setLogFileEnabled(bool enabled) { return api_->SetLogFileEnabled(enabled); }

bool PadwireBindings::startMulticast(int port) { return api_->StartMulticast(port); }

bool PadwireBindings::stopMulticast() { return api_->StopMulticast(); }

std::optional<QString> PadwireBindings::pollEvent() {
  char* line = api_->PollConnectionEvent();
  if (line == nullptr) return std::nullopt;
  QString text = takeText(line);
  if (text.isEmpty()) return std::nullopt;
  return text;
}

int PadwireBindings::status() { return api_->GetStatus(); }

QString PadwireBindings::pollDiagnosticsJson() {
  char* text = api_->GetPollDiagnostics();
  if (text == nullptr) return QStringLiteral("{}");
  return takeText(text);
}

bool PadwireBindings::approve(const QString& deviceId, const QString& code) {
  CText id = argument(deviceId);
  CText match = argument(code);
  return api_->ApproveConnection(id.get(), match.get());
}

bool PadwireBindings::approveTrusted(const QString& deviceId) {
  CText id = argument(deviceId);
  return api_->ApproveTrustedConnection(id.get());
}

bool PadwireBindings::reject(const QString& deviceId) {
  CText id = argument(deviceId);
  return api_->RejectConnection(id.get());
}

QString PadwireBindings::firmwareVersion() { return takeText(api_->GetFirmwareVersion()); }

QString PadwireBindings::certFingerprint() { return takeText(api_->GetCertFingerprint()); }

void PadwireBindings::setHostVersion(const QString& version) {
  CText text = argument(version);
  api_->SetHostVersion(text.get());
}

void PadwireBindings::setPluginsPath(const QString& path) {
  CText text = argument(path);
  api_->SetPluginsPath(text.get());
}

void PadwireBindings::setDataPath(const QString& path) {
  CText text = argument(path);
  api_->SetDataPath(text.get());
}

QString PadwireBindings::joinTrustedClients(const QStringList& ids) {
  QStringList kept;
  for (const QString& id : ids) {
    if (id.isEmpty()) continue;
    // The library splits the joined text at "," and trims each part: such an id would
    // trust someone else or nobody.
    if (id.contains(QLatin1Char(',')) || carriesControl(id)) {
      qWarning().noquote() << "[bridge] dropping a trusted id the library cannot carry:"
                           << QString::fromLatin1(id.toUtf8().toPercentEncoding());
      continue;
    }
    kept.append(id);
  }
  return kept.join(QLatin1Char(','));
}

void PadwireBindings::setTrustedClients(const QStringList& ids) {
  CText text = argument(joinTrustedClients(ids));
  api_->SetTrustedClients(text.get());
}

void PadwireBindings::dropClient(const QString& deviceId) {
  CText id = argument(deviceId);
  api_->DropClient(id.get());
}

void PadwireBindings::shutdownBridge() { api_->ShutdownBridge(); }

bool PadwireBindings::reloadPlugins() { return api_->ReloadPlugins(); }

bool PadwireBindings::setPollingPolicy(int highMs, int normalMs, int lowMs) {
  return api_->SetPollingPolicy(highMs, normalMs, lowMs);
}

}  // namespace kavora
