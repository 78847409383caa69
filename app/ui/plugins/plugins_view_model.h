// PluginsScreen: the plugins window's state and actions. The installed plugins, the
// marketplace catalogue, the dialogs and the transient messages are all worked out here;
// the window's QML draws the rows and dialogs it is handed and forwards presses.
// Store work, validation, downloads and installs run off the UI thread and report back
// on it; a step that ends after the view-model is gone does nothing.
#pragma once

#include <QAbstractListModel>
#include <QObject>
#include <QPromise>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QVariantList>
#include <QVariantMap>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "app/marketplace/plugin_marketplace_repository.h"
#include "app/plugininstall/plugin_installer.h"
#include "app/plugins/installed_plugin.h"
#include "app/ui/shell/window_hub.h"
#include "app/ui/shell/window_methods.h"

namespace kavora {

inline constexpr char kPluginFileFilter[] = "Deck Plugin (*.deckPlugin *.zip)";
inline constexpr char kReloadFailed[] = "Plugin reload failed. Is the service running?";
// One deadline for everything an install fetches: its package, a fresh catalogue and every
// dependency.
inline constexpr std::chrono::milliseconds kInstallDeadline{300'000};
// Dependencies are fetched before the user is asked; never more than these.
inline constexpr int kMaxDependencyDownloads = 8;

// Rows for a QML ListView, which creates a delegate only for the rows in view. One role,
// "row", holds a row's map. A change of the same rows updates only the rows that differ,
// so a download's progress redraws one tile and the list keeps its place.
class RowListModel : public QAbstractListModel {
  Q_OBJECT

 public:
  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  void SetRows(QVariantList rows);
  const QVariantList& rows() const { return rows_; }

 private:
  QVariantList rows_;
};

class PluginsViewModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantList installedRows READ installedRows NOTIFY installedRowsChanged)
  // The marketplace tab's rows (marketplaceRows), as a list model for its ListView.
  Q_PROPERTY(QAbstractListModel* marketplaceList READ marketplaceList CONSTANT)
  // "loading", "error" or "list".
  Q_PROPERTY(QString marketplaceState READ marketplaceState NOTIFY marketplaceRowsChanged)
  Q_PROPERTY(QString catalogError READ catalogError NOTIFY marketplaceRowsChanged)
  Q_PROPERTY(bool installedLoading READ installedLoading NOTIFY installedRowsChanged)
  Q_PROPERTY(bool adding READ adding NOTIFY installedRowsChanged)
  Q_PROPERTY(bool refreshEnabled READ refreshEnabled NOTIFY refreshEnabledChanged)
  Q_PROPERTY(QString fileFilter READ fileFilter CONSTANT)

 public:
  struct Options {
    QString plugins_dir;
    AssetLoader assets = ResourceAssets();
    FileOpener opener = XdgOpener();
    NetworkClient network;
    QString site_origin = PluginMarketplaceRepository::resolveSiteUrl();
    std::chrono::milliseconds install_deadline = kInstallDeadline;
    int max_dependency_downloads = kMaxDependencyDownloads;
    // What one install may fetch in all (a test lowers it).
    qint64 plan_byte_budget = kMaxPlanBytes;
  };

  PluginsViewModel(WindowController* controller, Options options, QObject* parent = nullptr);

  QVariantList installedRows() const;
  QVariantList marketplaceRows() const;
  QAbstractListModel* marketplaceList() { return &marketplace_list_; }
  QString marketplaceState() const;
  QString catalogError() const { return catalog_error_.value_or(QString()); }
  bool installedLoading() const { return installed_loading_; }
  bool adding() const { return adding_; }
  bool refreshEnabled() const { return !installed_loading_ && !catalog_loading_; }
  QString fileFilter() const { return QString::fromLatin1(kPluginFileFilter); }
  const std::vector<InstalledPlugin>& installed() const { return installed_; }
  const std::vector<MarketplacePlugin>& catalog() const { return catalog_; }

  // _reload: the installed list and the catalogue, both at once.
  Q_INVOKABLE void reload();
  Q_INVOKABLE void reloadInstalled();
  Q_INVOKABLE void reloadCatalog();
  // Asks the window for a file (filePickRequested) unless an add is running.
  Q_INVOKABLE void addPlugin();
  // The picked file, as a path or a file URL.
  Q_INVOKABLE void addPluginFile(const QString& file);
  Q_INVOKABLE void toggleEnabled(const QString& id, bool value);
  Q_INVOKABLE void confirmDelete(const QString& id);
  // The Installed tab's restore entry of a shipped plugin.
  Q_INVOKABLE void restoreShipped(const QString& id);
  // "Restore" or "Install" on a catalogue tile, chosen again at the press.
  Q_INVOKABLE void marketplaceAction(const QString& slug);
  // The installing tile's "Cancel": ends the running install's downloads; the install then
  // ends without a message.
  Q_INVOKABLE void cancelInstall();
  Q_INVOKABLE void showPermissions(const QString& id);
  Q_INVOKABLE void showDiagnostics();
  Q_INVOKABLE void reloadRunningPlugins();
  Q_INVOKABLE void openFolder();
  Q_INVOKABLE void openConfig(const QString& id);

  // The window's answers to dialogRequested: a button by its index, or a dismissal.
  Q_INVOKABLE void dialogButton(int dialog, int button);
  Q_INVOKABLE void dialogDismissed(int dialog);

  // The validation dialog's content: {"title", "width", "blocks": [{"text", "tone"}],
  // "buttons": [{"label", "style"}]}; tones "body", "errorHeading", "error",
  // "warningHeading", "warning"; styles "text", "filled", "danger".
  static QVariantMap ValidationDialog(bool ok, const QStringList& errors, const QString& title,
                                      const QStringList& warnings,
                                      const QString& action_label = "Install and grant access",
                                      const std::optional<QString>& summary = std::nullopt);
  // The approval step's dialog: a line per package ("<name> (<version>)") with the access
  // it is granted listed under it as blocks of their own (tones "package" and
  // "permission"), then the warnings; the focus starts on "Cancel".
  static QVariantMap ApprovalDialog(const PluginInstallPlan& plan, const QStringList& warnings);
  // The tile's status line.
  static QString StatusLine(const InstalledPlugin& plugin);

 signals:
  void installedRowsChanged();
  void marketplaceRowsChanged();
  void refreshEnabledChanged();
  void filePickRequested();
  void transientMessage(const QString& text);
  void dialogRequested(int dialog, const QVariantMap& layout);
  void dialogClosed(int dialog);
  void closeRequested();

 private:
  // Failure text, empty on success.
  using Done = std::function<void(const QString& failure)>;
  // Failure text (empty on success) and whether the package was installed.
  using InstallDone = std::function<void(const QString& failure, bool installed)>;

  struct Dialog {
    std::vector<std::function<void()>> buttons;
    std::function<void()> dismissed;
  };

  template <typename T>
  void InBackground(std::function<T()> work, std::function<void(T)> then);

  // Shows a dialog whose every button closes it; `answer` gets the button's index, or -1.
  void Ask(const QVariantMap& layout, std::function<void(int)> answer);
  int OpenDialog(const QVariantMap& layout, Dialog dialog);
  void CloseDialog(int id);

  const InstalledPlugin* Find(const QString& id) const;
  const MarketplacePlugin* FindEntry(const QString& slug) const;
  bool IsInstalled(const MarketplacePlugin& entry) const;
  bool CanRestoreShipped(const MarketplacePlugin& entry) const;

  void SetInstalledLoading(bool loading);
  void SetCatalogLoading(bool loading);
  void SetAdding(bool adding);
  void SetBusy(std::optional<QString> id);
  void ClearInstalling();
  void ReadInstalled(Done done);

  // The reload rule: reload the running service's plugins when it runs.
  void RestartBridgeIfNeeded(Done done);
  // Reload rule, then the installed list, then `message`; failures get `prefix`.
  void FinishChange(const QString& message, const QString& prefix, std::function<void()> after);

  // Without a control the approval gets one of its own, with the install deadline.
  void ApproveAndInstall(const QByteArray& bytes, InstallDone done,
                         std::shared_ptr<DownloadControl> control = nullptr);
  void ApproveInstalled(const InstalledPlugin& plugin, InstallDone done);
  void ShowApproval(const PluginInstallPlan& plan, InstallDone done);
  void RestoreEntry(const MarketplacePlugin& entry);
  void InstallFromMarketplace(const MarketplacePlugin& entry);
  void ShowDiagnosticsDialog(const QVariantMap& jobs);

  WindowController* controller_;
  MainWindowClient client_;
  Options options_;
  std::optional<PluginMarketplaceRepository> market_;
  QString market_error_;

  std::vector<InstalledPlugin> installed_;
  std::vector<MarketplacePlugin> catalog_;
  bool installed_loading_ = true;
  bool catalog_loading_ = true;
  std::optional<QString> catalog_error_;
  std::optional<QString> busy_id_;
  std::optional<QString> installing_slug_;
  std::shared_ptr<DownloadControl> install_control_;  // of the installing slug's action
  std::optional<double> progress_;
  int last_percent_ = -1;
  bool installing_phase_ = false;
  bool adding_ = false;

  RowListModel marketplace_list_;
  std::map<int, Dialog> dialogs_;
  int next_dialog_ = 1;
};

template <typename T>
void PluginsViewModel::InBackground(std::function<T()> work, std::function<void(T)> then) {
  auto promise = std::make_shared<QPromise<T>>();
  QFuture<T> future = promise->future();
  promise->start();
  QThreadPool::globalInstance()->start([promise, work = std::move(work)] {
    promise->addResult(work());
    promise->finish();
  });
  // Dropped with this object: a step that ends after the window is gone does nothing.
  future.then(this, [then = std::move(then)](T value) { then(std::move(value)); });
}

}  // namespace kavora
