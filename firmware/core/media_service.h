// The media service behind "core.media": a cache of playback, track and volume that a
// refresh fills from the native snapshot and publishes to the gateway's topics.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "firmware/base/clock.h"
#include "firmware/base/deadline.h"
#include "firmware/capability/gateway.h"
#include "firmware/core/native/media/media.h"
#include "plugin-sdk/capabilities/generated/media/media.h"

namespace padwire::core {

namespace mediacap = padwire::capabilities::media;
using capability::CapResult;

class MediaService : public mediacap::Provider {
 public:
  using SnapshotFn = std::function<capability::CapResult<nlohmann::json>(const Deadline&)>;

  // Reads closer together than this are served from the cache unless forced.
  static constexpr std::chrono::milliseconds kRefreshInterval{250};

  // `gateway` receives the published topics and must outlive the service.
  MediaService(capability::Gateway* gateway, std::shared_ptr<native::media::Injector> control,
               SnapshotFn snapshot, std::shared_ptr<Clock> clock);

  // Reads the snapshot, updates the cache and publishes the three topics. Unforced, it
  // does nothing when the last completed read is less than 250 ms old.
  capability::Status Refresh(const Deadline& ctx, bool force);

  CapResult<mediacap::Empty> AdjustVolume(const Deadline& ctx,
                                          const mediacap::AdjustVolume& req) override;
  CapResult<mediacap::Playback> GetPlayback(const Deadline& ctx,
                                            const mediacap::Empty& req) override;
  CapResult<mediacap::Track> GetTrack(const Deadline& ctx, const mediacap::Empty& req) override;
  CapResult<mediacap::Volume> GetVolume(const Deadline& ctx, const mediacap::Empty& req) override;
  CapResult<mediacap::Empty> Next(const Deadline& ctx, const mediacap::Empty& req) override;
  CapResult<mediacap::Empty> Pause(const Deadline& ctx, const mediacap::Empty& req) override;
  CapResult<mediacap::Empty> Play(const Deadline& ctx, const mediacap::Empty& req) override;
  CapResult<mediacap::Empty> Previous(const Deadline& ctx, const mediacap::Empty& req) override;
  CapResult<mediacap::Empty> SetMute(const Deadline& ctx, const mediacap::Mute& req) override;
  CapResult<mediacap::Empty> SetVolume(const Deadline& ctx,
                                       const mediacap::SetVolume& req) override;
  CapResult<mediacap::Empty> TogglePlayback(const Deadline& ctx,
                                            const mediacap::Empty& req) override;

 private:
  CapResult<mediacap::Empty> Action(const char* name);

  capability::Gateway* gateway_;
  std::shared_ptr<native::media::Injector> control_;
  SnapshotFn snapshot_;
  std::shared_ptr<Clock> clock_;

  std::shared_mutex mu_;  // the cached records
  mediacap::Playback playback_{mediacap::kUnknown, false};
  mediacap::Track track_;
  mediacap::Volume output_;

  std::mutex refresh_mu_;  // serialises refreshes; guards last_refresh_
  std::optional<Clock::time_point> last_refresh_;
};

// The "core.media" provider: reads refresh first (unforced), successful control calls
// are followed by a forced refresh.
std::shared_ptr<capability::InProcessProvider> MediaDispatcher(
    std::shared_ptr<MediaService> service);

}  // namespace padwire::core
