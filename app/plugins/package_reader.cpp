/*
 * Turns the bytes of a zip package into a checked list of entries and extracts single entries from
 * it. WalkDirectory finds the one end record and the offset of each central header; DecodePackage
 * then compares each of these with its local header and refuses the whole archive at the first bad
 * entry. Sizes and checksums are still only claims at that point: extraction sends the data,
 * copied or inflated, through an EntrySink that counts and checksums it, and StreamPackageEntry
 * compares the result with the claims at the end.
 */
#include "app/plugins/package_reader.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <functional>
#include <set>

#include "app/plugins/plugin_manifest.h"

namespace kavora {
namespace {

using padwire::Error;

constexpr int64_t kEndRecordSize = 22;
// The archive comment's length is a 16-bit field, so the end record starts at most 22 + 65535 =
// 65557 bytes before the end.
constexpr int64_t kEndSearchWindow = kEndRecordSize + 65'535;
constexpr int64_t kCentralHeaderSize = 46;
constexpr int64_t kLocalHeaderSize = 30;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint16_t kStored = 0;
constexpr uint16_t kDeflated = 8;
constexpr uint16_t kFlagEncrypted = 1u << 0;
constexpr uint16_t kFlagStrongEncryption = 1u << 6;
constexpr uint32_t kFileTypeMask = 0xF000;
constexpr uint32_t kFileTypeLink = 0xA000;
constexpr int64_t kInflateSlice = 1'024;
constexpr int64_t kCopySlice = 65'536;

// Raised by PackageEntryBytes to the largest capacity of its output buffer; per thread, so
// extractions elsewhere don't disturb a measurement.
thread_local int64_t last_peak_bytes = 0;

// Every read goes through here: offsets are 64-bit and checked against the buffer, so a
// field near 2^32 cannot wrap an addition.
class Bytes {
 public:
  explicit Bytes(const QByteArray& bytes)
      : data_(reinterpret_cast<const uint8_t*>(bytes.constData())), size_(bytes.size()) {}
  int64_t size() const { return size_; }
  bool Has(int64_t offset, int64_t length) const {
    return offset >= 0 && length >= 0 && offset <= size_ && length <= size_ - offset;
  }
  // U16, U32 and At do no check of their own: the caller first proves the range, through Has or a
  // bound it already holds.
  uint16_t U16(int64_t at) const { return uint16_t(data_[at] | data_[at + 1] << 8); }
  uint32_t U32(int64_t at) const { return uint32_t(U16(at)) | uint32_t(U16(at + 2)) << 16; }
  const uint8_t* At(int64_t at) const { return data_ + at; }

 private:
  const uint8_t* data_;
  int64_t size_;
};

struct Directory {
  int64_t offset = 0;  // of the first central header
  int64_t size = 0;
  std::vector<int64_t> headers;  // offsets of the central headers, in order
};

bool EndRecordAt(const Bytes& b, int64_t i) {
  // The comment must end exactly where the buffer does, so a single byte after it disqualifies the
  // record.
  return b.U32(i) == kEndSignature && i + kEndRecordSize + b.U16(i + 20) == b.size();
}

padwire::Result<Directory> WalkDirectory(const Bytes& b) {
  const int64_t length = b.size();
  const int64_t lowest = std::max<int64_t>(0, length - kEndSearchWindow);
  int64_t end = -1;
  // With fewer than 22 bytes the start index is negative, the loop doesn't run and the directory
  // counts as missing.
  for (int64_t i = length - kEndRecordSize; i >= lowest; --i) {
    if (EndRecordAt(b, i)) {
      end = i;
      break;
    }
  }
  if (end < 0) return Error(kMissingDirectory);
  // A second record whose comment swallows the first would let another zip tool see a
  // different archive in the same bytes.
  for (int64_t j = end - 1; j >= lowest; --j) {
    if (EndRecordAt(b, j)) return Error(kInvalidDirectory);
  }

  const int64_t count = b.U16(end + 10);
  Directory dir;
  dir.size = b.U32(end + 12);
  dir.offset = b.U32(end + 16);
  // Both 32-bit fields are widened first: 0xFFFFFFF0 + 0x20 stays 0x100000010 and fails, where a
  // 32-bit sum would wrap to 0x10 and pass.
  if (count > kMaxPackageEntries || dir.offset + dir.size > end) return Error(kInvalidDirectory);
  const int64_t limit = dir.offset + dir.size;
  for (int64_t p = dir.offset; p < limit;) {
    if (int64_t(dir.headers.size()) + 1 > kMaxPackageEntries || p + kCentralHeaderSize > limit ||
        b.U32(p) != kCentralSignature) {
      return Error(kInvalidDirectory);
    }
    dir.headers.push_back(p);
    // Steps over the fixed part, then the name, extra field and comment. Each step is at least 46
    // bytes, so the walk ends.
    p += kCentralHeaderSize + b.U16(p + 28) + b.U16(p + 30) + b.U16(p + 32);
    if (p > limit) return Error(kTruncatedDirectory);
  }
  if (int64_t(dir.headers.size()) != count) return Error(kEntryCountMismatch);
  return dir;
}

// A name exactly as stored: valid UTF-8 without NUL or control characters.
std::optional<QString> DecodeName(const uint8_t* data, int64_t length) {
  QByteArray raw(reinterpret_cast<const char*>(data), length);
  QString name = QString::fromUtf8(raw);
  if (name.toUtf8() != raw) return std::nullopt;  // ill-formed sequences were replaced
  for (QChar c : name) {
    if (c.category() == QChar::Other_Control) return std::nullopt;
  }
  return name;
}

// Two names that would land on the same file: same segments, compared without case.
QString DuplicateKey(const QString& name) {
  // Empty segments go, so "a//b" and "a/b" share a key, as do a folder "bin/" and a file "bin";
  // case folding makes "RUN" equal "run".
  QStringList segments = StripDotSlash(name).trimmed().split(u'/', Qt::SkipEmptyParts);
  return segments.join(u'/').normalized(QString::NormalizationForm_C).toCaseFolded();
}

// Where one entry's bytes go: counted against the declared size and checksummed on the
// way, then handed on.
class EntrySink {
 public:
  using Write = std::function<Error(const char*, int64_t)>;
  EntrySink(int64_t limit, Write write) : limit_(limit), write_(std::move(write)) {}
  Error Append(const char* data, int64_t length) {
    // Checked before anything is passed on: a chunk that would cross the limit is refused whole,
    // so `written_` never exceeds `limit_`.
    if (length > limit_ - written_) return Error(kEntryOverflow);
    crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(data), size_t(length));
    written_ += length;
    return write_(data, length);
  }
  int64_t written() const { return written_; }
  uint32_t crc() const { return uint32_t(crc_); }

 private:
  int64_t limit_;
  Write write_;
  int64_t written_ = 0;
  uLong crc_ = crc32_z(0, nullptr, 0);
};

Error Inflate(const uint8_t* raw, int64_t raw_size, EntrySink& sink) {
  z_stream zs{};
  // Negative window bits select raw deflate, the form zip uses, without zlib's own header and
  // checksum.
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return Error(kEntryMismatch);
  std::array<char, kCopySlice> out;
  Error result;
  bool done = false;
  for (int64_t fed = 0; fed < raw_size && !done && !result;) {
    const int64_t slice = std::min(kInflateSlice, raw_size - fed);
    zs.next_in = const_cast<Bytef*>(raw + fed);
    zs.avail_in = uInt(slice);
    fed += slice;
    // A full output buffer can mean that more output is pending although the input is used up, so
    // inflate runs again. If nothing was left after all, it answers Z_BUF_ERROR with no output,
    // which ends this slice and is no failure.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = uInt(out.size());
      int rc = inflate(&zs, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        result = Error(kEntryMismatch);
        break;
      }
      const int64_t produced = int64_t(out.size()) - zs.avail_out;
      if (Error e = sink.Append(out.data(), produced)) {
        result = e;
        break;
      }
      if (rc == Z_STREAM_END) done = true;
      if (rc == Z_BUF_ERROR && produced == 0) break;
    } while (!done && (zs.avail_in > 0 || zs.avail_out == 0));
  }
  // Failures break out of the loops instead of returning, so the zlib state is released here. A
  // stream that stops early also arrives here without an error; the bytes it lacks show up as a
  // size mismatch in StreamPackageEntry.
  inflateEnd(&zs);
  return result;
}

}  // namespace

namespace testing {
int64_t PeakExtractionBytes() { return last_peak_bytes; }
void ResetPeakExtractionBytes() { last_peak_bytes = 0; }
}  // namespace testing

Error CheckDirectoryBounds(const QByteArray& bytes) {
  auto dir = WalkDirectory(Bytes(bytes));
  return dir.ok() ? Error() : dir.error();
}

padwire::Result<PackageArchive> DecodePackage(const QByteArray& bytes) {
  if (bytes.size() > kMaxPackageBytes) return Error(kPackageTooLarge);
  const Bytes b(bytes);
  auto dir = WalkDirectory(b);
  if (!dir.ok()) return dir.error();
  if (int64_t(dir->headers.size()) > kMaxPackageEntries) return Error(kTooManyEntries);

  PackageArchive archive{bytes, {}};
  std::set<QString> seen;
  int64_t total = 0;
  // WalkDirectory has proved that each header, with its variable fields, lies inside the buffer,
  // so the reads at `p` need no further check.
  for (int64_t p : dir->headers) {
    const uint16_t flags = b.U16(p + 8);
    const uint16_t method = b.U16(p + 10);
    const uint16_t name_length = b.U16(p + 28);
    const uint32_t attributes = b.U32(p + 38);
    const int64_t local = b.U32(p + 42);
    PackageEntry e;
    e.crc32 = b.U32(p + 16);
    e.compressed_size = b.U32(p + 20);
    e.declared_size = b.U32(p + 24);
    e.method = method;

    // The local header must agree with the directory, and its data must lie wholly
    // before the directory, or two readers could see two different files.
    bool local_ok = b.Has(local, kLocalHeaderSize) && local + kLocalHeaderSize <= dir->offset &&
                    b.U32(local) == kLocalSignature && b.U16(local + 6) == flags &&
                    b.U16(local + 8) == method && b.U16(local + 26) == name_length;
    if (local_ok) {
      // The extra field's length is taken from the local header, as it may differ from the
      // directory's. A local header at 0 with a 13-byte name and no extra field puts the data at
      // 30 + 13 = 43.
      e.data_offset = local + kLocalHeaderSize + name_length + b.U16(local + 28);
      // The order matters: the first comparison proves that the local name lies inside the buffer
      // before std::equal reads it.
      local_ok =
          e.data_offset + e.compressed_size <= dir->offset &&
          std::equal(b.At(p + kCentralHeaderSize), b.At(p + kCentralHeaderSize + name_length),
                     b.At(local + kLocalHeaderSize));
    }
    std::optional<QString> name =
        local_ok ? DecodeName(b.At(local + kLocalHeaderSize), name_length) : std::nullopt;
    // The upper 16 bits of the attributes hold a Unix file mode; 0120777 is 0xA1FF and masks to
    // 0xA000, a symbolic link.
    const bool link = ((attributes >> 16) & kFileTypeMask) == kFileTypeLink;
    const bool encrypted = (flags & (kFlagEncrypted | kFlagStrongEncryption)) != 0;
    // The key is inserted as part of the test, after the name has passed; insertion fails if an
    // earlier entry has the same key.
    if (!name || !IsSafeRelativePath(*name) || !seen.insert(DuplicateKey(*name)).second || link ||
        encrypted) {
      return Error(kUnsafeEntry);
    }
    if (method != kStored && method != kDeflated) return Error(kUnsupportedMethod);
    // `total` never passes the maximum, so the subtraction can't go negative. After a 300 MiB
    // entry, 212 MiB of the 512 remain for the others.
    if (e.declared_size > kMaxExpandedBytes - total) return Error(kExpandedTooLarge);
    total += e.declared_size;
    e.name = *name;
    e.is_file = !name->endsWith(u'/');
    archive.entries.push_back(std::move(e));
  }
  return archive;
}

Error StreamPackageEntry(const PackageArchive& archive, const PackageEntry& entry,
                         const std::function<Error(const char*, int64_t)>& write, int64_t limit) {
  if (entry.declared_size < 0 || entry.declared_size > limit) return Error(kEntryTooLarge);
  const Bytes b(archive.bytes);
  // The range is checked again because a caller may pass an entry that it filled in or changed
  // itself.
  if (!b.Has(entry.data_offset, entry.compressed_size)) return Error(kMissingEntryData);
  const uint8_t* raw = b.At(entry.data_offset);
  EntrySink sink(entry.declared_size, write);
  if (entry.method == kDeflated) {
    if (Error e = Inflate(raw, entry.compressed_size, sink)) return e;
  } else if (entry.method == kStored) {
    for (int64_t at = 0; at < entry.compressed_size; at += kCopySlice) {
      const int64_t slice = std::min(kCopySlice, entry.compressed_size - at);
      if (Error e = sink.Append(reinterpret_cast<const char*>(raw + at), slice)) return e;
    }
  } else {
    return Error(kUnsupportedMethod);
  }
  // The sink stops only data that is too long; data that is too short is caught here.
  if (sink.written() != entry.declared_size || sink.crc() != entry.crc32) {
    return Error(kEntryMismatch);
  }
  return Error();
}

padwire::Result<QByteArray> PackageEntryBytes(const PackageArchive& archive,
                                              const PackageEntry& entry, int64_t limit) {
  // Grows with the data, never past the declared size.
  QByteArray out;
  Error e = StreamPackageEntry(
      archive, entry,
      [&out, &entry](const char* data, int64_t length) {
        // Capacity doubles up to the declared size. For 100000 bytes in two slices it reserves
        // 65536, then min(131072, 100000) = 100000. The sink has already refused anything longer,
        // so the cap never falls below what is needed.
        if (out.size() + length > out.capacity()) {
          int64_t grown = std::max<int64_t>(out.size() + length, 2 * int64_t(out.capacity()));
          out.reserve(std::min(grown, entry.declared_size));
        }
        out.append(data, length);
        last_peak_bytes = std::max<int64_t>(last_peak_bytes, out.capacity());
        return Error();
      },
      limit);
  if (e) return e;
  return out;
}

const PackageEntry* FindFileEntry(const PackageArchive& archive, const QString& name) {
  for (const auto& e : archive.entries) {
    // The result points into `archive.entries` and is valid only while that vector lives
    // unchanged.
    if (e.is_file && e.name == name) return &e;
  }
  return nullptr;
}

}  // namespace kavora
