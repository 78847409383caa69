// The thin HTTP layer of the marketplace client: one GET at a time per call, the body
// streamed with a running total so that a large or endless answer stops at its limit.
// Every status is an answer, not an error; the caller looks at it.
#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QSslConfiguration>
#include <QUrl>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <variant>

#include "firmware/base/error.h"

namespace kavora {

inline constexpr qint64 kJsonBodyLimit = 1'048'576;
inline constexpr qint64 kDownloadLimit = 268'435'456;
inline constexpr qint64 kErrorBodyLimit = 4'096;
inline constexpr char kDownloadTooLarge[] = "Download exceeds size limit";
inline constexpr char kDownloadTotalDeadline[] = "Download exceeded total deadline";
// A connection that failed below HTTP, in one plain sentence; Qt's own text (host names,
// TLS details) goes to the log.
inline constexpr char kMarketplaceUnreachable[] =
    "The marketplace could not be reached; check the internet connection.";
inline constexpr char kMarketplaceNotVerified[] =
    "The marketplace's secure connection could not be verified.";

// Whether the error is one of the client's own (the connection, a limit, a redirect), as
// against the marketplace's answer; the app shows these as they are.
bool IsNetworkClientError(const padwire::Error& error);

struct NetworkSettings {
  QByteArray user_agent = "Kavora-Helper";
  std::chrono::milliseconds connect_timeout{15'000};
  // Longest wait for the response to begin and between two pieces of its body.
  std::chrono::milliseconds receive_timeout{30'000};
  // Longest time to read a body, counted from the arrival of the response.
  std::chrono::milliseconds body_deadline{120'000};
  int max_redirects = 5;
  qint64 json_limit = kJsonBodyLimit;
  qint64 download_limit = kDownloadLimit;
  // A download answered with another status than 2xx is read up to this many bytes (its
  // message); the rest is never fetched.
  qint64 error_body_limit = kErrorBodyLimit;
  // Trust comes only from here; certificate errors are never ignored.
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
};

struct NetworkResponse {
  int statusCode = 0;  // 0 when the response had none
  // No body, the raw body, or the body parsed as JSON (getJson).
  std::variant<std::monostate, QByteArray, nlohmann::json> data;

  const QByteArray* bytes() const { return std::get_if<QByteArray>(&data); }
  const nlohmann::json* json() const { return std::get_if<nlohmann::json>(&data); }
};

// Shared by the downloads of one install: a press of Cancel or the install's one deadline
// ends whichever of them runs, on any thread.
struct DownloadControl {
  inline static constexpr char kCancelled[] = "Download cancelled";
  inline static constexpr char kDeadline[] = "Install took too long";

  explicit DownloadControl(std::chrono::milliseconds budget) : deadline(budget.count()) {}

  void Cancel() { cancelled.store(true); }
  // Why downloads must stop now, or none.
  const char* Stop() const {
    if (cancelled.load()) return kCancelled;
    if (deadline.hasExpired()) return kDeadline;
    return nullptr;
  }

  std::atomic<bool> cancelled{false};
  const QDeadlineTimer deadline;
};
using DownloadControlPtr = std::shared_ptr<const DownloadControl>;

// Bytes received so far, and the announced total (none when missing or below 1).
using ProgressCallback = std::function<void(qint64 received, std::optional<qint64> total)>;
using ResponseCallback = std::function<void(padwire::Result<NetworkResponse>)>;

// Holds only its settings, so one client may serve several calls at once and may be
// used from any thread that runs a Qt event loop: each call makes its own connection
// manager in the calling thread and calls `done` there exactly once.
class NetworkClient {
 public:
  explicit NetworkClient(NetworkSettings settings = {});

  const NetworkSettings& settings() const { return settings_; }

  // The body parsed as JSON whatever the status (none without a body); a body that is
  // not strict UTF-8 JSON fails with the decoder's error.
  void getJson(const QUrl& uri, ResponseCallback done, DownloadControlPtr control = nullptr) const;
  // The body's bytes, at most `max_bytes` of them when that is above 0 and below the
  // download limit. A package body goes to a temporary file as it arrives and is read back
  // once, whole, at its end: memory holds it once, never in growing copies.
  void getBytes(const QUrl& uri, ProgressCallback on_progress, ResponseCallback done,
                DownloadControlPtr control = nullptr, qint64 max_bytes = 0) const;
  // The common reader: the raw bytes, at most `limit` of them. With `error_limit` above 0,
  // the body of an answer whose status is not 2xx ends after that many bytes instead. A
  // control ends the read when it says stop.
  void read(const QUrl& uri, qint64 limit, ProgressCallback on_progress, ResponseCallback done,
            qint64 error_limit = 0, DownloadControlPtr control = nullptr,
            bool through_file = false) const;

 private:
  NetworkSettings settings_;
};

// Runs `start` and waits in a local event loop for the callback it is handed: the blocking
// form of an asynchronous call, for worker threads (never the UI thread).
template <typename T>
padwire::Result<T> AwaitInLocalLoop(
    const std::function<void(std::function<void(padwire::Result<T>)>)>& start) {
  std::optional<padwire::Result<T>> outcome;
  QEventLoop loop;
  start([&](padwire::Result<T> result) {
    outcome.emplace(std::move(result));
    loop.quit();
  });
  if (!outcome) loop.exec();
  return std::move(*outcome);
}

// True for addresses that plain http may reach: the loopback interface only.
bool IsLoopbackHost(const QString& host);

}  // namespace kavora
