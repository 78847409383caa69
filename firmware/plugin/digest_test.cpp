/*
 * Tests the package digest, the reading of the approvals file and the check that remembers a
 * match. The DigestTest fixture writes a small plugin folder; its tests edit files there and
 * compare digests with each other or with a hash built by hand from the line format. The
 * ApprovalsTest cases cover where the approvals file lies, how its text is parsed and which
 * digests an entry approves. The two ApprovalCheck tests join both halves: they write an approvals
 * file for the fixture's package and call Matches repeatedly.
 */
#include "firmware/plugin/digest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "firmware/plugin/manifest.h"
#include "firmware/plugin/test_plugins_dir.h"

namespace padwire::plugin {
namespace {

using testing::TestPluginsDir;

// Computes the expected values apart from the code under test, with its own hex step: the high
// half of a byte goes first, so 0xaf becomes "af".
std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

// SetUp writes a manifest, a program, one resource and a config. By default Digest() covers the
// manifest and "run" alone; "lib/a.txt" and "config.json" come into play only when a test names
// them.
class DigestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = t_.plugins() + "/p";
    TestPluginsDir::Write(dir_ + "/manifest.json", "{\"id\":\"p\"}");
    TestPluginsDir::Write(dir_ + "/run", "#!/bin/sh\n");
    TestPluginsDir::Write(dir_ + "/lib/a.txt", "a");
    TestPluginsDir::Write(dir_ + "/config.json", "{}");
  }
  Result<std::string> Digest(const std::string& entry = "run", const std::string& config = "",
                             const std::vector<std::string>& files = {}) {
    return PackageDigest(dir_, entry, config, files);
  }
  TestPluginsDir t_;
  std::string dir_;
};

TEST_F(DigestTest, LinesAreSortedPathNulHashNewline) {
  // The NUL is appended as a char, since a C string literal would end there. "manifest.json" comes
  // first because 'm' sorts before 'r'.
  std::string text = std::string("manifest.json") + '\0' + Sha256Hex("{\"id\":\"p\"}") + "\n" +
                     "run" + '\0' + Sha256Hex("#!/bin/sh\n") + "\n";
  auto d = Digest();
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(*d, Sha256Hex(text));
}

TEST_F(DigestTest, SpellingsOfTheSamePackageAgree) {
  auto base = Digest("run", "", {"lib/a.txt"});
  ASSERT_TRUE(base.ok());
  EXPECT_EQ(*Digest("./run", "", {"./lib/a.txt"}), *base);
  EXPECT_EQ(*Digest("run", "", {"lib/a.txt", "manifest.json", "run", "lib/a.txt"}), *base);
  // The config is left out even when listed, but never the manifest or the program.
  EXPECT_EQ(*Digest("run", "config.json", {"lib/a.txt", "config.json"}), *base);
  // Naming "lib/a.txt" as the config drops it from the list, which leaves the two lines that
  // Digest("run") has.
  EXPECT_EQ(*Digest("run", "./lib/a.txt", {"lib/a.txt"}), *Digest("run"));
  EXPECT_EQ(*Digest("run", "run", {"lib/a.txt"}), *base);
  EXPECT_EQ(*Digest("run", "manifest.json", {"lib/a.txt"}), *base);
}

TEST_F(DigestTest, EditsChangeTheDigestExceptTheConfig) {
  // The config is listed as a file too, so the first comparison shows that Digest leaves it out,
  // not merely that it was never given.
  const std::vector<std::string> files = {"lib/a.txt", "config.json"};
  auto before = Digest("run", "config.json", files);
  ASSERT_TRUE(before.ok());
  TestPluginsDir::Write(dir_ + "/config.json", "{\"changed\":true}");
  EXPECT_EQ(*Digest("run", "config.json", files), *before);
  for (const char* file : {"manifest.json", "run", "lib/a.txt"}) {
    SCOPED_TRACE(file);
    const std::string path = dir_ + "/" + file;
    const std::string old = TestPluginsDir::Read(path);
    TestPluginsDir::Write(path, old + " ");
    EXPECT_NE(*Digest("run", "config.json", files), *before);
    // Puts the old contents back, so the next round differs from `before` in its own file alone.
    TestPluginsDir::Write(path, old);
  }
}

TEST_F(DigestTest, ExeFallbackKeepsTheListedPath) {
  std::filesystem::rename(dir_ + "/run", dir_ + "/run.exe");
  std::string text = std::string("manifest.json") + '\0' + Sha256Hex("{\"id\":\"p\"}") + "\n" +
                     "run" + '\0' + Sha256Hex("#!/bin/sh\n") + "\n";
  // The line still says "run", so renaming the program to "run.exe" leaves the digest as it was.
  EXPECT_EQ(*Digest(), Sha256Hex(text));
  // Only for the entrypoint, and only without an extension.
  TestPluginsDir::Write(dir_ + "/tool.exe", "x");
  // "tool.exe" exists, yet the listed file "tool" gets no second try. "run.sh" gets none either,
  // because it already has an extension.
  EXPECT_FALSE(Digest("run", "", {"tool"}).ok());
  TestPluginsDir::Write(dir_ + "/run.sh.exe", "x");
  EXPECT_FALSE(Digest("run.sh").ok());
}

TEST_F(DigestTest, UnsafePathsAreRefusedBeforeAnyFileIsRead) {
  // Digest strips the first "./" from "./a/./b" and then refuses the "." segment left in "a/./b".
  // "a/" fails on its empty last segment. The string with the NUL needs its length spelled out, or
  // it would end after "a".
  const std::vector<std::string> unsafe = {
      "/etc/x", "a/../b", "a//b", "a/",   "./a/./b",
      "c:x",    "..",     "../x", "a\\b", std::string("a\0b", 3),
      "a/.",    "."};
  for (const auto& path : unsafe) {
    SCOPED_TRACE(path);
    auto d = Digest("missing-entrypoint", "", {path});
    ASSERT_FALSE(d.ok());
    if (path == ".") {
      // Normal form; fails later as not a regular file (after the missing entrypoint).
      continue;
    }
    EXPECT_EQ(d.error().message(), kUnsafePackagePath);
  }
  EXPECT_EQ(Digest("").error().message(), kUnsafePackagePath);
}

TEST_F(DigestTest, EmptyFileEntryIsTheAbsentConfig) {
  // With no config, "" equals the config path and is skipped. Once a config is named, the empty
  // entry stays in the list and fails the path check.
  EXPECT_EQ(*Digest("run", "", {""}), *Digest());
  EXPECT_EQ(Digest("run", "config.json", {""}).error().message(), kUnsafePackagePath);
}

TEST_F(DigestTest, LinksAndMissingFiles) {
  ASSERT_EQ(::symlink("run", (dir_ + "/link").c_str()), 0);
  // The target lies inside the package, but lstat sees the link itself, so it is refused all the
  // same.
  EXPECT_EQ(Digest("run", "", {"link"}).error().message(), kNotRegularFile);

  std::filesystem::create_directories(t_.root() + "/outside");
  TestPluginsDir::Write(t_.root() + "/outside/secret", "s");
  ASSERT_EQ(::symlink((t_.root() + "/outside").c_str(), (dir_ + "/sub").c_str()), 0);
  // To lstat "secret" is a regular file, because it follows the link "sub" on the way; the
  // comparison of resolved paths is what refuses it.
  EXPECT_EQ(Digest("run", "", {"sub/secret"}).error().message(), kEscapesPackage);

  std::filesystem::create_directories(dir_ + "/folder");
  EXPECT_EQ(Digest("run", "", {"folder"}).error().message(), kNotRegularFile);

  auto missing = Digest("run", "", {"gone.txt"});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("gone.txt"), std::string::npos);
  EXPECT_NE(missing.error().message().find("No such file"), std::string::npos);
}

// Manifests and the approvals file come from whoever can write the plugins folder; one
// nested this deeply would take the host down when its values are copied.
TEST(PluginFilesTest, DeeplyNestedFilesAreRefused) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const struct {
    const char* name;
    std::function<Error(const std::string&)> parse;
  } readers[] = {
      {"manifest", [](const std::string& text) { return ParseManifest(text).error(); }},
      {"approvals", [](const std::string& text) { return ParseApprovals(text).error(); }},
  };
  for (const auto& r : readers) {
    // The second text puts the same nesting under a key, so a limit that looked only at a
    // top-level array would not be enough.
    for (const std::string& text : {deep, R"({"id":"x","files":)" + deep + "}"}) {
      SCOPED_TRACE(std::string(r.name) + " " + text.substr(0, 10));
      EXPECT_EQ(r.parse(text).message(), "json nested too deeply");
    }
  }
}

TEST(ApprovalsTest, PathAndReading) {
  const std::pair<const char*, const char*> paths[] = {
      {"/a/b/plugins", "/a/b/plugin-grants.json"},
      {"/a/b/plugins/", "/a/b/plugin-grants.json"},
      {"plugins", "./plugin-grants.json"},
      {"x/plugins", "x/plugin-grants.json"},
      // The folder named "." or ".." has its parent further up, not beside it.
      {".", "../plugin-grants.json"},
      {"./", "../plugin-grants.json"},
      {"a/..", "../plugin-grants.json"},
      {"..", "../../plugin-grants.json"},
  };
  for (const auto& [dir, want] : paths) EXPECT_EQ(ApprovalPath(dir), want) << dir;

  TestPluginsDir t;
  auto none = ReadApprovals(t.plugins());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // The unknown key "other" must be skipped, and "b" must keep an entry whose digest is empty,
  // which approves nothing.
  TestPluginsDir::Write(t.root() + "/plugin-grants.json",
                        R"({"a":{"digest":"ab","permissions":["x.y"],"other":1},"b":{}})");
  auto read = ReadApprovals(t.plugins());
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->at("a").digest, "ab");
  EXPECT_EQ(read->at("a").permissions, std::vector<std::string>{"x.y"});
  EXPECT_EQ(read->at("b").digest, "");

  // In turn: broken syntax, a top level that is not an object, a digest of the wrong type and a
  // permission list of the wrong type.
  for (const char* bad :
       {"{not json", "[1]", R"({"a":{"digest":5}})", R"({"a":{"permissions":"x"}})"}) {
    SCOPED_TRACE(bad);
    TestPluginsDir::Write(t.root() + "/plugin-grants.json", bad);
    EXPECT_FALSE(ReadApprovals(t.plugins()).ok());
  }
}

// While the app swaps an approved update in, an entry approves both the new copy and the
// one it replaces, each with its own permissions; files without "previous" read as before.
TEST(ApprovalsTest, AnEntryBeingCommittedApprovesEitherCopy) {
  struct Case {
    const char* what;
    const char* text;
    // An empty list means approved without permissions, which is a different result from "-".
    std::vector<std::string> for_new, for_old;  // "-": not approved
  } cases[] = {
      {"plain entry", R"({"p":{"digest":"new","permissions":["n"]}})", {"n"}, {"-"}},
      {"update",
       R"({"p":{"digest":"new","permissions":["n"],
                          "previous":{"digest":"old","permissions":["o"]}}})",
       {"n"},
       {"o"}},
      {"first install",
       R"({"p":{"digest":"new","permissions":["n"],"previous":null}})",
       {"n"},
       {"-"}},
      // Libraries before "previous" ignore it, so a malformed one fails nothing.
      {"previous without digest",
       R"({"p":{"digest":"new","previous":{"permissions":["o"]}}})",
       {},
       {"-"}},
      {"previous with bad permissions",
       R"({"p":{"digest":"new","previous":{"digest":"old","permissions":"o"}}})",
       {},
       {"-"}},
      {"previous not an object", R"({"p":{"digest":"new","previous":"old"}})", {}, {"-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = ParseApprovals(c.text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    const Approval& a = parsed->at("p");
    // Turns the null pointer into "-", so that a digest without approval cannot pass for one
    // approved with an empty list.
    auto permissions = [&a](const std::string& digest) {
      const std::vector<std::string>* p = a.PermissionsFor(digest);
      return p ? *p : std::vector<std::string>{"-"};
    };
    EXPECT_EQ(permissions("new"), c.for_new);
    EXPECT_EQ(permissions("old"), c.for_old);
    EXPECT_EQ(permissions(""), std::vector<std::string>{"-"});  // no package has no digest
  }
}

// The remembered match ends with any change to a covered file or to the approvals file,
// even one that keeps the file's size, and an unreadable approvals file is an error.
TEST_F(DigestTest, ApprovalCheckSeesEveryChangeSinceTheLastMatch) {
  const std::string grants = t_.root() + "/plugin-grants.json";
  // Approves the package as it now stands on disk. The entry names no permissions, which is still
  // an approval to Matches.
  auto approve = [&] {
    auto digest = Digest("run", "config.json", {"lib/a.txt", "config.json"});
    ASSERT_TRUE(digest.ok());
    TestPluginsDir::Write(grants, R"({"p":{"digest":")" + *digest + R"("}})");
  };
  approve();
  ApprovalCheck check(t_.plugins(), "p", dir_, "run", "config.json", {"lib/a.txt", "config.json"});
  // Fails the test on an error, so a false from here means a mismatch or an unreadable package.
  // The broken approvals file further down is therefore checked through check.Matches() directly.
  auto matches = [&] {
    auto m = check.Matches();
    EXPECT_TRUE(m.ok());
    return m.ok() && *m;
  };
  EXPECT_TRUE(matches());
  EXPECT_TRUE(matches());
  TestPluginsDir::Write(dir_ + "/config.json", "{\"user\":1}");  // outside the approval
  EXPECT_TRUE(matches());

  TestPluginsDir::Write(dir_ + "/lib/a.txt", "b");  // same size
  EXPECT_FALSE(matches());
  TestPluginsDir::Write(dir_ + "/lib/a.txt", "a");
  EXPECT_TRUE(matches());

  // Without the program the digest fails, which Matches reports as false and not as an error.
  std::filesystem::remove(dir_ + "/run");
  EXPECT_FALSE(matches());
  TestPluginsDir::Write(dir_ + "/run", "#!/bin/sh\n");
  EXPECT_TRUE(matches());

  TestPluginsDir::Write(grants, R"({"p":{"digest":"00"}})");
  EXPECT_FALSE(matches());
  approve();
  EXPECT_TRUE(matches());
  TestPluginsDir::Write(grants, "{not json");
  EXPECT_FALSE(check.Matches().ok());
  approve();
  EXPECT_TRUE(matches());
}

// A match is remembered only over files whose times lie more than a second before the
// hash: with coarse file times an edit in the same tick would keep their identity.
TEST_F(DigestTest, ApprovalCheckHashesRacilyCleanFilesAgain) {
  auto digest = Digest("run", "", {"lib/a.txt"});
  ASSERT_TRUE(digest.ok());
  TestPluginsDir::Write(t_.root() + "/plugin-grants.json",
                        R"({"p":{"digest":")" + *digest + "\"}}");
  constexpr int64_t kSecond = 1'000'000'000;
  struct Case {
    const char* what;
    // The limit lies one second before the hash. Half a second ahead leaves the last change inside
    // it, so both checks hash, giving 2; two seconds ahead puts it outside, so the second check
    // reuses the match, giving 1.
    int64_t clock_ahead;  // how far the hash lies after the files' last change
    bool future_mtime;    // lib/a.txt claims to be modified an hour from now
    uint64_t hashes;      // after two checks
  } cases[] = {
      {"hashed right after the change", 0, false, 2},
      {"half a second after", kSecond / 2, false, 2},
      {"two seconds after", 2 * kSecond, false, 1},
      {"modification time ahead of the hash", 2 * kSecond, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Leaves the access time alone and sets the modification time to now; the call moves the
    // change time to now as well. In the last case the change time lies two seconds before the
    // hash, so the future modification time alone makes the file racy.
    struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    if (c.future_mtime) times[1] = {static_cast<time_t>(::time(nullptr) + 3600), 0};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ + "/lib/a.txt").c_str(), times, 0), 0);
    // Taken after the file times are set and then held fixed, so both checks of a case see the
    // same moment.
    const int64_t now = ApprovalCheck::SystemNow() + c.clock_ahead;
    ApprovalCheck check(t_.plugins(), "p", dir_, "run", "", {"lib/a.txt"}, [now] { return now; });
    for (int i = 0; i < 2; ++i) {
      auto m = check.Matches();
      ASSERT_TRUE(m.ok() && *m);
    }
    EXPECT_EQ(check.hashes(), c.hashes);
  }
}

}  // namespace
}  // namespace padwire::plugin
