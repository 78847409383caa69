// The bridge library's 25 exports, bound by name once, wrapped in calls on the app's
// own values. Used only by the bridge worker, one call at a time.
#pragma once

#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <stdexcept>

namespace kavora {

// A failure of opening, binding or calling the library; what() is the text the worker
// answers with.
class BindingError : public std::runtime_error {
 public:
  explicit BindingError(const QString& text) : std::runtime_error(text.toStdString()) {}
};

class PadwireBindings {
 public:
  // Opens the library (symbols resolved at once, kept local); throws with the loader's
  // error text. The handle is never closed: the library keeps one runtime per process.
  static void* openLibrary(const QString& path);

  // Looks every export up in a fixed order; throws with the lookup's error text on the
  // first missing one.
  explicit PadwireBindings(void* handle);
  ~PadwireBindings();
  PadwireBindings(const PadwireBindings&) = delete;
  PadwireBindings& operator=(const PadwireBindings&) = delete;

  bool startUDP(int port, double sensitivity, bool debug);
  bool stopUDP();
  bool setLogFileEnabled(bool enabled);
  bool startMulticast(int port);
  bool stopMulticast();
  // No event: nullopt (a null or an empty line).
  std::optional<QString> pollEvent();
  int status();
  QString pollDiagnosticsJson();
  bool approve(const QString& deviceId, const QString& code);
  bool approveTrusted(const QString& deviceId);
  bool reject(const QString& deviceId);
  QString firmwareVersion();
  QString certFingerprint();
  void setHostVersion(const QString& version);
  void setPluginsPath(const QString& path);
  void setDataPath(const QString& path);
  // Empty ids are dropped; ids the joined text cannot carry ("," or control characters)
  // are dropped with a log line.
  void setTrustedClients(const QStringList& ids);
  void dropClient(const QString& deviceId);
  void shutdownBridge();
  bool reloadPlugins();
  bool setPollingPolicy(int highMs, int normalMs, int lowMs);

  // The joined id list exactly as setTrustedClients passes it.
  static QString joinTrustedClients(const QStringList& ids);

 private:
  struct Api;
  QString takeText(char* text);
  std::unique_ptr<Api> api_;
};

}  // namespace kavora
