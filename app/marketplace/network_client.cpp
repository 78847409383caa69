/*
 * Runs HTTP GET requests on Qt's event loop and hands each outcome to a callback. getBytes and
 * getJson choose the limits and go through read, which creates an HttpRead. That object sends the
 * request, follows redirects, gathers the body in memory or in a temporary file, and reaches
 * Finish by success, failure, timeout or a stopped control. The finished_ flag lets only the first
 * ending count. The object then schedules its own deletion, so the calling thread needs a running
 * event loop.
 */
#include "app/marketplace/network_client.h"

#include <QDebug>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTemporaryFile>
#include <QTimer>

#include "firmware/base/json.h"

namespace kavora {
namespace {

// Used both as the reply's buffer size and as the largest piece read at once. Qt stops taking data
// from the socket while the buffer is full, so a fast server cannot fill memory ahead of the size
// check.
constexpr qint64 kReadSlice = 64 * 1024;

// Qt numbers connection and proxy errors below ContentAccessDenied, so one comparison separates an
// HTTP answer from a failed transfer.
bool IsHttpStatusError(QNetworkReply::NetworkError error) {
  // Content, protocol and server classes: Qt's names for 4xx and 5xx answers.
  return error >= QNetworkReply::ContentAccessDenied;
}

bool IsTlsFailure(QNetworkReply::NetworkError error) {
  return error == QNetworkReply::SslHandshakeFailedError ||
         error == QNetworkReply::InsecureRedirectError;
}

constexpr const char* kTimedOutConnecting = "Connection to the marketplace timed out";
constexpr const char* kTimedOutWaiting = "Timed out waiting for the marketplace";
constexpr const char* kNotHttps = "Marketplace address must use https";
constexpr const char* kTooManyRedirects = "Too many redirects";
constexpr const char* kInsecureRedirect = "Redirect to an insecure address refused";

// One request from start to its single `done` call; deletes itself afterwards.
class HttpRead : public QObject {
 public:
  // An error_limit of 0 turns off the cutting of refusals, so their bodies fall under the ordinary
  // limit. A null control or progress callback is allowed and skipped.
  HttpRead(const NetworkSettings& settings, QUrl uri, qint64 limit, qint64 error_limit,
           DownloadControlPtr control, bool through_file, ProgressCallback progress,
           ResponseCallback done)
      : settings_(settings),
        uri_(std::move(uri)),
        limit_(limit),
        error_limit_(error_limit),
        control_(std::move(control)),
        through_file_(through_file),
        progress_(std::move(progress)),
        done_(std::move(done)) {}

  void Start() {
    if (!IsAllowedTarget(uri_, /*from_https=*/false)) {
      // Early failures are posted to the event loop, so done does not run before Start has
      // returned to the caller.
      QTimer::singleShot(0, this, [this] { Fail(kNotHttps); });
      return;
    }
    from_https_ = uri_.scheme() == "https";
    manager_ = new QNetworkAccessManager(this);
    wait_timer_.setSingleShot(true);
    connect(&wait_timer_, &QTimer::timeout, this,
            [this] { Fail(connecting_ ? kTimedOutConnecting : kTimedOutWaiting); });
    body_timer_.setSingleShot(true);
    connect(&body_timer_, &QTimer::timeout, this, [this] { Fail(kDownloadTotalDeadline); });
    if (control_) {
      connect(&control_timer_, &QTimer::timeout, this, [this] {
        if (const char* stop = control_->Stop()) Fail(stop);
      });
      // The control is polled every 100 ms and does not signal, so a cancel takes effect up to
      // about that much later.
      control_timer_.start(100);
      // Asked once before sending as well, so that a control already stopped causes no request.
      if (const char* stop = control_->Stop()) {
        QTimer::singleShot(0, this, [this, stop] { Fail(stop); });
        return;
      }
    }
    if (through_file_ && !file_.open()) {
      QTimer::singleShot(0, this, [this] {
        Fail("Cannot store the download: " + file_.errorString().toStdString());
      });
      return;
    }
    Send(uri_);
  }

 private:
  // Plain http needs both a loopback host and a first request that was not https. Start passes
  // false for from_https because no request precedes it.
  static bool IsAllowedTarget(const QUrl& url, bool from_https) {
    if (url.scheme() == "https") return true;
    return url.scheme() == "http" && !from_https && IsLoopbackHost(url.host());
  }

  // Redirects are followed here rather than by Qt, so that every hop is checked before
  // its request leaves and the count is ours.
  void Send(const QUrl& url) {
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::UserAgentHeader, settings_.user_agent);
    // Naming an encoding turns off Qt's transparent inflating, which would otherwise
    // expand a compressed body behind the size count.
    request.setRawHeader("Accept-Encoding", "identity");
    // Without the manual policy Qt could follow a redirect before FollowRedirect has checked its
    // target.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setSslConfiguration(settings_.tls);
    reply_ = manager_->get(request);
    reply_->setReadBufferSize(kReadSlice);
    connect(reply_, &QNetworkReply::requestSent, this,
            [this] { ArmWait(settings_.receive_timeout, false); });
    connect(reply_, &QNetworkReply::metaDataChanged, this, [this] { OnResponse(); });
    connect(reply_, &QNetworkReply::readyRead, this, [this] { ReadAvailable(); });
    connect(reply_, &QNetworkReply::finished, this, [this] { OnFinished(); });
    ArmWait(settings_.connect_timeout, true);
  }

  // Starting a running timer begins its time anew, so the limit counts from the latest event. The
  // connecting flag only selects the text of the timeout error.
  void ArmWait(std::chrono::milliseconds timeout, bool connecting) {
    connecting_ = connecting;
    wait_timer_.start(timeout);
  }

  std::optional<QUrl> RedirectTarget() const {
    int status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    QByteArray location = reply_->rawHeader("Location");
    // A 3xx status without a Location, such as 304, is treated as an ordinary answer.
    if (status < 300 || status >= 400 || location.isEmpty()) return std::nullopt;
    return reply_->url().resolved(QUrl::fromEncoded(location));
  }

  // Returns true when the answer was a redirect, which is then handled.
  bool FollowRedirect() {
    std::optional<QUrl> target = RedirectTarget();
    if (!target) return false;
    // Counted before the comparison: with a maximum of five, the fifth redirect passes and the
    // sixth fails.
    if (++redirects_ > settings_.max_redirects) {
      Fail(kTooManyRedirects);
    } else if (!IsAllowedTarget(*target, from_https_)) {
      // A redirect may never lower the transport's safety below the first request's.
      Fail(kInsecureRedirect);
    } else {
      // The old reply is disconnected before abort, because abort emits finished and would
      // otherwise enter OnFinished for a request that has been replaced.
      QNetworkReply* old = std::exchange(reply_, nullptr);
      old->disconnect(this);
      old->abort();
      old->deleteLater();
      Send(*target);
    }
    return true;
  }

  void OnResponse() {
    // Headers can be signalled more than once, and a followed redirect leaves response_started_
    // false, so the body deadline starts only with the final answer.
    if (response_started_ || finished_ || FollowRedirect()) return;
    response_started_ = true;
    body_timer_.start(settings_.body_deadline);
    ArmWait(settings_.receive_timeout, false);
    const int status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (error_limit_ > 0 && (status < 200 || status > 299)) {
      // Only a message is wanted from a refusal, whatever size it announces.
      limit_ = std::min(limit_, error_limit_);
      cut_at_limit_ = true;
      return;
    }
    const QByteArray length = reply_->rawHeader("Content-Length");
    bool parsed = false;
    // A missing or malformed length leaves parsed false. The body is then limited only by the
    // bytes counted, and progress has no total.
    qint64 declared = length.trimmed().toLongLong(&parsed);
    if (parsed && declared > limit_) {
      Fail(kDownloadTooLarge);
      return;
    }
    if (parsed && declared >= 1) total_ = declared;
  }

  // Returns false once the read has ended (failed).
  bool ReadAvailable() {
    if (finished_) return false;
    if (!response_started_) {
      OnResponse();
      // After a redirect, reply_ is already the next request and has nothing to read yet; true
      // tells the caller that the read is still alive.
      if (finished_ || !response_started_) return !finished_;
    }
    bool any = false;
    while (reply_->bytesAvailable() > 0) {
      QByteArray piece = reply_->read(kReadSlice);
      if (piece.isEmpty()) break;
      // Reaching the limit is enough to finish, with no wait for more. With a limit of 100 and 90
      // bytes received, a piece of 30 contributes its first 10.
      if (cut_at_limit_ && received_ + piece.size() >= limit_) {
        body_.append(piece.left(limit_ - received_));
        FinishWithBody();
        return false;
      }
      received_ += piece.size();
      // Checked before the piece is stored, so nothing beyond the limit reaches memory or the
      // file.
      if (received_ > limit_) {
        Fail(kDownloadTooLarge);
        return false;
      }
      if (!through_file_ || cut_at_limit_) {
        body_.append(piece);
      } else if (file_.write(piece) != piece.size()) {
        Fail("Cannot store the download: " + file_.errorString().toStdString());
        return false;
      }
      any = true;
    }
    if (any) {
      ArmWait(settings_.receive_timeout, false);
      if (progress_) {
        // The callback is foreign code that may end this request or run an event loop in which it
        // is deleted. The pointer is tested first, because finished_ cannot be read from a deleted
        // object.
        QPointer<HttpRead> alive(this);
        progress_(received_, total_);
        if (!alive || finished_) return false;
      }
    }
    return true;
  }

  void OnFinished() {
    if (finished_ || (!response_started_ && FollowRedirect())) return;
    QNetworkReply::NetworkError error = reply_->error();
    QVariant status_attribute = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    bool answered = status_attribute.isValid() && status_attribute.toInt() > 0;
    // Qt reports 4xx and 5xx answers as errors, but they carry a status and body the caller needs,
    // so they go on to FinishWithBody. A connection lost midway is not such an error and fails
    // here, even if a status had arrived.
    if (error != QNetworkReply::NoError && !(answered && IsHttpStatusError(error))) {
      qWarning().noquote() << "[marketplace]" << reply_->url().toString()
                           << "failed:" << reply_->errorString();
      Fail(IsTlsFailure(error) ? kMarketplaceNotVerified : kMarketplaceUnreachable);
      return;
    }
    // Bytes can still be buffered when finished arrives, so they are drained before the body is
    // handed over.
    if (!ReadAvailable()) return;
    FinishWithBody();
  }

  // The answer as read so far: its status and body.
  void FinishWithBody() {
    QVariant status_attribute = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    NetworkResponse response;
    response.statusCode = status_attribute.isValid() ? std::max(0, status_attribute.toInt()) : 0;
    // A refusal cut at the limit was gathered in body_ and never went to the file, so there is
    // nothing to read back.
    if (through_file_ && !cut_at_limit_) {
      // One allocation of the final size.
      if (!file_.flush() || !file_.seek(0)) {
        Fail("Cannot read the download back: " + file_.errorString().toStdString());
        return;
      }
      body_ = file_.read(received_);
      // A short read would pass on a truncated package as if it were complete.
      if (body_.size() != received_) {
        Fail("Cannot read the download back: " + file_.errorString().toStdString());
        return;
      }
      file_.close();
    }
    if (response.statusCode != 204 && response.statusCode != 304) {
      response.data = std::move(body_);
    }
    Finish(std::move(response));
  }

  void Fail(std::string message) { Finish(padwire::Error(std::move(message))); }

  void Finish(padwire::Result<NetworkResponse> result) {
    // Timers, the control and reply signals can all get here; the first one wins and later calls
    // do nothing.
    if (finished_) return;
    finished_ = true;
    wait_timer_.stop();
    body_timer_.stop();
    control_timer_.stop();
    if (file_.isOpen()) file_.close();
    if (reply_) {
      reply_->disconnect(this);
      if (reply_->isRunning()) reply_->abort();
    }
    // The callback is moved to a local and called last, so no member is touched after it, whatever
    // it does.
    ResponseCallback done = std::move(done_);
    deleteLater();
    done(std::move(result));
  }

  const NetworkSettings settings_;
  const QUrl uri_;
  // Not const, unlike its neighbours: OnResponse lowers it to error_limit_ for a refusal.
  qint64 limit_;
  const qint64 error_limit_;
  const DownloadControlPtr control_;
  const bool through_file_;
  QTemporaryFile file_;  // the body of a download, as it arrives
  QTimer control_timer_;
  bool cut_at_limit_ = false;  // the body ends at the limit instead of failing there
  ProgressCallback progress_;
  ResponseCallback done_;
  QNetworkAccessManager* manager_ = nullptr;
  QNetworkReply* reply_ = nullptr;
  QTimer wait_timer_;
  QTimer body_timer_;
  QByteArray body_;
  // Bytes accepted so far. It drives the limit and progress, and it is the size expected when the
  // file is read back.
  qint64 received_ = 0;
  std::optional<qint64> total_;
  int redirects_ = 0;
  bool from_https_ = false;
  bool connecting_ = true;
  bool response_started_ = false;
  bool finished_ = false;
};

}  // namespace

bool IsLoopbackHost(const QString& host) {
  if (host.compare("localhost", Qt::CaseInsensitive) == 0) return true;
  QHostAddress address;
  return address.setAddress(host) && address.isLoopback();
}

NetworkClient::NetworkClient(NetworkSettings settings) : settings_(std::move(settings)) {}

void NetworkClient::read(const QUrl& uri, qint64 limit, ProgressCallback on_progress,
                         ResponseCallback done, qint64 error_limit, DownloadControlPtr control,
                         bool through_file) const {
  // Not leaked: the request deletes itself after calling done.
  auto* request = new HttpRead(settings_, uri, limit, error_limit, std::move(control), through_file,
                               std::move(on_progress), std::move(done));
  request->Start();
}

void NetworkClient::getBytes(const QUrl& uri, ProgressCallback on_progress, ResponseCallback done,
                             DownloadControlPtr control, qint64 max_bytes) const {
  const qint64 limit =
      max_bytes > 0 ? std::min(max_bytes, settings_.download_limit) : settings_.download_limit;
  read(uri, limit, std::move(on_progress), std::move(done), settings_.error_body_limit,
       std::move(control), /*through_file=*/true);
}

void NetworkClient::getJson(const QUrl& uri, ResponseCallback done,
                            DownloadControlPtr control) const {
  read(
      uri, settings_.json_limit, nullptr,
      [done = std::move(done)](padwire::Result<NetworkResponse> result) {
        // Failures and answers without bytes pass through unchanged; only a body is parsed.
        if (!result.ok() || !result->bytes()) {
          done(std::move(result));
          return;
        }
        const QByteArray& bytes = *result->bytes();
        padwire::Result<nlohmann::json> parsed =
            padwire::ParseJson(std::string_view(bytes.constData(), bytes.size()));
        if (!parsed.ok()) {
          done(parsed.error());
          return;
        }
        // The parsed value takes the place of the raw bytes while the status stays, so the caller
        // can still judge a 500 with a JSON body.
        result->data = std::move(*parsed);
        done(std::move(result));
      },
      0, std::move(control));
}

// True for the fixed texts listed here. Storage failures are built at run time from the file's
// error string and are not among them, so a new fixed text has to be added by hand.
bool IsNetworkClientError(const padwire::Error& error) {
  for (const char* own : {kMarketplaceUnreachable, kMarketplaceNotVerified, kTimedOutConnecting,
                          kTimedOutWaiting, kNotHttps, kTooManyRedirects, kInsecureRedirect,
                          kDownloadTooLarge, kDownloadTotalDeadline}) {
    if (error.Is(own)) return true;
  }
  return false;
}

}  // namespace kavora
