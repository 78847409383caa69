/*
 * Holds the settings page's state and turns user edits into saved settings. An edit copies the
 * current settings, changes the copy and hands it to Save, which lets one save run at a time.
 * SaveSteps then checks the polling policy, asks the running service to take a changed policy or
 * log switch, updates the startup entry and writes the store. Service replies arrive through
 * callbacks, which resume the sequence at the next step and guard against this object being gone.
 * The current settings are replaced after the store accepts the new ones, so a refused edit falls
 * back to the old values when the view re-reads them.
 */
#include "app/ui/settings/settings_view_model.h"

#include <QPointer>
#include <QProcess>
#include <algorithm>
#include <cmath>
#include <limits>

#include "app/bridge/firmware_loader.h"
#include "app/plugins/file_opener.h"
#include "app/settings/startup_integration.h"
#include "firmware/base/atomic_file.h"

namespace kavora {
namespace {

// Presets in the menu's order.
constexpr PollingPreset kPresets[] = {PollingPreset::fast, PollingPreset::balanced,
                                      PollingPreset::powerSaver};

// A value beyond the int range fails the same bound as the saturated one, whereas a
// narrowed one could wrap into the bounds.
int Saturate(qint64 value) {
  // 3000000000 becomes 2147483647, which PolicyRuleMessage then refuses as above the limit.
  return static_cast<int>(
      std::clamp<qint64>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

constexpr char kPolicyRefused[] = "The running service rejected this policy.";
constexpr char kLogFileRefused[] = "Could not update file logging.";

// The first broken rule's message, empty when the policy is acceptable.
QString PolicyRuleMessage(const PollPolicy& p) {
  // Both ends of a range are allowed: 50 and 2000 pass for High, 49 and 2001 do not.
  if (p.highMs < 50 || p.highMs > 2000) return QStringLiteral("High must be 50–2000 ms");
  if (p.normalMs < 100 || p.normalMs > 10000) return QStringLiteral("Normal must be 100–10000 ms");
  if (p.lowMs < 1000 || p.lowMs > 60000) return QStringLiteral("Low must be 1000–60000 ms");
  // Reached once the three ranges hold, since ranges overlap and do not imply the order:
  // 500/300/5000 passes them and fails here. Equal neighbours such as 1000/1000/1000 are fine.
  if (p.highMs > p.normalMs || p.normalMs > p.lowMs) {
    return QStringLiteral("Intervals must be High ≤ Normal ≤ Low");
  }
  return QString();
}

// A job's count: missing is 0; a number is taken as an integer; anything else is malformed.
std::optional<qint64> Count(const QVariant& value) {
  if (!value.isValid() || value.isNull()) return 0;
  if (std::optional<qint64> count = ArgInt(value)) return count;
  if (value.typeId() == QMetaType::Double) {
    const double number = value.toDouble();
    // Converting a double outside the qint64 range, or a NaN, is undefined behaviour, so the test
    // comes before the cast; 9e18 sits just under the type's maximum of about 9.22e18. The cast
    // drops the fraction, so 2.9 counts as 2.
    if (std::isfinite(number) && std::fabs(number) < 9e18) return static_cast<qint64>(number);
  }
  return std::nullopt;
}

// The Linux counterpart of `open`: the desktop's file manager. A failure is one plain
// sentence; xdg-open's own output goes to the log.
void OpenWithDesktop(const QString& folder, std::function<void(QString)> done) {
  // The process has no parent, so the two handlers below own its cleanup: whichever one reports
  // the result also deletes it.
  auto* process = new QProcess();
  QObject::connect(process, &QProcess::finished, process,
                   [process, folder, done](int code, QProcess::ExitStatus status) {
                     QString error;
                     // A crash has no meaningful exit code, so it is reported as -1.
                     if (status != QProcess::NormalExit || code != 0) {
                       error = OpenerFailureText(folder, true,
                                                 status == QProcess::NormalExit ? code : -1,
                                                 process->readAllStandardError());
                     }
                     // Deletion is deferred because this code runs inside a signal of the same
                     // object.
                     process->deleteLater();
                     done(error);
                   });
  QObject::connect(process, &QProcess::errorOccurred, process,
                   [process, folder, done](QProcess::ProcessError e) {
                     // Other errors, such as a crash, are followed by finished, which reports
                     // them. Handling them here too would call done twice. After a failed start
                     // finished never comes, so this handler has to report.
                     if (e != QProcess::FailedToStart) return;
                     process->deleteLater();
                     done(OpenerFailureText(folder, false, -1, {}));
                   });
  // Started after both handlers are connected, so an immediate failure is not missed. The folder
  // is passed as its own argument, without a shell, so spaces in the path need no quoting.
  process->start(QStringLiteral("xdg-open"), {folder});
}

}  // namespace

SettingsViewModel::SettingsViewModel(WindowController* controller, Services services,
                                     QObject* parent)
    : QObject(parent), controller_(controller), services_(std::move(services)), main_(controller) {}

SettingsViewModel::SettingsViewModel(WindowController* controller, PreferenceStore store,
                                     QObject* parent)
    : SettingsViewModel(controller,
                        {SettingsRepository(std::move(store)), &StartupIntegration::apply,
                         &FirmwareLoader::supportDir, &OpenWithDesktop},
                        parent) {}

// A preset missing from the table is shown as index 1, Balanced.
int SettingsViewModel::presetIndex() const {
  for (int i = 0; i < 3; ++i) {
    if (kPresets[i] == settings_.preset) return i;
  }
  return 1;
}

// The order must match kPresets, because choosePreset uses the chosen position as an index into
// that table.
QStringList SettingsViewModel::presetNames() const {
  return {QStringLiteral("Fast"), QStringLiteral("Balanced"), QStringLiteral("Power Saver")};
}

QString SettingsViewModel::effectiveText() const {
  const PollPolicy p = settings_.effectivePolicy();
  return QStringLiteral("Effective: %1 ms / %2 ms / %3 ms")
      .arg(p.highMs)
      .arg(p.normalMs)
      .arg(p.lowMs);
}

// Keeps the text as typed, without checking it; applyFields and applyPort parse it later.
// Unchanged text emits nothing, which stops a two-way bound input from looping.
void SettingsViewModel::SetField(QString& field, const QString& text) {
  if (text == field) return;
  field = text;
  emit fieldsChanged();
}

void SettingsViewModel::setHighText(const QString& text) { SetField(high_text_, text); }

void SettingsViewModel::setNormalText(const QString& text) { SetField(normal_text_, text); }

void SettingsViewModel::setLowText(const QString& text) { SetField(low_text_, text); }

void SettingsViewModel::setPortText(const QString& text) { SetField(port_text_, text); }

QString SettingsViewModel::diagnosticsText() const {
  if (diagnostics_.isEmpty()) return QString::fromUtf8(kNoDiagnostics);
  QStringList lines;
  for (const Diagnostic& d : diagnostics_) {
    lines.append(QStringLiteral("%1: %2 runs, %3 skipped, %4 failures")
                     .arg(d.name)
                     .arg(d.runs)
                     .arg(d.skipped)
                     .arg(d.failures));
  }
  return lines.join(QLatin1Char('\n'));
}

// Accepts a whole decimal number with spaces around it: " 250 " gives 250. Empty text, "1e3",
// "0x10" and numbers beyond 64 bits give no value, and the callers then keep the current setting.
std::optional<qint64> SettingsViewModel::ParseInteger(const QString& text) {
  bool ok = false;
  const qint64 value = text.trimmed().toLongLong(&ok, 10);
  if (!ok) return std::nullopt;
  return value;
}

// The new settings are in place before the signals go out, so handlers that read back see the
// loaded values.
void SettingsViewModel::load() {
  settings_ = services_.store.load();
  loading_ = false;
  emit settingsChanged();
  emit loadingChanged();
  SyncFields();
}

// Replaces whatever was typed in the four fields with the current settings, and signals once for
// all of them.
void SettingsViewModel::SyncFields() {
  high_text_ = QString::number(settings_.highMs);
  normal_text_ = QString::number(settings_.normalMs);
  low_text_ = QString::number(settings_.lowMs);
  port_text_ = QString::number(settings_.port);
  emit fieldsChanged();
}

void SettingsViewModel::chooseMode(bool advanced) {
  HostSettings next = settings_;
  next.mode = advanced ? PollingMode::advanced : PollingMode::basic;
  if (next.mode == settings_.mode) return;  // the selected segment
  Save(next);
}

void SettingsViewModel::choosePreset(int index) {
  if (index < 0 || index >= 3) {
    // Nothing changed, but the signal makes the view read presetIndex again and drop the invalid
    // selection.
    emit settingsChanged();
    return;
  }
  HostSettings next = settings_;
  next.preset = kPresets[index];
  Save(next);
}

// Applying typed intervals also switches to advanced mode. A field that does not parse keeps its
// current setting: with 250 stored, "abc" in High saves 250. Out-of-range numbers are not clamped
// but refused by PolicyRuleMessage, which names the broken rule.
void SettingsViewModel::applyFields() {
  HostSettings next = settings_;
  next.mode = PollingMode::advanced;
  next.highMs = Saturate(ParseInteger(high_text_).value_or(settings_.highMs));
  next.normalMs = Saturate(ParseInteger(normal_text_).value_or(settings_.normalMs));
  next.lowMs = Saturate(ParseInteger(low_text_).value_or(settings_.lowMs));
  Save(next);
}

void SettingsViewModel::resetPolling() { Save(HostSettings()); }

// Changes one field through a member pointer and leaves the rest as currently saved. T is deduced
// from both arguments, so the value's type must match the field's exactly.
template <typename T>
void SettingsViewModel::SaveWith(T HostSettings::*field, T value) {
  HostSettings next = settings_;
  next.*field = value;
  Save(next);
}

void SettingsViewModel::changeLaunchAtLogin(bool on) { SaveWith(&HostSettings::launchAtLogin, on); }

void SettingsViewModel::changeStartOnLaunch(bool on) { SaveWith(&HostSettings::startOnLaunch, on); }

QString SettingsViewModel::startupLine() const {
  if (tray_available_) {
    return QStringLiteral(
        "Startup opens in the tray. Closing the window keeps Kavora running; use Quit in the "
        "tray to exit.");
  }
  return QStringLiteral(
      "This desktop shows no tray icon: Kavora opens its window at startup, and closing the "
      "window minimizes it. Use Quit in the main window to exit.");
}

QString SettingsViewModel::minimizeToTrayDetail() const {
  return tray_available_
             ? QString()
             : QStringLiteral(
                   "No tray on this desktop: a minimized window stays in the task list.");
}

void SettingsViewModel::setTrayAvailable(bool available) {
  if (tray_available_ == available) return;
  tray_available_ = available;
  emit trayChanged();
}

void SettingsViewModel::changeMinimizeToTray(bool on) {
  SaveWith(&HostSettings::minimizeToTray, on);
}

void SettingsViewModel::changeNotifications(bool on) { SaveWith(&HostSettings::notifications, on); }

void SettingsViewModel::changeSaveLogsToFile(bool on) {
  SaveWith(&HostSettings::saveLogsToFile, on);
}

void SettingsViewModel::changeMouseSensitivity(double value) {
  SaveWith(&HostSettings::mouseSensitivity, value);
}

QString SettingsViewModel::sensitivityLabel(double value) const {
  return QString::number(value, 'f', 2);
}

// Unlike the intervals, a port out of range is moved to the nearest limit: 70000 becomes 65535.
// The clamp runs on the 64-bit value, so the cast to int cannot overflow. Text that does not parse
// keeps the current port.
void SettingsViewModel::applyPort() {
  HostSettings next = settings_;
  if (std::optional<qint64> port = ParseInteger(port_text_)) {
    next.port = static_cast<int>(std::clamp<qint64>(*port, 1024, 65535));
  }
  Save(next);
}

void SettingsViewModel::resetAll() {
  QPointer<SettingsViewModel> self(this);
  // The callback also runs after a refused save, so the fields return to the stored values even
  // then; SaveSteps itself syncs them on success alone.
  Save(HostSettings(), [self] {
    if (self) self->SyncFields();
  });
}

// A request made while another save is running is dropped, not queued. The signal still goes out
// so that the control that was touched returns to the stored value, and the follow-up runs in
// either case.
void SettingsViewModel::Save(const HostSettings& next, std::function<void()> then) {
  if (saving_) {
    emit settingsChanged();
    if (then) then();
    return;
  }
  SetSaving(true);
  QPointer<SettingsViewModel> self(this);
  SaveSteps(next, 1, [self, then = std::move(then)](const QString& failure) {
    if (!self) return;
    // An empty failure does not mean success: a broken rule or a service refusal has already set
    // its own message and ends with an empty string, so it is not overwritten here.
    if (!failure.isEmpty()) self->SetError(QStringLiteral("Could not save settings: ") + failure);
    // Cleared before the signal and the follow-up, so that either may start another save.
    self->SetSaving(false);
    emit self->settingsChanged();
    if (then) then();
  });
}

// Builds the reply handler for a service call: on success the save resumes at the given step, on
// refusal it ends with the given message. The settings are captured by value because the reply can
// outlive the caller's reference. The refusal text is kept as a bare pointer, so it must be a
// constant that stays alive.
std::function<void(bool)> SettingsViewModel::Continue(const HostSettings& next, int step,
                                                      const char* refusal,
                                                      std::function<void(QString)> done) {
  QPointer<SettingsViewModel> self(this);
  return [self, next, step, refusal, done = std::move(done)](bool ok) {
    if (!self) return;
    if (!ok) {
      self->SetError(QString::fromUtf8(refusal));
      done(QString());
      return;
    }
    self->SaveSteps(next, step, done);
  };
}

// Runs the save from the given step onward. A step with nothing to send falls through to the next;
// one that calls the service returns at once, and Continue re-enters with the following number.
// settings_ stays untouched until the end, so each step compares against the last saved state.
void SettingsViewModel::SaveSteps(const HostSettings& next, int step,
                                  std::function<void(QString)> done) {
  const PollPolicy policy = next.effectivePolicy();
  switch (step) {
    case 1: {
      const QString message = PolicyRuleMessage(policy);
      if (!message.isEmpty()) {
        SetError(message);
        done(QString());
        return;
      }
      [[fallthrough]];
    }
    case 2:
      // Compares the resulting intervals, not the mode or preset, so a change that leaves the
      // three numbers alone sends nothing to the service.
      if (policy != settings_.effectivePolicy()) {
        main_.SetPollingPolicy(policy.highMs, policy.normalMs, policy.lowMs,
                               Continue(next, 3, kPolicyRefused, done));
        return;
      }
      [[fallthrough]];
    case 3:
      if (next.saveLogsToFile != settings_.saveLogsToFile) {
        // The client takes a missing main window for a stopped service; here it fails.
        if (!controller_->hub() || !FindMainWindow(*controller_->hub())) {
          // Runs the refusal path directly, so the error is set and the save ends just as if the
          // service had said no.
          Continue(next, 4, kLogFileRefused, done)(false);
          return;
        }
        main_.SetLogFileEnabled(next.saveLogsToFile, Continue(next, 4, kLogFileRefused, done));
        return;
      }
      [[fallthrough]];
    default:
      break;
  }
  // Done before the store is written, so a failure here leaves the stored switch as it was. An
  // error object tests true when something failed.
  if (next.launchAtLogin != settings_.launchAtLogin && services_.apply_login_item) {
    if (padwire::Error e = services_.apply_login_item(next.launchAtLogin)) {
      done(QString::fromStdString(e.message()));
      return;
    }
  }
  if (padwire::Error e = services_.store.save(next)) {
    done(QString::fromStdString(e.message()));
    return;
  }
  // Assigned after the write succeeded, so the page does not show settings that the store lacks.
  settings_ = next;
  SetError(QString());
  // Once stored, every field shows the stored value (a port of 80 reads 1024); a refused
  // save leaves the typed text in place beside the error line, for the user to mend.
  SyncFields();
  done(QString());
}

void SettingsViewModel::refreshDiagnostics() {
  QPointer<SettingsViewModel> self(this);
  main_.PollDiagnostics([self](const std::optional<QVariantMap>& answer) {
    // A failed call leaves the diagnostics as they were.
    if (!self || !answer) return;
    // Collected in a local list and swapped in at the end, so a bad entry halfway through cannot
    // leave a partly updated table.
    QList<Diagnostic> read;
    for (auto it = answer->cbegin(); it != answer->cend(); ++it) {
      const std::optional<QVariantMap> counts = ArgMap(it.value());
      // A malformed answer fails the refresh, which leaves the diagnostics as they were.
      if (!counts) return;
      Diagnostic d{it.key()};
      // Pairs each key in the answer with the field it fills. A key that is absent yields an
      // invalid variant, which Count reads as 0.
      for (auto [key, field] : {std::pair{"runs", &d.runs}, std::pair{"skipped", &d.skipped},
                                std::pair{"failures", &d.failures}}) {
        const std::optional<qint64> count = Count(counts->value(QLatin1String(key)));
        if (!count) return;
        *field = *count;
      }
      read.append(d);
    }
    self->diagnostics_ = read;
    emit self->diagnosticsChanged();
  });
}

void SettingsViewModel::openLogFolder() {
  const QString support = services_.support_dir ? services_.support_dir() : QString();
  if (support.isEmpty()) {
    SetError(QStringLiteral("Could not open log folder: the support folder is unavailable"));
    return;
  }
  // The folder is created before opening, so there is something to show even when no log has been
  // written yet.
  const QString folder = support + QStringLiteral("/logs");
  // The library keeps its log files private to the user; so does the folder made here.
  if (padwire::Error e = padwire::MakeDirs(folder.toStdString(), 0700)) {
    SetError(QStringLiteral("Could not open log folder: ") + QString::fromStdString(e.message()));
    return;
  }
  if (!services_.open_folder) return;
  QPointer<SettingsViewModel> self(this);
  services_.open_folder(folder, [self](const QString& failure) {
    if (self && !failure.isEmpty()) {
      self->SetError(QStringLiteral("Could not open log folder: ") + failure);
    }
  });
}

// A repeated failure with the same text changes nothing in errorChanged's eyes, yet failureShown
// is still emitted so the view can draw attention to it again. Empty text clears the error without
// that signal.
void SettingsViewModel::SetError(const QString& text) {
  if (text != error_) {
    error_ = text;
    emit errorChanged();
  }
  if (!text.isEmpty()) emit failureShown();
}

void SettingsViewModel::SetSaving(bool saving) {
  if (saving == saving_) return;
  saving_ = saving;
  emit savingChanged();
}

}  // namespace kavora
