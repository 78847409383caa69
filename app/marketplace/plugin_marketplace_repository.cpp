/*
 * Turns the marketplace web service into typed results: addresses are built from one origin,
 * NetworkClient fetches them, and static functions judge the answers. A site setting is first
 * normalised to an origin, which Create accepts or refuses. A catalogue answer then passes through
 * parseCatalog and fromJson, while a download goes from a checked slug to its address and ends in
 * packageFromResponse. Connection failures are handed on unchanged, and HTTP statuses become
 * messages here. The Sync forms run the same asynchronous calls inside a local event loop.
 */
#include "app/marketplace/plugin_marketplace_repository.h"

#include "app/plugins/plugin_manifest.h"
#include "firmware/base/json.h"

#ifndef KAVORA_SITE_URL
// Must be a plain string literal, because resolveSiteUrl wraps it in QStringLiteral.
#define KAVORA_SITE_URL ""
#endif

namespace kavora {
namespace {

using padwire::Error;
using padwire::Result;

constexpr char kCatalogPath[] = "/api/kavora/v1/plugins";
constexpr char kDownloadPath[] = "/api/kavora/v1/plugins/download/";

// Reads `key` into `out` when present and not null; another kind fails.
Error ReadText(const nlohmann::json& object, const char* key, QString& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string())
    return Error::Format("type '%s' is not a subtype of type 'String' for \"%s\"", it->type_name(),
                         key);
  out = QString::fromStdString(it->get<std::string>());
  return {};
}

// Missing and null both leave `out` untouched, so an empty string stays distinct from no value.
// fromJson relies on this: an empty name is kept, while a null one falls back to the slug.
Error ReadOptionalText(const nlohmann::json& object, const char* key, std::optional<QString>& out) {
  QString text;
  bool present = object.contains(key) && !object.at(key).is_null();
  if (Error error = ReadText(object, key, text)) return error;
  if (present) out = text;
  return {};
}

}  // namespace

Result<MarketplacePlugin> MarketplacePlugin::fromJson(const nlohmann::json& value) {
  if (!value.is_object()) return Error("Catalogue entry is not an object");
  MarketplacePlugin plugin;
  QString ignored;
  // These values are not kept; they are read only so that a wrong kind still fails the entry.
  for (const char* key : {"author", "filename", "iconUrl"}) {
    if (Error error = ReadText(value, key, ignored)) return error;
  }
  std::optional<QString> name;
  // The braced list is evaluated in full, left to right, before the loop starts. Every field is
  // therefore read even after a failure, and the first error in list order is the one returned.
  for (Error error :
       {ReadText(value, "category", plugin.category),
        ReadOptionalText(value, "downloadUrl", plugin.downloadUrl),
        ReadOptionalText(value, "name", name), ReadOptionalText(value, "pluginId", plugin.pluginId),
        ReadText(value, "slug", plugin.slug), ReadText(value, "source", plugin.source),
        ReadText(value, "tagline", plugin.tagline), ReadText(value, "version", plugin.version)}) {
    if (error) return error;
  }
  auto inbuilt = value.find("inbuilt");
  // Unlike the text keys, a value that is not a boolean counts as false here instead of failing
  // the entry.
  plugin.builtIn = inbuilt != value.end() && inbuilt->is_boolean() && inbuilt->get<bool>();
  // With a null name and the slug "obs" the name becomes "obs"; with neither key the member's
  // default name stays.
  if (name) {
    plugin.name = *name;
  } else if (value.contains("slug") && !value.at("slug").is_null()) {
    plugin.name = plugin.slug;
  }
  // Shown on a tile's line: a text past any line's length is cut here, once.
  for (QString* text : {&plugin.name, &plugin.tagline, &plugin.version, &plugin.category}) {
    // Only display texts are cut. The slug and plugin id stay whole, since a shortened one would
    // name another plugin.
    if (text->size() > kMaxCatalogTextChars) *text = DisplayLine(*text, kMaxCatalogTextChars);
  }
  return plugin;
}

// The entry's own id wins unless it is blank; otherwise the exact slug is looked up, so
// "launch-app" gives "com.kavora.launch". An unknown slug without an id gives no value.
std::optional<QString> MarketplacePlugin::resolvedPluginId() const {
  if (pluginId && !pluginId->trimmed().isEmpty()) return pluginId->trimmed();
  static const std::pair<const char*, const char*> kKnown[] = {
      {"hotkey", "com.kavora.hotkey"},     {"keyboard", "com.kavora.keyboard"},
      {"launch-app", "com.kavora.launch"}, {"media", "com.kavora.media"},
      {"mouse", "com.kavora.mouse"},       {"obs", "com.kavora.obs"},
      {"volume", "com.kavora.volume"}};
  for (const auto& [known_slug, id] : kKnown) {
    if (slug == QLatin1String(known_slug)) return QString(id);
  }
  return std::nullopt;
}

QString PluginMarketplaceRepository::normalizeSiteUrl(const QString& value) {
  QString text = value.trimmed();
  if (text.size() >= 2 && ((text.startsWith('"') && text.endsWith('"')) ||
                           (text.startsWith('\'') && text.endsWith('\'')))) {
    text = text.mid(1, text.size() - 2).trimmed();
  }
  while (!text.isEmpty() && (text.back().isSpace() || text.back() == '~')) text.chop(1);
  while (text.endsWith('/')) text.chop(1);
  // Text without a scheme parses as a bare path with no host, so it ends as the default site
  // rather than as an error.
  QUrl url(text);
  if (!url.isValid() || url.host().isEmpty()) return kDefaultSiteUrl;
  QUrl origin;
  origin.setScheme(url.scheme());
  origin.setHost(url.host());
  // Only scheme, host and port are copied, which drops path, query and user info. For https, port
  // 443 is left out and 8443 is kept. Another scheme has no default here, so its port is kept;
  // Create is what refuses that scheme.
  int default_port = url.scheme() == "https" ? 443 : url.scheme() == "http" ? 80 : -1;
  if (url.port() != -1 && url.port() != default_port) origin.setPort(url.port());
  return origin.toString();
}

QString PluginMarketplaceRepository::resolveSiteUrl(const QString& build_setting,
                                                    const std::optional<QString>& environment) {
  // The first setting that is not blank decides. If it has no usable host the result is the
  // default site, and the environment is not tried.
  if (!build_setting.trimmed().isEmpty()) return normalizeSiteUrl(build_setting);
  if (environment && !environment->trimmed().isEmpty()) return normalizeSiteUrl(*environment);
  return kDefaultSiteUrl;
}

QString PluginMarketplaceRepository::resolveSiteUrl() {
  std::optional<QString> environment;
  if (qEnvironmentVariableIsSet("KAVORA_SITE_URL")) {
    environment = qEnvironmentVariable("KAVORA_SITE_URL");
  }
  return resolveSiteUrl(QStringLiteral(KAVORA_SITE_URL), environment);
}

Result<PluginMarketplaceRepository> PluginMarketplaceRepository::Create(NetworkClient client,
                                                                        const QString& origin) {
  QUrl url(origin);
  if (url.scheme() != "https" && url.scheme() != "http") {
    return Error("Unsupported marketplace address: " + origin.toStdString());
  }
  // Packages are code: plain http could let anyone on the path swap them.
  if (url.scheme() == "http" && !IsLoopbackHost(url.host())) {
    return Error("Marketplace address must use https: " + origin.toStdString());
  }
  // The origin is stored as given and the paths are appended to it directly, so it must not end in
  // a slash; resolveSiteUrl returns it in that form.
  return PluginMarketplaceRepository(std::move(client), origin);
}

QUrl PluginMarketplaceRepository::catalogUri() const {
  return QUrl(origin_ + QLatin1String(kCatalogPath));
}

Result<QUrl> PluginMarketplaceRepository::downloadUri(const MarketplacePlugin& plugin) const {
  // The slug becomes one path segment: the plugin-id rule keeps it one.
  if (!IsSafePluginId(plugin.slug)) {
    return Error("Invalid marketplace plugin: \"" + plugin.slug.toStdString() + "\"");
  }
  // The slug is encoded first and the whole address parsed strictly as already encoded, so a
  // malformed origin gives an invalid URL instead of being repaired.
  QByteArray encoded = QUrl::toPercentEncoding(plugin.slug);
  return QUrl::fromEncoded(origin_.toUtf8() + kDownloadPath + encoded, QUrl::StrictMode);
}

Result<std::vector<MarketplacePlugin>> PluginMarketplaceRepository::parseCatalog(
    const NetworkResponse& response) {
  if (response.statusCode != 200) {
    return Error("Marketplace returned " + std::to_string(response.statusCode) + ".");
  }
  // An answer without a parsed body becomes null and fails the object check below.
  nlohmann::json value = response.json() ? *response.json() : nlohmann::json();
  // A catalogue may arrive as a JSON string that itself holds JSON; one such layer is unwrapped,
  // not more.
  if (value.is_string()) {
    Result<nlohmann::json> inner = padwire::ParseJson(value.get<std::string>());
    if (!inner.ok()) return inner.error();
    value = std::move(*inner);
  }
  if (!value.is_object()) return Error("Marketplace response is not an object.");
  std::vector<MarketplacePlugin> plugins;
  auto list = value.find("plugins");
  // A missing or non-array list is an empty catalogue, not a failure.
  if (list == value.end() || !list->is_array()) return plugins;
  // Counted before entries are skipped: 2000 pass and 2001 are refused, whatever they hold.
  if (list->size() > kMaxCatalogEntries) {
    return Error("Marketplace catalogue lists more than " + std::to_string(kMaxCatalogEntries) +
                 " plugins.");
  }
  // Elements that are not objects and entries with an empty slug are skipped, but one field of the
  // wrong kind fails the whole catalogue.
  for (const nlohmann::json& element : *list) {
    if (!element.is_object()) continue;
    Result<MarketplacePlugin> plugin = MarketplacePlugin::fromJson(element);
    if (!plugin.ok()) return plugin.error();
    if (!plugin->slug.isEmpty()) plugins.push_back(std::move(*plugin));
  }
  return plugins;
}

// Takes the response by value so that a large package can be moved out instead of copied.
Result<QByteArray> PluginMarketplaceRepository::packageFromResponse(NetworkResponse response) {
  const QByteArray* bytes = response.bytes();
  // Exactly 200 is success; another 2xx status, such as 204, is reported as a failed download.
  if (response.statusCode == 200) {
    if (!bytes || bytes->isEmpty()) return Error("Downloaded package is empty.");
    return std::move(*std::get_if<QByteArray>(&response.data));
  }
  QString detail;
  if (bytes) {
    QString text = QString::fromUtf8(*bytes);
    nlohmann::json parsed = padwire::ParseJsonOrDiscarded(text.toStdString());
    if (parsed.is_object()) {
      auto error = parsed.find("error");
      // "error" is preferred, and "message" is used only when it is missing or null. Status 410
      // with a null error and the message "Gone" gives "Download failed (410): Gone". An error
      // that is present but not a string leaves the detail empty. A body that is not a JSON object
      // is quoted as text.
      auto found = error != parsed.end() && !error->is_null() ? error : parsed.find("message");
      text.clear();
      if (found != parsed.end() && found->is_string()) {
        text = QString::fromStdString(found->get<std::string>());
      }
    }
    // The detail ends up in a one-line message.
    detail = DisplayLine(text, kMaxDetailChars);
  }
  std::string message = "Download failed (" + std::to_string(response.statusCode) + ")";
  if (detail.isEmpty()) return Error(message + ".");
  return Error(message + ": " + detail.toStdString());
}

void PluginMarketplaceRepository::fetchCatalog(CatalogCallback done,
                                               DownloadControlPtr control) const {
  // The callback holds only `done` and calls a static function, so it does not touch this
  // repository when the answer arrives.
  client_.getJson(
      catalogUri(),
      [done = std::move(done)](Result<NetworkResponse> response) {
        if (!response.ok()) {
          done(response.error());
          return;
        }
        done(parseCatalog(*response));
      },
      std::move(control));
}

void PluginMarketplaceRepository::downloadPackage(const MarketplacePlugin& plugin,
                                                  ProgressCallback on_progress,
                                                  PackageCallback done, DownloadControlPtr control,
                                                  qint64 max_bytes) const {
  Result<QUrl> uri = downloadUri(plugin);
  // A bad slug calls `done` before this method returns, so callers must be ready for an immediate
  // answer; AwaitInLocalLoop checks for one before it enters its loop.
  if (!uri.ok()) {
    done(uri.error());
    return;
  }
  client_.getBytes(
      *uri, std::move(on_progress),
      [done = std::move(done)](Result<NetworkResponse> response) {
        if (!response.ok()) {
          done(response.error());
          return;
        }
        done(packageFromResponse(std::move(*response)));
      },
      std::move(control), max_bytes);
}

Result<std::vector<MarketplacePlugin>> PluginMarketplaceRepository::fetchCatalogSync(
    DownloadControlPtr control) const {
  // Capturing by reference is sound because the lambda runs before AwaitInLocalLoop returns.
  return AwaitInLocalLoop<std::vector<MarketplacePlugin>>(
      [this, &control](CatalogCallback done) { fetchCatalog(std::move(done), control); });
}

Result<QByteArray> PluginMarketplaceRepository::downloadPackageSync(const MarketplacePlugin& plugin,
                                                                    DownloadControlPtr control,
                                                                    qint64 max_bytes) const {
  return AwaitInLocalLoop<QByteArray>([this, &plugin, &control, max_bytes](PackageCallback done) {
    downloadPackage(plugin, nullptr, std::move(done), control, max_bytes);
  });
}

}  // namespace kavora
