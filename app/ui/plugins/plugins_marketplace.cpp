// PluginsViewModel's marketplace tab: the catalogue, its rows and list model, and the
// installs and restores started from it.
#include <QPointer>
#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>

#include "app/marketplace/network_client.h"
#include "app/plugins/plugin_validation.h"
#include "app/ui/plugins/plugins_view_model.h"
#include "app/ui/plugins/plugins_view_model_internal.h"

namespace kavora {

namespace {

using padwire::Error;
using padwire::Result;
using plugins_view_model_internal::kShipped;
using plugins_view_model_internal::Shipped;
using plugins_view_model_internal::StateError;
using plugins_view_model_internal::Text;

// A marketplace failure: the client's own connection failures read as they are (plain
// sentences), the marketplace client's as state errors.
QString MarketplaceError(const Error& error) {
  return IsNetworkClientError(error) ? Text(error.message()) : StateError(error);
}

MarketplacePlugin ShippedEntry(const Shipped& shipped) {
  MarketplacePlugin entry;
  entry.category = QStringLiteral("utility");
  entry.builtIn = true;
  entry.name = QString::fromLatin1(shipped.name);
  entry.pluginId = QString::fromLatin1(shipped.id);
  entry.slug = QString::fromLatin1(shipped.id);
  entry.source = QStringLiteral("bundled");
  entry.tagline = QStringLiteral("Official built-in plugin");
  return entry;
}

}  // namespace

int RowListModel::rowCount(const QModelIndex& parent) const {
  // The list is flat: a valid parent asks for the children of a row, and a row has none.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant RowListModel::data(const QModelIndex& index, int role) const {
  // An invalid index, a row past the end or a role other than UserRole gives an empty QVariant, so
  // rows_.at is reached with an index inside the list.
  if (!index.isValid() || index.row() >= rows_.size() || role != Qt::UserRole) return {};
  return rows_.at(index.row());
}

QHash<int, QByteArray> RowListModel::roleNames() const { return {{Qt::UserRole, "row"}}; }

// With an equal count, only rows whose map differs are reported, so a view can keep the untouched
// ones. A changed count resets the whole model, since nothing here works out which row came or
// went.
void RowListModel::SetRows(QVariantList rows) {
  if (rows.size() != rows_.size()) {
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
    return;
  }
  for (qsizetype i = 0; i < rows.size(); ++i) {
    if (rows[i] == rows_[i]) continue;
    // Stored before the signal, because a view that hears dataChanged reads the row back through
    // data().
    rows_[i] = rows[i];
    const QModelIndex changed = index(static_cast<int>(i));
    emit dataChanged(changed, changed, {Qt::UserRole});
  }
}

QString PluginsViewModel::marketplaceState() const {
  // Loading and error are shown only while there is no catalogue at all. A refresh over an
  // existing one stays "list", even if it fails. An empty catalogue that loaded well is also
  // "list", and marketplaceRows then supplies its "empty" row.
  if (catalog_.empty() && catalog_loading_) return QStringLiteral("loading");
  if (catalog_.empty() && catalog_error_) return QStringLiteral("error");
  return QStringLiteral("list");
}

bool PluginsViewModel::IsInstalled(const MarketplacePlugin& entry) const {
  const std::optional<QString> id = entry.resolvedPluginId();
  return std::any_of(installed_.begin(), installed_.end(), [&](const InstalledPlugin& p) {
    // The name counts as well as the id, because an entry may resolve to no plugin id. With
    // neither an equal id nor an equal name, ignoring case, the entry counts as not installed.
    return (id && p.id == *id) || p.name.compare(entry.name, Qt::CaseInsensitive) == 0;
  });
}

bool PluginsViewModel::CanRestoreShipped(const MarketplacePlugin& entry) const {
  const std::optional<QString> id = entry.resolvedPluginId();
  return entry.builtIn && id && IsBundled(*id);
}

QVariantList PluginsViewModel::marketplaceRows() const {
  struct Group {
    const char* label;
    const char* line;
    std::function<bool(const MarketplacePlugin&)> holds;
  };
  const QString official = QStringLiteral("official");
  // The three tests split the catalogue without overlap: not official, official and built in,
  // official and not built in. A change to one must keep that, or an entry would show twice or not
  // at all.
  const Group groups[] = {
      {"Official \u00b7 installable", "Official packs you add on this helper.",
       [&](const auto& e) { return e.source == official && !e.builtIn; }},
      {"Community", "Third-party packs from other authors.",
       [&](const auto& e) { return e.source != official; }},
      {"Official \u00b7 built in", "Already included with Kavora Helper.",
       [&](const auto& e) { return e.source == official && e.builtIn; }},
  };
  QVariantList rows;
  for (const Group& group : groups) {
    bool header = false;
    for (const MarketplacePlugin& e : catalog_) {
      if (!group.holds(e)) continue;
      // The heading is added with the first entry that belongs to the group, so a group with no
      // entries leaves no bare title behind.
      if (!header) {
        rows.append(QVariantMap{{QStringLiteral("kind"), QStringLiteral("group")},
                                {QStringLiteral("title"), QString::fromUtf8(group.label)},
                                {QStringLiteral("line"), QString::fromUtf8(group.line)}});
        header = true;
      }
      const bool installed = IsInstalled(e);
      const bool current = installing_slug_ == e.slug;
      QString action;
      QString progress_label;
      double progress_value = -1;  // a moving bar
      // The order decides: a running install hides the other states, and an installed plugin is
      // not offered for restore or install. A built-in entry that cannot be restored ends as
      // "unavailable" even if it has a download.
      if (current) {
        action = QStringLiteral("progress");
        if (installing_phase_) {
          progress_label = QStringLiteral("Installing");
        } else if (progress_) {
          // The fraction is rounded down, so 0.999 reads "99%" and "100%" waits for a full 1.0.
          progress_label =
              QString::number(static_cast<int>(std::floor(*progress_ * 100))) + QLatin1Char('%');
          progress_value = *progress_;
        } else {
          progress_label = QStringLiteral("Downloading");
        }
      } else if (installed) {
        action = QStringLiteral("installed");
      } else if (CanRestoreShipped(e)) {
        action = QStringLiteral("restore");
      } else if (e.hasDownload() && !e.builtIn) {
        action = QStringLiteral("install");
      } else {
        action = QStringLiteral("unavailable");
      }
      rows.append(QVariantMap{
          {QStringLiteral("kind"), QStringLiteral("entry")},
          {QStringLiteral("slug"), e.slug},
          {QStringLiteral("name"), DisplayLine(e.name, kDialogNameChars)},
          {QStringLiteral("builtIn"), e.builtIn},
          {QStringLiteral("badge"),
           e.source == official ? QStringLiteral("Official") : QStringLiteral("Community")},
          {QStringLiteral("version"),
           e.version.isEmpty() ? QString()
                               : QLatin1Char('v') + DisplayLine(e.version, kDialogVersionChars)},
          {QStringLiteral("line"),
           DisplayLine(e.tagline.isEmpty() ? e.category : e.tagline, kDialogDescriptionChars)},
          {QStringLiteral("action"), action},
          {QStringLiteral("progressLabel"), progress_label},
          {QStringLiteral("progressValue"), progress_value},
      });
    }
  }
  if (rows.isEmpty()) {
    rows.append(
        QVariantMap{{QStringLiteral("kind"), QStringLiteral("empty")},
                    {QStringLiteral("title"), QStringLiteral("No published plugins yet.")}});
  }
  return rows;
}

const MarketplacePlugin* PluginsViewModel::FindEntry(const QString& slug) const {
  for (const MarketplacePlugin& e : catalog_) {
    if (e.slug == slug) return &e;
  }
  return nullptr;
}

void PluginsViewModel::SetCatalogLoading(bool loading) {
  catalog_loading_ = loading;
  emit marketplaceRowsChanged();
  emit refreshEnabledChanged();
}

// The common end of installs and restores. Clearing installing_slug_ is what lets the next one
// start, so each path out of them has to come through here.
void PluginsViewModel::ClearInstalling() {
  installing_slug_.reset();
  install_control_.reset();
  progress_.reset();
  installing_phase_ = false;
  emit marketplaceRowsChanged();
}

void PluginsViewModel::reloadCatalog() {
  catalog_error_.reset();
  SetCatalogLoading(true);
  // Without a repository the error saved at construction stands in for a fetch error. It is set
  // before SetCatalogLoading(false), whose signal makes readers look at the state.
  if (!market_) {
    catalog_error_ = market_error_;
    SetCatalogLoading(false);
    return;
  }
  QPointer<PluginsViewModel> self(this);
  market_->fetchCatalog([self](Result<std::vector<MarketplacePlugin>> result) {
    // The fetch can outlast this object; the guarded pointer turns a late answer into nothing.
    if (!self) return;
    if (result) {
      self->catalog_ = *std::move(result);
    } else {
      // Only the error is set. The catalogue from an earlier fetch stays in place and on screen.
      self->catalog_error_ = MarketplaceError(result.error());
    }
    self->SetCatalogLoading(false);
  });
}

void PluginsViewModel::restoreShipped(const QString& id) {
  if (installing_phase_) return;
  for (const Shipped& shipped : kShipped) {
    if (id == QLatin1String(shipped.id)) return RestoreEntry(ShippedEntry(shipped));
  }
}

void PluginsViewModel::RestoreEntry(const MarketplacePlugin& entry) {
  const std::optional<QString> id = entry.resolvedPluginId();
  // installing_slug_ also serves as the lock: while it is set, neither a restore nor a marketplace
  // install begins.
  if (!id || installing_slug_) return;
  installing_slug_ = entry.slug;
  install_control_ = std::make_shared<DownloadControl>(options_.install_deadline);
  progress_.reset();
  // A restore has no package to download, so it starts in the installing phase, with no
  // percentage.
  installing_phase_ = true;
  emit marketplaceRowsChanged();
  const QString prefix = QStringLiteral("Failed to restore ") + entry.name + QStringLiteral(": ");
  auto finish = [this] { ClearInstalling(); };
  const std::optional<QString> asset = BundledAssetFor(*id);
  // The package comes from the app's own assets. An id without an asset becomes an ordinary error,
  // so both failures leave through the same branch below.
  Result<QByteArray> bytes =
      asset ? options_.assets(*asset)
            : Result<QByteArray>(Error("no shipped package for " + id->toStdString()));
  if (!bytes) {
    emit transientMessage(prefix + StateError(bytes.error()));
    return finish();
  }
  const QString name = entry.name;
  ApproveAndInstall(
      *bytes,
      [this, name, prefix, finish](const QString& failure, bool installed) {
        if (!failure.isEmpty()) {
          emit transientMessage(prefix + failure);
          return finish();
        }
        // No failure and not installed means declined or cancelled: the state is cleared and
        // nothing is said.
        if (!installed) return finish();
        FinishChange(name + QStringLiteral(" restored from the app"), prefix, finish);
      },
      install_control_);
}

// ---------------------------------------------------------------------------------------
// Marketplace

void PluginsViewModel::marketplaceAction(const QString& slug) {
  const MarketplacePlugin* found = FindEntry(slug);
  if (found == nullptr) return;
  // A copy, because the pointer leads into catalog_, which a finished fetch or an install plan can
  // replace.
  const MarketplacePlugin entry = *found;
  // Restore is tried first, so a shipped plugin that is missing comes from the app's assets and
  // not from a download.
  if (CanRestoreShipped(entry) && !IsInstalled(entry)) return RestoreEntry(entry);
  InstallFromMarketplace(entry);
}

void PluginsViewModel::InstallFromMarketplace(const MarketplacePlugin& entry) {
  if (!entry.hasDownload() || installing_slug_ || !market_) return;
  installing_slug_ = entry.slug;
  install_control_ = std::make_shared<DownloadControl>(options_.install_deadline);
  // The callbacks keep this install's own control. install_control_ is reset by ClearInstalling
  // and may later belong to another install.
  const std::shared_ptr<DownloadControl> control = install_control_;
  progress_ = 0.0;
  installing_phase_ = false;
  // No real percentage is -1, so the first report with a known total passes the check for an
  // unchanged percent.
  last_percent_ = -1;
  emit marketplaceRowsChanged();
  const QString name = entry.name;
  const QString prefix = QStringLiteral("Failed to install ") + name + QStringLiteral(": ");
  QPointer<PluginsViewModel> self(this);
  auto on_progress = [self](qint64 received, std::optional<qint64> total) {
    if (!self) return;
    if (total && *total > 0) {
      const int percent =
          static_cast<int>(std::floor(static_cast<double>(received) / *total * 100));
      // Reports within one percent are dropped, since each signal rebuilds the rows. With a total
      // of 1000, 123 bytes give 12 and are shown; 128 bytes give 12 again and are skipped; 130
      // give 13.
      if (percent == self->last_percent_) return;
      self->last_percent_ = percent;
      self->progress_ = std::clamp(static_cast<double>(received) / *total, 0.0, 1.0);
      emit self->marketplaceRowsChanged();
    } else if (self->progress_) {
      // The total is unknown: dropping the fraction switches the row to a moving bar. It is
      // dropped once, so later reports of this kind send no further signal.
      self->progress_.reset();
      emit self->marketplaceRowsChanged();
    }
  };
  auto downloaded = [self, name, prefix, control](Result<QByteArray> bytes) {
    if (!self) return;
    auto finish = [self] {
      if (self) self->ClearInstalling();
    };
    // Tested before the error, so that a cancelled download does not also show a failure message.
    if (control->cancelled.load()) return finish();
    if (!bytes) {
      emit self->transientMessage(prefix + MarketplaceError(bytes.error()));
      return finish();
    }
    self->progress_ = 1.0;
    // From here the row reads "Installing". restoreShipped also tests this flag.
    self->installing_phase_ = true;
    emit self->marketplaceRowsChanged();
    const QByteArray package = *bytes;
    self->InBackground<PluginValidationResult>(
        [package] { return ValidatePackageBytes(package); },
        [self, package, name, prefix, finish, control](PluginValidationResult result) {
          // Tested again, because the user may have cancelled while the package was being
          // validated.
          if (control->cancelled.load()) return finish();
          if (!result.ok) {
            emit self->transientMessage(CutList(result.errors, 3).join(QLatin1Char(' ')));
            return finish();
          }
          self->ApproveAndInstall(
              package,
              [self, name, prefix, finish](const QString& failure, bool installed) {
                if (!failure.isEmpty()) {
                  emit self->transientMessage(prefix + failure);
                  return finish();
                }
                if (!installed) return finish();
                self->FinishChange(name + QStringLiteral(" installed"), prefix, finish);
              },
              control);
        });
  };
  market_->downloadPackage(entry, on_progress, downloaded, control);
}

void PluginsViewModel::cancelInstall() {
  // Only asks the work to stop. The row is cleared later, when the callbacks see the cancelled
  // flag and call ClearInstalling. Without a running install there is no control and nothing
  // happens.
  if (install_control_) install_control_->Cancel();
}

}  // namespace kavora
