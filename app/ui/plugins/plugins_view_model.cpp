#include "app/ui/plugins/plugins_view_model.h"

#include <QUrl>
#include <algorithm>

#include "app/marketplace/network_client.h"
#include "app/plugins/capability_plugins.h"
#include "app/plugins/plugin_validation.h"
#include "app/ui/plugins/plugins_view_model_internal.h"

namespace kavora {

namespace {

using padwire::Error;
using padwire::Result;
using plugins_view_model_internal::Block;
using plugins_view_model_internal::Button;
using plugins_view_model_internal::DialogLayout;
using plugins_view_model_internal::kShipped;
using plugins_view_model_internal::Shipped;
using plugins_view_model_internal::StateError;
using plugins_view_model_internal::Text;

QString JoinNames(const std::vector<InstalledPlugin>& plugins) {
  QStringList names;
  for (const InstalledPlugin& p : plugins) names.append(p.name);
  return names.join(QStringLiteral(", "));
}

}  // namespace

PluginsViewModel::PluginsViewModel(WindowController* controller, Options options, QObject* parent)
    : QObject(parent), controller_(controller), client_(controller), options_(std::move(options)) {
  connect(this, &PluginsViewModel::marketplaceRowsChanged, this,
          [this] { marketplace_list_.SetRows(marketplaceRows()); });
  Result<PluginMarketplaceRepository> market =
      PluginMarketplaceRepository::Create(options_.network, options_.site_origin);
  if (market) {
    market_.emplace(*std::move(market));
  } else {
    market_error_ = StateError(market.error());
  }
}

// ---------------------------------------------------------------------------------------
// Rows

QString PluginsViewModel::StatusLine(const InstalledPlugin& plugin) {
  if (plugin.api_version != 2) return QStringLiteral("Update required");
  if (plugin.runtime_error) return *plugin.runtime_error;
  if (!plugin.approved) return QStringLiteral("Permission approval required");
  if (!plugin.entrypoint_exists) return QString::fromUtf8("Entrypoint missing \u2014 cannot start");
  if (plugin.enabled) return plugin.mode + QString::fromUtf8(" \u00b7 ") + plugin.id;
  return QStringLiteral("Disabled");
}

QVariantList PluginsViewModel::installedRows() const {
  QVariantList rows;
  auto section = [&rows](const char* title) {
    rows.append(QVariantMap{{QStringLiteral("kind"), QStringLiteral("section")},
                            {QStringLiteral("title"), QString::fromLatin1(title)}});
  };
  auto tile = [&](const InstalledPlugin& p) {
    QString version;
    if (!p.version.isEmpty()) {
      version =
          (p.builtin ? QString::fromUtf8("bundled \u00b7 v") : QStringLiteral("v")) + p.version;
    }
    rows.append(QVariantMap{
        {QStringLiteral("kind"), QStringLiteral("tile")},
        {QStringLiteral("id"), p.id},
        {QStringLiteral("name"), p.name},
        {QStringLiteral("version"), version},
        {QStringLiteral("status"), StatusLine(p)},
        {QStringLiteral("permissionsTip"),
         p.builtin ? QStringLiteral("View capability access") : QStringLiteral("View permissions")},
        {QStringLiteral("hasConfig"), p.HasConfig()},
        {QStringLiteral("enabled"), p.enabled},
        {QStringLiteral("busy"), busy_id_ == p.id},
    });
  };
  section("Bundled");
  for (const Shipped& shipped : kShipped) {
    const bool present = std::any_of(installed_.begin(), installed_.end(), [&](const auto& p) {
      return p.id == QLatin1String(shipped.id) && p.api_version == 2;
    });
    if (present) continue;
    rows.append(QVariantMap{
        {QStringLiteral("kind"), QStringLiteral("restore")},
        {QStringLiteral("id"), QString::fromLatin1(shipped.id)},
        {QStringLiteral("title"), QString::fromLatin1(shipped.name)},
        {QStringLiteral("line"),
         QString::fromUtf8("Official built-in \u00b7 no permission approval needed")},
    });
  }
  for (const InstalledPlugin& p : installed_) {
    if (p.builtin) tile(p);
  }
  section("Installed");
  bool any = false;
  for (const InstalledPlugin& p : installed_) {
    if (p.builtin) continue;
    tile(p);
    any = true;
  }
  if (!any) {
    rows.append(QVariantMap{
        {QStringLiteral("kind"), QStringLiteral("empty")},
        {QStringLiteral("title"),
         QStringLiteral("No optional plugins yet. Install from Marketplace or add a file.")}});
  }
  return rows;
}

// ---------------------------------------------------------------------------------------
// State

const InstalledPlugin* PluginsViewModel::Find(const QString& id) const {
  for (const InstalledPlugin& p : installed_) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

void PluginsViewModel::SetInstalledLoading(bool loading) {
  installed_loading_ = loading;
  emit installedRowsChanged();
  emit refreshEnabledChanged();
}

void PluginsViewModel::SetAdding(bool adding) {
  adding_ = adding;
  emit installedRowsChanged();
}

void PluginsViewModel::SetBusy(std::optional<QString> id) {
  busy_id_ = std::move(id);
  emit installedRowsChanged();
}

void PluginsViewModel::reload() {
  reloadInstalled();
  reloadCatalog();
}

void PluginsViewModel::ReadInstalled(Done done) {
  SetInstalledLoading(true);
  const QString dir = options_.plugins_dir;
  InBackground<Result<std::vector<InstalledPlugin>>>(
      [dir]() -> Result<std::vector<InstalledPlugin>> {
        const PluginRepository repository(dir);
        if (Error error = repository.CheckFolder()) return error;
        return repository.ListInstalledSync();
      },
      [this, done](Result<std::vector<InstalledPlugin>> list) {
        installed_ = list ? *std::move(list) : std::vector<InstalledPlugin>();
        installed_loading_ = false;
        emit installedRowsChanged();
        emit marketplaceRowsChanged();
        emit refreshEnabledChanged();
        if (!list) emit transientMessage(Text(list.error().message()));
        if (done) done(QString());
      });
}

void PluginsViewModel::reloadInstalled() { ReadInstalled({}); }

// ---------------------------------------------------------------------------------------
// The approval step

void PluginsViewModel::ApproveAndInstall(const QByteArray& bytes, InstallDone done,
                                         std::shared_ptr<DownloadControl> control) {
  if (!control) control = std::make_shared<DownloadControl>(options_.install_deadline);
  const QString dir = options_.plugins_dir;
  const AssetLoader assets = options_.assets;
  const std::vector<MarketplacePlugin> catalog = catalog_;
  const std::optional<PluginMarketplaceRepository> market = market_;
  const QString market_error = market_error_;
  const int max_downloads = options_.max_dependency_downloads;
  const qint64 plan_budget = options_.plan_byte_budget;
  // A catalogue fetched for a missing dependency replaces the screen's once back here.
  auto fresh = std::make_shared<std::optional<std::vector<MarketplacePlugin>>>();
  InBackground<Result<PluginInstallPlan>>(
      [=]() -> Result<PluginInstallPlan> {
        int downloads = 0;
        // What the plan may still fetch: each download stops as soon as it passes this.
        qint64 budget = plan_budget - bytes.size();
        // _downloadDependency, on this worker thread.
        auto download = [&](const QString& id) -> Result<QByteArray> {
          if (const char* stop = control->Stop()) return Error(stop);
          if (++downloads > max_downloads) {
            return Error("Install plan needs more than " + std::to_string(max_downloads) +
                         " downloads");
          }
          if (budget <= 0) return Error(kPlanTooLarge);
          auto find =
              [&id](const std::vector<MarketplacePlugin>& list) -> const MarketplacePlugin* {
            for (const MarketplacePlugin& e : list) {
              if (e.resolvedPluginId() == id) return &e;
            }
            return nullptr;
          };
          const MarketplacePlugin* entry = find(catalog);
          if (entry == nullptr) {
            if (!market) return Error(market_error.toStdString());
            Result<std::vector<MarketplacePlugin>> list = market->fetchCatalogSync(control);
            if (!list) return list.error();
            *fresh = *std::move(list);
            entry = find(**fresh);
          }
          if (entry != nullptr && entry->hasDownload() && market) {
            Result<QByteArray> package = market->downloadPackageSync(*entry, control, budget);
            // Stopped by what is left of the plan's budget, not by the download's own limit.
            if (!package.ok() && package.error().message() == kDownloadTooLarge &&
                budget < kDownloadLimit) {
              return Error(kPlanTooLarge);
            }
            if (package.ok()) budget -= package->size();
            return package;
          }
          return Error("Required plugin " + id.toStdString() + " is unavailable.");
        };
        const PluginRepository repository(dir);
        return PluginInstaller(repository, assets).PrepareInstall(bytes, download);
      },
      [this, fresh, done, control](Result<PluginInstallPlan> plan) {
        if (*fresh) {
          catalog_ = std::move(**fresh);
          emit marketplaceRowsChanged();
        }
        // A cancelled install ends as a declined one: nothing said.
        if (control->cancelled.load()) return done(QString(), false);
        if (!plan) return done(StateError(plan.error()), false);
        ShowApproval(*plan, done);
      });
}

void PluginsViewModel::ApproveInstalled(const InstalledPlugin& plugin, InstallDone done) {
  // A shipped plugin is approved from the app's own package, never from its folder.
  const std::optional<QString> asset = BundledAssetFor(plugin.id);
  if (asset) {
    Result<QByteArray> bytes = options_.assets(*asset);
    if (!bytes) return done(StateError(bytes.error()), false);
    return ApproveAndInstall(*bytes, done);
  }
  const QString folder = plugin.path;
  InBackground<Result<QByteArray>>(
      [folder] { return PluginInstaller::PackInstalledFolder(folder); },
      [this, done](Result<QByteArray> bytes) {
        if (!bytes) return done(StateError(bytes.error()), false);
        ApproveAndInstall(*bytes, done);
      });
}

// ---------------------------------------------------------------------------------------
// The reload rule and the end of every change

void PluginsViewModel::RestartBridgeIfNeeded(Done done) {
  client_.IsRunning([this, done](bool running) {
    if (!running || !controller_->hub() || !FindMainWindow(*controller_->hub())) {
      return done(QString());
    }
    client_.ReloadPlugins([done](bool reloaded) {
      done(reloaded ? QString() : QStringLiteral("Bad state: ") + kReloadFailed);
    });
  });
}

void PluginsViewModel::FinishChange(const QString& message, const QString& prefix,
                                    std::function<void()> after) {
  RestartBridgeIfNeeded([this, message, prefix, after](const QString& failure) {
    if (!failure.isEmpty()) {
      emit transientMessage(prefix + failure);
      return after();
    }
    ReadInstalled([this, message, after](const QString&) {
      emit transientMessage(message);
      after();
    });
  });
}

// ---------------------------------------------------------------------------------------
// Installed tab actions

void PluginsViewModel::addPlugin() {
  if (!adding_) emit filePickRequested();
}

void PluginsViewModel::addPluginFile(const QString& file) {
  if (adding_ || file.isEmpty()) return;
  const QUrl url(file);
  const QString path = url.isLocalFile() ? url.toLocalFile() : file;
  SetAdding(true);
  const QString prefix = QStringLiteral("Failed to add plugin: ");
  auto finish = [this] { SetAdding(false); };
  struct Checked {
    Result<PluginValidationResult> result;
    QByteArray bytes;
  };
  InBackground<Checked>(
      [path]() -> Checked {
        // Read once: what installs is exactly what was checked.
        QByteArray bytes;
        Result<PluginValidationResult> result = ValidatePackageFile(path, &bytes);
        return {std::move(result), std::move(bytes)};
      },
      [this, prefix, finish](Checked checked) {
        if (!checked.result) {
          emit transientMessage(prefix + StateError(checked.result.error()));
          return finish();
        }
        const PluginValidationResult& result = *checked.result;
        if (!result.ok) {
          Ask(ValidationDialog(false, result.errors, QStringLiteral("Invalid plugin"),
                               result.warnings),
              [finish](int) { finish(); });
          return;
        }
        const QString name = result.manifest->name;
        ApproveAndInstall(checked.bytes,
                          [this, name, prefix, finish](const QString& failure, bool installed) {
                            if (!failure.isEmpty()) {
                              emit transientMessage(prefix + failure);
                              return finish();
                            }
                            if (!installed) return finish();
                            FinishChange(name + QStringLiteral(" installed"), prefix, finish);
                          });
      });
}

void PluginsViewModel::toggleEnabled(const QString& id, bool value) {
  const InstalledPlugin* found = Find(id);
  if (found == nullptr) return;
  const InstalledPlugin plugin = *found;
  const QString prefix = QStringLiteral("Failed to update plugin: ");
  auto change = [this, plugin, value, prefix] {
    SetBusy(plugin.id);
    auto finish = [this] { SetBusy(std::nullopt); };
    const QString message =
        plugin.name + (value ? QStringLiteral(" enabled") : QStringLiteral(" disabled"));
    const QString dir = options_.plugins_dir;
    auto set_enabled = [this, dir, value, prefix, message, finish](InstalledPlugin target) {
      InBackground<Error>(
          [dir, target, value] { return PluginRepository(dir).SetEnabled(target, value); },
          [this, prefix, message, finish](Error error) {
            if (error) {
              emit transientMessage(prefix + StateError(error));
              return finish();
            }
            FinishChange(message, prefix, finish);
          });
    };
    if (!value || plugin.approved) return set_enabled(plugin);
    ApproveInstalled(plugin, [this, dir, plugin, prefix, finish, set_enabled](
                                 const QString& failure, bool installed) {
      if (!failure.isEmpty()) {
        emit transientMessage(prefix + failure);
        return finish();
      }
      if (!installed) return finish();
      // The approved copy is a new folder: read its record again before turning it on.
      InBackground<std::optional<InstalledPlugin>>(
          [dir, plugin]() -> std::optional<InstalledPlugin> {
            for (InstalledPlugin& p : PluginRepository(dir).ListInstalledSync()) {
              if (p.id == plugin.id) return p;
            }
            return std::nullopt;
          },
          [this, prefix, finish, set_enabled](std::optional<InstalledPlugin> fresh) {
            if (!fresh) {
              emit transientMessage(prefix + QStringLiteral("Bad state: plugin is not installed"));
              return finish();
            }
            set_enabled(*fresh);
          });
    });
  };
  if (value) return change();
  const QString dir = options_.plugins_dir;
  InBackground<std::vector<InstalledPlugin>>(
      [dir, id] {
        const PluginRepository repository(dir);
        return CapabilityPlugins(repository).Dependents(id);
      },
      [this, plugin, change](std::vector<InstalledPlugin> dependents) {
        if (dependents.empty()) return change();
        const QVariantMap layout = ValidationDialog(
            true, {}, QStringLiteral("Disable ") + plugin.name + QLatin1Char('?'), {},
            QStringLiteral("Disable"),
            QStringLiteral("Dependent plugins will also be disabled: ") + JoinNames(dependents));
        Ask(layout, [change](int button) {
          if (button == 1) change();
        });
      });
}

void PluginsViewModel::confirmDelete(const QString& id) {
  const InstalledPlugin* found = Find(id);
  if (found == nullptr) return;
  const InstalledPlugin plugin = *found;
  const QString dir = options_.plugins_dir;
  InBackground<std::vector<InstalledPlugin>>(
      [dir, id] {
        const PluginRepository repository(dir);
        return CapabilityPlugins(repository).Dependents(id);
      },
      [this, plugin, dir](std::vector<InstalledPlugin> dependents) {
        QString text = QStringLiteral("Remove \"") + plugin.name +
                       QStringLiteral("\"? This deletes the plugin folder. ");
        if (!dependents.empty()) {
          text += QStringLiteral("Dependent plugins will be disabled: ") + JoinNames(dependents) +
                  QLatin1Char('.');
        }
        const QVariantMap layout = DialogLayout(
            QStringLiteral("Delete plugin?"), 420, {Block(text, "body")},
            {Button(QStringLiteral("Cancel"), "text"), Button(QStringLiteral("Delete"), "danger")});
        Ask(layout, [this, plugin, dir](int button) {
          if (button != 1) return;
          SetBusy(plugin.id);
          auto finish = [this] { SetBusy(std::nullopt); };
          const QString prefix = QStringLiteral("Failed to delete: ");
          InBackground<Error>([dir, plugin] { return PluginRepository(dir).DeletePlugin(plugin); },
                              [this, plugin, prefix, finish](Error error) {
                                if (error) {
                                  emit transientMessage(prefix + StateError(error));
                                  return finish();
                                }
                                FinishChange(plugin.name + QStringLiteral(" deleted"), prefix,
                                             finish);
                              });
        });
      });
}

// ---------------------------------------------------------------------------------------
// Toolbar and files

void PluginsViewModel::reloadRunningPlugins() {
  RestartBridgeIfNeeded([this](const QString& failure) {
    emit transientMessage(failure.isEmpty()
                              ? QStringLiteral("Plugins reloaded")
                              : QStringLiteral("Failed to reload plugins: ") + failure);
  });
}

void PluginsViewModel::openFolder() {
  const QString dir = options_.plugins_dir;
  const FileOpener opener = options_.opener;
  // The opener waits for its program: off the UI thread.
  InBackground<Error>(
      [dir, opener] { return PluginRepository(dir, opener).OpenPluginsFolder(); },
      [this](Error error) {
        if (error)
          emit transientMessage(QStringLiteral("Could not open folder: ") + StateError(error));
      });
}

void PluginsViewModel::openConfig(const QString& id) {
  const InstalledPlugin* found = Find(id);
  if (found == nullptr) return;
  const InstalledPlugin plugin = *found;
  const QString dir = options_.plugins_dir;
  const FileOpener opener = options_.opener;
  InBackground<Error>(
      [dir, opener, plugin] { return PluginRepository(dir, opener).OpenConfigFile(plugin); },
      [this](Error error) {
        if (error)
          emit transientMessage(QStringLiteral("Could not open config: ") + StateError(error));
      });
}

}  // namespace kavora
