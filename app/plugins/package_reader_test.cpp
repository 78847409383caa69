/*
 * Builds zip archives with chosen faults and checks that the reader refuses each one with the
 * expected message. A ForgedZip describes the archive, Forge turns it into bytes, and these go
 * either through ValidatePackageBytes, which covers the route a whole package takes, or straight
 * to DecodePackage and PackageEntryBytes. Lies about the structure must fail while decoding; lies
 * about an entry's content pass that stage and must fail on extraction. Limits are tried at the
 * exact value and one past it, and the peak counter shows how much memory an extraction held.
 */
#include "app/plugins/package_reader.h"

#include <gtest/gtest.h>

#include <functional>

#include "app/plugins/plugin_validation.h"
#include "app/plugins/zip_forger.h"

namespace kavora {
namespace {

using testing::Forge;
using testing::ForgedEntry;
using testing::ForgedZip;

// The entrypoint "run" names the second entry of ValidZip.
const char kManifest[] =
    R"({"api_version":2,"permissions":[],"id":"com.example.echo","name":"Echo",)"
    R"("entrypoint":"run","version":"1.0.0"})";

// The order counts: the tests change the manifest as entry 0 and "run" as entry 1.
ForgedZip ValidZip() {
  ForgedZip zip;
  zip.entries.push_back({.name = "manifest.json", .data = kManifest});
  zip.entries.push_back({.name = "run", .data = "#!/bin/sh\necho hi\n"});
  return zip;
}

// The prefix that validation puts before the reader's own message. An oversized package is
// reported without it, as PackageSizeLimitIsExact shows.
QString NotAZip(const char* message) {
  return QStringLiteral("Not a valid zip/.deckPlugin: ") + message;
}

TEST(PackageReaderTest, ValidPackagePassesAndExtracts) {
  ForgedZip zip = ValidZip();
  zip.comment = "a comment";
  zip.entries.push_back({.name = "bin/", .data = "", .method = 0});
  // At 100000 bytes the stored copy takes two slices, 65536 and 34464, so the output buffer has to
  // grow in between.
  zip.entries.push_back({.name = "bin/data", .data = std::string(100000, 'x'), .method = 0});
  auto archive = DecodePackage(Forge(zip));
  ASSERT_TRUE(archive.ok()) << archive.error().message();
  ASSERT_EQ(archive->entries.size(), 4u);
  EXPECT_FALSE(archive->entries[2].is_file);
  auto run = PackageEntryBytes(*archive, archive->entries[1]);
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_EQ(*run, "#!/bin/sh\necho hi\n");
  auto data = PackageEntryBytes(*archive, archive->entries[3]);
  ASSERT_TRUE(data.ok()) << data.error().message();
  EXPECT_EQ(data->size(), 100000);
  EXPECT_TRUE(ValidatePackageBytes(Forge(zip)).ok);
}

// `forge` edits the valid description before it becomes bytes; `message` is the one error expected
// from it.
struct HostileCase {
  const char* what;
  std::function<void(ForgedZip&)> forge;
  QString message;
};

// Each archive is a valid package with one lie in it.
class HostileArchiveTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileArchiveTest, RefusedWithItsMessage) {
  ForgedZip zip = ValidZip();
  GetParam().forge(zip);
  PluginValidationResult result = ValidatePackageBytes(Forge(zip));
  EXPECT_FALSE(result.ok);
  // Comparing the whole list also shows that no later check adds a second error after the first.
  EXPECT_EQ(result.errors, QStringList{GetParam().message}) << GetParam().what;
  EXPECT_FALSE(result.manifest.has_value());
}

// Adds one entry with the given name and, by default, the mode of a regular file in the upper half
// of the attributes. The lambda copies its arguments because it runs long after this call has
// returned.
auto AddEntry(std::string name, uint32_t attributes = 0100644u << 16) {
  return [name, attributes](ForgedZip& zip) {
    zip.entries.push_back({.name = name, .data = "x", .external_attributes = attributes});
  };
}

// The checksum the reader would compute; flipping one bit of it gives a value that is certain to
// be wrong.
uint32_t Crc(const std::string& s) {
  return uint32_t(crc32(0, reinterpret_cast<const Bytef*>(s.data()), uInt(s.size())));
}

// The rows follow the reader's stages: names, flags and local headers first, then the directory,
// then a manifest that decodes but can't be read. In "header overruns the directory" the first
// header takes 46 + 13 bytes for "manifest.json", and the second gets its 46 and just one of the
// three bytes of "run". It therefore passes the check of the fixed part and fails only after its
// name is added, which gives the truncated message instead of the invalid one.
INSTANTIATE_TEST_SUITE_P(
    Table, HostileArchiveTest,
    ::testing::Values(
        HostileCase{"traversal", AddEntry("../x"), NotAZip(kUnsafeEntry)},
        HostileCase{"traversal inside", AddEntry("a/../../x"), NotAZip(kUnsafeEntry)},
        HostileCase{"absolute", AddEntry("/etc/x"), NotAZip(kUnsafeEntry)},
        HostileCase{"backslash", AddEntry("a\\b"), NotAZip(kUnsafeEntry)},
        HostileCase{"drive", AddEntry("c:x"), NotAZip(kUnsafeEntry)},
        HostileCase{"case duplicate", AddEntry("RUN"), NotAZip(kUnsafeEntry)},
        HostileCase{"duplicate after ./", AddEntry("./run"), NotAZip(kUnsafeEntry)},
        HostileCase{"duplicate after doubled slash",
                    [](ForgedZip& z) {
                      // The names differ as strings, but DuplicateKey drops the empty segment and
                      // both give "a/b".
                      AddEntry("a/b")(z);
                      AddEntry("a//b")(z);
                    },
                    NotAZip(kUnsafeEntry)},
        HostileCase{"NUL in name", AddEntry(std::string("ru\0n2", 5)), NotAZip(kUnsafeEntry)},
        HostileCase{"control byte in name", AddEntry("a\nb"), NotAZip(kUnsafeEntry)},
        HostileCase{"invalid UTF-8", AddEntry("a\xC3("), NotAZip(kUnsafeEntry)},
        HostileCase{"overlong UTF-8 slash",
                    AddEntry("a\xC0\xAF"
                             "b"),
                    NotAZip(kUnsafeEntry)},
        HostileCase{"symbolic link", AddEntry("link", 0120777u << 16), NotAZip(kUnsafeEntry)},
        HostileCase{"encrypted", [](ForgedZip& z) { z.entries[1].flags = 1; },
                    NotAZip(kUnsafeEntry)},
        HostileCase{"unsupported method",
                    [](ForgedZip& z) {
                      // The expected message comes from a check made after the headers are
                      // compared, so both of them must carry this method.
                      z.entries[1].method = 12;
                      z.entries[1].raw = "data";
                    },
                    NotAZip(kUnsupportedMethod)},
        HostileCase{"local name differs", [](ForgedZip& z) { z.entries[1].local_name = "../x"; },
                    NotAZip(kUnsafeEntry)},
        HostileCase{"local method differs", [](ForgedZip& z) { z.entries[1].local_method = 0; },
                    NotAZip(kUnsafeEntry)},
        HostileCase{"local flags differ", [](ForgedZip& z) { z.entries[1].local_flags = 8; },
                    NotAZip(kUnsafeEntry)},
        HostileCase{"local offset wraps 32 bits",
                    [](ForgedZip& z) { z.entries[1].local_offset = 0xFFFFFFF0u; },
                    NotAZip(kUnsafeEntry)},
        HostileCase{"compressed size runs into the directory",
                    [](ForgedZip& z) { z.entries[1].compressed_size = 0xFFFFFFF0u; },
                    NotAZip(kUnsafeEntry)},
        HostileCase{"directory offset plus size wraps 32 bits",
                    [](ForgedZip& z) {
                      // The true sum is 0x100000010, far past the end record; cut to 32 bits it
                      // would be 0x10 and look valid.
                      z.directory_offset = 0xFFFFFFF0u;
                      z.directory_size = 0x20;
                    },
                    NotAZip(kInvalidDirectory)},
        HostileCase{"byte after the comment",
                    [](ForgedZip& z) {
                      // The record announces a comment of one byte but two follow it, so its
                      // computed end is one short of the file's and no end record is found.
                      z.comment = "c";
                      z.trailing = "x";
                    },
                    NotAZip(kMissingDirectory)},
        HostileCase{"fake end record in the comment",
                    [](ForgedZip& z) {
                      // An end record whose own (empty) comment ends the file.
                      std::string fake;
                      testing::Put32(fake, 0x06054b50);
                      // 4 bytes of signature, 16 zeros and a 2-byte comment length make a full
                      // 22-byte record. The backward scan meets this one first, then finds the
                      // real record, whose comment also reaches the end of the file, and refuses
                      // the pair.
                      fake += std::string(16, '\0');
                      testing::Put16(fake, 0);
                      z.comment = "padding" + fake;
                    },
                    NotAZip(kInvalidDirectory)},
        HostileCase{"entry count too high", [](ForgedZip& z) { z.entry_count = 3; },
                    NotAZip(kEntryCountMismatch)},
        HostileCase{"entry count above the limit", [](ForgedZip& z) { z.entry_count = 4097; },
                    NotAZip(kInvalidDirectory)},
        HostileCase{"header overruns the directory",
                    [](ForgedZip& z) { z.directory_size = (46 + 13) + 46 + 1; },
                    NotAZip(kTruncatedDirectory)},
        HostileCase{"garbage left in the directory",
                    [](ForgedZip& z) { z.directory_tail = std::string(50, 'x'); },
                    NotAZip(kInvalidDirectory)},
        HostileCase{"declared sizes over the total",
                    [](ForgedZip& z) {
                      // Each size alone fits the 512 MiB total, but 300 + 300 doesn't, so "b" is
                      // refused while decoding although both hold a single byte.
                      for (const char* name : {"a", "b"}) {
                        z.entries.push_back(
                            {.name = name, .data = "x", .method = 0, .declared_size = 300u << 20});
                      }
                    },
                    NotAZip(kExpandedTooLarge)},
        HostileCase{"manifest CRC lie", [](ForgedZip& z) { z.entries[0].crc = Crc(kManifest) ^ 1; },
                    QStringLiteral("manifest.json is not valid JSON: ") + kEntryMismatch},
        HostileCase{"manifest stored size lie (longer)",
                    [](ForgedZip& z) {
                      // Stored data keeps its real length as the compressed size, so a declared
                      // size one byte smaller makes the copy overflow.
                      z.entries[0].method = 0;
                      z.entries[0].declared_size = uint32_t(strlen(kManifest) - 1);
                    },
                    QStringLiteral("manifest.json is not valid JSON: ") + kEntryOverflow},
        HostileCase{"manifest stored size lie (shorter)",
                    [](ForgedZip& z) {
                      // Here the copy runs through without an overflow, and only the comparison at
                      // the end notices the missing byte.
                      z.entries[0].method = 0;
                      z.entries[0].declared_size = uint32_t(strlen(kManifest) + 1);
                    },
                    QStringLiteral("manifest.json is not valid JSON: ") + kEntryMismatch},
        HostileCase{"manifest one byte over its limit",
                    [](ForgedZip& z) { z.entries[0].declared_size = 1'048'577; },
                    QStringLiteral("manifest.json is not valid JSON: ") + kEntryTooLarge},
        HostileCase{"manifest only under another case",
                    [](ForgedZip& z) { z.entries[0].name = "Manifest.json"; },
                    QStringLiteral("Archive missing manifest.json")}));

TEST(PackageReaderTest, DeflateBombStopsAtTheDeclaredSize) {
  // 16 MiB of zeros deflate to about 16 KiB; the header claims 4 KiB.
  const std::string zeros(16u << 20, '\0');
  ForgedZip zip;
  zip.entries.push_back({.name = "bomb", .data = zeros, .declared_size = 4096});
  auto archive = DecodePackage(Forge(zip));
  // Decoding succeeds because it reads headers only; the false size comes out when the data is
  // inflated.
  ASSERT_TRUE(archive.ok()) << archive.error().message();
  testing::ResetPeakExtractionBytes();
  // The first round of inflate already yields more than 4096 bytes. The sink refuses that chunk
  // whole, before any of it reaches the output buffer.
  auto bytes = PackageEntryBytes(*archive, archive->entries[0]);
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().message(), kEntryOverflow);
  EXPECT_LE(testing::PeakExtractionBytes(), 4096);
}

TEST(PackageReaderTest, NothingIsReservedFromADeclaredSize) {
  // A header claiming 500 MiB in front of a few real bytes.
  ForgedZip zip;
  // 500 MiB stays under both the total and the entry limit, so the claim gets as far as
  // extraction.
  zip.entries.push_back({.name = "liar", .data = "tiny", .method = 0, .declared_size = 500u << 20});
  auto archive = DecodePackage(Forge(zip));
  ASSERT_TRUE(archive.ok()) << archive.error().message();
  for (uint16_t method : {0, 8}) {
    // A copy, because `archive` is replaced in the second round, where the same lie is told with
    // deflated data.
    PackageEntry entry = archive->entries[0];
    if (method == 8) {
      zip.entries[0].method = 8;
      archive = DecodePackage(Forge(zip));
      ASSERT_TRUE(archive.ok());
      entry = archive->entries[0];
    }
    // The peak lasts across extractions on this thread, so it is cleared before each measurement.
    testing::ResetPeakExtractionBytes();
    auto bytes = PackageEntryBytes(*archive, entry);
    ASSERT_FALSE(bytes.ok());
    EXPECT_EQ(bytes.error().message(), kEntryMismatch);
    // Four real bytes need a tiny buffer; one sized from the header would hold 500 MiB and fail
    // here.
    EXPECT_LT(testing::PeakExtractionBytes(), 1 << 20) << "method " << method;
  }
}

TEST(PackageReaderTest, ExtractionChecksSizeAndChecksum) {
  struct Case {
    const char* what;
    ForgedEntry entry;
    int64_t limit;
    const char* message;  // empty: extracts
  };
  const std::string data(3000, 'z');
  // The limit is compared with the declared size before any data is read, so 3000 bytes pass at
  // 3000 and fail at 2999. The first 0xff byte of the last case announces a reserved deflate block
  // type, which makes inflate itself report an error; the stream cut to five bytes gives no such
  // error and is caught by its size.
  const Case cases[] = {
      {"deflated", {.name = "f", .data = data}, kMaxEntryBytes, ""},
      {"stored", {.name = "f", .data = data, .method = 0}, kMaxEntryBytes, ""},
      {"at the limit", {.name = "f", .data = data}, 3000, ""},
      {"one byte over the limit", {.name = "f", .data = data}, 2999, kEntryTooLarge},
      {"stored CRC lie",
       {.name = "f", .data = data, .method = 0, .crc = 7},
       kMaxEntryBytes,
       kEntryMismatch},
      {"deflated CRC lie", {.name = "f", .data = data, .crc = 7}, kMaxEntryBytes, kEntryMismatch},
      {"deflated stream cut short",
       {.name = "f", .data = data, .raw = testing::RawDeflate(data).substr(0, 5)},
       kMaxEntryBytes,
       kEntryMismatch},
      {"deflated expands past its size",
       {.name = "f", .data = data, .declared_size = 2000},
       kMaxEntryBytes,
       kEntryOverflow},
      {"not deflate data",
       {.name = "f", .data = data, .raw = std::string(40, '\xff')},
       kMaxEntryBytes,
       kEntryMismatch},
  };
  for (const auto& c : cases) {
    ForgedZip zip;
    zip.entries.push_back(c.entry);
    auto archive = DecodePackage(Forge(zip));
    // Every case has to decode, so that the message checked below can come only from extraction.
    ASSERT_TRUE(archive.ok()) << c.what << ": " << archive.error().message();
    auto bytes = PackageEntryBytes(*archive, archive->entries[0], c.limit);
    if (*c.message == '\0') {
      ASSERT_TRUE(bytes.ok()) << c.what << ": " << bytes.error().message();
      EXPECT_EQ(bytes->toStdString(), data) << c.what;
    } else {
      ASSERT_FALSE(bytes.ok()) << c.what;
      EXPECT_EQ(bytes.error().message(), c.message) << c.what;
    }
  }
}

TEST(PackageReaderTest, EntryLimitIsExact) {
  ForgedZip zip;
  for (int i = 0; i < kMaxPackageEntries; ++i) {
    // Each name is different, since a repeated one would be refused as a duplicate before the
    // limit mattered.
    zip.entries.push_back({.name = "f" + std::to_string(i), .data = "", .method = 0});
  }
  auto at_limit = DecodePackage(Forge(zip));
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().message();
  EXPECT_EQ(int(at_limit->entries.size()), kMaxPackageEntries);
  zip.entries.push_back({.name = "one-more", .data = "", .method = 0});
  // A count of 4097 is over the maximum, so WalkDirectory refuses it before it looks at a single
  // header.
  auto over = DecodePackage(Forge(zip));
  ASSERT_FALSE(over.ok());
  // The 16-bit count wraps to 1, so the walk finds more headers than the count allows.
  EXPECT_EQ(over.error().message(), kInvalidDirectory);
}

TEST(PackageReaderTest, PackageSizeLimitIsExact) {
  // At the limit the bytes are read (and found not to be a zip); one more is refused first.
  QByteArray bytes(kMaxPackageBytes, '\0');
  // Zeros contain no end record signature, so the search runs through its whole window and finds
  // nothing.
  EXPECT_EQ(ValidatePackageBytes(bytes).errors, QStringList{NotAZip(kMissingDirectory)});
  bytes.append('\0');
  EXPECT_EQ(ValidatePackageBytes(bytes).errors, QStringList{kPackageTooLarge});
  EXPECT_EQ(DecodePackage(bytes).error().message(), kPackageTooLarge);
}

TEST(PackageReaderTest, DirectoryWalkAloneFindsTheEndRecord) {
  EXPECT_EQ(CheckDirectoryBounds(QByteArray()).message(), kMissingDirectory);
  // One byte short of the 22 that an end record needs, so the search loop never starts.
  EXPECT_EQ(CheckDirectoryBounds(QByteArray(21, 'x')).message(), kMissingDirectory);
  // An archive without entries is valid: the directory is empty, and the count of 0 matches the
  // headers found.
  EXPECT_TRUE(CheckDirectoryBounds(Forge(ForgedZip{})).ok());
  ForgedZip long_comment = ValidZip();
  // The longest comment the 16-bit length allows puts the end record at the very first offset of
  // the search window; a window one byte smaller would miss it.
  long_comment.comment = std::string(65535, 'c');
  EXPECT_TRUE(CheckDirectoryBounds(Forge(long_comment)).ok());
}

}  // namespace
}  // namespace kavora
