// Builds zip archives for tests, honest or lying: every header field the reader checks
// can be overridden.
#pragma once

#include <zlib.h>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kavora::testing {

// Describes one archive member. With only name and data set, Forge writes two headers that agree
// with each other and with the contents; a set optional replaces the derived value. The local
// name, method and flags change the local header alone, so it contradicts the directory, while
// declared_size, crc and compressed_size go into both.
struct ForgedEntry {
  std::string name;
  std::string data;  // uncompressed contents
  uint16_t method = 8;
  uint16_t flags = 0;
  // The upper 16 bits hold the Unix mode: 0100644 is a regular file with rw-r--r--, which gives
  // 0x81A40000.
  uint32_t external_attributes = 0100644u << 16;
  // Overrides of what the headers claim.
  std::optional<std::string> local_name = std::nullopt;
  std::optional<uint16_t> local_method = std::nullopt;
  std::optional<uint16_t> local_flags = std::nullopt;
  std::optional<uint32_t> declared_size = std::nullopt;
  std::optional<uint32_t> crc = std::nullopt;
  std::optional<uint32_t> compressed_size = std::nullopt;
  std::optional<uint32_t> local_offset = std::nullopt;
  // The crc and the uncompressed size still come from data, so they can contradict these bytes;
  // the compressed size follows raw.
  std::optional<std::string> raw =
      std::nullopt;  // the stored bytes, in place of compressing `data`
};

struct ForgedZip {
  std::vector<ForgedEntry> entries;
  std::string comment = "";
  std::optional<uint16_t> entry_count = std::nullopt;
  std::optional<uint32_t> directory_offset = std::nullopt;
  std::optional<uint32_t> directory_size = std::nullopt;
  // Counted in the directory's size but not in its entry count.
  std::string directory_tail = "";  // bytes appended inside the directory
  std::string trailing = "";        // bytes after the end record's comment
};

// Negative window bits make zlib leave out its own header and checksum trailer, since a zip member
// holds a bare deflate stream.
inline std::string RawDeflate(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  // deflateBound gives room for the worst case, so the single Z_FINISH call below can complete;
  // total_out then trims the rest.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = uInt(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Writes the low byte first, as zip fields need: 0x0314 becomes 14 03. Bits above the low 16 are
// dropped.
inline void Put16(std::string& s, uint32_t v) {
  s.push_back(char(v & 0xFF));
  s.push_back(char((v >> 8) & 0xFF));
}
inline void Put32(std::string& s, uint32_t v) {
  Put16(s, v & 0xFFFF);
  Put16(s, v >> 16);
}

inline QByteArray Forge(const ForgedZip& zip) {
  std::string out, directory;
  for (const auto& e : zip.entries) {
    std::string deflated;
    if (!e.raw && e.method == 8) deflated = RawDeflate(e.data);
    // Refers to an existing string in each case; deflated is declared outside the expression so
    // that it outlives it.
    const std::string& raw = e.raw ? *e.raw : e.method == 8 ? deflated : e.data;
    const uint32_t crc = e.crc ? *e.crc
                               : uint32_t(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()),
                                                uInt(e.data.size())));
    const uint32_t size = e.declared_size.value_or(uint32_t(e.data.size()));
    const uint32_t compressed = e.compressed_size.value_or(uint32_t(raw.size()));
    const std::string local_name = e.local_name.value_or(e.name);
    // Taken before the local header is appended, so by default it is where this entry's signature
    // begins.
    const uint32_t offset = e.local_offset.value_or(uint32_t(out.size()));
    Put32(out, 0x04034b50);
    Put16(out, 20);
    Put16(out, e.local_flags.value_or(e.flags));
    Put16(out, e.local_method.value_or(e.method));
    Put32(out, 0);  // time and date
    Put32(out, crc);
    Put32(out, compressed);
    Put32(out, size);
    Put16(out, uint32_t(local_name.size()));
    Put16(out, 0);
    out += local_name;
    out += raw;

    Put32(directory, 0x02014b50);
    Put16(directory, 0x0314);  // made by Unix
    Put16(directory, 20);
    Put16(directory, e.flags);
    Put16(directory, e.method);
    Put32(directory, 0);
    Put32(directory, crc);
    Put32(directory, compressed);
    Put32(directory, size);
    Put16(directory, uint32_t(e.name.size()));
    Put16(directory, 0);
    Put16(directory, 0);
    Put16(directory, 0);  // disk
    Put16(directory, 0);  // internal attributes
    Put32(directory, e.external_attributes);
    Put32(directory, offset);
    directory += e.name;
  }
  directory += zip.directory_tail;
  // At this point out ends after the last entry's bytes, which is where the directory is about to
  // go.
  const uint32_t directory_offset = uint32_t(out.size());
  out += directory;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  // Written twice below, for this disk and for the whole archive, which agree in a single-disk
  // file.
  const uint16_t count = zip.entry_count.value_or(uint16_t(zip.entries.size()));
  Put16(out, count);
  Put16(out, count);
  Put32(out, zip.directory_size.value_or(uint32_t(directory.size())));
  Put32(out, zip.directory_offset.value_or(directory_offset));
  Put16(out, uint32_t(zip.comment.size()));
  out += zip.comment;
  out += zip.trailing;
  return QByteArray(out.data(), qsizetype(out.size()));
}

}  // namespace kavora::testing

// Readable Qt texts in GoogleTest failure messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList& list, std::ostream* os) {
  *os << '{';
  for (const auto& s : list) *os << ' ' << '"' << s.toStdString() << '"';
  *os << " }";
}
