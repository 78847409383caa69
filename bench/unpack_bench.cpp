// Memory of unpacking one plugin package whose single file entry expands to N MiB (default
// 500, within the plan's 512 MiB limit) from a package of about half a MiB, as an install
// commit unpacks it into its staging folder. Prints one JSON object with the package size
// and the peak resident memory (VmHWM) before and after unpacking.
//
//   unpack_bench [--mib N]
#include <zlib.h>

#include <QByteArray>
#include <QTemporaryDir>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "app/plugininstall/plugin_installer.h"
#include "bench/peak_rss.h"

namespace {

// Zip fields are little-endian: 0x1234 is written as 34 12.
void Put16(QByteArray& out, uint16_t v) { out.append(char(v & 0xff)).append(char(v >> 8)); }
void Put32(QByteArray& out, uint32_t v) {
  Put16(out, uint16_t(v & 0xffff));
  Put16(out, uint16_t(v >> 16));
}

// `crc` and `size` describe the data before compression, as the zip headers require; the packed
// size is taken from `deflated`.
struct Entry {
  std::string name;
  QByteArray deflated;
  uint32_t crc = 0;
  uint32_t size = 0;
};

// `size` zero bytes, deflated a slice at a time so that the bench never holds them.
Entry Zeros(const std::string& name, uint32_t size) {
  // crc32_z with a null buffer returns the starting value, which the loop then carries from slice
  // to slice.
  Entry e{name, {}, uint32_t(crc32_z(0, nullptr, 0)), size};
  z_stream zs{};
  // Negative window bits give a raw deflate stream without zlib's header and trailer, the form a
  // zip entry holds.
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  static const char zeros[1 << 16] = {};
  char out[1 << 16];
  // Has no condition, so that a size of 0 still makes one pass and finishes the stream. For
  // 100,000 bytes the slices are 65,536 and 34,464, the second with Z_FINISH.
  for (uint32_t left = size;;) {
    const uint32_t n = left < sizeof zeros ? left : uint32_t(sizeof zeros);
    e.crc = uint32_t(crc32_z(e.crc, reinterpret_cast<const Bytef*>(zeros), n));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros));
    zs.avail_in = n;
    left -= n;
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    // A full output buffer means deflate may have more to give, so it is called again until it
    // leaves room. Only then is the slice used up and `next_in` free to be reset.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(out);
      zs.avail_out = sizeof out;
      deflate(&zs, flush);
      e.deflated.append(out, qsizetype(sizeof out - zs.avail_out));
    } while (zs.avail_out == 0);
    if (flush == Z_FINISH) break;
  }
  deflateEnd(&zs);
  return e;
}

Entry Stored(const std::string& name, const std::string& data) {
  Entry e;
  e.name = name;
  e.size = uint32_t(data.size());
  e.crc = uint32_t(crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
  // Deflated as well, in one go: it is small.
  uLongf bound = compressBound(uLong(data.size())) + 64;
  // The bound plus some slack lets the single Z_FINISH call complete; the unused tail, counted by
  // `avail_out`, is cut off afterwards.
  QByteArray out(qsizetype(bound), Qt::Uninitialized);
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = uInt(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(qsizetype(out.size() - zs.avail_out));
  deflateEnd(&zs);
  e.deflated = out;
  return e;
}

// Writes each entry's local header and data to `out` while collecting its central directory record
// in `dir`, then appends the directory and the end record. Sizes and offsets are 32-bit fields and
// the entry count is 16-bit, which limits what may be passed in.
QByteArray Zip(const std::vector<Entry>& entries) {
  QByteArray out, dir;
  for (const Entry& e : entries) {
    // Taken before the local header is written, because the directory must point at the header and
    // not at the data.
    const uint32_t offset = uint32_t(out.size());
    Put32(out, 0x04034b50);
    // Version needed 2.0, no flags, method 8 (deflate), then time and date left at zero.
    Put16(out, 20), Put16(out, 0), Put16(out, 8), Put16(out, 0), Put16(out, 0);
    Put32(out, e.crc), Put32(out, uint32_t(e.deflated.size())), Put32(out, e.size);
    Put16(out, uint16_t(e.name.size())), Put16(out, 0);
    out.append(e.name.data(), qsizetype(e.name.size())).append(e.deflated);
    Put32(dir, 0x02014b50);
    Put16(dir, 0x031e), Put16(dir, 20), Put16(dir, 0), Put16(dir, 8), Put16(dir, 0), Put16(dir, 0);
    Put32(dir, e.crc), Put32(dir, uint32_t(e.deflated.size())), Put32(dir, e.size);
    Put16(dir, uint16_t(e.name.size())), Put16(dir, 0), Put16(dir, 0), Put16(dir, 0), Put16(dir, 0);
    // The upper half of the external attributes is the Unix mode, here a regular file with
    // rw-r--r--, so 0100644 becomes 0x81A40000. The 3 in the high byte of 0x031e marks the
    // attributes as Unix ones.
    Put32(dir, 0100644u << 16), Put32(dir, offset);
    dir.append(e.name.data(), qsizetype(e.name.size()));
  }
  const uint32_t dir_offset = uint32_t(out.size());
  out.append(dir);
  Put32(out, 0x06054b50);
  Put16(out, 0), Put16(out, 0), Put16(out, uint16_t(entries.size())),
      Put16(out, uint16_t(entries.size()));
  Put32(out, uint32_t(dir.size())), Put32(out, dir_offset), Put16(out, 0);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t mib = 500;
  for (int i = 1; i + 1 < argc; ++i) {
    // The value becomes a 32-bit byte count through `mib << 20`, so it must stay below 4096; 500
    // gives 524,288,000.
    if (std::strcmp(argv[i], "--mib") == 0) mib = uint32_t(std::stoul(argv[++i]));
  }
  const nlohmann::json manifest = {
      {"id", "com.bench.big"}, {"name", "Big"},       {"version", "1.0.0"},
      {"api_version", 2},      {"entrypoint", "run"}, {"permissions", nlohmann::json::array()},
      {"files", {"data.bin"}}};
  const QByteArray package = Zip({Stored("manifest.json", manifest.dump()),
                                  Stored("run", "#!/bin/sh\n"), Zeros("data.bin", mib << 20)});
  QTemporaryDir dir;
  // Read after the package is built, so that building it is already in this figure. The peak never
  // falls, so the second reading exceeds this one only by what unpacking added on top.
  const double before = bench::PeakRssMiB();
  auto id = kavora::PluginInstaller::InstallZipBytesSync(dir.path(), package);
  const double after = bench::PeakRssMiB();
  if (!id.ok()) {
    std::fprintf(stderr, "unpack_bench: %s\n", id.error().message().c_str());
    return 1;
  }
  nlohmann::json out = {{"entry_mib", mib},
                        {"package_bytes", package.size()},
                        {"peak_rss_mib_before", before},
                        {"peak_rss_mib_after", after}};
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
