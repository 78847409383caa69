/*
 * Keeps the last known playback, track and volume in memory and mirrors them to gateway topics.
 * Refresh turns one native JSON snapshot into typed records, stores them and then publishes them;
 * the getters only copy what is stored. MediaDispatcher ties the two together: a read is preceded
 * by a throttled refresh, a successful control call is followed by a forced one. Two locks divide
 * the work, one serialising refreshes and one guarding the records for short reads and writes.
 */
#include "firmware/core/media_service.h"

#include <cmath>
#include <utility>

#include "firmware/core/core.h"

namespace padwire::core {
namespace {

using capability::CapabilityError;
using capability::Status;

// A missing key or a value of another type counts as empty, so an incomplete snapshot gives
// defaults instead of a JSON type exception. Flag and Number follow the same rule.
std::string Text(const nlohmann::json& snap, const char* key) {
  auto it = snap.find(key);
  return it != snap.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool Flag(const nlohmann::json& snap, const char* key) {
  auto it = snap.find(key);
  return it != snap.end() && it->is_boolean() && it->get<bool>();
}

double Number(const nlohmann::json& snap, const char* key) {
  auto it = snap.find(key);
  return it != snap.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::string PlaybackStatus(const nlohmann::json& snap) {
  std::string s = Text(snap, "playback_state");
  if (s == mediacap::kPlaying || s == mediacap::kPaused || s == mediacap::kStopped) return s;
  return mediacap::kUnknown;
}

// The topic's type bounds the level to 0..1; a device reading outside that (a boosted
// sink, a NaN) would otherwise make every later publish and getVolume fail.
double Level(double percent) {
  double level = percent / 100.0;
  // The finite check is needed because a NaN compares false with both bounds and would pass
  // through. An infinite reading also becomes 0, while 150 percent gives 1.5 and is cut to 1.
  if (!std::isfinite(level) || level < 0) return 0;
  return level > 1 ? 1 : level;
}

// A read method left out of this list would be treated as a control call: no refresh before it, a
// forced one after it.
bool IsRead(const std::string& method) {
  return method == "getPlayback" || method == "getTrack" || method == "getVolume";
}

CapResult<mediacap::Empty> VolumeChanged(bool changed) {
  if (!changed) return CapabilityError::Plain("volume unavailable");
  return mediacap::Empty{};
}

}  // namespace

// A null gateway is accepted and turns publishing off; a null clock is replaced by the real one.
MediaService::MediaService(capability::Gateway* gateway,
                           std::shared_ptr<native::media::Injector> control, SnapshotFn snapshot,
                           std::shared_ptr<Clock> clock)
    : gateway_(gateway),
      control_(std::move(control)),
      snapshot_(std::move(snapshot)),
      clock_(clock ? std::move(clock) : Clock::Real()) {}

// refresh_mu_ is held from the throttle check to the last publish. Concurrent callers therefore
// wait, and an unforced one that waited usually finds a fresh cache and returns without a second
// native read.
Status MediaService::Refresh(const Deadline& ctx, bool force) {
  std::lock_guard refresh(refresh_mu_);
  if (!force && last_refresh_ && clock_->Now() - *last_refresh_ < kRefreshInterval) {
    return std::nullopt;
  }
  // Checked after the throttle, so a fresh cache still answers a caller whose deadline has ended.
  if (ctx.Done()) return CapabilityError::FromError(ctx.Err());
  if (!snapshot_) {
    return CapabilityError::Make(capability::kCapabilityUnavailable, mediacap::kCapability);
  }
  // Runs without mu_, so a slow native read does not block the getters. On failure the cache and
  // last_refresh_ stay as they were, and the next read tries again at once.
  auto snap = snapshot_(ctx);
  if (!snap.ok()) return snap.error();

  bool source = Flag(*snap, "source_available");
  mediacap::Playback playback{PlaybackStatus(*snap), source};
  mediacap::Track track{Text(*snap, "title"), Text(*snap, "artist"), Text(*snap, "album"),
                        Text(*snap, "app"), source};
  mediacap::Volume output{Level(Number(*snap, "volume")), Flag(*snap, "is_muted"),
                          Flag(*snap, "output_available")};
  {
    // The three records change under one exclusive lock. The time is taken after the native read,
    // so the interval counts from its completion.
    std::unique_lock lock(mu_);
    playback_ = playback;
    track_ = track;
    output_ = output;
    last_refresh_ = clock_->Now();
  }
  if (gateway_ == nullptr) return std::nullopt;
  const std::pair<const char*, nlohmann::ordered_json> topics[] = {
      {"playback", playback}, {"track", track}, {"volume", output}};
  // mu_ is already released here. The first publish error ends the loop and is returned, though
  // the cache holds the new values by then.
  for (const auto& [topic, value] : topics) {
    if (auto err = gateway_->Publish(kOwner, mediacap::kCapability, topic, value)) return err;
  }
  return std::nullopt;
}

CapResult<mediacap::Playback> MediaService::GetPlayback(const Deadline&, const mediacap::Empty&) {
  // Copies under a shared lock and does not refresh; a direct caller gets whatever the last
  // successful refresh stored.
  std::shared_lock lock(mu_);
  return playback_;
}

CapResult<mediacap::Track> MediaService::GetTrack(const Deadline&, const mediacap::Empty&) {
  std::shared_lock lock(mu_);
  return track_;
}

CapResult<mediacap::Volume> MediaService::GetVolume(const Deadline&, const mediacap::Empty&) {
  std::shared_lock lock(mu_);
  return output_;
}

CapResult<mediacap::Empty> MediaService::Action(const char* name) {
  if (!control_) return CapabilityError::Plain("media action failed");
  // A key that could not be sent: its facility is missing (no X display, no consent to
  // remote interaction), and the phone is told why.
  if (Error err = control_->Action(name)) {
    return CapabilityError::Make(capability::kCapabilityUnavailable, err.message());
  }
  return mediacap::Empty{};
}

CapResult<mediacap::Empty> MediaService::TogglePlayback(const Deadline&, const mediacap::Empty&) {
  return Action("play_pause");
}
CapResult<mediacap::Empty> MediaService::Play(const Deadline&, const mediacap::Empty&) {
  return Action("play");
}
CapResult<mediacap::Empty> MediaService::Pause(const Deadline&, const mediacap::Empty&) {
  return Action("pause");
}
CapResult<mediacap::Empty> MediaService::Next(const Deadline&, const mediacap::Empty&) {
  return Action("next");
}
CapResult<mediacap::Empty> MediaService::Previous(const Deadline&, const mediacap::Empty&) {
  return Action("previous");
}

CapResult<mediacap::Empty> MediaService::SetVolume(const Deadline&,
                                                   const mediacap::SetVolume& req) {
  // A missing control short-circuits to false and gives the same "volume unavailable" error as a
  // device that refuses.
  return VolumeChanged(control_ && control_->SetVolume(req.level));
}

CapResult<mediacap::Empty> MediaService::AdjustVolume(const Deadline&,
                                                      const mediacap::AdjustVolume& req) {
  return VolumeChanged(control_ && control_->Adjust(req.delta));
}

CapResult<mediacap::Empty> MediaService::SetMute(const Deadline&, const mediacap::Mute& req) {
  return VolumeChanged(control_ && control_->SetMute(req.muted));
}

namespace {

// The refresh rules of MediaDispatcher around one dispatch.
template <typename Fn>
auto WithRefresh(MediaService& service, const Deadline& ctx, const std::string& method,
                 Fn dispatch) -> decltype(dispatch()) {
  bool read = IsRead(method);
  if (read) {
    // A failed refresh ends the read with its error rather than returning old cached values.
    if (auto err = service.Refresh(ctx, false)) return *err;
  }
  auto res = dispatch();
  // The refresh status is dropped on purpose of the result: an action that was carried out stays a
  // success even if reading the new state fails.
  if (res.ok() && !read) service.Refresh(ctx, true);
  return res;
}

}  // namespace

std::shared_ptr<capability::InProcessProvider> MediaDispatcher(
    std::shared_ptr<MediaService> service) {
  // Both lambdas hold the shared pointer, so the service lives at least as long as the provider
  // made from them.
  auto remote = [service](const Deadline& ctx, const std::string& method,
                          const std::string& payload) -> CapResult<capability::ResultValue> {
    auto res = WithRefresh(*service, ctx, method,
                           [&] { return mediacap::Dispatch(ctx, *service, method, payload); });
    if (!res.ok()) return res.error();
    return capability::ResultValue(std::move(res).value());
  };
  // In-process callers get the same refresh rules as the gateway's entry.
  auto local = [service](const Deadline& ctx, const std::string& method,
                         const std::any& request) {
    return WithRefresh(*service, ctx, method,
                       [&] { return mediacap::DispatchTyped(ctx, *service, method, request); });
  };
  return std::make_shared<capability::InProcessProvider>(std::move(remote), std::move(local));
}

}  // namespace padwire::core
