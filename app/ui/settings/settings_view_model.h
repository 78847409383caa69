// The settings window's screen: the stored host settings as the controls show them, the
// four editable texts, the one error line, the save rules (bounds, the policy and the log
// file pushed to the main window, the login item, the store) and the diagnostics.
// QML binds the properties and forwards the controls' actions.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>

#include "app/settings/host_settings.h"
#include "app/settings/settings_repository.h"
#include "app/ui/shell/window_hub.h"
#include "app/ui/shell/window_methods.h"
#include "firmware/base/error.h"

namespace kavora {

class SettingsViewModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
  Q_PROPERTY(bool saving READ saving NOTIFY savingChanged)
  Q_PROPERTY(QString error READ error NOTIFY errorChanged)

  // The stored settings; notified after every save request, also a dropped or failed one,
  // so that a control the user moved shows the stored value again.
  Q_PROPERTY(bool advanced READ advanced NOTIFY settingsChanged)
  Q_PROPERTY(int presetIndex READ presetIndex NOTIFY settingsChanged)
  Q_PROPERTY(QStringList presetNames READ presetNames CONSTANT)
  Q_PROPERTY(QString effectiveText READ effectiveText NOTIFY settingsChanged)
  Q_PROPERTY(double mouseSensitivity READ mouseSensitivity NOTIFY settingsChanged)
  Q_PROPERTY(bool launchAtLogin READ launchAtLogin NOTIFY settingsChanged)
  Q_PROPERTY(bool startOnLaunch READ startOnLaunch NOTIFY settingsChanged)
  Q_PROPERTY(bool minimizeToTray READ minimizeToTray NOTIFY settingsChanged)
  Q_PROPERTY(bool notifications READ notifications NOTIFY settingsChanged)
  Q_PROPERTY(bool saveLogsToFile READ saveLogsToFile NOTIFY settingsChanged)

  // The editable texts: typing writes them, Enter applies them; the screen rewrites them
  // with the stored values on load and after every save that stored something.
  Q_PROPERTY(QString highText READ highText WRITE setHighText NOTIFY fieldsChanged)
  Q_PROPERTY(QString normalText READ normalText WRITE setNormalText NOTIFY fieldsChanged)
  Q_PROPERTY(QString lowText READ lowText WRITE setLowText NOTIFY fieldsChanged)
  Q_PROPERTY(QString portText READ portText WRITE setPortText NOTIFY fieldsChanged)

  Q_PROPERTY(QString diagnosticsText READ diagnosticsText NOTIFY diagnosticsChanged)

  // The hints that name the tray, worded by whether the desktop shows one.
  Q_PROPERTY(QString startupLine READ startupLine NOTIFY trayChanged)
  Q_PROPERTY(QString minimizeToTrayDetail READ minimizeToTrayDetail NOTIFY trayChanged)

 public:
  // Answers an error text, empty on success.
  using FolderOpener =
      std::function<void(const QString& folder, std::function<void(QString error)> done)>;

  struct Services {
    SettingsRepository store;
    std::function<padwire::Error(bool enabled)> apply_login_item;  // StartupIntegration::apply
    std::function<QString()> support_dir;                          // FirmwareLoader::supportDir
    FolderOpener open_folder;                                      // xdg-open
  };

  static constexpr char kNoDiagnostics[] = "No diagnostics received yet.";

  SettingsViewModel(WindowController* controller, Services services, QObject* parent = nullptr);
  // The real login item, support folder and file manager over this store.
  SettingsViewModel(WindowController* controller, PreferenceStore store, QObject* parent = nullptr);

  bool loading() const { return loading_; }
  bool saving() const { return saving_; }
  QString error() const { return error_; }
  const HostSettings& settings() const { return settings_; }
  bool advanced() const { return settings_.mode == PollingMode::advanced; }
  int presetIndex() const;
  QStringList presetNames() const;
  QString effectiveText() const;
  double mouseSensitivity() const { return settings_.mouseSensitivity; }
  bool launchAtLogin() const { return settings_.launchAtLogin; }
  bool startOnLaunch() const { return settings_.startOnLaunch; }
  bool minimizeToTray() const { return settings_.minimizeToTray; }
  bool notifications() const { return settings_.notifications; }
  bool saveLogsToFile() const { return settings_.saveLogsToFile; }
  QString highText() const { return high_text_; }
  QString normalText() const { return normal_text_; }
  QString lowText() const { return low_text_; }
  QString portText() const { return port_text_; }
  void setHighText(const QString& text);
  void setNormalText(const QString& text);
  void setLowText(const QString& text);
  void setPortText(const QString& text);
  QString diagnosticsText() const;
  QString startupLine() const;
  QString minimizeToTrayDetail() const;
  void setTrayAvailable(bool available);

  // Reads the stored settings and fills the four texts.
  Q_INVOKABLE void load();

  Q_INVOKABLE void chooseMode(bool advanced);
  // Index into presetNames: "Fast", "Balanced", "Power Saver".
  Q_INVOKABLE void choosePreset(int index);
  // Enter in High, Normal or Low: all three, in advanced mode.
  Q_INVOKABLE void applyFields();
  Q_INVOKABLE void resetPolling();

  Q_INVOKABLE void changeLaunchAtLogin(bool on);
  Q_INVOKABLE void changeStartOnLaunch(bool on);
  Q_INVOKABLE void changeMinimizeToTray(bool on);
  Q_INVOKABLE void changeNotifications(bool on);
  Q_INVOKABLE void changeSaveLogsToFile(bool on);

  Q_INVOKABLE void changeMouseSensitivity(double value);
  Q_INVOKABLE QString sensitivityLabel(double value) const;
  // Enter in the port field: limited to 1024–65535, and the field then shows the limit.
  Q_INVOKABLE void applyPort();
  // After the dialog's "Reset": stores every default and refills the four texts.
  Q_INVOKABLE void resetAll();

  Q_INVOKABLE void refreshDiagnostics();
  Q_INVOKABLE void openLogFolder();

  // A decimal integer of up to 64 bits, blanks around it allowed.
  static std::optional<qint64> ParseInteger(const QString& text);

 signals:
  void loadingChanged();
  void savingChanged();
  void errorChanged();
  // Each failure put on the error line, also one worded as the one already there: the
  // window brings the line into view.
  void failureShown();
  void settingsChanged();
  void fieldsChanged();
  void diagnosticsChanged();
  void trayChanged();

 private:
  struct Diagnostic {
    QString name;
    qint64 runs = 0;
    qint64 skipped = 0;
    qint64 failures = 0;
  };

  // The stored settings with one field changed, saved.
  template <typename T>
  void SaveWith(T HostSettings::*field, T value);
  // _save: dropped while a save runs; `then` runs once the request is settled either way.
  void Save(const HostSettings& next, std::function<void()> then = {});
  // _saveChanges from the given step on; `done` gets the failure text, empty when the
  // steps succeeded or stopped on a message of their own.
  void SaveSteps(const HostSettings& next, int step, std::function<void(QString)> done);
  // A main window's answer: true goes on with `step`, anything else stops on `refusal`.
  std::function<void(bool)> Continue(const HostSettings& next, int step, const char* refusal,
                                     std::function<void(QString)> done);
  void SetField(QString& field, const QString& text);
  void SetError(const QString& text);
  void SetSaving(bool saving);
  void SyncFields();

  WindowController* controller_;
  Services services_;
  MainWindowClient main_;
  HostSettings settings_;
  bool loading_ = true;
  bool saving_ = false;
  QString error_;
  QString high_text_, normal_text_, low_text_, port_text_;
  QList<Diagnostic> diagnostics_;
  bool tray_available_ = true;
};

}  // namespace kavora
