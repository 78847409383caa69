/*
 * Holds the state behind a plugin manager screen: the installed list and the marketplace
 * catalogue, which it turns into rows of string-keyed maps. Disk work and validation run through
 * InBackground, whose second callback updates members and emits signals. Packages picked as files,
 * downloaded, or shipped with the app meet in ApproveAndInstall, which plans, asks the user and
 * commits. Installs, toggles and deletes then end in FinishChange, which reloads the running
 * bridge, reads the installed list again and reports. Dialogs are kept by number until a button or
 * a dismissal answers them.
 */
#include "app/ui/plugins/plugins_view_model.h"

#include <QDebug>
#include <QLocale>
#include <QPointer>
#include <QUrl>
#include <algorithm>
#include <cmath>
#include <iterator>
#include <string_view>

#include "app/plugins/capability_plugins.h"
#include "app/plugins/plugin_validation.h"

namespace kavora {

namespace {

using padwire::Error;
using padwire::Result;

// The restore entries of the plugins that ship with the app, by their names here. Their
// ids are those of kBundledPluginIds, in its order: the build stops when the two differ.
struct Shipped {
  // Plain character pointers, so that the table can be built and compared at compile time. They
  // are read as Latin-1 where a QString is needed.
  const char* id;
  const char* name;
};
constexpr Shipped kShipped[] = {{"com.kavora.hotkey", "Hotkey"},
                                {"com.kavora.launch", "Launch App"}};

constexpr bool ListsEveryShippedId() {
  // The sizes are compared first, so the loop cannot index past the end of kBundledPluginIds.
  // string_view then compares the characters; comparing the pointers would say nothing about the
  // text.
  if (std::size(kShipped) != std::size(kBundledPluginIds)) return false;
  for (size_t i = 0; i < std::size(kShipped); ++i) {
    if (std::string_view(kShipped[i].id) != kBundledPluginIds[i]) return false;
  }
  return true;
}
static_assert(ListsEveryShippedId(), "kShipped must name each of kBundledPluginIds in order");

QString Text(const std::string& text) { return QString::fromStdString(text); }

// The store's, the approval step's and the reload rule's failures are state errors.
QString StateError(const Error& error) {
  // A message "disk full" becomes "Bad state: disk full"; callers put their own "Failed to ..."
  // text in front of that.
  return QStringLiteral("Bad state: ") + Text(error.message());
}

// A marketplace failure: the client's own connection failures read as they are (plain
// sentences), the marketplace client's as state errors.
QString MarketplaceError(const Error& error) {
  // Connection failures are told apart by IsNetworkClientError and shown without the "Bad state: "
  // prefix that the others get.
  return IsNetworkClientError(error) ? Text(error.message()) : StateError(error);
}

// One paragraph of a dialog. The tone is passed on as a plain name such as "body" or "error", and
// nothing here checks its spelling.
QVariantMap Block(const QString& text, const char* tone) {
  return {{QStringLiteral("text"), text}, {QStringLiteral("tone"), QString::fromLatin1(tone)}};
}

// A button carries no number of its own: its place in the list is the number that dialogButton and
// the answers of Ask work with.
QVariantMap Button(const QString& label, const char* style) {
  return {{QStringLiteral("label"), label}, {QStringLiteral("style"), QString::fromLatin1(style)}};
}

// `focus` is the index of the button that takes the keyboard focus when the dialog opens.
QVariantMap DialogLayout(const QString& title, int width, const QVariantList& blocks,
                         const QVariantList& buttons, int focus = 0) {
  return {{QStringLiteral("title"), title},
          {QStringLiteral("width"), width},
          {QStringLiteral("blocks"), blocks},
          {QStringLiteral("buttons"), buttons},
          {QStringLiteral("focusButton"), focus}};
}

QString JoinNames(const std::vector<InstalledPlugin>& plugins) {
  QStringList names;
  for (const InstalledPlugin& p : plugins) names.append(p.name);
  return names.join(QStringLiteral(", "));
}

QString JsonIds(const std::vector<nlohmann::json>& list) {
  QStringList ids;
  for (const nlohmann::json& item : list) {
    // The items are raw JSON from manifests, and get<std::string>() throws on another type. An
    // item that is no object or has no string id is left out of the text.
    if (item.is_object() && item.contains("id") && item["id"].is_string()) {
      ids.append(Text(item["id"].get<std::string>()));
    }
  }
  return ids.join(QStringLiteral(", "));
}

// Gives a shipped plugin the shape RestoreEntry takes. Slug and pluginId both hold the shipped id,
// so the running restore is known by that id. The entry is passed on directly and does not join
// catalog_.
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
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant RowListModel::data(const QModelIndex& index, int role) const {
  // The bounds check matters because a view may still ask for a row it knew before the list became
  // shorter.
  if (!index.isValid() || index.row() >= rows_.size() || role != Qt::UserRole) return {};
  return rows_.at(index.row());
}

// Gives a delegate one value named "row", holding the whole map, so new map keys need no new
// roles.
QHash<int, QByteArray> RowListModel::roleNames() const { return {{Qt::UserRole, "row"}}; }

// Takes the full new list each time and finds the changes itself. Three rows replaced by three
// with a different second one give a single dataChanged for index 1; four rows instead of three
// give a reset.
void RowListModel::SetRows(QVariantList rows) {
  if (rows.size() != rows_.size()) {
    // The list must change between the begin and end calls; Qt requires that so views drop their
    // old indexes before the rows are swapped.
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
    return;
  }
  for (qsizetype i = 0; i < rows.size(); ++i) {
    if (rows[i] == rows_[i]) continue;
    rows_[i] = rows[i];
    const QModelIndex changed = index(static_cast<int>(i));
    emit dataChanged(changed, changed, {Qt::UserRole});
  }
}

PluginsViewModel::PluginsViewModel(WindowController* controller, Options options, QObject* parent)
    : QObject(parent), controller_(controller), client_(controller), options_(std::move(options)) {
  // The list model follows the signal: whatever changes the marketplace state only has to emit
  // marketplaceRowsChanged, and SetRows then passes on what differs. The model stays empty until
  // the first such signal.
  connect(this, &PluginsViewModel::marketplaceRowsChanged, this,
          [this] { marketplace_list_.SetRows(marketplaceRows()); });
  // Creation can fail, and the object still works without a repository. Either market_ is set or
  // market_error_ holds the text that reloadCatalog and the dependency download report later.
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
  // The first match wins, so the most basic obstacle is named. A plugin that is unapproved and
  // also lacks its entrypoint reads "Permission approval required"; the missing entrypoint shows
  // once it is approved. "Disabled" is left for a plugin that could run.
  if (plugin.api_version != 2) return QStringLiteral("Update required");
  if (plugin.runtime_error) return *plugin.runtime_error;
  if (!plugin.approved) return QStringLiteral("Permission approval required");
  if (!plugin.entrypoint_exists) return QString::fromUtf8("Entrypoint missing \u2014 cannot start");
  if (plugin.enabled) return plugin.mode + QString::fromUtf8(" \u00b7 ") + plugin.id;
  return QStringLiteral("Disabled");
}

// Builds the list anew from installed_ and busy_id_ on each call. The order is fixed: "Bundled"
// with its restore rows and tiles, then "Installed" with the remaining tiles or a hint.
QVariantList PluginsViewModel::installedRows() const {
  QVariantList rows;
  auto section = [&rows](const char* title) {
    rows.append(QVariantMap{{QStringLiteral("kind"), QStringLiteral("section")},
                            {QStringLiteral("title"), QString::fromLatin1(title)}});
  };
  auto tile = [&](const InstalledPlugin& p) {
    // Without a version the text stays empty, so no lone "v" appears. Version 1.2 reads "v1.2", or
    // "bundled · v1.2" for a built-in plugin.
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
    // An installed copy counts only with API version 2. A shipped plugin found with another
    // version is therefore still offered for restore, as if it were missing.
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
  // installed_ is walked twice, once for each section, so the plugins keep their own order inside
  // both.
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
  // The restore rows do not count here: the hint shows whenever no plugin other than a built-in
  // one is installed.
  if (!any) {
    rows.append(QVariantMap{
        {QStringLiteral("kind"), QStringLiteral("empty")},
        {QStringLiteral("title"),
         QStringLiteral("No optional plugins yet. Install from Marketplace or add a file.")}});
  }
  return rows;
}

QString PluginsViewModel::marketplaceState() const {
  // A catalogue already on screen wins over both other states, so a refresh or its failure does
  // not replace the rows with a spinner or an error page.
  if (catalog_.empty() && catalog_loading_) return QStringLiteral("loading");
  if (catalog_.empty() && catalog_error_) return QStringLiteral("error");
  return QStringLiteral("list");
}

bool PluginsViewModel::IsInstalled(const MarketplacePlugin& entry) const {
  const std::optional<QString> id = entry.resolvedPluginId();
  return std::any_of(installed_.begin(), installed_.end(), [&](const InstalledPlugin& p) {
    // The id is compared only if the entry resolves to one. The name is the second way to match,
    // so "hotkey" installed also covers an entry named "Hotkey".
    return (id && p.id == *id) || p.name.compare(entry.name, Qt::CaseInsensitive) == 0;
  });
}

bool PluginsViewModel::CanRestoreShipped(const MarketplacePlugin& entry) const {
  const std::optional<QString> id = entry.resolvedPluginId();
  // The flag comes from the catalogue entry, so the id is also checked against the bundled ones;
  // an entry that merely calls itself built in gets no restore.
  return entry.builtIn && id && IsBundled(*id);
}

QVariantList PluginsViewModel::marketplaceRows() const {
  struct Group {
    const char* label;
    const char* line;
    std::function<bool(const MarketplacePlugin&)> holds;
  };
  const QString official = QStringLiteral("official");
  // An entry belongs to exactly one group: the source alone decides for "Community", and builtIn
  // divides the official ones. The array order is the order on screen.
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
      if (!header) {
        rows.append(QVariantMap{{QStringLiteral("kind"), QStringLiteral("group")},
                                {QStringLiteral("title"), QString::fromUtf8(group.label)},
                                {QStringLiteral("line"), QString::fromUtf8(group.line)}});
        header = true;
      }
      const bool installed = IsInstalled(e);
      // installing_slug_ is optional; when it is empty it equals no slug, so no row is marked as
      // running.
      const bool current = installing_slug_ == e.slug;
      QString action;
      QString progress_label;
      double progress_value = -1;  // a moving bar
      // Installing comes before the percentage, because progress_ still holds 1.0 after a download
      // and would otherwise read "100%" during validation and approval. Without either, the total
      // size is unknown and the value stays -1.
      if (current) {
        action = QStringLiteral("progress");
        if (installing_phase_) {
          progress_label = QStringLiteral("Installing");
        } else if (progress_) {
          // A progress_ of 0.257 gives the label "25%", while the bar gets the unrounded 0.257.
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
        // A built-in entry is not offered for download even if it has one; it can be restored or
        // it is unavailable.
        action = QStringLiteral("install");
      } else {
        action = QStringLiteral("unavailable");
      }
      // Catalogue texts pass through DisplayLine with a length limit, since they come from
      // outside. The slug is left as it is, because marketplaceAction looks the entry up by it.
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

// ---------------------------------------------------------------------------------------
// State

const InstalledPlugin* PluginsViewModel::Find(const QString& id) const {
  // The pointer leads into installed_ and dies with the next ReadInstalled. The actions that go on
  // in the background copy the plugin first.
  for (const InstalledPlugin& p : installed_) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

const MarketplacePlugin* PluginsViewModel::FindEntry(const QString& slug) const {
  // The first entry with the slug is returned; as above, the pointer is good only until catalog_
  // is replaced.
  for (const MarketplacePlugin& e : catalog_) {
    if (e.slug == slug) return &e;
  }
  return nullptr;
}

void PluginsViewModel::SetInstalledLoading(bool loading) {
  // The refresh button depends on the loading flags as well, hence the second signal.
  installed_loading_ = loading;
  emit installedRowsChanged();
  emit refreshEnabledChanged();
}

void PluginsViewModel::SetCatalogLoading(bool loading) {
  catalog_loading_ = loading;
  emit marketplaceRowsChanged();
  emit refreshEnabledChanged();
}

void PluginsViewModel::SetAdding(bool adding) {
  adding_ = adding;
  emit installedRowsChanged();
}

void PluginsViewModel::SetBusy(std::optional<QString> id) {
  // One id at a time: a new one replaces the old, and nullopt ends the busy state. installedRows
  // compares it with each tile's id.
  busy_id_ = std::move(id);
  emit installedRowsChanged();
}

void PluginsViewModel::ClearInstalling() {
  // Slug, control, progress and phase describe one running install and are cleared together before
  // the signal, so the rebuilt rows do not see half of it.
  installing_slug_.reset();
  install_control_.reset();
  progress_.reset();
  installing_phase_ = false;
  emit marketplaceRowsChanged();
}

void PluginsViewModel::reload() {
  // The two reads are independent: each has its own loading flag, and neither waits for the other
  // or is stopped by its failure.
  reloadInstalled();
  reloadCatalog();
}

// Reads the plugin folder in the background and replaces installed_. The worker gets a copy of the
// folder path and touches no member.
void PluginsViewModel::ReadInstalled(Done done) {
  SetInstalledLoading(true);
  const QString dir = options_.plugins_dir;
  InBackground<Result<std::vector<InstalledPlugin>>>(
      [dir]() -> Result<std::vector<InstalledPlugin>> {
        const PluginRepository repository(dir);
        // An Error tests true when something failed. The folder is checked first so that a problem
        // with it arrives as an error instead of a list.
        if (Error error = repository.CheckFolder()) return error;
        return repository.ListInstalledSync();
      },
      [this, done](Result<std::vector<InstalledPlugin>> list) {
        // A failed read leaves an empty list, not the old one. The marketplace rows are signalled
        // too, because their "installed" and "restore" actions depend on this list.
        installed_ = list ? *std::move(list) : std::vector<InstalledPlugin>();
        installed_loading_ = false;
        emit installedRowsChanged();
        emit marketplaceRowsChanged();
        emit refreshEnabledChanged();
        if (!list) emit transientMessage(Text(list.error().message()));
        // The callback runs after a failed read as well, with an empty text, so a caller waiting
        // to clear its busy state is not left hanging. The failure itself has been shown just
        // before.
        if (done) done(QString());
      });
}

void PluginsViewModel::reloadInstalled() { ReadInstalled({}); }

void PluginsViewModel::reloadCatalog() {
  // The old error goes before loading starts. If no catalogue is there yet, the state then moves
  // from "error" to "loading".
  catalog_error_.reset();
  SetCatalogLoading(true);
  if (!market_) {
    catalog_error_ = market_error_;
    SetCatalogLoading(false);
    return;
  }
  QPointer<PluginsViewModel> self(this);
  market_->fetchCatalog([self](Result<std::vector<MarketplacePlugin>> result) {
    // The answer may come after this object is gone, and then has nothing to update.
    if (!self) return;
    if (result) {
      self->catalog_ = *std::move(result);
    } else {
      self->catalog_error_ = MarketplaceError(result.error());
    }
    self->SetCatalogLoading(false);
  });
}

// ---------------------------------------------------------------------------------------
// Dialogs

int PluginsViewModel::OpenDialog(const QVariantMap& layout, Dialog dialog) {
  // Numbers are handed out in rising order, so a late press meant for a closed dialog does not
  // land on a newer one.
  const int id = next_dialog_++;
  // Stored before the signal, so that whoever shows the dialog can already answer it by its
  // number.
  dialogs_.emplace(id, std::move(dialog));
  emit dialogRequested(id, layout);
  return id;
}

void PluginsViewModel::CloseDialog(int id) {
  // Silent for an unknown number, so closing twice sends dialogClosed once.
  if (dialogs_.erase(id) > 0) emit dialogClosed(id);
}

void PluginsViewModel::Ask(const QVariantMap& layout, std::function<void(int)> answer) {
  // The handlers are made from the layout itself, one for each button, so Ask and the drawn dialog
  // agree on the numbers. The answer gets 0 for the first button and -1 for a dismissal.
  const int count = static_cast<int>(layout.value(QStringLiteral("buttons")).toList().size());
  auto shared = std::make_shared<std::function<void(int)>>(std::move(answer));
  // The handlers are built before OpenDialog gives out the number, so they share a slot that is
  // filled in afterwards.
  auto id = std::make_shared<int>(0);
  Dialog dialog;
  for (int i = 0; i < count; ++i) {
    dialog.buttons.push_back([this, shared, id, i] {
      // Closed before the answer runs: a second press then finds no dialog, and the answer may
      // open another one or start long work.
      CloseDialog(*id);
      (*shared)(i);
    });
  }
  dialog.dismissed = [shared] { (*shared)(-1); };
  *id = OpenDialog(layout, std::move(dialog));
}

void PluginsViewModel::dialogButton(int dialog, int button) {
  auto it = dialogs_.find(dialog);
  // The numbers come from the user interface and may be stale, so both the dialog and the button
  // index are checked before use.
  if (it == dialogs_.end() || button < 0 || button >= static_cast<int>(it->second.buttons.size())) {
    return;
  }
  // The handler may close the dialog; keep it alive through the call.
  const std::function<void()> handler = it->second.buttons[static_cast<size_t>(button)];
  handler();
}

void PluginsViewModel::dialogDismissed(int dialog) {
  auto it = dialogs_.find(dialog);
  if (it == dialogs_.end()) return;
  const std::function<void()> dismissed = it->second.dismissed;
  // Removed before the callback, as with a button. No dialogClosed is sent, since the dialog has
  // already gone from the screen.
  dialogs_.erase(it);
  // May be empty: showPermissions opens its dialog without a dismissal handler.
  if (dismissed) dismissed();
}

QVariantMap PluginsViewModel::ValidationDialog(bool ok, const QStringList& errors,
                                               const QString& title, const QStringList& warnings,
                                               const QString& action_label,
                                               const std::optional<QString>& summary) {
  // The blocks run in a fixed order: summary, errors, warnings. With ok there are two buttons,
  // Cancel as 0 and the action as 1, and callers rely on that 1; otherwise a single OK.
  QVariantList blocks;
  if (summary) blocks.append(Block(*summary, "body"));
  // Errors quote package texts (file names, ids): each is one cut line, and a long list
  // ends in "and N more".
  auto lines = [&blocks](const QStringList& list, const char* tone) {
    for (const QString& line : CutList(list)) {
      blocks.append(
          Block(QString::fromUtf8("\u2022 ") + DisplayLine(line, kDialogDescriptionChars), tone));
    }
  };
  if (!errors.isEmpty()) {
    blocks.append(Block(QStringLiteral("Errors"), "errorHeading"));
    lines(errors, "error");
  }
  if (!warnings.isEmpty()) {
    blocks.append(Block(QStringLiteral("Warnings"), "warningHeading"));
    lines(warnings, "warning");
  }
  // The label is what marks an install dialog here. toggleEnabled passes "Disable" and so gets no
  // line about installing. Rewording the install label means changing this comparison too.
  if (ok && errors.isEmpty() && warnings.isEmpty() && action_label == "Install and grant access") {
    blocks.append(Block(QStringLiteral("Plugin looks valid and is ready to install."), "body"));
  }
  QVariantList buttons;
  if (ok) {
    buttons = {Button(QStringLiteral("Cancel"), "text"), Button(action_label, "filled")};
  } else {
    buttons = {Button(QStringLiteral("OK"), "text")};
  }
  // The keyboard starts on the button that changes nothing.
  return DialogLayout(title, 420, blocks, buttons);
}

QVariantMap PluginsViewModel::ApprovalDialog(const PluginInstallPlan& plan,
                                             const QStringList& warnings) {
  // Every text here but the fixed wording comes from packages: each is one cut line, and
  // the access a plugin gets stands in a list of its own under the plugin's line, so no
  // name can pose as a permission or push the real ones out of sight.
  QVariantList blocks;
  for (const PluginInstallPlan::Item& item : plan.items) {
    blocks.append(Block(PluginInstallPlan::PackageLine(item.manifest), "package"));
    // The plan may hold no permissions for an item; its package line then stands alone.
    auto granted = plan.permissions.find(item.manifest.id);
    if (granted == plan.permissions.end()) continue;
    for (const QString& name : granted->second) {
      blocks.append(Block(PluginInstallPlan::PermissionLine(name, plan.contracts), "permission"));
    }
  }
  // The C locale gives the same digits and separators whatever the user's system uses. With one
  // decimal, 1536 bytes read "1.5 KiB".
  blocks.append(Block(
      QStringLiteral("Size on disk: ") + QLocale::c().formattedDataSize(plan.WrittenBytes(), 1),
      "body"));
  // Borrows the buttons, title and warnings from the validation dialog, then puts the package list
  // in front, so the access granted is read before the warnings. Button 1 remains the one that
  // grants it.
  QVariantMap layout =
      ValidationDialog(true, {}, QStringLiteral("Install and grant access?"), warnings);
  QVariantList all = layout.value(QStringLiteral("blocks")).toList();
  layout.insert(QStringLiteral("blocks"), blocks + all);
  return layout;
}

// ---------------------------------------------------------------------------------------
// The approval step

void PluginsViewModel::ApproveAndInstall(const QByteArray& bytes, InstallDone done,
                                         std::shared_ptr<DownloadControl> control) {
  // The caller's done gets one of three results: a failure text; no text and false for declined or
  // cancelled; no text and true for installed. Callers without a control, such as addPluginFile,
  // get one of their own here, which still brings the install deadline.
  if (!control) control = std::make_shared<DownloadControl>(options_.install_deadline);
  const QString dir = options_.plugins_dir;
  const AssetLoader assets = options_.assets;
  // The catalogue, the repository and the limits are copied on this thread, so the worker reads no
  // member that a refresh could change meanwhile.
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
          // Counts attempts, including those that fail afterwards. With a limit of 2, the third
          // call makes the counter 3 and ends the plan.
          if (++downloads > max_downloads) {
            return Error("Install plan needs more than " + std::to_string(max_downloads) +
                         " downloads");
          }
          // The first package counts against the budget as well. With a budget of 100 bytes and a
          // package of 30, 70 are left; a dependency of 50 leaves 20, which is the most the next
          // one may take. At 0 nothing more is fetched.
          if (budget <= 0) return Error(kPlanTooLarge);
          auto find =
              [&id](const std::vector<MarketplacePlugin>& list) -> const MarketplacePlugin* {
            for (const MarketplacePlugin& e : list) {
              // An entry that resolves to no id is never equal to the one asked for.
              if (e.resolvedPluginId() == id) return &e;
            }
            return nullptr;
          };
          const MarketplacePlugin* entry = find(catalog);
          // Only an id missing from the copied catalogue causes a fetch, as that copy may be old
          // or still empty.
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
              // The download reports the same message for both limits. If less than kDownloadLimit
              // was left, the plan's budget was the tighter one, and the text names the plan
              // instead of this package.
              return Error(kPlanTooLarge);
            }
            // Only what really arrived is charged. A failed download leaves the budget as it was.
            if (package.ok()) budget -= package->size();
            return package;
          }
          return Error("Required plugin " + id.toStdString() + " is unavailable.");
        };
        const PluginRepository repository(dir);
        // Only prepares: PrepareInstall asks the function above for packages it lacks, and
        // CommitInstall comes after the user has agreed.
        return PluginInstaller(repository, assets).PrepareInstall(bytes, download);
      },
      [this, fresh, done, control](Result<PluginInstallPlan> plan) {
        // Taken over before the plan is looked at, so the newer catalogue is kept even when the
        // install was cancelled or failed.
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

void PluginsViewModel::ShowApproval(const PluginInstallPlan& plan, InstallDone done) {
  // Approving again files that changed since their approval must not pass unnoticed.
  QStringList warnings;
  for (const PluginInstallPlan::Item& item : plan.items) {
    // Items marked here get their warning in the dialog, with the name cut to one line like other
    // package texts.
    if (item.changedSinceApproval) {
      warnings.append(DisplayLine(item.manifest.name, kDialogNameChars) +
                      QStringLiteral(" changed on disk since it was approved; approving "
                                     "grants access to the changed files."));
    }
  }
  const QVariantMap layout = ApprovalDialog(plan, warnings);
  Ask(layout, [this, plan, done](int button) {
    // Button 1 is the grant. Cancel gives 0 and a dismissal -1, and both count as declined, so
    // nothing is written without a clear yes.
    if (button != 1) return done(QString(), false);
    const QString dir = options_.plugins_dir;
    const AssetLoader assets = options_.assets;
    // The plan is captured by value, so what gets committed is the very plan the dialog described,
    // even if the catalogue or list has changed since.
    InBackground<Error>(
        [dir, assets, plan] {
          const PluginRepository repository(dir);
          return PluginInstaller(repository, assets).CommitInstall(plan);
        },
        [done](Error error) {
          if (error) return done(StateError(error), false);
          done(QString(), true);
        });
  });
}

void PluginsViewModel::ApproveInstalled(const InstalledPlugin& plugin, InstallDone done) {
  // A shipped plugin is approved from the app's own package, never from its folder.
  const std::optional<QString> asset = BundledAssetFor(plugin.id);
  // Both branches end in ApproveAndInstall, so turning on an unapproved plugin shows the same
  // dialog as a new install.
  if (asset) {
    Result<QByteArray> bytes = options_.assets(*asset);
    if (!bytes) return done(StateError(bytes.error()), false);
    return ApproveAndInstall(*bytes, done);
  }
  const QString folder = plugin.path;
  // The installed folder is packed into package bytes first, so that it can pass through the same
  // plan and dialog as a download.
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
    // With no bridge running, no hub or no main window there is nothing to reload, and that counts
    // as success: an empty text.
    if (!running || !controller_->hub() || !FindMainWindow(*controller_->hub())) {
      return done(QString());
    }
    client_.ReloadPlugins([done](bool reloaded) {
      // The text carries the state error prefix already, so callers only add their own.
      done(reloaded ? QString() : QStringLiteral("Bad state: ") + kReloadFailed);
    });
  });
}

void PluginsViewModel::FinishChange(const QString& message, const QString& prefix,
                                    std::function<void()> after) {
  // Reports the end of a change that is already on disk. after is called on each path, which is
  // where callers clear their busy or installing state.
  RestartBridgeIfNeeded([this, message, prefix, after](const QString& failure) {
    if (!failure.isEmpty()) {
      emit transientMessage(prefix + failure);
      return after();
    }
    // The list is read before the message and before after runs, so the tile already shows the new
    // state when it stops being busy. A failed reload returns earlier and leaves the list unread.
    ReadInstalled([this, message, after](const QString&) {
      emit transientMessage(message);
      after();
    });
  });
}

// ---------------------------------------------------------------------------------------
// Installed tab actions

void PluginsViewModel::addPlugin() {
  // While a file is being added, no further file dialog is asked for.
  if (!adding_) emit filePickRequested();
}

void PluginsViewModel::addPluginFile(const QString& file) {
  // Checked here as well as in addPlugin, because the file arrives later and by a call of its own.
  // An empty name means nothing was picked.
  if (adding_ || file.isEmpty()) return;
  const QUrl url(file);
  const QString path = url.isLocalFile() ? url.toLocalFile() : file;
  SetAdding(true);
  const QString prefix = QStringLiteral("Failed to add plugin: ");
  auto finish = [this] { SetAdding(false); };
  // Carries the verdict and the bytes it was given on together from the worker to the callback.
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
        // Two different failures: here the check itself could not be done, while below it was done
        // and found the package invalid.
        if (!checked.result) {
          emit transientMessage(prefix + StateError(checked.result.error()));
          return finish();
        }
        const PluginValidationResult& result = *checked.result;
        if (!result.ok) {
          // adding_ stays set until the dialog is answered, and finish runs for OK and for a
          // dismissal alike.
          Ask(ValidationDialog(false, result.errors, QStringLiteral("Invalid plugin"),
                               result.warnings),
              [finish](int) { finish(); });
          return;
        }
        // The manifest is read only past the ok test.
        const QString name = result.manifest->name;
        ApproveAndInstall(checked.bytes,
                          [this, name, prefix, finish](const QString& failure, bool installed) {
                            if (!failure.isEmpty()) {
                              emit transientMessage(prefix + failure);
                              return finish();
                            }
                            // Declined: the flag is cleared without a message or a reload.
                            if (!installed) return finish();
                            FinishChange(name + QStringLiteral(" installed"), prefix, finish);
                          });
      });
}

void PluginsViewModel::toggleEnabled(const QString& id, bool value) {
  const InstalledPlugin* found = Find(id);
  if (found == nullptr) return;
  // A copy, because installed_ may be replaced while the steps below run in the background.
  const InstalledPlugin plugin = *found;
  const QString prefix = QStringLiteral("Failed to update plugin: ");
  // The change itself, shared by the three ways to reach it: turning on, turning off without
  // dependents, and turning off after the user agreed. The busy mark is set inside, so it does not
  // show while a question is open.
  auto change = [this, plugin, value, prefix] {
    SetBusy(plugin.id);
    auto finish = [this] { SetBusy(std::nullopt); };
    const QString message =
        plugin.name + (value ? QStringLiteral(" enabled") : QStringLiteral(" disabled"));
    const QString dir = options_.plugins_dir;
    // Takes the record as an argument, because after an approval it has to be the newly read one
    // and not the copy made at the start.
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
    // Turning off needs no approval, nor does turning on a plugin that has it. Only turning on an
    // unapproved one goes through the dialog.
    if (!value || plugin.approved) return set_enabled(plugin);
    ApproveInstalled(plugin, [this, dir, plugin, prefix, finish, set_enabled](
                                 const QString& failure, bool installed) {
      if (!failure.isEmpty()) {
        emit transientMessage(prefix + failure);
        return finish();
      }
      // A declined approval leaves the plugin off and just clears the busy mark.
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
            // The list was read from disk again, so the plugin may be gone, for instance if its
            // folder was removed in between.
            if (!fresh) {
              emit transientMessage(prefix + QStringLiteral("Bad state: plugin is not installed"));
              return finish();
            }
            set_enabled(*fresh);
          });
    });
  };
  // Dependents matter only for turning off, so turning on skips the lookup.
  if (value) return change();
  const QString dir = options_.plugins_dir;
  InBackground<std::vector<InstalledPlugin>>(
      [dir, id] {
        const PluginRepository repository(dir);
        return CapabilityPlugins(repository).Dependents(id);
      },
      [this, plugin, change](std::vector<InstalledPlugin> dependents) {
        if (dependents.empty()) return change();
        // Borrows the validation dialog for its two buttons. With ok set and "Disable" as the
        // label, Cancel is 0 and holds the focus, and Disable is 1.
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
  // The dependents are looked up on disk before asking, so the question can name them.
  InBackground<std::vector<InstalledPlugin>>(
      [dir, id] {
        const PluginRepository repository(dir);
        return CapabilityPlugins(repository).Dependents(id);
      },
      [this, plugin, dir](std::vector<InstalledPlugin> dependents) {
        QString text = QStringLiteral("Remove \"") + plugin.name +
                       QStringLiteral("\"? This deletes the plugin folder. ");
        // The sentence is added only if something depends on the plugin. Unlike turning off, a
        // delete is asked about in either case.
        if (!dependents.empty()) {
          text += QStringLiteral("Dependent plugins will be disabled: ") + JoinNames(dependents) +
                  QLatin1Char('.');
        }
        const QVariantMap layout = DialogLayout(
            QStringLiteral("Delete plugin?"), 420, {Block(text, "body")},
            {Button(QStringLiteral("Cancel"), "text"), Button(QStringLiteral("Delete"), "danger")});
        Ask(layout, [this, plugin, dir](int button) {
          // The busy mark comes only after the yes, so a cancelled question leaves the tile as it
          // was.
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
                                // The same ending as an install: only a successful delete reloads
                                // the bridge and reads the list again.
                                FinishChange(plugin.name + QStringLiteral(" deleted"), prefix,
                                             finish);
                              });
        });
      });
}

void PluginsViewModel::restoreShipped(const QString& id) {
  // An id that is not in kShipped falls through the loop and does nothing.
  if (installing_phase_) return;
  for (const Shipped& shipped : kShipped) {
    if (id == QLatin1String(shipped.id)) return RestoreEntry(ShippedEntry(shipped));
  }
}

void PluginsViewModel::RestoreEntry(const MarketplacePlugin& entry) {
  const std::optional<QString> id = entry.resolvedPluginId();
  // Without an id there is no asset to look for. A set installing_slug_ means another install or
  // restore holds the shared progress state.
  if (!id || installing_slug_) return;
  installing_slug_ = entry.slug;
  install_control_ = std::make_shared<DownloadControl>(options_.install_deadline);
  // No fraction and the installing phase together give a row reading "Installing" with a moving
  // bar.
  progress_.reset();
  installing_phase_ = true;
  emit marketplaceRowsChanged();
  const QString prefix = QStringLiteral("Failed to restore ") + entry.name + QStringLiteral(": ");
  auto finish = [this] { ClearInstalling(); };
  const std::optional<QString> asset = BundledAssetFor(*id);
  // The assets are read right here and not in the background. A missing asset name and a failed
  // read both arrive as an error in bytes.
  Result<QByteArray> bytes =
      asset ? options_.assets(*asset)
            : Result<QByteArray>(Error("no shipped package for " + id->toStdString()));
  if (!bytes) {
    emit transientMessage(prefix + StateError(bytes.error()));
    return finish();
  }
  const QString name = entry.name;
  // Even a shipped package goes through the plan and the dialog; only the source of its bytes
  // differs from a download.
  ApproveAndInstall(
      *bytes,
      [this, name, prefix, finish](const QString& failure, bool installed) {
        if (!failure.isEmpty()) {
          emit transientMessage(prefix + failure);
          return finish();
        }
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
  // Copied out of catalog_, as the install may replace the catalogue while it runs.
  const MarketplacePlugin entry = *found;
  // An installed plugin that ships with the app goes on to the download path, where an entry
  // without a download stops.
  if (CanRestoreShipped(entry) && !IsInstalled(entry)) return RestoreEntry(entry);
  InstallFromMarketplace(entry);
}

void PluginsViewModel::InstallFromMarketplace(const MarketplacePlugin& entry) {
  // Each condition ends the call silently: nothing to download, another install under way, or no
  // repository to fetch from.
  if (!entry.hasDownload() || installing_slug_ || !market_) return;
  installing_slug_ = entry.slug;
  install_control_ = std::make_shared<DownloadControl>(options_.install_deadline);
  // A second owner of the control, so the callbacks still test the right flag after
  // ClearInstalling has dropped the member.
  const std::shared_ptr<DownloadControl> control = install_control_;
  progress_ = 0.0;
  installing_phase_ = false;
  // Together with progress_ at 0.0, the row starts at "0%", and a first report of 0 percent is not
  // mistaken for a repeat.
  last_percent_ = -1;
  emit marketplaceRowsChanged();
  const QString name = entry.name;
  const QString prefix = QStringLiteral("Failed to install ") + name + QStringLiteral(": ");
  QPointer<PluginsViewModel> self(this);
  auto on_progress = [self](qint64 received, std::optional<qint64> total) {
    if (!self) return;
    // A zero or missing total would make the division meaningless. Otherwise 512 of 2048 bytes
    // give percent 25 and progress_ 0.25; more bytes than announced are held at 1.0.
    if (total && *total > 0) {
      const int percent =
          static_cast<int>(std::floor(static_cast<double>(received) / *total * 100));
      if (percent == self->last_percent_) return;
      self->last_percent_ = percent;
      self->progress_ = std::clamp(static_cast<double>(received) / *total, 0.0, 1.0);
      emit self->marketplaceRowsChanged();
    } else if (self->progress_) {
      self->progress_.reset();
      emit self->marketplaceRowsChanged();
    }
  };
  auto downloaded = [self, name, prefix, control](Result<QByteArray> bytes) {
    if (!self) return;
    // Checks the pointer itself, because it is passed on and called at the end of later steps,
    // when this object may be gone.
    auto finish = [self] {
      if (self) self->ClearInstalling();
    };
    // A cancelled download usually arrives as an error too, so this test stands first and keeps it
    // quiet.
    if (control->cancelled.load()) return finish();
    if (!bytes) {
      emit self->transientMessage(prefix + MarketplaceError(bytes.error()));
      return finish();
    }
    self->progress_ = 1.0;
    self->installing_phase_ = true;
    emit self->marketplaceRowsChanged();
    // The same bytes are validated and then installed; nothing is fetched again between the two.
    const QByteArray package = *bytes;
    self->InBackground<PluginValidationResult>(
        [package] { return ValidatePackageBytes(package); },
        [self, package, name, prefix, finish, control](PluginValidationResult result) {
          if (control->cancelled.load()) return finish();
          if (!result.ok) {
            // The errors become one message, cut with a limit of 3 and joined by spaces, as there
            // is no dialog here to list them.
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
  // The control goes along with the request, so that cancelInstall and the deadline can reach a
  // running download.
  market_->downloadPackage(entry, on_progress, downloaded, control);
}

void PluginsViewModel::cancelInstall() {
  // Leaves the members alone: the callbacks of the running install clear them once they notice, so
  // the row stays until the work has really ended.
  if (install_control_) install_control_->Cancel();
}

// ---------------------------------------------------------------------------------------
// Permissions and diagnostics

void PluginsViewModel::showPermissions(const QString& id) {
  const InstalledPlugin* found = Find(id);
  if (found == nullptr) return;
  // The Revoke button keeps this copy for as long as the dialog is open.
  const InstalledPlugin plugin = *found;
  // The descriptions of permissions come from contracts. Without the host's own the dialog could
  // not explain them, so it stays closed and only the log tells why.
  Result<ContractMap> contracts = LoadHostContracts(options_.assets);
  if (!contracts) {
    qDebug().noquote() << "[plugins] capability contracts unavailable:"
                       << Text(contracts.error().message());
    return;
  }
  // The contracts of the installed plugins are added as well, not just those of this one, since a
  // permission may name a capability that another plugin provides.
  for (const InstalledPlugin& p : installed_) {
    for (const nlohmann::json& contract : p.capabilities) {
      if (contract.is_object() && contract.contains("id") && contract["id"].is_string()) {
        contracts->Put(contract["id"].get<std::string>(), contract);
      }
    }
  }
  QStringList blocks;
  // An outdated API version is named first, whatever the approval says; a built-in plugin is
  // described as such before its approval is considered.
  if (plugin.api_version != 2) {
    blocks.append(QStringLiteral("Update required: this plugin needs API version 2."));
  } else if (plugin.builtin) {
    blocks.append(QStringLiteral("Official built-in: capability access is granted automatically."));
  } else if (plugin.approved) {
    blocks.append(QStringLiteral("Permissions granted"));
  } else {
    blocks.append(QStringLiteral("Approval required"));
  }
  // Descriptions may come from a plugin's own contract: one cut line each.
  for (const QString& permission : plugin.permissions) {
    blocks.append(
        DisplayLine(PermissionDescription(permission, *contracts), kDialogDescriptionChars));
  }
  // The permissions asked for stand above; this line lists those granted, and the two can differ.
  if (!plugin.approved_permissions.isEmpty()) {
    blocks.append(QStringLiteral("Granted: ") +
                  plugin.approved_permissions.join(QStringLiteral(", ")));
  }
  if (!plugin.capabilities.empty()) {
    blocks.append(QStringLiteral("Provides: ") + JsonIds(plugin.capabilities));
  }
  if (!plugin.dependencies.empty()) {
    blocks.append(QStringLiteral("Requires: ") + JsonIds(plugin.dependencies));
  }
  const QString title = plugin.name + (plugin.builtin ? QStringLiteral(" capability access")
                                                      : QStringLiteral(" permissions"));
  QVariantList buttons;
  Dialog dialog;
  // The buttons need the dialog's number before OpenDialog has given it, so they share a slot
  // filled in at the end.
  auto id_slot = std::make_shared<int>(0);
  // Only an approved plugin has something to revoke. The label and the handler are added in the
  // same step, because button i on screen runs dialog.buttons[i].
  if (plugin.approved) {
    buttons.append(
        Button(plugin.builtin ? QStringLiteral("Disable plugin") : QStringLiteral("Revoke access"),
               "text"));
    const QString dir = options_.plugins_dir;
    dialog.buttons.push_back([this, dir, plugin, id_slot] {
      InBackground<Error>(
          [dir, plugin] {
            const PluginRepository repository(dir);
            return CapabilityPlugins(repository).Revoke(plugin);
          },
          [this, id_slot](Error error) {
            // A failure leaves the dialog open and says nothing.
            if (error) return;
            // The dialog closes only after the bridge was reloaded and the list read again, so the
            // screen behind it is already up to date.
            RestartBridgeIfNeeded([this, id_slot](const QString& failure) {
              if (!failure.isEmpty()) return;
              ReadInstalled([this, id_slot](const QString&) { CloseDialog(*id_slot); });
            });
          });
    });
  }
  // Added last in both cases: with the revoke button it is number 1 of two, alone it is number 0.
  // The focus index, size minus one, finds it either way.
  buttons.append(Button(QStringLiteral("Close"), "text"));
  dialog.buttons.push_back([this, id_slot] { CloseDialog(*id_slot); });
  // The focus starts on "Close", never on the button that revokes.
  *id_slot =
      OpenDialog(DialogLayout(title, 420, {Block(blocks.join(QStringLiteral("\n\n")), "body")},
                              buttons, static_cast<int>(buttons.size()) - 1),
                 std::move(dialog));
}

void PluginsViewModel::showDiagnostics() {
  client_.PollDiagnostics([this](const std::optional<QVariantMap>& jobs) {
    // A failed call leaves the dialog unopened: "not running" would be untrue.
    if (!jobs) {
      qDebug().noquote() << "[plugins] polling diagnostics unavailable";
      return;
    }
    // An empty map is still a valid answer and opens the dialog with its "no polling jobs" line.
    ShowDiagnosticsDialog(*jobs);
  });
}

void PluginsViewModel::ShowDiagnosticsDialog(const QVariantMap& jobs) {
  QVariantList blocks;
  QVariantList rows;
  if (jobs.isEmpty()) {
    blocks.append(
        Block(QStringLiteral("The bridge is not running or has no polling jobs."), "body"));
  }
  // A QVariantMap is sorted by key, so the jobs appear in the order of their names. A counter that
  // is missing shows as empty text, because value() then gives an empty QVariant.
  for (auto it = jobs.begin(); it != jobs.end(); ++it) {
    const QVariantMap counters = it.value().toMap();
    const QString sep = QString::fromUtf8("  \u2022  ");
    rows.append(QVariantMap{
        {QStringLiteral("title"), it.key()},
        {QStringLiteral("line"),
         QStringLiteral("Runs: ") + counters.value(QStringLiteral("runs")).toString() + sep +
             QStringLiteral("Skipped: ") + counters.value(QStringLiteral("skipped")).toString() +
             sep + QStringLiteral("Failures: ") +
             counters.value(QStringLiteral("failures")).toString()}});
  }
  QVariantMap layout = DialogLayout(QStringLiteral("Host polling diagnostics"), 520, blocks,
                                    {Button(QStringLiteral("Close"), "text")});
  // The rows go in under a key of their own, beside the blocks that DialogLayout knows about.
  layout.insert(QStringLiteral("rows"), rows);
  // Nothing to do with the answer; Ask is used because its button handler closes the dialog.
  Ask(layout, [](int) {});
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
  // Folder and opener are copied, so the worker needs no member while it waits.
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
  // Works like openFolder, with the plugin copied too, since the list may be read again before the
  // opener returns. Only a failure is reported.
  InBackground<Error>(
      [dir, opener, plugin] { return PluginRepository(dir, opener).OpenConfigFile(plugin); },
      [this](Error error) {
        if (error)
          emit transientMessage(QStringLiteral("Could not open config: ") + StateError(error));
      });
}

}  // namespace kavora
