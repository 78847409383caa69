/*
 * Carries out media commands and reports what is playing. Controller hands each call to its
 * Injector; SystemInjector sends play and pause to the player first and falls back to a media key,
 * while volume calls go to the VolumeBackend. PlayerctlControl and PlayerctlReader run the command
 * through a CommandRunner with a time limit. Snapshot merges the player's metadata with the
 * output's volume, and either half may be missing.
 */
#include "firmware/core/native/media/media.h"

#include <algorithm>
#include <cmath>

#include "firmware/core/native/apps/child_process.h"
#include "firmware/core/native/portal/backend.h"
#include "firmware/core/native/portal/remote_desktop.h"

namespace padwire::core::native::media {
namespace {

// Must be the same character that kPlayerctlFormat puts between its fields.
constexpr char kSep = '\x1f';

// Keeps empty parts, so a missing artist still holds its place, and empty input gives one empty
// part. The parts are views into `s`, which must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

// ParsePlayerctl reads these five fields by position, so a change in order or number has to be
// made there too.
const char kPlayerctlFormat[] =
    "{{status}}\x1f{{playerName}}\x1f{{xesam:title}}\x1f{{xesam:artist}}\x1f{{xesam:album}}";

Controller::Controller(std::shared_ptr<Injector> injector) : injector_(std::move(injector)) {}
Error Controller::Action(std::string_view name) { return injector_->Action(name); }
bool Controller::Adjust(double delta) { return injector_->Adjust(delta); }
bool Controller::SetMute(bool muted) { return injector_->SetMute(muted); }
bool Controller::SetVolume(double level) { return injector_->SetVolume(level); }

// Returns nullopt for an unknown name, which SystemInjector::Action turns into an error.
std::optional<int> ActionKey(std::string_view name) {
  // One play/pause key: "play" and "pause" use it only when no player answers them.
  if (name == "play_pause" || name == "play" || name == "pause") return kKeyPlayPause;
  if (name == "next") return kKeyFastForward;
  if (name == "previous") return kKeyRewind;
  return std::nullopt;
}

// Rounds to the nearest number of steps, but any nonzero change gives at least one: 0.03 gives 2
// and 0.001 gives 1. The cap is applied before the cast to int, so a huge or infinite delta cannot
// overflow it.
int AdjustPresses(double delta) {
  if (delta == 0 || std::isnan(delta)) return 0;
  // The small bias rounds a half that binary fractions miss (0.03 / 0.02 is 1.4999...)
  // the way the written value says.
  double presses = std::trunc(std::min(std::fabs(delta) / kAdjustStep + 0.5 + 1e-9,
                                       static_cast<double>(kMaxAdjustPresses)));
  return std::max(1, static_cast<int>(presses));
}

double ClampLevel(double level) {
  // std::clamp would return NaN unchanged, since its comparisons are all false.
  if (std::isnan(level)) return 0;
  return std::clamp(level, 0.0, 1.0);
}

// Moves by whole steps: 0.5 with delta 0.03 becomes 0.54. The current level is clamped first, so
// lowering from 1.3 starts at 1.0 and takes effect at once.
double AdjustedLevel(double current, double delta) {
  int presses = AdjustPresses(delta);
  double step = presses * kAdjustStep;
  return ClampLevel(ClampLevel(current) + (delta > 0 ? step : -step));
}

SystemInjector::SystemInjector(std::shared_ptr<KeySink> keys, std::shared_ptr<VolumeBackend> volume,
                               std::shared_ptr<PlayerControl> player)
    : keys_(std::move(keys)), volume_(std::move(volume)), player_(std::move(player)) {}

Error SystemInjector::Action(std::string_view name) {
  // Send returns a true Error on failure, so the key is used when there is no player or it does
  // not accept the command. Other actions go straight to the key.
  if (player_ && (name == "play" || name == "pause") && !player_->Send(name)) return Error();
  std::optional<int> key = ActionKey(name);
  // A string_view need not end in a null character, so its length is passed along.
  if (!key)
    return Error::Format("unknown media action %.*s", static_cast<int>(name.size()), name.data());
  return keys_->PostMediaKey(*key);
}

// True means the backend took the new level. A zero or NaN delta returns false before the backend
// is touched.
bool SystemInjector::Adjust(double delta) {
  if (AdjustPresses(delta) == 0) return false;
  Result<Output> now = volume_->Read();
  if (!now.ok()) return false;
  return !volume_->SetLevel(AdjustedLevel(now->level, delta));
}

bool SystemInjector::SetMute(bool muted) { return !volume_->SetMute(muted); }

bool SystemInjector::SetVolume(double level) { return !volume_->SetLevel(ClampLevel(level)); }

// Uses only the first line and needs exactly five fields; empty output splits into one and gives
// nullopt. The strings are copied, so the result does not depend on `output`.
std::optional<nlohmann::json> ParsePlayerctl(std::string_view output) {
  size_t nl = output.find('\n');
  if (nl != std::string_view::npos) output = output.substr(0, nl);
  std::vector<std::string_view> f = Split(output, kSep);
  if (f.size() != 5) return std::nullopt;
  std::string_view status = f[0];
  std::string_view app = f[1];
  // Sandboxed browsers register as "firefox.instance_1_23"; the instance is noise.
  if (size_t inst = app.find(".instance"); inst != std::string_view::npos) {
    app = app.substr(0, inst);
  }
  // "Stopped" counts as paused, and any unlisted status stays "unknown".
  std::string state = "unknown";
  if (status == "Playing") {
    state = "playing";
  } else if (status == "Paused" || status == "Stopped") {
    state = "paused";
  }
  nlohmann::json data = nlohmann::json::object();
  data["source_available"] = true;
  data["title"] = std::string(f[2]);
  data["artist"] = std::string(f[3]);
  data["album"] = std::string(f[4]);
  data["app"] = std::string(app);
  data["playback_state"] = state;
  data["is_playing"] = status == "Playing";
  return data;
}

PlayerctlControl::PlayerctlControl(CommandRunner runner, std::string command,
                                   std::chrono::milliseconds limit)
    : runner_(std::move(runner)), command_(std::move(command)), limit_(limit) {}

// An error here makes SystemInjector::Action fall back to the media key.
Error PlayerctlControl::Send(std::string_view command) {
  Result<apps::ChildResult> run =
      runner_({command_, std::string(command)}, Deadline::After(limit_), apps::ChildOptions{});
  return run.ok() ? Error() : run.error();
}

PlayerctlReader::PlayerctlReader(std::string command, std::chrono::milliseconds limit,
                                 CommandRunner runner)
    : runner_(std::move(runner)), command_(std::move(command)), limit_(limit) {}

std::optional<nlohmann::json> PlayerctlReader::Read() {
  apps::ChildOptions options;
  // Needed because the metadata is parsed from the captured output.
  options.capture_stdout = true;
  Result<apps::ChildResult> run = runner_({command_, "metadata", "--format", kPlayerctlFormat},
                                          Deadline::After(limit_), options);
  if (!run.ok()) return std::nullopt;
  return ParsePlayerctl(run->output);
}

// Defaults go in first, so the state keys exist even when both reads fail. Player fields then
// overwrite them. "volume" (0.54 becomes 54) and "is_muted" appear only when the output could be
// read.
nlohmann::json Snapshot(NowPlayingReader& now_playing, VolumeBackend& volume) {
  nlohmann::json snap = {
      {"playback_state", "unknown"}, {"source_available", false}, {"output_available", false}};
  if (std::optional<nlohmann::json> data = now_playing.Read(); data && data->is_object()) {
    for (auto it = data->begin(); it != data->end(); ++it) snap[it.key()] = it.value();
  }
  if (Result<Output> out = volume.Read(); out.ok()) {
    snap["output_available"] = true;
    snap["volume"] = out->level * 100;
    snap["is_muted"] = out->muted;
  }
  return snap;
}

std::shared_ptr<Injector> DefaultInjector() {
  // Built once, on the first call, so the choice between portal and X11 holds for the life of the
  // process.
  static const std::shared_ptr<Injector> injector = std::make_shared<SystemInjector>(
      portal::InputBackendOfSession() == portal::InputBackend::kPortal
          ? NewPortalKeySink(portal::RemoteDesktop::Process())
          : NewX11KeySink(),
      NewPulseVolume(), std::make_shared<PlayerctlControl>());
  return injector;
}

nlohmann::json Snapshot() {
  // The backend is kept between calls, while the reader is made anew each time.
  static const std::shared_ptr<VolumeBackend> volume = NewPulseVolume();
  PlayerctlReader reader;
  return Snapshot(reader, *volume);
}

}  // namespace padwire::core::native::media
