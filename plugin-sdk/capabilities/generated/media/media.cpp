/*
 * Routes "core.media" calls by looking the method name up in one table instead of a chain of
 * comparisons. Make builds each table entry from a provider method, deducing the request and
 * result records from its signature, so the JSON and the typed route cannot disagree about them.
 * Dispatch and DispatchTyped then only find the entry and run the matching half. The client
 * methods are stamped out by a macro, and their name strings have to match the table's keys.
 */
#include "plugin-sdk/capabilities/generated/media/media.h"

#include <functional>
#include <map>

namespace padwire::capabilities::media {

using nlohmann::json;
using nlohmann::ordered_json;
using internal::Decoded;
using internal::Typed;

void to_json(ordered_json& j, const Empty&) { j = ordered_json::object(); }
// Ignores its input, so methods without arguments accept a payload with extra keys.
void from_json(const json&, Empty&) {}
void to_json(ordered_json& j, const Playback& v) {
  j = ordered_json{{"status", v.status}, {"available", v.available}};
}
void from_json(const json& j, Playback& v) {
  codec::Get(j, "status", v.status);
  codec::Get(j, "available", v.available);
}
void to_json(ordered_json& j, const Track& v) {
  // ordered_json keeps the keys in the order written here, whereas plain json would sort them by
  // name; reordering changes the text that is sent.
  j = ordered_json{{"title", v.title}, {"artist", v.artist}, {"album", v.album},
                   {"app", v.app},     {"available", v.available}};
}
void from_json(const json& j, Track& v) {
  codec::Get(j, "title", v.title);
  codec::Get(j, "artist", v.artist);
  codec::Get(j, "album", v.album);
  codec::Get(j, "app", v.app);
  codec::Get(j, "available", v.available);
}
void to_json(ordered_json& j, const Volume& v) {
  j = ordered_json{{"level", v.level}, {"muted", v.muted}, {"available", v.available}};
}
void from_json(const json& j, Volume& v) {
  codec::Get(j, "level", v.level);
  codec::Get(j, "muted", v.muted);
  codec::Get(j, "available", v.available);
}
void to_json(ordered_json& j, const SetVolume& v) { j = ordered_json{{"level", v.level}}; }
void from_json(const json& j, SetVolume& v) { codec::Get(j, "level", v.level); }
void to_json(ordered_json& j, const AdjustVolume& v) { j = ordered_json{{"delta", v.delta}}; }
void from_json(const json& j, AdjustVolume& v) { codec::Get(j, "delta", v.delta); }
void to_json(ordered_json& j, const Mute& v) { j = ordered_json{{"muted", v.muted}}; }
void from_json(const json& j, Mute& v) { codec::Get(j, "muted", v.muted); }

namespace {

// Both entries share one table: per method, its JSON and typed dispatch.
struct Entry {
  // std::function hides the record types, which lets entries with different requests and results
  // share one map. This half takes no method name; the typed half does, to name the method when
  // the request has the wrong type.
  std::function<CapResult<ordered_json>(const Deadline&, Provider&, std::string_view)> json;
  std::function<CapResult<std::any>(const Deadline&, Provider&, const std::string&,
                                    const std::any&)>
      typed;
};

// Req and Res come from the member pointer: &Provider::SetMute gives Mute and Empty. A row in the
// table therefore needs no types spelled out.
template <typename Req, typename Res>
Entry Make(CapResult<Res> (Provider::*fn)(const Deadline&, const Req&)) {
  // fn is captured by value because both functions live on in the table after Make has returned.
  return Entry{
      [fn](const Deadline& ctx, Provider& p, std::string_view payload) {
        // Calling through a pointer to a virtual method still reaches the override in the concrete
        // provider.
        return Decoded<Req, Res>(payload, [&](const Req& r) { return (p.*fn)(ctx, r); });
      },
      [fn](const Deadline& ctx, Provider& p, const std::string& method, const std::any& req) {
        return Typed<Req, Res>(method, req, [&](const Req& r) { return (p.*fn)(ctx, r); });
      }};
}

// Built on the first call, which C++ makes thread-safe for a local static, and never deleted, so
// it stays usable while other static objects are being destroyed at exit. Keys are matched
// exactly, including case.
const std::map<std::string, Entry>& Table() {
  static const auto* table = new std::map<std::string, Entry>{
      {"getPlayback", Make(&Provider::GetPlayback)},
      {"getTrack", Make(&Provider::GetTrack)},
      {"getVolume", Make(&Provider::GetVolume)},
      {"togglePlayback", Make(&Provider::TogglePlayback)},
      {"play", Make(&Provider::Play)},
      {"pause", Make(&Provider::Pause)},
      {"next", Make(&Provider::Next)},
      {"previous", Make(&Provider::Previous)},
      {"setVolume", Make(&Provider::SetVolume)},
      {"adjustVolume", Make(&Provider::AdjustVolume)},
      {"setMute", Make(&Provider::SetMute)},
  };
  return *table;
}

}  // namespace

CapResult<ordered_json> Dispatch(const Deadline& ctx, Provider& provider,
                                 const std::string& method, std::string_view payload) {
  auto it = Table().find(method);
  // Both Table() calls return the same map, so the iterators can be compared. An unknown name ends
  // here, before the payload is decoded.
  if (it == Table().end()) return UnknownMethod(method);
  return it->second.json(ctx, provider, payload);
}

CapResult<std::any> DispatchTyped(const Deadline& ctx, Provider& provider,
                                  const std::string& method, const std::any& request) {
  auto it = Table().find(method);
  if (it == Table().end()) return UnknownMethod(method);
  // For "setVolume" the request must hold a media::SetVolume; a Mute gives "invalid request type:
  // setVolume".
  return it->second.typed(ctx, provider, method, request);
}

// Arguments are result, C++ method, request record and wire name.
#define PADWIRE_MEDIA_CLIENT(Res, Name, Req, method)                                  \
  CapResult<Res> Client::Name(const Deadline& ctx, const Req& req) {                  \
    return internal::CallDecoded<Res>(transport_, ctx, kCapability, method, req);     \
  }
// AdjustVolume and SetVolume need the media:: prefix for the request, because in a Client method's
// parameter list the plain name means the method. Mute and Empty have no such clash.
PADWIRE_MEDIA_CLIENT(Empty, AdjustVolume, media::AdjustVolume, "adjustVolume")
PADWIRE_MEDIA_CLIENT(Playback, GetPlayback, Empty, "getPlayback")
PADWIRE_MEDIA_CLIENT(Track, GetTrack, Empty, "getTrack")
PADWIRE_MEDIA_CLIENT(Volume, GetVolume, Empty, "getVolume")
PADWIRE_MEDIA_CLIENT(Empty, Next, Empty, "next")
PADWIRE_MEDIA_CLIENT(Empty, Pause, Empty, "pause")
PADWIRE_MEDIA_CLIENT(Empty, Play, Empty, "play")
PADWIRE_MEDIA_CLIENT(Empty, Previous, Empty, "previous")
PADWIRE_MEDIA_CLIENT(Empty, SetMute, Mute, "setMute")
PADWIRE_MEDIA_CLIENT(Empty, SetVolume, media::SetVolume, "setVolume")
PADWIRE_MEDIA_CLIENT(Empty, TogglePlayback, Empty, "togglePlayback")
#undef PADWIRE_MEDIA_CLIENT

}  // namespace padwire::capabilities::media
