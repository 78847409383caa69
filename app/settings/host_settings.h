// The host's settings as the settings window edits them and the service starts with, and
// the polling policy that the bridge library receives.
#pragma once

#include <QString>

namespace kavora {

enum class PollingMode { basic, advanced };
enum class PollingPreset { fast, balanced, powerSaver };

QString PollingModeName(PollingMode mode);
QString PollingPresetName(PollingPreset preset);

struct PollPolicy {
  int highMs = 250;
  int normalMs = 1000;
  int lowMs = 15000;

  // The library accepts the same bounds: 50..2000, 100..10000, 1000..60000 and
  // high <= normal <= low.
  bool withinBounds() const;
  friend bool operator==(const PollPolicy&, const PollPolicy&) = default;
};

struct HostSettings {
  PollingMode mode = PollingMode::basic;
  PollingPreset preset = PollingPreset::balanced;
  int highMs = 250;
  int normalMs = 1000;
  int lowMs = 15000;
  double mouseSensitivity = 1.0;
  bool launchAtLogin = true;
  bool startOnLaunch = true;
  bool minimizeToTray = true;
  bool closeToTray = true;
  bool notifications = true;
  bool saveLogsToFile = true;
  int port = 55555;

  // The preset's intervals in basic mode, the stored ones in advanced mode.
  PollPolicy effectivePolicy() const;
  friend bool operator==(const HostSettings&, const HostSettings&) = default;
};

}  // namespace kavora
