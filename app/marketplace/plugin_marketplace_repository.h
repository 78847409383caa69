// The marketplace web service: its catalogue and its package downloads. A downloaded
// package is trusted for nothing; it is validated and approved like a file the user picked.
#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "app/marketplace/network_client.h"
#include "firmware/base/error.h"

namespace kavora {

// A catalogue listing more entries than this is refused: no marketplace needs more, and
// each entry costs a tile's worth of memory and layout.
inline constexpr size_t kMaxCatalogEntries = 2'000;
// Longest name, tagline, version or category kept from a catalogue entry.
inline constexpr qsizetype kMaxCatalogTextChars = 200;
// Longest detail of a failed download kept for its message.
inline constexpr qsizetype kMaxDetailChars = 300;

// Used when neither the build setting nor the environment names a site.
inline constexpr char kDefaultSiteUrl[] = "https://kavora.app";

struct MarketplacePlugin {
  QString category = "other";
  std::optional<QString> downloadUrl;
  bool builtIn = false;
  QString name = "Plugin";
  std::optional<QString> pluginId;
  QString slug;
  QString source = "community";
  QString tagline;
  QString version;

  // A present key of another kind than documented fails (null counts as absent).
  static padwire::Result<MarketplacePlugin> fromJson(const nlohmann::json& value);
  bool hasDownload() const { return downloadUrl && !downloadUrl->isEmpty(); }
  std::optional<QString> resolvedPluginId() const;
};

class PluginMarketplaceRepository {
 public:
  using CatalogCallback = std::function<void(padwire::Result<std::vector<MarketplacePlugin>>)>;
  using PackageCallback = std::function<void(padwire::Result<QByteArray>)>;

  // Fails when the origin's scheme is not https (plain http only on loopback).
  static padwire::Result<PluginMarketplaceRepository> Create(
      NetworkClient client, const QString& origin = resolveSiteUrl());

  // The build setting KAVORA_SITE_URL, else the environment variable, else the default,
  // normalised to an origin.
  static QString resolveSiteUrl();
  static QString resolveSiteUrl(const QString& build_setting,
                                const std::optional<QString>& environment);
  // Scheme, host and a non-default port; the default site when there is no host.
  static QString normalizeSiteUrl(const QString& value);

  const QString& origin() const { return origin_; }
  QUrl catalogUri() const;
  // Fails when the slug is not a safe plugin id, before any request is made.
  padwire::Result<QUrl> downloadUri(const MarketplacePlugin& plugin) const;

  // Asynchronous; the callback runs once on the calling thread, whose event loop must run.
  // A control ends the call when it says stop; `max_bytes` above 0 lowers the download
  // limit (what is left of an install's budget).
  void fetchCatalog(CatalogCallback done, DownloadControlPtr control = nullptr) const;
  void downloadPackage(const MarketplacePlugin& plugin, ProgressCallback on_progress,
                       PackageCallback done, DownloadControlPtr control = nullptr,
                       qint64 max_bytes = 0) const;

  // The same, waiting in a local event loop: for worker threads such as an install plan's
  // dependency walk, never for the UI thread.
  padwire::Result<std::vector<MarketplacePlugin>> fetchCatalogSync(
      DownloadControlPtr control = nullptr) const;
  padwire::Result<QByteArray> downloadPackageSync(const MarketplacePlugin& plugin,
                                                  DownloadControlPtr control = nullptr,
                                                  qint64 max_bytes = 0) const;

  // The failure texts of a catalogue answer and of a download answer (exposed for tests).
  static padwire::Result<std::vector<MarketplacePlugin>> parseCatalog(
      const NetworkResponse& response);
  static padwire::Result<QByteArray> packageFromResponse(NetworkResponse response);

 private:
  PluginMarketplaceRepository(NetworkClient client, QString origin)
      : client_(std::move(client)), origin_(std::move(origin)) {}

  NetworkClient client_;
  QString origin_;
};

}  // namespace kavora
