// Typed records, provider interface, dispatchers and client of "core.media".
#pragma once

#include <any>
#include <string>

#include <nlohmann/json.hpp>

#include "plugin-sdk/capabilities/generated/transport.h"

namespace padwire::capabilities::media {

inline constexpr char kCapability[] = "core.media";

// PlaybackStatus values.
inline constexpr char kPlaying[] = "playing";
inline constexpr char kPaused[] = "paused";
inline constexpr char kStopped[] = "stopped";
inline constexpr char kUnknown[] = "unknown";

// Serves as the request of methods that need no arguments and as the result of methods that report
// only success or an error. Two values compare equal at all times, since there is no member to
// differ.
struct Empty {
  bool operator==(const Empty&) const = default;
};
struct Playback {
  // Empty in a default-built record, which matches none of the four constants above. The string
  // type does not restrict the values, so a reader has to cope with other text.
  std::string status;  // PlaybackStatus
  bool available = false;
  bool operator==(const Playback&) const = default;
};
struct Track {
  std::string title;
  std::string artist;
  std::string album;
  std::string app;
  bool available = false;
  bool operator==(const Track&) const = default;
};
struct Volume {
  double level = 0;
  bool muted = false;
  // Unless this is set to true, a record for an unmuted volume of zero equals a default-built one.
  bool available = false;
  bool operator==(const Volume&) const = default;
};
struct SetVolume {
  double level = 0;
  bool operator==(const SetVolume&) const = default;
};
struct AdjustVolume {
  double delta = 0;
  bool operator==(const AdjustVolume&) const = default;
};
struct Mute {
  bool muted = false;
  bool operator==(const Mute&) const = default;
};

// These overloads must stay in the namespace of the records, because nlohmann::json finds them by
// argument-dependent lookup. Writing goes through ordered_json, which keeps keys in insertion
// order; reading takes plain json, the type that DecodeRecord converts from.
void to_json(nlohmann::ordered_json& j, const Empty& v);
void from_json(const nlohmann::json& j, Empty& v);
void to_json(nlohmann::ordered_json& j, const Playback& v);
void from_json(const nlohmann::json& j, Playback& v);
void to_json(nlohmann::ordered_json& j, const Track& v);
void from_json(const nlohmann::json& j, Track& v);
void to_json(nlohmann::ordered_json& j, const Volume& v);
void from_json(const nlohmann::json& j, Volume& v);
void to_json(nlohmann::ordered_json& j, const SetVolume& v);
void from_json(const nlohmann::json& j, SetVolume& v);
void to_json(nlohmann::ordered_json& j, const AdjustVolume& v);
void from_json(const nlohmann::json& j, AdjustVolume& v);
void to_json(nlohmann::ordered_json& j, const Mute& v);
void from_json(const nlohmann::json& j, Mute& v);

class Provider {
 public:
  virtual ~Provider() = default;
  // The media:: qualifier is needed because inside this class the plain name AdjustVolume means
  // the method, which hides the record of the same name. SetVolume has the same clash.
  virtual CapResult<Empty> AdjustVolume(const Deadline& ctx, const media::AdjustVolume& req) = 0;
  virtual CapResult<Playback> GetPlayback(const Deadline& ctx, const Empty& req) = 0;
  virtual CapResult<Track> GetTrack(const Deadline& ctx, const Empty& req) = 0;
  virtual CapResult<Volume> GetVolume(const Deadline& ctx, const Empty& req) = 0;
  virtual CapResult<Empty> Next(const Deadline& ctx, const Empty& req) = 0;
  virtual CapResult<Empty> Pause(const Deadline& ctx, const Empty& req) = 0;
  virtual CapResult<Empty> Play(const Deadline& ctx, const Empty& req) = 0;
  virtual CapResult<Empty> Previous(const Deadline& ctx, const Empty& req) = 0;
  virtual CapResult<Empty> SetMute(const Deadline& ctx, const Mute& req) = 0;
  virtual CapResult<Empty> SetVolume(const Deadline& ctx, const media::SetVolume& req) = 0;
  virtual CapResult<Empty> TogglePlayback(const Deadline& ctx, const Empty& req) = 0;
};

CapResult<nlohmann::ordered_json> Dispatch(const Deadline& ctx, Provider& provider,
                                           const std::string& method, std::string_view payload);
// A std::any gives its content back only as the exact type stored in it. A SetVolume therefore
// cannot be read as an AdjustVolume, although both hold a single double.
CapResult<std::any> DispatchTyped(const Deadline& ctx, Provider& provider,
                                  const std::string& method, const std::any& request);

class Client {
 public:
  // Keeps only the address of the transport, so the transport must outlive the client and its
  // copies.
  explicit Client(Transport& transport) : transport_(&transport) {}
  CapResult<Empty> AdjustVolume(const Deadline& ctx, const media::AdjustVolume& req);
  // The default argument lets callers write GetPlayback(ctx) without building an Empty.
  CapResult<Playback> GetPlayback(const Deadline& ctx, const Empty& req = {});
  CapResult<Track> GetTrack(const Deadline& ctx, const Empty& req = {});
  CapResult<Volume> GetVolume(const Deadline& ctx, const Empty& req = {});
  CapResult<Empty> Next(const Deadline& ctx, const Empty& req = {});
  CapResult<Empty> Pause(const Deadline& ctx, const Empty& req = {});
  CapResult<Empty> Play(const Deadline& ctx, const Empty& req = {});
  CapResult<Empty> Previous(const Deadline& ctx, const Empty& req = {});
  CapResult<Empty> SetMute(const Deadline& ctx, const Mute& req);
  CapResult<Empty> SetVolume(const Deadline& ctx, const media::SetVolume& req);
  CapResult<Empty> TogglePlayback(const Deadline& ctx, const Empty& req = {});

 private:
  // Not owned. A pointer instead of a reference keeps the client assignable.
  Transport* transport_;
};

}  // namespace padwire::capabilities::media
