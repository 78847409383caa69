/*
 * Turns the state of the service, the connection, the device lists and the pairing into the texts
 * and rows of the home window and its tray menu, and turns the user's choices back into calls on
 * those holders. Begin sets up the tray and then schedules the configured start. A start from the
 * window or the tray runs through up to two dialogs, each holding its continuation in a waiter
 * list until it closes; a login start skips both. Dialog fields are set before `changed` is
 * emitted, since readers fetch them again on that signal. State is touched on this object's thread
 * without locks; the portal's callback alone crosses threads, through Relay.
 */
#include "app/ui/home/home_view_model.h"

#include <QDebug>
#include <QMetaObject>
#include <QProcess>
#include <QTimer>
#include <mutex>

#include "app/settings/settings_repository.h"
#include "app/settings/startup_integration.h"

namespace kavora {

namespace {

// The wording for one missing permission, shared by both dialogs: the permission dialog shows
// explanation, steps and button, the limited dialog shows title and controls. The steps carry no
// numbers; permissionSections adds them.
struct PermissionTexts {
  QString title;
  QString explanation;
  QStringList steps;
  QStringList controls;
  bool settings = false;  // the settings button has something to do
  QString settings_text;  // its label
};

// Input injection on Linux: XTEST on X11, the desktop's consent through the RemoteDesktop
// portal on Wayland. The steps say how to get it there; the settings button is shown only
// where it does something: on Wayland it is "Ask again" (there are no settings to open).
// No step promises a dialog: KDE starts remote control without one for an app it cannot
// name, and only shows that it is active.
PermissionTexts TextsFor(const HostPermission& permission, const InputAccessInfo& access,
                         const RemoteControlInfo& remote) {
  // A permission with no wording here still gets a section: its id serves as the title, without
  // steps, controls or a button.
  if (permission.id != QLatin1String(AccessibilityPermission::kId)) {
    return {permission.id, QString(), {}, {}, false, {}};
  }
  PermissionTexts texts{
      QStringLiteral("Accessibility"),
      QStringLiteral("Kavora PC needs Accessibility to control the mouse, keyboard, "
                     "hotkeys, media keys, and volume."),
      {},
      {QStringLiteral("Mouse move, click, and scroll"),
       QStringLiteral("Keyboard keys and hotkeys (Copy, Paste, combos)"),
       QStringLiteral("Media play / pause / skip"), QStringLiteral("Volume up, down, and mute")},
      false,
      {}};
  const QString back = QString::fromUtf8("Then return here and tap I\u2019ve enabled it.");
  switch (access.kind) {
    case InputAccessInfo::Kind::portal:
      // Asking again matters in both cases, but after a refusal the steps must not say that a
      // request is still waiting for an answer.
      if (remote.refused) {
        texts.steps = {QStringLiteral("The desktop refused remote control."),
                       QStringLiteral("Tap Ask again to ask the desktop once more, and allow "
                                      "it there."),
                       back};
      } else {
        texts.steps = {
            QString::fromUtf8("Kavora PC has asked the desktop for remote control. If the "
                              "desktop shows a dialog, allow it there (on GNOME, turn on "
                              "\u201cAllow remote interaction\u201d and choose Share)."),
            QStringLiteral("Some desktops allow it without a dialog and only show that remote "
                           "control is active; this dialog then closes by itself."),
            QStringLiteral("If nothing happened, tap Ask again."), back};
      }
      // Set for both portal cases. The other kinds keep `settings` false, so their sections offer
      // no button.
      texts.settings = true;
      texts.settings_text = QStringLiteral("Ask again");
      break;
    case InputAccessInfo::Kind::noPortal: {
      // The fallback also keeps `why` from being empty, which the access to its first character
      // below relies on. A reason "no portal answers" becomes "No portal answers, so input cannot
      // be controlled in this Wayland session."
      QString why = access.reason.isEmpty()
                        ? QStringLiteral("This desktop offers no remote desktop portal")
                        : access.reason;
      why[0] = why[0].toUpper();
      texts.steps = {why + QStringLiteral(", so input cannot be controlled in this Wayland "
                                          "session."),
                     QStringLiteral("Install your desktop's portal with remote desktop "
                                    "support (GNOME: xdg-desktop-portal-gnome, KDE Plasma: "
                                    "xdg-desktop-portal-kde), or log in to an X11 session."),
                     QString::fromUtf8("Then start Kavora PC again and tap I\u2019ve enabled it.")};
      break;
    }
    case InputAccessInfo::Kind::x11:
      texts.steps = {QStringLiteral("Check that the X server offers the XTEST extension "
                                    "(xdpyinfo lists it)."),
                     QStringLiteral("If XTEST is missing, enable it in the X server's "
                                    "configuration and log in again."),
                     back};
      break;
  }
  return texts;
}

// Firmware leaves the switch and shares the return at the end, which also answers for a value
// outside the enumerators. With no default label, a compiler that checks switches can point out a
// new enumerator.
QString IssueHeading(CompatWhich which) {
  switch (which) {
    case CompatWhich::client:
      return QStringLiteral("Phone app outdated");
    case CompatWhich::host:
      return QStringLiteral("Kavora PC outdated");
    case CompatWhich::firmware:
      break;
  }
  return QStringLiteral("Firmware outdated");
}

// Firmware shares the host's button, so a client issue and a firmware issue together give "Update
// mobile app" and "Update Kavora PC".
QString UpdateButton(CompatWhich which) {
  return which == CompatWhich::client ? QStringLiteral("Update mobile app")
                                      : QStringLiteral("Update Kavora PC");
}

QVariantList DeviceRows(const QList<Device>& devices) {
  QVariantList rows;
  for (const Device& d : devices) {
    rows.append(QVariantMap{{QStringLiteral("deviceId"), d.deviceId},
                            {QStringLiteral("deviceName"), d.deviceName}});
  }
  return rows;
}

// The worker words each failure of a start as a sentence with the cause and what to do;
// the failure's kind ("Bad state: ") means nothing to a user. Any other text is named as
// the start's failure.
QString StartFailureMessage(const QString& error) {
  // The prefix is obtained by formatting an empty text, so it follows badStateText if its wording
  // changes. "Bad state: port in use" loses its prefix and becomes "Could not start the host
  // service: port in use."; "Bad state: The port is taken." ends with a full stop and is shown as
  // "The port is taken."
  QString text = error;
  const QString kind = badStateText(QString());
  if (text.startsWith(kind)) text.remove(0, kind.size());
  if (text.contains(QLatin1String("Failed to start")) || text.endsWith(QLatin1Char('.'))) {
    return text;
  }
  return QStringLiteral("Could not start the host service: ") + text + QLatin1Char('.');
}

// Enough lines to read at a glance above the status card; the rest are counted.
constexpr qsizetype kLeftoversNamed = 3;

// Five paths give three lines and "And 2 more."; three paths give three lines and no count. No
// paths give an empty text, which dismissLeftoverNotice takes as no notice.
QString LeftoverNotice(const QStringList& paths) {
  QStringList lines;
  for (qsizetype i = 0; i < paths.size() && i < kLeftoversNamed; ++i) {
    lines.append(QStringLiteral("Kavora PC could not remove %1. Remove it by hand.").arg(paths[i]));
  }
  if (paths.size() > kLeftoversNamed) {
    lines.append(QStringLiteral("And %1 more.").arg(paths.size() - kLeftoversNamed));
  }
  return lines.join(QLatin1Char('\n'));
}

}  // namespace

// Shared by the view-model and the watch callback. The callback owns a reference, so the mutex
// outlives the view-model if a call comes late; `target` is null from then on and is read and
// written under `mu`.
struct HomeViewModel::Relay {
  std::mutex mu;
  HomeViewModel* target = nullptr;
};

// Hooks for scheduling, settings, startup, randomness and links get working defaults when left
// empty. The others may stay empty and are tested where they are used.
HomeViewModel::HomeViewModel(Holders holders, Hooks hooks, bool started_at_login, QObject* parent)
    : QObject(parent),
      holders_(holders),
      hooks_(std::move(hooks)),
      started_at_login_(started_at_login) {
  // The timer's context object is this view-model, so pending tasks are dropped when it is
  // destroyed. Tasks here capture a bare `this` and depend on that; a supplied hook must give the
  // same guarantee. It must also run tasks later, not at once, because PollPermissions schedules
  // itself again.
  if (!hooks_.schedule) {
    hooks_.schedule = [this](int ms, std::function<void()> task) {
      QTimer::singleShot(ms, this, std::move(task));
    };
  }
  if (!hooks_.load_settings) {
    hooks_.load_settings = [] { return SettingsRepository().load(); };
  }
  if (!hooks_.apply_startup) hooks_.apply_startup = &StartupIntegration::apply;
  if (!hooks_.random) hooks_.random = SystemRandomBytes();
  if (!hooks_.open_url) {
    // True means that the opener was started, not that a page was shown. False makes OpenUrl fall
    // back to copying the address.
    hooks_.open_url = [](const QString& url) {
      return QProcess::startDetached(QStringLiteral("xdg-open"), {url});
    };
  }
  // The tray menu is built from the connection, the service status and the remote control, so a
  // change in these refreshes it as well as the window.
  connect(holders_.service, &BridgeServiceCubit::stateChanged, this, [this] {
    emit changed();
    RefreshTray();
  });
  connect(holders_.connection, &ConnectionCubit::stateChanged, this, [this] {
    emit changed();
    RefreshTray();
  });
  // The device lists do not appear in the tray menu, so the signal is just passed on.
  connect(holders_.devices, &DeviceListCubit::stateChanged, this, &HomeViewModel::changed);
  if (hooks_.remote_control) {
    // The starting point for OnRemoteControlChanged, which compares each new state with the last
    // one it saw. Without it the first callback could announce a state that was already there.
    remote_control_ = hooks_.remote_control->RemoteControl();
    // The portal calls on its own thread; the change is taken up on this object's.
    relay_ = std::make_shared<Relay>();
    relay_->target = this;
    // The lock is held until the call is queued, so the destructor cannot finish between the null
    // check and the use of `target`. A call still queued when the object dies is discarded by Qt.
    watch_id_ = hooks_.remote_control->WatchRemoteControl([relay = relay_] {
      std::lock_guard lock(relay->mu);
      if (relay->target == nullptr) return;
      QMetaObject::invokeMethod(
          relay->target, [target = relay->target] { target->OnRemoteControlChanged(); },
          Qt::QueuedConnection);
    });
  }
  connect(holders_.pairing, &PairingBloc::stateChanged, this, &HomeViewModel::OnPairingState);
  connect(holders_.pairing, &PairingBloc::approvalFailed, this, &HomeViewModel::OnApprovalFailed);
  // A damaged bridge library in the support folder was passed over: say which.
  if (holders_.bridge != nullptr) {
    connect(holders_.bridge, &BridgeRepository::libraryNoticeStream, this, &HomeViewModel::Message);
    // A notice raised before the connection above does not arrive through the signal, so the
    // stored one is read too. It is scheduled because nobody can be connected to this object while
    // its constructor runs.
    if (const QString notice = holders_.bridge->libraryNotice(); !notice.isEmpty()) {
      hooks_.schedule(0, [this, notice] { Message(notice); });
    }
  }
}

// The icon is its owner's to remove: it may well be gone before this view-model.
HomeViewModel::~HomeViewModel() {
  // Clearing the target waits for a callback that is just queuing its call and turns later ones
  // into no-ops. The lock is released before StopWatching, so a callback blocked on it can still
  // finish.
  if (relay_) {
    std::lock_guard lock(relay_->mu);
    relay_->target = nullptr;
  }
  if (hooks_.remote_control && watch_id_ != 0) hooks_.remote_control->StopWatching(watch_id_);
}

// The tray comes first because it decides whether the window may hide at a login launch. The start
// is scheduled, so this returns before any dialog or failure message appears.
void HomeViewModel::Begin() {
  InitTray();
  hooks_.schedule(0, [this] { StartIfConfigured(); });
}

// Status card.

bool HomeViewModel::running() const {
  return holders_.service->state().status == BridgeServiceStatus::running;
}

bool HomeViewModel::connected() const { return holders_.connection->state(); }

QString HomeViewModel::statusKind() const {
  // The connection outranks the service status: while a phone is connected the card says so,
  // whatever the service reports. statusText follows the same order and must stay in step.
  if (connected()) return QStringLiteral("connected");
  return running() ? QStringLiteral("waiting") : QStringLiteral("disconnected");
}

QString HomeViewModel::statusText() const {
  if (connected()) return QStringLiteral("Connected");
  return running() ? QString::fromUtf8("Waiting for connection\u2026")
                   : QStringLiteral("Disconnected");
}

QString HomeViewModel::statusError() const {
  // An error left in the state is hidden while the service runs, so the card never shows a failure
  // beside a running status.
  const std::optional<QString>& error = holders_.service->state().error;
  return error && !running() ? StartFailureMessage(*error) : QString();
}

RemoteControlInfo HomeViewModel::RemoteControl() const {
  // Asks the source anew on each call, unlike `remote_control_`, which holds the state last taken
  // up by OnRemoteControlChanged and is what the dialog texts use.
  return hooks_.remote_control ? hooks_.remote_control->RemoteControl() : RemoteControlInfo{};
}

// Shown while the service runs without the desktop's consent; the card then says why.
bool HomeViewModel::remoteControlOff() const {
  const RemoteControlInfo::State state = RemoteControl().state;
  return running() && state != RemoteControlInfo::State::notApplicable &&
         state != RemoteControlInfo::State::on;
}

QString HomeViewModel::remoteControlText() const {
  return remoteControlOff() ? RemoteControl().text : QString();
}

bool HomeViewModel::remoteControlCanAsk() const {
  // Tied to the running service through remoteControlOff, so the tray's menu, which receives this
  // value, offers the request under the same condition as the card.
  return remoteControlOff() && RemoteControl().canAsk;
}

void HomeViewModel::allowRemoteControl() {
  if (!hooks_.remote_control) return;
  hooks_.remote_control->RequestAccess();
  // Taken up at once rather than waiting for the watch. If the watch then reports the same state,
  // the comparison finds no difference and the message is not repeated.
  OnRemoteControlChanged();
}

void HomeViewModel::OnRemoteControlChanged() {
  const RemoteControlInfo now = RemoteControl();
  // Stored before `changed` goes out, because the permission texts read `remote_control_` when the
  // window fetches them again.
  const RemoteControlInfo before = std::exchange(remote_control_, now);
  emit changed();
  RefreshTray();
  // Window and tray are refreshed even without a difference; the message needs a real change and a
  // running service. Going from off to on says the new text once, and a second report of on says
  // nothing.
  if (now == before || !running()) return;
  // Said once as a message too, which a screen reader reads out. A desktop may allow remote
  // control without any dialog; the message then is the only sign of it here.
  if (now.state == RemoteControlInfo::State::on || now.state == RemoteControlInfo::State::off) {
    Message(now.text);
  }
}

bool HomeViewModel::devicesLoaded() const { return holders_.devices->state().loaded; }
QVariantList HomeViewModel::approved() const {
  return DeviceRows(holders_.devices->state().whitelist);
}
QVariantList HomeViewModel::blocked() const {
  return DeviceRows(holders_.devices->state().blacklist);
}

// Tray.

void HomeViewModel::InitTray() {
  // `tray_ready_` implies that the tray exists and was initialised. Later uses of the tray test
  // this flag and not the pointer.
  tray_ready_ = hooks_.tray != nullptr &&
                hooks_.tray->Init([this](TrayAction action) { OnTrayAction(action); });
  emit changed();
  if (!tray_ready_) {
    // Without an icon the window is the only way in, also at a login launch.
    showWindow();
    return;
  }
  RefreshTray();
  // Reached only with an icon in place, so a window hidden at login can be brought back from the
  // tray.
  if (started_at_login_ && hooks_.hide_window) hooks_.hide_window();
}

void HomeViewModel::RefreshTray() {
  if (tray_ready_) {
    hooks_.tray->Update(BuildTrayMenu(connected(), running(), remoteControlCanAsk()));
  }
}

void HomeViewModel::OnTrayAction(TrayAction action) {
  switch (action) {
    case TrayAction::start:
      // A start chosen in the tray counts as the user's own, so it may raise the window for a
      // dialog, unlike the start at login.
      Start(false);
      break;
    case TrayAction::stop:
      stop();
      break;
    case TrayAction::showWindow:
      showWindow();
      break;
    case TrayAction::quit:
      quit();
      break;
    case TrayAction::allowRemoteControl:
      allowRemoteControl();
      break;
    case TrayAction::none:
      break;
  }
}

void HomeViewModel::showWindow() {
  if (hooks_.show_window) hooks_.show_window();
}

// Replaces an earlier notice instead of adding to it; an empty list clears it.
void HomeViewModel::NameLeftovers(const QStringList& paths) {
  leftover_notice_ = LeftoverNotice(paths);
  emit changed();
}

void HomeViewModel::dismissLeftoverNotice() {
  if (leftover_notice_.isEmpty()) return;
  leftover_notice_.clear();
  emit changed();
}

void HomeViewModel::quit() {
  // The icon goes before the shutdown starts. With the flag cleared, the status changes that the
  // shutdown causes no longer reach a disposed tray, and a second quit does not dispose of it
  // twice.
  if (tray_ready_) hooks_.tray->Dispose();
  tray_ready_ = false;
  if (hooks_.quit) hooks_.quit();
}

// Start and stop.

void HomeViewModel::StartIfConfigured() {
  if (launch_start_done_) return;
  // Set before the work, so a launch start is tried once per view-model, whether or not it
  // succeeds.
  launch_start_done_ = true;
  const HostSettings settings = hooks_.load_settings();
  // Failing to update the login entry is reported but does not hold up the service.
  if (padwire::Error error = hooks_.apply_startup(settings.launchAtLogin)) {
    Message(QStringLiteral("Could not update startup: ") + QString::fromStdString(error.message()));
  }
  // At a login launch the start runs in the background, without dialogs; otherwise it takes the
  // interactive path.
  if (settings.startOnLaunch) Start(started_at_login_);
}

QList<HostPermission> HomeViewModel::MissingPermissions() {
  // Without a check there is nothing to ask for, so an interactive start goes straight to the
  // service.
  if (!hooks_.missing_permissions) return {};
  padwire::Result<QList<HostPermission>> missing = hooks_.missing_permissions();
  if (missing.ok()) return *missing;
  // A check that cannot be made counts as the permissions missing: the start goes on.
  qDebug().noquote() << "[permissions] check failed:"
                     << QString::fromStdString(missing.error().message());
  return HostPermissionCatalog::platform().permissions;
}

// The interactive path is permission dialog, second check, limited dialog, service. Either dialog
// is skipped when nothing is missing. The continuations may sit in a waiter list for a long time,
// hence the guarded pointer.
void HomeViewModel::Start(bool background) {
  QPointer<HomeViewModel> self(this);
  // Nobody may be at the screen, so missing permissions neither raise a dialog nor delay the
  // service; restoring the input access is attempted first.
  if (background) {
    if (hooks_.restore_input_access) hooks_.restore_input_access();
    StartService();
    return;
  }
  ShowPermissionDialog([self] {
    if (!self) return;
    // The dialog runs its continuation both when the permission was given and when the user
    // cancelled, and does not say which. Only a new check tells, and it decides between starting
    // directly and warning about the controls that will not work.
    const QList<HostPermission> missing = self->MissingPermissions();
    if (missing.isEmpty()) {
      self->StartService();
      return;
    }
    self->ShowLimitedDialog(missing, [self] {
      if (self) self->StartService();
    });
  });
}

void HomeViewModel::StartService() {
  // The service may report back after this view-model is gone; the callback then does nothing.
  QPointer<HomeViewModel> self(this);
  // A failure stays in the status card (statusError) until the next start.
  holders_.service->start([self] {
    if (self) self->RefreshTray();
  });
}

void HomeViewModel::stop() {
  QPointer<HomeViewModel> self(this);
  holders_.service->stop([self] {
    if (self) self->RefreshTray();
  });
}

// Permission dialogs.

QString HomeViewModel::permissionTitle() const {
  // One missing permission names the dialog; several share a general title, and the sections name
  // each of them.
  if (permission_missing_.size() == 1) {
    return TextsFor(permission_missing_.first(), InputAccess(), remote_control_).title;
  }
  return QStringLiteral("Permissions required");
}

InputAccessInfo HomeViewModel::InputAccess() const {
  return hooks_.input_access ? hooks_.input_access() : InputAccessInfo{};
}

// Built anew on each read, so the steps follow a refusal or a changed input access while the
// dialog is open.
QVariantList HomeViewModel::permissionSections() const {
  QVariantList sections;
  const InputAccessInfo access = InputAccess();
  for (const HostPermission& p : permission_missing_) {
    const PermissionTexts texts = TextsFor(p, access, remote_control_);
    QStringList steps;
    for (int i = 0; i < texts.steps.size(); ++i) {
      // Numbers start at 1 within each section: the first step after a refusal reads "1. The
      // desktop refused remote control."
      steps.append(QString::number(i + 1) + QStringLiteral(". ") + texts.steps[i]);
    }
    sections.append(QVariantMap{{QStringLiteral("id"), p.id},
                                {QStringLiteral("title"), texts.title},
                                {QStringLiteral("explanation"), texts.explanation},
                                {QStringLiteral("steps"), steps},
                                {QStringLiteral("settings"), texts.settings},
                                {QStringLiteral("settingsText"), texts.settings_text}});
  }
  return sections;
}

QVariantList HomeViewModel::limitedSections() const {
  QVariantList sections;
  const InputAccessInfo access = InputAccess();
  // Uses the list taken when the limited dialog opened, separate from the permission dialog's
  // list, so one dialog cannot change what the other shows.
  for (const HostPermission& p : limited_missing_) {
    const PermissionTexts texts = TextsFor(p, access, remote_control_);
    QStringList controls;
    for (const QString& c : texts.controls) controls.append(QString::fromUtf8("\u2022 ") + c);
    sections.append(QVariantMap{{QStringLiteral("title"), texts.title},
                                {QStringLiteral("controls"), controls}});
  }
  return sections;
}

QString HomeViewModel::limitedIntro() const {
  switch (InputAccess().kind) {
    case InputAccessInfo::Kind::portal:
      return QStringLiteral(
          "The service will start, but these controls will not work until the desktop "
          "allows remote control (Allow remote control in the main window asks it again):");
    case InputAccessInfo::Kind::noPortal:
      return QStringLiteral(
          "The service will start, but these controls will not work until "
          "this desktop offers a remote desktop portal:");
    case InputAccessInfo::Kind::x11:
      break;
  }
  return QStringLiteral(
      "The service will start, but these controls will not work until you "
      "enable the missing permissions in the X server's configuration:");
}

void HomeViewModel::ShowPermissionDialog(std::function<void()> done) {
  // A second start while the dialog is open joins it instead of opening another; the dialog's end
  // runs both continuations. When nothing is missing, `done` runs before this returns.
  if (permission_open_) {
    permission_waiters_.append(std::move(done));
    return;
  }
  const QList<HostPermission> missing = MissingPermissions();
  if (missing.isEmpty()) return done();
  showWindow();
  permission_missing_ = missing;
  permission_checking_ = false;
  permission_open_ = true;
  permission_waiters_ = {std::move(done)};
  emit changed();
  // Scheduled so that the dialog is announced before the first request goes to the system.
  hooks_.schedule(0, [this, missing] { PromptOs(missing); });
}

// Requests one permission per step and passes the shrinking rest on to the next. With two missing:
// request the first, pause, request the second, pause, then the empty list triggers the check.
void HomeViewModel::PromptOs(QList<HostPermission> remaining) {
  // The user may have closed the dialog during the pause; no further request is then made.
  if (!permission_open_) return;
  if (remaining.isEmpty()) {
    recheckPermissions();
    // Only the portal's answer is polled for. If the check above has already closed the dialog,
    // PollPermissions returns at once.
    if (InputAccess().kind == InputAccessInfo::Kind::portal) PollPermissions();
    return;
  }
  const HostPermission next = remaining.takeFirst();
  if (hooks_.permission_channel) {
    if (padwire::Error error = hooks_.permission_channel->request(next.id)) {
      // The dialog stays; the user can still check again or cancel.
      qDebug().noquote() << "[permissions] request failed:"
                         << QString::fromStdString(error.message());
      return;
    }
  }
  hooks_.schedule(kPermissionPromptPauseMs, [this, remaining] { PromptOs(remaining); });
}

void HomeViewModel::recheckPermissions() {
  // The busy flag keeps a second check out while one runs, for instance when a receiver of
  // `changed` or a window activation asks again.
  if (!permission_open_ || permission_checking_) return;
  permission_checking_ = true;
  emit changed();
  if (!hooks_.missing_permissions) return ClosePermissionDialog();
  padwire::Result<QList<HostPermission>> missing = hooks_.missing_permissions();
  permission_checking_ = false;
  // A failed check leaves the dialog and its old list as they were. MissingPermissions differs:
  // before a start it counts a failure as everything missing.
  if (!missing.ok()) {
    qDebug().noquote() << "[permissions] check failed:"
                       << QString::fromStdString(missing.error().message());
  } else if (missing->isEmpty()) {
    return ClosePermissionDialog();
  } else {
    permission_missing_ = *missing;
  }
  emit changed();
}

// The consent comes from the desktop's own dialog, which the app does not see close: a
// quiet check (no busy indicator) closes this dialog once it is given.
void HomeViewModel::PollPermissions() {
  if (!permission_open_) return;
  // One timer leads to the next until the dialog is closed. A round that finds something still
  // missing, or fails, changes nothing on screen.
  hooks_.schedule(kPermissionPollMs, [this] {
    if (!permission_open_) return;
    if (!permission_checking_ && hooks_.missing_permissions) {
      padwire::Result<QList<HostPermission>> missing = hooks_.missing_permissions();
      if (missing.ok() && missing->isEmpty()) return ClosePermissionDialog();
    }
    PollPermissions();
  });
}

void HomeViewModel::cancelPermissions() {
  // Cancelling does not cancel the start: the waiters run as they do after success, and Start's
  // second check then leads to the limited dialog. While a check runs, its result decides instead.
  if (permission_open_ && !permission_checking_) ClosePermissionDialog();
}

void HomeViewModel::ClosePermissionDialog() {
  permission_open_ = false;
  permission_checking_ = false;
  emit changed();
  // The waiters are moved out and the dialog marked closed before any of them runs, because a
  // continuation may open a dialog again and fill the member list while this loop is still going.
  const QList<std::function<void()>> waiters = std::exchange(permission_waiters_, {});
  for (const auto& done : waiters) done();
}

void HomeViewModel::openPermissionSettings(const QString& id) {
  if (!hooks_.permission_channel) return;
  // The delayed task holds the channel itself and does not touch this view-model. A failed request
  // is only logged; opening the settings is still tried.
  auto channel = hooks_.permission_channel;
  if (padwire::Error error = channel->request(id)) {
    qDebug().noquote() << "[permissions] request failed:"
                       << QString::fromStdString(error.message());
  }
  hooks_.schedule(kOpenSettingsDelayMs, [channel, id] {
    if (padwire::Error error = channel->openSettings(id)) {
      qDebug().noquote() << "[permissions] open settings failed:"
                         << QString::fromStdString(error.message());
    }
  });
}

void HomeViewModel::applicationActivated() {
  // Coming back from the system settings or the desktop's dialog checks at once, without the user
  // having to press the button.
  if (permission_open_) recheckPermissions();
}

void HomeViewModel::ShowLimitedDialog(QList<HostPermission> missing, std::function<void()> done) {
  // Added before the test, so a second caller joins the open dialog. The list of missing
  // permissions then stays the first caller's.
  limited_waiters_.append(std::move(done));
  if (limited_open_) return;
  showWindow();
  limited_missing_ = std::move(missing);
  limited_open_ = true;
  emit changed();
}

void HomeViewModel::continueLimited() {
  if (!limited_open_) return;
  limited_open_ = false;
  emit changed();
  // Taken out before running, for the same reason as in ClosePermissionDialog. Here each
  // continuation goes on to start the service despite the missing permissions.
  const QList<std::function<void()>> waiters = std::exchange(limited_waiters_, {});
  for (const auto& done : waiters) done();
}

// Window events.

void HomeViewModel::windowMinimized() {
  // Without a tray icon a hidden window could not be brought back: it stays minimised.
  if (!tray_ready_) return;
  // The settings are loaded at each minimise, so a changed preference applies without a restart.
  if (hooks_.load_settings().minimizeToTray && hooks_.hide_window) hooks_.hide_window();
}

// Device lists.

void HomeViewModel::block(const QString& device_id) {
  const QList<Device>& approved = holders_.devices->state().whitelist;
  const auto it = std::find_if(approved.begin(), approved.end(),
                               [&](const Device& d) { return d.deviceId == device_id; });
  // Only an approved device can be blocked here; an unknown or already removed id is ignored
  // without a message.
  if (it == approved.end()) return;
  if (padwire::Error error = holders_.devices->addToBlacklist(*it)) {
    Message(QStringLiteral("Could not block device: ") + QString::fromStdString(error.message()));
    return;
  }
  // The trusted clients are synced before the connection is dropped and again when the bridge
  // reports back, whatever its result. The guarded pointer covers a service that is gone by then.
  holders_.service->syncTrustedClients();
  QPointer<BridgeServiceCubit> service(holders_.service);
  holders_.bridge->dropClient(device_id, [service](BridgeDone) {
    if (service) service->syncTrustedClients();
  });
}

void HomeViewModel::unblock(const QString& device_id) {
  // Unlike block, this drops no connection. A failure is reported and skips the sync.
  if (padwire::Error error = holders_.devices->removeFromBlacklist(device_id)) {
    Message(QStringLiteral("Could not unblock device: ") + QString::fromStdString(error.message()));
    return;
  }
  holders_.service->syncTrustedClients();
}

// Pairing and compatibility dialogs.

void HomeViewModel::OnPairingState(const PairingState& state) {
  // The pairing dialog opens and closes by these states, not directly by the user's clicks, apart
  // from the delayed close after a failed pick. States not named here leave the dialogs alone.
  if (const auto* show = std::get_if<PairingShowNumberMatch>(&state)) {
    ShowPairingDialog(show->session);
  } else if (std::holds_alternative<PairingIdle>(state)) {
    if (pairing_open_) ClosePairingDialog();
  } else if (const auto* compat = std::get_if<PairingCompatRequired>(&state)) {
    if (pairing_open_) ClosePairingDialog();
    ShowCompatDialog(compat->issues);
  } else if (std::holds_alternative<PairingWrongPin>(state)) {
    // A rejection matters only while a pick made here is waiting for its answer.
    if (select_pending_) FailPick(QStringLiteral("Pairing rejected"));
  }
}

void HomeViewModel::OnApprovalFailed(qint64 generation, bool phone_approved,
                                     const QString& message) {
  // A late failure must not spoil a newer dialog: one for generation 4 is dropped when the dialog
  // already shows generation 5. It is also dropped when no pick is waiting.
  if (!pairing_open_ || generation != pairing_session_.generation || !select_pending_) return;
  qDebug().noquote() << "[pairing] approval failed:" << message;
  if (phone_approved) {
    // Connected in the library but not remembered: say so rather than show success.
    const QString error = QStringLiteral("Could not save the phone: ") + message;
    Message(error);
    FailPick(error);
  } else {
    FailPick(QStringLiteral("Pairing rejected"));
  }
}

void HomeViewModel::ShowPairingDialog(const PairingSession& session) {
  // The same session reported again leaves the dialog as it is. Rebuilding it would draw new
  // options under the user's pointer and forget a pick already made.
  if (pairing_open_ && pairing_session_.generation == session.generation) return;
  if (pairing_open_) ClosePairingDialog();
  padwire::Result<QString> code = pairingDisplayCode(session.commitment);
  if (!code.ok()) return;
  pairing_session_ = session;
  pairing_options_ = buildMatchCodeOptions(*code, hooks_.random);
  pairing_busy_ = false;
  select_pending_ = false;
  pairing_error_.clear();
  pairing_open_ = true;
  // Numbers each opened dialog, so that the delayed close in FailPick can tell its own dialog from
  // a later one.
  ++pairing_serial_;
  // A modal dialog in a hidden window would be seen by nobody.
  showWindow();
  // The desktop tests set this variable and read the options from the line, so its wording and the
  // spaces between the numbers must stay as they are.
  if (qEnvironmentVariableIsSet("KAVORA_UI_TEST_TRACE")) {
    qDebug().noquote() << "[pairing] dialog options:" << pairing_options_.join(QLatin1Char(' '));
  }
  emit changed();
}

void HomeViewModel::pickPairingOption(const QString& option) {
  // One pick per dialog: busy stays set until it closes. An option that is not on offer, such as
  // one from an earlier dialog, is ignored.
  if (!pairing_open_ || pairing_busy_ || !pairing_options_.contains(option)) return;
  pairing_busy_ = true;
  pairing_error_.clear();
  // Must be set before the event is sent: an answer that arrives during the call is taken only
  // while a pick is pending.
  select_pending_ = true;
  emit changed();
  holders_.pairing->add(PairingCodeSelected{pairingPickValue(pairing_session_, option)});
}

void HomeViewModel::rejectPairing() {
  if (!pairing_open_ || pairing_busy_) return;
  // Only sends the event; the dialog stays until OnPairingState hears that the pairing is idle.
  holders_.pairing->add(PairingUserRejected{});
}

void HomeViewModel::FailPick(const QString& error) {
  // The first failure wins: if both a rejection state and a failed approval arrive for one pick,
  // the second finds nothing pending.
  select_pending_ = false;
  if (!pairing_open_) return;
  // Busy stays set: nothing more is picked from this dialog.
  pairing_error_ = error;
  emit changed();
  // If dialog 3 fails and dialog 4 opens before the delay is over, the task compares 3 with 4 and
  // leaves the new one open.
  const int serial = pairing_serial_;
  hooks_.schedule(kPairingRejectedCloseMs, [this, serial] {
    if (pairing_open_ && pairing_serial_ == serial) ClosePairingDialog();
  });
}

void HomeViewModel::ClosePairingDialog() {
  pairing_open_ = false;
  pairing_busy_ = false;
  select_pending_ = false;
  pairing_error_.clear();
  emit changed();
  // Sent after the fields are reset, so a state change that it causes finds the dialog already
  // closed and does not close it again.
  if (std::holds_alternative<PairingWrongPin>(holders_.pairing->state())) {
    holders_.pairing->add(PairingWrongPinDismissed{});
  }
}

QString HomeViewModel::compatTitle() const {
  if (compat_issues_.size() == 1) return IssueHeading(compat_issues_.first().which);
  return QStringLiteral("Updates required");
}

QVariantList HomeViewModel::compatIssues() const {
  QVariantList issues;
  for (const CompatIssue& issue : compat_issues_) {
    issues.append(QVariantMap{{QStringLiteral("heading"), IssueHeading(issue.which)},
                              {QStringLiteral("message"), issue.message}});
  }
  return issues;
}

QStringList HomeViewModel::compatButtons() const {
  QStringList buttons;
  // One button per issue, in the issues' order; the position of a button is the index that
  // closeCompat expects.
  for (const CompatIssue& issue : compat_issues_) buttons.append(UpdateButton(issue.which));
  return buttons;
}

void HomeViewModel::ShowCompatDialog(const QList<CompatIssue>& issues) {
  // Issues that do not force an update raise no dialog and are left out of one raised by others.
  // While a dialog is open, a new list is ignored.
  QList<CompatIssue> forced;
  for (const CompatIssue& issue : issues) {
    if (issue.severity == CompatSeverity::force) forced.append(issue);
  }
  if (forced.isEmpty() || compat_open_) return;
  showWindow();
  compat_issues_ = forced;
  compat_open_ = true;
  emit changed();
}

void HomeViewModel::closeCompat(int update_index) {
  if (!compat_open_) return;
  compat_open_ = false;
  emit changed();
  // Acknowledged on each way of closing, whether or not an update was chosen.
  holders_.pairing->add(PairingCompatAcknowledged{});
  // Any valid index opens the same release page. With two issues, 0 and 1 open it, while -1 or 2
  // just closes the dialog.
  if (update_index >= 0 && update_index < compat_issues_.size()) {
    OpenUrl(QString::fromLatin1(kReleasePageUrl));
  }
}

void HomeViewModel::OpenUrl(const QString& url) {
  // When the opener cannot be started, the address goes to the clipboard hook and into a message,
  // so the user can still reach the page.
  if (hooks_.open_url(url)) return;
  if (hooks_.copy_text) hooks_.copy_text(url);
  Message(QStringLiteral("Copied: ") + url);
}

}  // namespace kavora
