// PluginsViewModel's dialogs: opening, answering and closing them, and the validation,
// approval, permissions and diagnostics dialogs.
#include <QDebug>
#include <QLocale>
#include <functional>
#include <memory>

#include "app/plugininstall/contract_checks.h"
#include "app/plugins/capability_plugins.h"
#include "app/plugins/plugin_validation.h"
#include "app/ui/plugins/plugins_view_model.h"
#include "app/ui/plugins/plugins_view_model_internal.h"

namespace kavora {

namespace {

using padwire::Error;
using padwire::Result;
using plugins_view_model_internal::Block;
using plugins_view_model_internal::Button;
using plugins_view_model_internal::DialogLayout;
using plugins_view_model_internal::StateError;
using plugins_view_model_internal::Text;

// Joins the string ids of a JSON list and skips entries without one: [{"id":"a"}, {"id":5}, "x",
// {"id":"b"}] gives "a, b". With no usable entry the result is empty.
QString JsonIds(const std::vector<nlohmann::json>& list) {
  QStringList ids;
  for (const nlohmann::json& item : list) {
    if (item.is_object() && item.contains("id") && item["id"].is_string()) {
      ids.append(Text(item["id"].get<std::string>()));
    }
  }
  return ids.join(QStringLiteral(", "));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Dialogs

int PluginsViewModel::OpenDialog(const QVariantMap& layout, Dialog dialog) {
  // The dialog is stored before the signal goes out, so a slot that looks the id up during the
  // signal finds it. The caller gets the id only afterwards.
  const int id = next_dialog_++;
  dialogs_.emplace(id, std::move(dialog));
  emit dialogRequested(id, layout);
  return id;
}

// Closing an id that is already gone does nothing, so late callbacks may call this freely and
// dialogClosed is emitted once at most.
void PluginsViewModel::CloseDialog(int id) {
  if (dialogs_.erase(id) > 0) emit dialogClosed(id);
}

// Opens a dialog whose outcome is a single number: the index of the pressed button in the layout's
// "buttons" list, or -1 when it is dismissed. Reordering the buttons in a layout therefore changes
// what its answer function receives.
void PluginsViewModel::Ask(const QVariantMap& layout, std::function<void(int)> answer) {
  const int count = static_cast<int>(layout.value(QStringLiteral("buttons")).toList().size());
  auto shared = std::make_shared<std::function<void(int)>>(std::move(answer));
  // The handlers are built before OpenDialog hands out the id, so they share this slot, which is
  // filled at the end. It holds 0 until then, so a button must not be answered while the dialog is
  // still being opened.
  auto id = std::make_shared<int>(0);
  Dialog dialog;
  for (int i = 0; i < count; ++i) {
    dialog.buttons.push_back([this, shared, id, i] {
      // Closed before answering, so the answer can open a follow-up dialog with this one already
      // gone.
      CloseDialog(*id);
      (*shared)(i);
    });
  }
  // No CloseDialog here: dialogDismissed has removed the entry before it calls this.
  dialog.dismissed = [shared] { (*shared)(-1); };
  *id = OpenDialog(layout, std::move(dialog));
}

void PluginsViewModel::dialogButton(int dialog, int button) {
  auto it = dialogs_.find(dialog);
  // A press can arrive for a dialog that has since closed, so unknown ids and indexes outside the
  // list are ignored.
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
  // Copied out before the erase, which destroys the stored function. Erasing first also means that
  // a second dismissal finds nothing and the handler runs once. No dialogClosed is emitted on this
  // path.
  const std::function<void()> dismissed = it->second.dismissed;
  dialogs_.erase(it);
  // The permissions dialog sets no dismissal handler, and calling an empty std::function throws.
  if (dismissed) dismissed();
}

// Builds a layout without opening it; the blocks run summary, errors, warnings. The flag ok alone
// picks the buttons, whatever the lists hold: true with one warning gives the warning heading, one
// bullet line, and Cancel beside the action button.
QVariantMap PluginsViewModel::ValidationDialog(bool ok, const QStringList& errors,
                                               const QString& title, const QStringList& warnings,
                                               const QString& action_label,
                                               const std::optional<QString>& summary) {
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
  // Tied to the exact wording of the label, so rewording it at a caller silently drops this line.
  if (ok && errors.isEmpty() && warnings.isEmpty() && action_label == "Install and grant access") {
    blocks.append(Block(QStringLiteral("Plugin looks valid and is ready to install."), "body"));
  }
  QVariantList buttons;
  // The action sits at index 1, which ShowApproval tests for. Without ok the single button has
  // index 0, so it can never be taken for consent.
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
    // Permissions are looked up by manifest id. A package without an entry, such as one that asks
    // for nothing, shows its package line alone.
    auto granted = plan.permissions.find(item.manifest.id);
    if (granted == plan.permissions.end()) continue;
    for (const QString& name : granted->second) {
      blocks.append(Block(PluginInstallPlan::PermissionLine(name, plan.contracts), "permission"));
    }
  }
  // The C locale keeps the number format the same on every machine; 1536 bytes reads "1.5 KiB".
  blocks.append(Block(
      QStringLiteral("Size on disk: ") + QLocale::c().formattedDataSize(plan.WrittenBytes(), 1),
      "body"));
  QVariantMap layout =
      ValidationDialog(true, {}, QStringLiteral("Install and grant access?"), warnings);
  QVariantList all = layout.value(QStringLiteral("blocks")).toList();
  // Replaces the block list while keeping the title and buttons, so the packages, their access and
  // the size come first and any warnings follow.
  layout.insert(QStringLiteral("blocks"), blocks + all);
  return layout;
}

// Reports through done as a message and an installed flag. Cancelling gives an empty message and
// false, a failed install gives its error text and false, and success gives an empty message and
// true. A caller can thus tell a refusal from a failure by the message.
void PluginsViewModel::ShowApproval(const PluginInstallPlan& plan, InstallDone done) {
  // Approving again files that changed since their approval must not pass unnoticed.
  QStringList warnings;
  for (const PluginInstallPlan::Item& item : plan.items) {
    if (item.changedSinceApproval) {
      warnings.append(DisplayLine(item.manifest.name, kDialogNameChars) +
                      QStringLiteral(" changed on disk since it was approved; approving "
                                     "grants access to the changed files."));
    }
  }
  const QVariantMap layout = ApprovalDialog(plan, warnings);
  // The plan is captured by value: the answer comes after this function has returned, and what
  // gets installed must be exactly what was shown.
  Ask(layout, [this, plan, done](int button) {
    // Everything but the action button counts as a refusal, including the -1 of a dismissal.
    if (button != 1) return done(QString(), false);
    // Local copies let the background function work without reading the view model's members.
    const QString dir = options_.plugins_dir;
    const AssetLoader assets = options_.assets;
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

// ---------------------------------------------------------------------------------------
// Permissions and diagnostics

void PluginsViewModel::showPermissions(const QString& id) {
  const InstalledPlugin* found = Find(id);
  if (found == nullptr) return;
  // The revoke handler runs long after this call, so it keeps its own copy instead of a pointer
  // into data that may be read again meanwhile.
  const InstalledPlugin plugin = *found;
  Result<ContractMap> contracts = LoadHostContracts(options_.assets);
  if (!contracts) {
    qDebug().noquote() << "[plugins] capability contracts unavailable:"
                       << Text(contracts.error().message());
    return;
  }
  // A permission may be defined by a different plugin than the one shown, so the contracts of all
  // installed plugins join the host's before descriptions are looked up.
  for (const InstalledPlugin& p : installed_) {
    for (const nlohmann::json& contract : p.capabilities) {
      if (contract.is_object() && contract.contains("id") && contract["id"].is_string()) {
        contracts->Put(contract["id"].get<std::string>(), contract);
      }
    }
  }
  QStringList blocks;
  // The order decides which status shows. A built-in with api_version 1 gets the update line, not
  // the built-in one, and an approved built-in gets the built-in line.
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
    // Lists what the plugin requests, approved or not; what was granted follows as a separate
    // line.
    blocks.append(
        DisplayLine(PermissionDescription(permission, *contracts), kDialogDescriptionChars));
  }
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
  auto id_slot = std::make_shared<int>(0);
  // dialogButton finds handlers by position, so each append to buttons needs its matching push to
  // dialog.buttons in the same order. An approved plugin has its revoking button at 0 and "Close"
  // at 1; otherwise "Close" is at 0.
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
            // The steps run in sequence: revoke, restart the bridge if needed, read the installed
            // list again, then close. A failed restart also leaves the dialog open, while the
            // result of the reading is ignored. If the user has closed the dialog by then,
            // CloseDialog finds no entry and does nothing.
            RestartBridgeIfNeeded([this, id_slot](const QString& failure) {
              if (!failure.isEmpty()) return;
              ReadInstalled([this, id_slot](const QString&) { CloseDialog(*id_slot); });
            });
          });
    });
  }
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
  // QVariantMap iterates in key order, so the rows are sorted by job name. Counters of 3, 1 and 0
  // read "Runs: 3", "Skipped: 1" and "Failures: 0" with bullets between; a missing counter leaves
  // its label with nothing after it.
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
  layout.insert(QStringLiteral("rows"), rows);
  // The answer is ignored, but Ask still supplies the handler that closes the dialog when the
  // button is pressed.
  Ask(layout, [](int) {});
}

}  // namespace kavora
