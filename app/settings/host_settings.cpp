/*
 * Turns the polling settings into three intervals in milliseconds, from a preset or from the
 * user's own values, and checks such intervals.
 */
#include "app/settings/host_settings.h"

namespace kavora {

QString PollingModeName(PollingMode mode) {
  return mode == PollingMode::advanced ? "advanced" : "basic";
}

QString PollingPresetName(PollingPreset preset) {
  switch (preset) {
    case PollingPreset::fast:
      return "fast";
    case PollingPreset::balanced:
      return "balanced";
    case PollingPreset::powerSaver:
      return "powerSaver";
  }
  return "balanced";
}

bool PollPolicy::withinBounds() const {
  // Ranges and order both count: {2000, 1000, 5000} has each value in range but fails, as high
  // exceeds normal. Equal neighbours pass.
  return highMs >= 50 && highMs <= 2000 && normalMs >= 100 && normalMs <= 10000 && lowMs >= 1000 &&
         lowMs <= 60000 && highMs <= normalMs && normalMs <= lowMs;
}

PollPolicy HostSettings::effectivePolicy() const {
  // Here the preset is ignored and the values go out as stored; withinBounds is a separate call.
  if (mode == PollingMode::advanced) return {highMs, normalMs, lowMs};
  switch (preset) {
    case PollingPreset::fast:
      return {125, 500, 5000};
    case PollingPreset::balanced:
      return {250, 1000, 15000};
    case PollingPreset::powerSaver:
      return {500, 2000, 30000};
  }
  return {};
}

}  // namespace kavora
