// The library's own version, the host (desktop app) version and the comparison of
// dotted versions used by pairing, session replies, the Bonjour records and the plugin
// loader's version ranges.
#pragma once

#include <string>
#include <string_view>

namespace padwire::compat {

// The library version, fixed at build.
inline constexpr std::string_view kVersion = "1.5.0";
// The host's default version and the client versions it asks of a phone.
inline constexpr std::string_view kDefaultHostVersion = "1.5.0";
inline constexpr std::string_view kMinClientVersion = "1.5.0";
inline constexpr std::string_view kRecommendedClientVersion = "1.5.0";

// Sets the process-wide host version; an empty text restores "1.5.0".
void SetHostVersion(std::string_view version);
std::string HostVersionRuntime();

struct VersionParts {
  long long major = 0;
  long long minor = 0;
  long long patch = 0;
};

// Reads "v1.2.3-beta+build" leniently: white space trimmed, one leading v/V dropped,
// pre-release and build parts ignored, a missing or unreadable part counts as 0.
VersionParts ParseVersion(std::string_view text);

// -1 when a < b, 0 when equal, 1 when a > b.
int Compare(std::string_view a, std::string_view b);

// True when version >= minimum and version < recommended.
bool NeedsSoftUpdate(std::string_view version, std::string_view minimum,
                     std::string_view recommended);

// True when version >= min (unless min is empty) and version < max (unless max is
// empty).
bool InRange(std::string_view version, std::string_view min, std::string_view max);

}  // namespace padwire::compat
