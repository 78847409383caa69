// The main window's home screen: the status card, the device lists, the tray menu, the
// start and stop flows with the permission and limited-features dialogs, and the pairing
// and compatibility dialogs. QML only renders these properties and forwards clicks; every
// dialog is open exactly while its property says so, so the view-model closes the one it
// means and no other.
#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantList>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "app/bridge/bridge_repository.h"
#include "app/devices/device_list_cubit.h"
#include "app/pairing/bridge_service_cubit.h"
#include "app/pairing/match_code.h"
#include "app/pairing/pairing_bloc.h"
#include "app/settings/host_permission.h"
#include "app/settings/host_settings.h"
#include "app/ui/shell/tray_menu.h"

namespace kavora {

// The release page that the update buttons open (the library's "update_url").
inline constexpr char kReleasePageUrl[] = "https://kavora.app/download";
inline constexpr int kPairingRejectedCloseMs = 1400;
inline constexpr int kPermissionPromptPauseMs = 600;
inline constexpr int kOpenSettingsDelayMs = 700;
// While the permission dialog waits for the desktop's consent (Wayland), it looks this
// often, so that it closes by itself once the user allows remote interaction.
inline constexpr int kPermissionPollMs = 500;

class HomeViewModel : public QObject {
  Q_OBJECT
  // Whether the tray icon is there; without it the window offers Quit and minimises.
  Q_PROPERTY(bool trayAvailable READ trayAvailable NOTIFY changed)
  // Status card.
  Q_PROPERTY(bool running READ running NOTIFY changed)
  Q_PROPERTY(bool connected READ connected NOTIFY changed)
  Q_PROPERTY(QString statusKind READ statusKind NOTIFY changed)
  Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
  // Why the last start or stop failed, until the next one; empty otherwise.
  Q_PROPERTY(QString statusError READ statusError NOTIFY changed)
  // Remote control on Wayland while the service runs without the desktop's consent: why
  // it is off, and whether "Allow remote control" can ask the desktop again.
  Q_PROPERTY(bool remoteControlOff READ remoteControlOff NOTIFY changed)
  Q_PROPERTY(QString remoteControlText READ remoteControlText NOTIFY changed)
  Q_PROPERTY(bool remoteControlCanAsk READ remoteControlCanAsk NOTIFY changed)
  // Device lists: maps {deviceId, deviceName}.
  Q_PROPERTY(bool devicesLoaded READ devicesLoaded NOTIFY changed)
  Q_PROPERTY(QVariantList approved READ approved NOTIFY changed)
  Q_PROPERTY(QVariantList blocked READ blocked NOTIFY changed)
  // Pairing dialog.
  Q_PROPERTY(bool pairingOpen MEMBER pairing_open_ NOTIFY changed)
  Q_PROPERTY(QString pairingDeviceName READ pairingDeviceName NOTIFY changed)
  Q_PROPERTY(QString pairingDeviceId READ pairingDeviceId NOTIFY changed)
  Q_PROPERTY(QString pairingClientVersion READ pairingClientVersion NOTIFY changed)
  Q_PROPERTY(QString pairingWarning READ pairingWarning NOTIFY changed)
  Q_PROPERTY(QStringList pairingOptions MEMBER pairing_options_ NOTIFY changed)
  Q_PROPERTY(bool pairingBusy MEMBER pairing_busy_ NOTIFY changed)
  Q_PROPERTY(QString pairingError MEMBER pairing_error_ NOTIFY changed)
  // Compatibility dialog: issues as maps {heading, message}; buttons after "OK".
  Q_PROPERTY(bool compatOpen MEMBER compat_open_ NOTIFY changed)
  Q_PROPERTY(QString compatTitle READ compatTitle NOTIFY changed)
  Q_PROPERTY(QVariantList compatIssues READ compatIssues NOTIFY changed)
  Q_PROPERTY(QStringList compatButtons READ compatButtons NOTIFY changed)
  // Permission dialog: sections as maps {id, title, explanation, steps, settings}; settings
  // tells whether its "Open Settings" button has anything to do.
  Q_PROPERTY(bool permissionOpen MEMBER permission_open_ NOTIFY changed)
  Q_PROPERTY(QString permissionTitle READ permissionTitle NOTIFY changed)
  Q_PROPERTY(bool permissionSectionTitles READ permissionSectionTitles NOTIFY changed)
  Q_PROPERTY(QVariantList permissionSections READ permissionSections NOTIFY changed)
  Q_PROPERTY(bool permissionChecking MEMBER permission_checking_ NOTIFY changed)
  // Limited-features dialog: sections as maps {title, controls}.
  Q_PROPERTY(bool limitedOpen MEMBER limited_open_ NOTIFY changed)
  Q_PROPERTY(QVariantList limitedSections READ limitedSections NOTIFY changed)
  Q_PROPERTY(QString limitedIntro READ limitedIntro NOTIFY changed)
  // Folders of the app's own that could not be removed, one line each, until dismissed;
  // empty when there is nothing to tell.
  Q_PROPERTY(QString leftoverNotice MEMBER leftover_notice_ NOTIFY changed)

 public:
  struct Holders {
    BridgeRepository* bridge = nullptr;
    DeviceListCubit* devices = nullptr;
    BridgeServiceCubit* service = nullptr;
    ConnectionCubit* connection = nullptr;
    PairingBloc* pairing = nullptr;
  };
  // What the screen does outside the holders; each has a working default except the
  // window, the tray and the permission channel.
  struct Hooks {
    std::function<void()> show_window;  // show, raise and focus the main window
    std::function<void()> hide_window;
    TrayPort* tray = nullptr;
    std::function<HostSettings()> load_settings;
    std::function<padwire::Error(bool launch_at_login)> apply_startup;
    std::function<padwire::Result<QList<HostPermission>>()> missing_permissions;
    std::shared_ptr<const MethodChannelOsPermissionChannel> permission_channel;
    // How input access is given here (X11 when unset); the dialogs' texts follow it.
    std::function<InputAccessInfo()> input_access;
    // A start at login asks nothing; where the desktop kept the consent (a portal restore
    // token) this renews it silently.
    std::function<void()> restore_input_access;
    // The desktop's consent to remote control (Wayland): its state, its changes and asking
    // again. Unset: nothing to consent to (X11).
    std::shared_ptr<InputAccessProbe> remote_control;
    // Runs `task` after `ms` unless this view-model is gone by then.
    std::function<void(int ms, std::function<void()> task)> schedule;
    RandomByteSource random;
    std::function<bool(const QString& url)> open_url;
    std::function<void(const QString& text)> copy_text;
    std::function<void()> quit;  // shuts the bridge down and ends the process
  };

  HomeViewModel(Holders holders, Hooks hooks, bool started_at_login, QObject* parent = nullptr);
  ~HomeViewModel() override;

  // The screen's start: the tray icon, then (on the next turn) the launch start.
  void Begin();

  bool trayAvailable() const { return tray_ready_; }
  bool running() const;
  bool connected() const;
  QString statusKind() const;
  QString statusText() const;
  QString statusError() const;
  bool remoteControlOff() const;
  QString remoteControlText() const;
  bool remoteControlCanAsk() const;
  bool devicesLoaded() const;
  QVariantList approved() const;
  QVariantList blocked() const;
  QString pairingDeviceName() const { return pairing_session_.device.deviceName; }
  QString pairingDeviceId() const { return pairing_session_.device.deviceId; }
  QString pairingClientVersion() const { return pairing_session_.device.clientVersion; }
  QString pairingWarning() const { return pairing_session_.warnings.join(QLatin1Char('\n')); }
  QString compatTitle() const;
  QVariantList compatIssues() const;
  QStringList compatButtons() const;
  QString permissionTitle() const;
  bool permissionSectionTitles() const { return permission_missing_.size() > 1; }
  QVariantList permissionSections() const;
  QVariantList limitedSections() const;
  QString limitedIntro() const;

  // Status card and tray.
  Q_INVOKABLE void start() { Start(false); }
  Q_INVOKABLE void stop();
  Q_INVOKABLE void quit();
  Q_INVOKABLE void showWindow();
  // Asks the desktop for remote control again, without stopping the service.
  Q_INVOKABLE void allowRemoteControl();
  // Device lists.
  Q_INVOKABLE void block(const QString& device_id);
  Q_INVOKABLE void unblock(const QString& device_id);
  // Pairing dialog.
  Q_INVOKABLE void pickPairingOption(const QString& option);
  Q_INVOKABLE void rejectPairing();
  // Compatibility dialog: "OK" is -1, an update button its issue's index.
  Q_INVOKABLE void closeCompat(int update_index = -1);
  // Permission dialogs.
  Q_INVOKABLE void recheckPermissions();
  Q_INVOKABLE void cancelPermissions();
  Q_INVOKABLE void openPermissionSettings(const QString& id);
  Q_INVOKABLE void continueLimited();
  // Window events.
  Q_INVOKABLE void applicationActivated();
  Q_INVOKABLE void windowMinimized();

  // Names folders that could not be removed (set aside for a later start to remove) in a
  // notice that stays in the window until dismissed, so that a start behind the tray icon
  // still shows it once the window comes up.
  void NameLeftovers(const QStringList& paths);
  Q_INVOKABLE void dismissLeftoverNotice();

  // `background`: a start at login, without dialogs.
  void Start(bool background);

 signals:
  void changed();
  void transientMessage(const QString& text);

 private:
  void InitTray();
  // The desktop's consent changed (on this object's thread).
  void OnRemoteControlChanged();
  RemoteControlInfo RemoteControl() const;
  void RefreshTray();
  void OnTrayAction(TrayAction action);
  void StartIfConfigured();
  QList<HostPermission> MissingPermissions();
  void ShowPermissionDialog(std::function<void()> done);
  void PromptOs(QList<HostPermission> remaining);
  void ClosePermissionDialog();
  void PollPermissions();
  InputAccessInfo InputAccess() const;
  void ShowLimitedDialog(QList<HostPermission> missing, std::function<void()> done);
  void StartService();
  void OnPairingState(const PairingState& state);
  void OnApprovalFailed(qint64 generation, bool phone_approved, const QString& message);
  void ShowPairingDialog(const PairingSession& session);
  void FailPick(const QString& error);
  void ClosePairingDialog();
  void ShowCompatDialog(const QList<CompatIssue>& issues);
  void OpenUrl(const QString& url);
  void Message(const QString& text) { emit transientMessage(text); }

  Holders holders_;
  Hooks hooks_;
  bool started_at_login_;
  bool tray_ready_ = false;
  bool launch_start_done_ = false;

  bool pairing_open_ = false;
  int pairing_serial_ = 0;  // which dialog a delayed close is for
  PairingSession pairing_session_;
  QStringList pairing_options_;
  bool pairing_busy_ = false;
  bool select_pending_ = false;
  QString pairing_error_;

  bool compat_open_ = false;
  QList<CompatIssue> compat_issues_;

  bool permission_open_ = false;
  bool permission_checking_ = false;
  QList<HostPermission> permission_missing_;
  QList<std::function<void()>> permission_waiters_;

  // What the consent was when last looked at, so that a change is announced once.
  RemoteControlInfo remote_control_;
  // The portal's thread reaches this object only through the relay, which forgets it
  // before it goes.
  struct Relay;
  std::shared_ptr<Relay> relay_;
  uint64_t watch_id_ = 0;

  QString leftover_notice_;

  bool limited_open_ = false;
  QList<HostPermission> limited_missing_;
  QList<std::function<void()>> limited_waiters_;
};

}  // namespace kavora
