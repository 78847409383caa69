/*
 * Parses dotted versions into three numbers, compares them, and keeps one process-wide host
 * version text. Range and update checks go through Compare, which parses both sides afresh, so
 * malformed text is never an error but counts as zeros. The host version is the only shared state
 * and sits behind a reader-writer lock.
 */
#include "firmware/compat/compat.h"

#include <charconv>
#include <mutex>
#include <shared_mutex>

namespace padwire::compat {
namespace {

std::shared_mutex mu;
// The caller holds `mu`, shared for reading or exclusive for writing. The local static is built on
// first use, so it is ready whenever the first call comes.
std::string& HostVersionLocked() {
  static std::string host_version(kDefaultHostVersion);
  return host_version;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

long long ReadPart(std::string_view part) {
  long long value = 0;
  const char* first = part.data();
  const char* last = part.data() + part.size();
  auto [end, ec] = std::from_chars(first, last, value, 10);
  // The whole part must be digits: "2x" gives 0, not 2. An empty part and a number too large for
  // long long also give 0.
  if (ec != std::errc() || end != last || part.empty()) return 0;
  return value;
}

}  // namespace

void SetHostVersion(std::string_view version) {
  std::unique_lock lock(mu);
  HostVersionLocked() = version.empty() ? std::string(kDefaultHostVersion) : std::string(version);
}

std::string HostVersionRuntime() {
  // The return value is copied while the lock is held, so a later SetHostVersion cannot change it.
  std::shared_lock lock(mu);
  return HostVersionLocked();
}

VersionParts ParseVersion(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  // Cuts before splitting at dots, so the dot in "1.5.0+build.7" adds no part.
  if (size_t cut = text.find_first_of("-+"); cut != std::string_view::npos) {
    text = text.substr(0, cut);
  }
  long long parts[3] = {0, 0, 0};
  for (int k = 0; k < 3 && !text.empty(); ++k) {
    size_t dot = text.find('.');
    parts[k] = ReadPart(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return VersionParts{parts[0], parts[1], parts[2]};
}

int Compare(std::string_view a, std::string_view b) {
  VersionParts pa = ParseVersion(a);
  VersionParts pb = ParseVersion(b);
  const long long left[3] = {pa.major, pa.minor, pa.patch};
  const long long right[3] = {pb.major, pb.minor, pb.patch};
  // The first differing part decides, by number and not by text: 1.10.0 is above 1.9.9 because 10
  // > 9.
  for (int k = 0; k < 3; ++k) {
    if (left[k] < right[k]) return -1;
    if (left[k] > right[k]) return 1;
  }
  return 0;
}

// A version below the minimum gives false too, so false alone does not mean up to date.
bool NeedsSoftUpdate(std::string_view version, std::string_view minimum,
                     std::string_view recommended) {
  return Compare(version, minimum) >= 0 && Compare(version, recommended) < 0;
}

bool InRange(std::string_view version, std::string_view min, std::string_view max) {
  if (!min.empty() && Compare(version, min) < 0) return false;
  if (!max.empty() && Compare(version, max) >= 0) return false;
  return true;
}

}  // namespace padwire::compat
