// Media keys, output volume and mute, and what is playing.
//
// Playback actions are the macOS auxiliary media-key numbers of the design (play/pause 16,
// fast forward 19, rewind 20); the X11 and portal sinks post them as XF86AudioPlay / Next /
// Prev.
// "play" and "pause" go to the active MPRIS player through `playerctl` first, since the one
// play/pause key would toggle.
// Volume and mute act on PulseAudio's default sink; what is playing comes from MPRIS
// players through `playerctl`, run as a child with a 2 s limit.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/base/deadline.h"
#include "firmware/base/error.h"
#include "firmware/core/native/apps/child_process.h"

namespace padwire::core::native::portal {
class RemoteDesktop;
}

namespace padwire::core::native::media {

// Media-key numbers.
inline constexpr int kKeyPlayPause = 16;
inline constexpr int kKeyFastForward = 19;
inline constexpr int kKeyRewind = 20;
inline constexpr int kKeySoundUp = 0;
inline constexpr int kKeySoundDown = 1;

// One Adjust press changes the level by this much.
inline constexpr double kAdjustStep = 0.02;
inline constexpr int kMaxAdjustPresses = 25;

// The interface the media service calls; each call true on success, and an action why it
// was not carried out (no X display, no consent to remote interaction, ...).
class Injector {
 public:
  virtual ~Injector() = default;
  virtual Error Action(std::string_view name) = 0;
  virtual bool Adjust(double delta) = 0;
  virtual bool SetMute(bool muted) = 0;
  virtual bool SetVolume(double level) = 0;
};

// Forwards every call unchanged.
class Controller {
 public:
  explicit Controller(std::shared_ptr<Injector> injector);
  Error Action(std::string_view name);
  bool Adjust(double delta);
  bool SetMute(bool muted);
  bool SetVolume(double level);

 private:
  std::shared_ptr<Injector> injector_;
};

// Posts one media key (down and up). An error means no backend (no X display).
class KeySink {
 public:
  virtual ~KeySink() = default;
  virtual Error PostMediaKey(int key) = 0;
};

struct Output {
  double level = 0;  // 0..1; a sink above 100 % reads as 1
  bool muted = false;
  bool operator==(const Output&) const = default;
};

// The default output device.
class VolumeBackend {
 public:
  virtual ~VolumeBackend() = default;
  virtual Result<Output> Read() = 0;
  virtual Error SetLevel(double level) = 0;  // already clamped to 0..1
  virtual Error SetMute(bool muted) = 0;
};

// What is playing, as a JSON object of snapshot keys ("source_available",
// "playback_state", "title", ...), or nullopt when there is no data.
class NowPlayingReader {
 public:
  virtual ~NowPlayingReader() = default;
  virtual std::optional<nlohmann::json> Read() = 0;
};

// Runs a helper program from an argument list; apps::RunChild unless a test records it.
using CommandRunner = std::function<Result<apps::ChildResult>(const std::vector<std::string>& argv,
                                                              const Deadline& deadline,
                                                              const apps::ChildOptions& options)>;

// Asks the active media player for exactly "play" or "pause". An error means no player
// answered.
class PlayerControl {
 public:
  virtual ~PlayerControl() = default;
  virtual Error Send(std::string_view command) = 0;
};

// Runs `command` (default "playerctl") with the one argument "play" or "pause"; playerctl
// picks the active MPRIS player and fails when there is none.
class PlayerctlControl : public PlayerControl {
 public:
  explicit PlayerctlControl(CommandRunner runner = apps::RunChild,
                            std::string command = "playerctl",
                            std::chrono::milliseconds limit = std::chrono::seconds(2));
  Error Send(std::string_view command) override;

 private:
  CommandRunner runner_;
  std::string command_;
  std::chrono::milliseconds limit_;
};

// "play_pause", "play", "pause" -> 16; "next" -> 19; "previous" -> 20; else nullopt.
std::optional<int> ActionKey(std::string_view name);
// Presses for a delta: truncate(|delta| / 0.02 + 0.5) within 1..25; 0 for a delta of 0
// (or NaN), which adjusts nothing.
int AdjustPresses(double delta);
// NaN -> 0, else clamped to 0..1.
double ClampLevel(double level);
// The level after an adjustment: current ± presses · 0.02, clamped.
double AdjustedLevel(double current, double delta);

// Injector over a key sink, a volume backend and, when given, a player control. The one
// play/pause key toggles, so "play" and "pause" go to the player first and fall back to
// the key only when no player answers.
class SystemInjector : public Injector {
 public:
  SystemInjector(std::shared_ptr<KeySink> keys, std::shared_ptr<VolumeBackend> volume,
                 std::shared_ptr<PlayerControl> player = nullptr);
  Error Action(std::string_view name) override;
  bool Adjust(double delta) override;
  bool SetMute(bool muted) override;
  bool SetVolume(double level) override;

 private:
  std::shared_ptr<KeySink> keys_;
  std::shared_ptr<VolumeBackend> volume_;
  std::shared_ptr<PlayerControl> player_;
};

// Runs `command` (default "playerctl", looked up in PATH) with
// "metadata", "--format", <fields> and parses what it prints. A failure to start, a
// non-zero exit, the time limit (the child's group is killed) or unparsable output: no data.
class PlayerctlReader : public NowPlayingReader {
 public:
  explicit PlayerctlReader(std::string command = "playerctl",
                           std::chrono::milliseconds limit = std::chrono::seconds(2),
                           CommandRunner runner = apps::RunChild);
  std::optional<nlohmann::json> Read() override;

 private:
  CommandRunner runner_;
  std::string command_;
  std::chrono::milliseconds limit_;
};

// The format PlayerctlReader asks for: status, player, title, artist, album, separated by
// the unit separator 0x1f.
extern const char kPlayerctlFormat[];
// Parses one line of that format. Status "Playing" -> "playing", "Paused" and
// "Stopped" -> "paused", other -> "unknown"; "is_playing" only for "Playing".
std::optional<nlohmann::json> ParsePlayerctl(std::string_view output);

// The snapshot map: defaults "playback_state" "unknown", "source_available" false,
// "output_available" false; then every key of the reader's data; then, when the output
// reads, "output_available" true, "volume" (percent) and "is_muted". Never fails.
nlohmann::json Snapshot(NowPlayingReader& now_playing, VolumeBackend& volume);

// Backends of this machine.
std::shared_ptr<KeySink> NewX11KeySink();
// The media keys as keysyms of the RemoteDesktop portal's session (Wayland).
std::shared_ptr<KeySink> NewPortalKeySink(portal::RemoteDesktop& desktop);
std::shared_ptr<VolumeBackend> NewPulseVolume(
    std::chrono::milliseconds limit = std::chrono::seconds(2));
// SystemInjector over the key sink of this session (portal on Wayland, else X11),
// PulseAudio and playerctl, shared by the process.
std::shared_ptr<Injector> DefaultInjector();
// Snapshot() over playerctl and PulseAudio.
nlohmann::json Snapshot();

}  // namespace padwire::core::native::media
