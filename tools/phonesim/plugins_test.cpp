/*
 * Checks how the deck tool reads plugin catalogs and how plugin packages get installed. The
 * catalog tests hand JSON text straight to the parser and look at the parsed entries, the printed
 * lines or the error text. The install tests write real zip archives into a temporary folder, run
 * the installer on them and inspect the files, digests and approvals left on disk. Their fixture
 * starts each test with a fresh folder and removes it afterwards.
 */
#include "tools/phonesim/plugins.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "firmware/base/atomic_file.h"
#include "firmware/plugin/digest.h"
#include "tools/phonesim/plugin_install.h"

namespace padwire::phonesim {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The second plugin leaves out "version" and "builtin" and has an empty button list, so this also
// pins down that a catalog without them still parses.
TEST(CatalogTest, ReadsPluginsAndButtonsInOrder) {
  auto catalog = ParseCatalog(R"({"plugins":[
    {"plugin_id":"com.kavora.launch","name":"Launch","version":"2.0.0","mode":"targeted",
     "builtin":true,"buttons":[{"id":"launch.app","title":"Launch Application",
     "icon_key":"apps","action":"launch","plugin_id":"com.kavora.launch",
     "editor":{"tap":true}}]},
    {"plugin_id":"x","name":"x","mode":"omni","buttons":[]}]})");
  ASSERT_TRUE(catalog.ok()) << catalog.error().message();
  ASSERT_EQ(catalog->plugins.size(), 2u);
  const CatalogPlugin* launch = catalog->Find("com.kavora.launch");
  ASSERT_NE(launch, nullptr);
  EXPECT_TRUE(launch->builtin);
  EXPECT_EQ(launch->version, "2.0.0");
  ASSERT_EQ(launch->buttons.size(), 1u);
  const DeckButton& b = launch->buttons[0];
  EXPECT_EQ(b.id, "launch.app");
  EXPECT_EQ(b.action, "launch");
  // "tap" comes from the nested "editor" object; "toggle" is absent there and reads as false.
  EXPECT_TRUE(b.tap);
  EXPECT_FALSE(b.toggle);
  EXPECT_EQ(catalog->Buttons().size(), 1u);
  EXPECT_EQ(catalog->Find("nope"), nullptr);

  auto lines = DescribeCatalog(*catalog);
  EXPECT_THAT(lines, ::testing::Contains(HasSubstr("press com.kavora.launch launch")));
  // One button from the first plugin plus none from the second; the wording stays plural even for
  // 1.
  EXPECT_EQ(lines.back(), "2 plugins, 1 buttons");
}

// The bodies go wrong at ever deeper levels, from the document to a plugin, a button and its
// editor. Each is paired with a fragment of the error that must point at the bad spot.
TEST(CatalogTest, MalformedCatalogsAreRefused) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"not json", "not a JSON object"},
      {"[]", "not a JSON object"},
      {"{}", "no plugins list"},
      {R"({"plugins":{}})", "no plugins list"},
      {R"({"plugins":[1]})", "plugin 0: expected an object"},
      {R"({"plugins":[{"plugin_id":7}]})", "plugin_id: expected a string"},
      {R"({"plugins":[{"buttons":{}}]})", "buttons: expected a list"},
      {R"({"plugins":[{"buttons":[{"rows":"2"}]}]})", "rows: expected an integer"},
      {R"({"plugins":[{"buttons":[{"editor":{"tap":"yes"}}]}]})", "editor: tap"},
  };
  for (const auto& [body, want] : cases) {
    auto catalog = ParseCatalog(body);
    // Ends the test on an accepted body, since the next line reads the error.
    ASSERT_FALSE(catalog.ok()) << body;
    EXPECT_THAT(catalog.error().message(), HasSubstr(want)) << body;
  }
}

// Packages built in a temporary folder with libzip, as the app's packer would.
class InstallTest : public ::testing::Test {
 protected:
  // The process id keeps test processes running side by side apart, and the first remove_all
  // clears what an earlier process with the same id left. plugins_ is only named here, so a test
  // that needs the folder beforehand has to create it.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("phonesim_install_test_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    plugins_ = (dir_ / "plugins").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // For a link, `data` holds the target path instead of file content.
  struct Entry {
    std::string name;
    std::string data;
    bool link = false;
  };

  std::string Pack(const std::string& file, const std::vector<Entry>& entries) {
    std::string path = (dir_ / file).string();
    int code = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    EXPECT_NE(z, nullptr);
    for (const Entry& e : entries) {
      // The final 0 leaves the buffer owned by the caller, and libzip reads it only in zip_close,
      // so `entries` must stay alive and unchanged until then.
      zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
      zip_int64_t i = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
      EXPECT_GE(i, 0) << e.name;
      if (e.link) {
        // Zip keeps the Unix mode in the upper 16 bits of the external attributes: S_IFLNK | 0777
        // is 0xA1FF, stored as 0xA1FF0000.
        zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX,
                                         (S_IFLNK | 0777u) << 16);
      }
    }
    EXPECT_EQ(zip_close(z), 0);
    return path;
  }

  // The id and entrypoint go in unchecked, so a test can ask for values like "../evil". The empty
  // list is spelled array() because empty braces would become null.
  static std::string Manifest(const std::string& id, const std::string& entrypoint = "run") {
    return nlohmann::json{{"api_version", 2},
                          {"permissions", {"core.apps.launch"}},
                          {"id", id},
                          {"entrypoint", entrypoint},
                          {"files", nlohmann::json::array()}}
        .dump();
  }

  fs::path dir_;
  std::string plugins_;
};

TEST_F(InstallTest, UnpacksApprovesAndKeepsOtherApprovals) {
  // An Error tests true when it holds a failure, so ASSERT_FALSE means the call worked.
  ASSERT_FALSE(MakeDirs(plugins_));
  ASSERT_FALSE(WriteFileAtomic(plugin::ApprovalPath(plugins_),
                               R"({"other":{"digest":"ab","permissions":["p"]}})"));
  std::string pkg = Pack("a.deckPlugin", {{"manifest.json", Manifest("com.test.a")},
                                          {"bin/", ""},
                                          {"run", "#!/bin/sh\n"}});
  auto installed = InstallPackage(pkg, plugins_);
  ASSERT_TRUE(installed.ok()) << installed.error().message();
  EXPECT_EQ(installed->id, "com.test.a");
  EXPECT_EQ(installed->folder, plugins_ + "/com.test.a");
  EXPECT_EQ(installed->permissions, std::vector<std::string>{"core.apps.launch"});
  // Recomputed from the unpacked folder, so the reported digest has to match what is really on
  // disk.
  EXPECT_EQ(installed->digest,
            *plugin::PackageDigest(installed->folder, "run", "", {}));
  struct stat st {};
  ASSERT_EQ(::stat((installed->folder + "/run").c_str(), &st), 0);
  // Pack sets no mode on plain entries, yet the entrypoint must end up executable and the manifest
  // must not.
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  ASSERT_EQ(::stat((installed->folder + "/manifest.json").c_str(), &st), 0);
  EXPECT_FALSE(st.st_mode & S_IXUSR);

  // A second install replaces the first copy.
  ASSERT_TRUE(InstallPackage(pkg, plugins_).ok());

  // The first install's result still fits the second copy, as both came from the same package.
  // Approving it must add an entry beside "other", not rewrite the file with one entry.
  ASSERT_FALSE(ApprovePlugins(plugins_, {*installed}));
  auto approvals = plugin::ReadApprovals(plugins_);
  ASSERT_TRUE(approvals.ok()) << approvals.error().message();
  EXPECT_EQ(approvals->at("com.test.a").digest, installed->digest);
  EXPECT_EQ(approvals->at("com.test.a").permissions, installed->permissions);
  EXPECT_EQ(approvals->at("other").digest, "ab");
}

TEST_F(InstallTest, UnsafePackagesLeaveNothingBehind) {
  const std::vector<std::pair<std::vector<Entry>, const char*>> cases = {
      {{{"run", "x"}}, "no manifest.json"},
      {{{"manifest.json", "{"}}, "manifest.json"},
      {{{"manifest.json", Manifest("../evil")}, {"run", "x"}}, "invalid plugin id"},
      {{{"manifest.json", Manifest("com.test.b", "../run")}}, "invalid entrypoint"},
      {{{"manifest.json", Manifest("com.test.b")}}, "no entrypoint file"},
      {{{"manifest.json", Manifest("com.test.b")}, {"../run", "x"}}, "unsafe package path"},
      {{{"manifest.json", Manifest("com.test.b")}, {"run", "/etc/passwd", true}},
       "symbolic link"},
  };
  int n = 0;
  for (const auto& [entries, want] : cases) {
    std::string pkg = Pack("case" + std::to_string(++n) + ".deckPlugin", entries);
    auto installed = InstallPackage(pkg, plugins_);
    ASSERT_FALSE(installed.ok()) << want;
    EXPECT_THAT(installed.error().message(), HasSubstr(want));
    // A refused package may or may not have caused the folder to be created; if it exists, no
    // partly unpacked plugin may remain in it.
    if (fs::exists(plugins_)) {
      EXPECT_TRUE(fs::is_empty(plugins_)) << want;
    }
  }
  // Where "../run" would land if resolved against plugins_. Resolved against the plugin's own
  // folder it would land inside plugins_, which the emptiness check above covers.
  EXPECT_FALSE(fs::exists(dir_ / "run"));
  EXPECT_FALSE(InstallPackage((dir_ / "missing.deckPlugin").string(), plugins_).ok());
}

}  // namespace
}  // namespace padwire::phonesim
