// A bounded, defensive reader for ".deckPlugin" packages (zip archives). One parser walks
// the directory, checks every entry against its local header and extracts entries
// through a buffer that never grows past the declared size. Only stored and deflated
// entries exist here; the reader is written against zlib directly because a general zip
// library decides too much (zip64, links, encodings, memory) on the caller's behalf.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <vector>

#include "firmware/base/error.h"

namespace kavora {

inline constexpr int64_t kMaxPackageBytes = 268'435'456;
inline constexpr int kMaxPackageEntries = 4'096;
inline constexpr int64_t kMaxExpandedBytes = 536'870'912;
inline constexpr int64_t kMaxEntryBytes = 536'870'912;
inline constexpr int64_t kMaxManifestBytes = 1'048'576;

inline constexpr char kMissingDirectory[] = "Missing zip directory";
inline constexpr char kInvalidDirectory[] = "Invalid or oversized zip directory";
inline constexpr char kTruncatedDirectory[] = "Truncated zip directory";
inline constexpr char kEntryCountMismatch[] = "Zip entry count mismatch";
inline constexpr char kPackageTooLarge[] = "Plugin package exceeds size limits";
inline constexpr char kTooManyEntries[] = "Too many package entries";
inline constexpr char kUnsafeEntry[] = "Unsafe, duplicate or encrypted package entry";
inline constexpr char kUnsupportedMethod[] =
    "Only stored or deflated package entries are supported";
inline constexpr char kExpandedTooLarge[] = "Expanded package exceeds size limits";
inline constexpr char kEntryTooLarge[] = "Package entry exceeds size limit";
inline constexpr char kMissingEntryData[] = "Missing package entry data";
inline constexpr char kEntryOverflow[] = "Expanded entry exceeds declared size";
inline constexpr char kEntryMismatch[] = "Package entry size or checksum mismatch";

struct PackageEntry {
  QString name;  // as both headers give it (they must agree)
  int64_t declared_size = 0;
  int64_t compressed_size = 0;
  uint32_t crc32 = 0;
  uint16_t method = 0;      // 0 stored, 8 deflated
  bool is_file = true;      // false for folder entries (names ending in "/")
  int64_t data_offset = 0;  // of the raw data in the package bytes
};

struct PackageArchive {
  QByteArray bytes;                   // shared, not copied
  std::vector<PackageEntry> entries;  // in directory order
};

// The directory walk: the end record at the very end, the directory before it, the
// headers filling it exactly. Nothing on success.
padwire::Error CheckDirectoryBounds(const QByteArray& bytes);

// Walks and checks the whole archive; every entry that comes back is safe to extract.
padwire::Result<PackageArchive> DecodePackage(const QByteArray& bytes);

// The entry's uncompressed bytes, checked against its declared size and CRC-32. Never
// holds more than the declared size (at most `limit`).
padwire::Result<QByteArray> PackageEntryBytes(const PackageArchive& archive,
                                              const PackageEntry& entry,
                                              int64_t limit = kMaxEntryBytes);

// Streams the entry's uncompressed bytes to `write` in slices of at most 64 KiB, checked
// against its declared size (at most `limit`) and CRC-32 as they pass: nothing is held
// beyond one slice. The error of `write`, or of the checks, ends it; the slices already
// written are then the caller's to discard.
padwire::Error StreamPackageEntry(const PackageArchive& archive, const PackageEntry& entry,
                                  const std::function<padwire::Error(const char*, int64_t)>& write,
                                  int64_t limit = kMaxEntryBytes);

// The first file entry named exactly `name`, or null.
const PackageEntry* FindFileEntry(const PackageArchive& archive, const QString& name);

namespace testing {
// The largest output buffer an extraction on this thread has held since the last reset.
int64_t PeakExtractionBytes();
void ResetPeakExtractionBytes();
}  // namespace testing

}  // namespace kavora
