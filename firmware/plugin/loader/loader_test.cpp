/*
 * Exercises the loader against plugin folders on disk, with running plugin processes and a gateway
 * shared by the loads of one test. A test writes folders through Add or AddPlugin, records
 * approvals, possibly alters files afterwards, then loads and compares the started ids, the
 * ".runtime-error" texts and the grants held by the gateway. Since an approval is tied to the
 * package contents, the order of writing and approving decides what a case checks. Started plugins
 * gather in loaded_ and are stopped in TearDown.
 */
#include "firmware/plugin/loader/loader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>

#include "firmware/plugin/test_plugins_dir.h"

namespace padwire::plugin::loader {
namespace {

using nlohmann::json;
using testing::EchoContract;
using testing::TestPluginsDir;
using namespace std::chrono_literals;

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto contract = capability::ParseContract(EchoContract("core.echo", "1.1.0"));
    ASSERT_TRUE(contract.ok());
    // Register returns an error value, so false is success. The provider hands the request
    // straight back as its result.
    ASSERT_FALSE(gateway_->Register(
        "core",
        capability::MakeProvider([](const Deadline&, const std::string&, const std::string& r)
                                     -> capability::CapResult<capability::ResultValue> {
          return capability::ResultValue(nlohmann::ordered_json::parse(r));
        }),
        *contract));
    // A contract whose group "core.grp.read" stands for three permissions.
    json grouped = EchoContract("core.grp");
    for (const char* p : {"core.grp.a", "core.grp.b", "core.grp.c"}) grouped["permissions"][p] = p;
    grouped["groups"]["core.grp.read"] = {"core.grp.a", "core.grp.b", "core.grp.c"};
    auto group_contract = capability::ParseContract(grouped);
    ASSERT_TRUE(group_contract.ok()) << group_contract.error().Text();
    // No provider is needed: the cases with this contract look at permissions and make no call to
    // it.
    ASSERT_FALSE(gateway_->Register("core", nullptr, *group_contract));
  }
  void TearDown() override {
    for (auto& s : loaded_) s->Stop();
  }

  // Plugins that answer get a generous first-catalog limit; only tests of a plugin that
  // never answers shorten it.
  std::vector<std::string> Load(std::chrono::milliseconds catalog_timeout = 10s) {
    LoaderOptions options;
    options.sidecar.catalog_timeout = catalog_timeout;
    auto result = ScanAndLoadAuthorized(t_.plugins(), false, gateway_, options);
    EXPECT_TRUE(result.ok()) << result.error().message();
    std::vector<std::string> ids;
    if (!result.ok()) return ids;
    for (auto& s : *result) {
      ids.push_back(s->ID());
      loaded_.push_back(s);
    }
    return ids;
  }
  std::string RuntimeError(const std::string& id) {
    return TestPluginsDir::Read(t_.Folder(id) + "/" + kRuntimeErrorFile);
  }
  void Add(const std::string& id, const json& extra = json::object(),
           const std::vector<std::string>& grants = {}, const std::string& mode = "normal") {
    // The files are written before the approval, which records the digest of what is on disk. A
    // change to them after Add therefore voids the approval until Approve runs again.
    t_.AddPlugin(id, mode, extra);
    t_.Approve(id, grants);
  }

  TestPluginsDir t_;
  std::shared_ptr<capability::Gateway> gateway_ = std::make_shared<capability::Gateway>();
  std::vector<std::shared_ptr<Sidecar>> loaded_;
};

// A missing plugins folder is an empty success, while an approvals file that does not parse fails
// the call. It is broken after Add, which writes that file itself.
TEST_F(LoaderTest, WholeScanFailures) {
  auto missing = ScanAndLoadAuthorized(t_.root() + "/nowhere", false, gateway_);
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());

  Add("a");
  TestPluginsDir::Write(t_.root() + "/plugin-grants.json", "{broken");
  EXPECT_FALSE(ScanAndLoadAuthorized(t_.plugins(), false, gateway_).ok());
}

// The cases break one manifest rule apiece: permissions left out, API version 1, an id unlike the
// folder name, the id "core", and a string where a list belongs.
TEST_F(LoaderTest, ManifestChecksWriteUpdateRequired) {
  struct Case {
    std::string folder;
    json manifest;
  } cases[] = {
      {"noperms", {{"permissions", nullptr}}},
      {"api1", {{"api_version", 1}}},
      {"mismatch", {{"id", "other"}}},
      {"core", json::object()},
      {"badkind", {{"files", "notalist"}}},
  };
  for (const auto& c : cases) {
    json m = c.manifest;
    // Without an id of its own a case takes the folder name, so that the name check fails for
    // "mismatch" alone.
    if (!m.contains("id")) m["id"] = c.folder;
    t_.AddPlugin(c.folder, "normal", m);
    // The null in the case is a marker. The key is taken out of the written file, because what is
    // tested is a missing declaration.
    if (c.manifest.contains("permissions")) {
      json full = json::parse(TestPluginsDir::Read(t_.Folder(c.folder) + "/manifest.json"));
      full.erase("permissions");
      TestPluginsDir::Write(t_.Folder(c.folder) + "/manifest.json", full.dump());
    }
    // Approved in its final form, so a refusal cannot come from the approval.
    t_.Approve(c.folder);
  }
  // An empty permissions list is a declaration too, so this plugin passes where "noperms" does
  // not.
  Add("emptyperms", {{"permissions", json::array()}});
  EXPECT_EQ(Load(), std::vector<std::string>{"emptyperms"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(RuntimeError(c.folder), kUpdateRequired);
  }
}

TEST_F(LoaderTest, ApprovalAndDisabled) {
  Add("changed");
  // Appending to an approved program changes the package digest, so the approval no longer fits.
  std::ofstream(t_.Folder("changed") + "/run", std::ios::app) << "# edit\n";
  t_.AddPlugin("unapproved", "normal");
  Add("off");
  TestPluginsDir::Write(t_.Folder("off") + "/.disabled", "disabled\n");
  TestPluginsDir::Write(t_.Folder("off") + "/.runtime-error", "old");

  EXPECT_TRUE(Load().empty());
  EXPECT_EQ(RuntimeError("changed"), kApprovalRequired);
  EXPECT_EQ(RuntimeError("unapproved"), kApprovalRequired);
  // A disabled folder is skipped before error files are touched, so the old text stays.
  EXPECT_EQ(RuntimeError("off"), "old");

  t_.Approve("changed");
  EXPECT_EQ(Load(), std::vector<std::string>{"changed"});
  EXPECT_FALSE(std::filesystem::exists(t_.Folder("changed") + "/.runtime-error"));
}

TEST_F(LoaderTest, DigestIsComparedByteForByte) {
  Add("upper");
  const std::string grants_path = t_.root() + "/plugin-grants.json";
  json grants = json::parse(TestPluginsDir::Read(grants_path));
  std::string digest = grants["upper"]["digest"];
  std::transform(digest.begin(), digest.end(), digest.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // A digest made of decimal digits alone would look the same in upper case and make the test
  // prove nothing.
  ASSERT_NE(digest, grants["upper"]["digest"]);
  grants["upper"]["digest"] = digest;
  TestPluginsDir::Write(grants_path, grants.dump());
  EXPECT_TRUE(Load().empty());
  EXPECT_EQ(RuntimeError("upper"), kApprovalRequired);
}

TEST_F(LoaderTest, RuntimeErrorIsNeverWrittenThroughALink) {
  // The plugin is left unapproved so that the loader has an error to write where the link stands.
  t_.AddPlugin("linked", "normal");
  TestPluginsDir::Write(t_.root() + "/victim", "keep");
  ASSERT_EQ(::symlink((t_.root() + "/victim").c_str(),
                      (t_.Folder("linked") + "/.runtime-error").c_str()),
            0);
  Load();
  // The link's target keeps its text, and the error is now in a regular file that took the place
  // of the link.
  EXPECT_EQ(TestPluginsDir::Read(t_.root() + "/victim"), "keep");
  EXPECT_EQ(RuntimeError("linked"), kApprovalRequired);
}

// The names sort against the dependency order, so starting by name would fail. zeta starts in the
// first pass, beta in the second and alpha in the third; a fourth pass starts nothing and leaves
// "needsnew" and the two cycle plugins, whose requirements were never met.
TEST_F(LoaderTest, DependenciesStartInOrder) {
  Add("alpha", {{"dependencies", {{{"id", "beta"}, {"min_version", "1.0.0"}}}}});
  Add("beta", {{"dependencies", {{{"id", "zeta"}, {"min_version", ""}}}}});
  Add("zeta");
  Add("needsnew", {{"dependencies", {{{"id", "zeta"}, {"min_version", "1.2.0"}}}}});
  Add("cycle1", {{"dependencies", {{{"id", "cycle2"}, {"min_version", ""}}}}});
  Add("cycle2", {{"dependencies", {{{"id", "cycle1"}, {"min_version", ""}}}}});
  EXPECT_EQ(Load(), (std::vector<std::string>{"zeta", "beta", "alpha"}));
  for (const char* id : {"needsnew", "cycle1", "cycle2"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(RuntimeError(id), kUnavailable);
  }
}

// Version bounds are tested around 1.1.0, the version of core.echo: a minimum of 1.1.0 loads, a
// minimum of 1.2.0 does not, and neither does a maximum of 1.1.0, so the upper bound is exclusive.
// A permission needs both a uses entry for its contract and an approval; "nouses" has just the
// approval and "nogrant" just the entry.
TEST_F(LoaderTest, CapabilityRequirementsAndGrants) {
  const json uses = {{{"id", "core.echo"}, {"min_version", "1.1.0"}}};
  const json group_uses = {{{"id", "core.grp"}, {"min_version", ""}}};
  struct Case {
    std::string id;
    json extra;
    std::vector<std::string> grants;
    std::string want;  // empty: loads
  } cases[] = {
      {"uses", {{"permissions", {"core.echo.use"}}, {"uses", uses}}, {"core.echo.use"}, ""},
      {"toonew",
       {{"permissions", {"core.echo.use"}},
        {"uses", {{{"id", "core.echo"}, {"min_version", "1.2.0"}}}}},
       {"core.echo.use"},
       kUnavailable},
      {"belowmax",
       {{"permissions", {"core.echo.use"}},
        {"uses", {{{"id", "core.echo"}, {"min_version", ""}, {"max_version", "1.1.0"}}}}},
       {"core.echo.use"},
       kUnavailable},
      {"nouses", {{"permissions", {"core.echo.use"}}}, {"core.echo.use"},
       "capability version requirement missing: core.echo"},
      {"nogrant", {{"permissions", {"core.echo.use"}}, {"uses", uses}}, {}, "missing grant core.echo.use"},
      {"unknown", {{"permissions", {"core.nothing.here"}}}, {}, "permission_denied: unknown permission: core.nothing.here"},
      // A group is granted through its members, never through its name.
      {"grouponly", {{"permissions", {"core.grp.read"}}, {"uses", group_uses}}, {"core.grp.read"},
       "missing grant core.grp.a"},
      {"groupfull", {{"permissions", {"core.grp.read"}}, {"uses", group_uses}},
       {"core.grp.a", "core.grp.b", "core.grp.c"}, ""},
      // A covered file that is missing fails the digest, which counts as a mismatch.
      {"missingfile", {{"files", {"gone.txt"}}}, {}, kApprovalRequired},
      // Refused by the digest before any start is tried.
      {"escape", {{"entrypoint", "../x"}}, {}, kApprovalRequired},
  };
  for (const auto& c : cases) Add(c.id, c.extra, c.grants);
  // A program that exists only as run.exe passes the approval but does not start.
  Add("exeonly");
  std::filesystem::rename(t_.Folder("exeonly") + "/run", t_.Folder("exeonly") + "/run.exe");
  // Approved again, because Add recorded the package before the rename.
  t_.Approve("exeonly");

  auto loaded = Load();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    bool started = std::find(loaded.begin(), loaded.end(), c.id) != loaded.end();
    EXPECT_EQ(started, c.want.empty());
    if (!c.want.empty()) {
      EXPECT_EQ(RuntimeError(c.id), c.want);
    }
  }
  EXPECT_EQ(RuntimeError("exeonly"), "entrypoint not found: " + t_.Folder("exeonly") + "/run");
  EXPECT_EQ(gateway_->Granted("plugin:uses"), std::vector<std::string>{"core.echo.use"});
  EXPECT_TRUE(gateway_->Granted("plugin:nogrant").empty());
  EXPECT_EQ(gateway_->Granted("plugin:groupfull"),
            (std::vector<std::string>{"core.grp.a", "core.grp.b", "core.grp.c"}));
}

// An entry written before an update's swap approves whichever copy is in place, each with
// the permissions approved for it.
TEST_F(LoaderTest, AnUpdateBeingCommittedLoadsTheCopyInPlaceWithItsOwnGrants) {
  const json extra = {{"permissions", {"core.echo.use"}},
                      {"uses", {{{"id", "core.echo"}, {"min_version", "1.1.0"}}}}};
  // Approvals made here carry no permissions and are replaced as a whole by the file written
  // below.
  for (const char* id : {"old", "new"}) Add(id, extra);
  auto digest_of = [&](const std::string& id) {
    auto d = PackageDigest(t_.Folder(id), "run", "", {});
    EXPECT_TRUE(d.ok());
    return d.ok() ? *d : std::string();
  };
  // The digests of repeated letters belong to the copy that is not on disk, so for "old" the match
  // must come from previous and for "new" from the main entry.
  json grants = {
      // The copy being replaced is still in place: its earlier approval holds.
      {"old",
       {{"digest", std::string(64, 'a')},
        {"permissions", json::array()},
        {"previous", {{"digest", digest_of("old")}, {"permissions", {"core.echo.use"}}}}}},
      // The new copy is in place: the new approval holds, not the earlier one's grants.
      {"new",
       {{"digest", digest_of("new")},
        {"permissions", {"core.echo.use"}},
        {"previous", {{"digest", std::string(64, 'b')}, {"permissions", json::array()}}}}}};
  TestPluginsDir::Write(t_.root() + "/plugin-grants.json", grants.dump());
  auto loaded = Load();
  std::sort(loaded.begin(), loaded.end());
  EXPECT_EQ(loaded, (std::vector<std::string>{"new", "old"}));
  EXPECT_EQ(gateway_->Granted("plugin:old"), std::vector<std::string>{"core.echo.use"});
  EXPECT_EQ(gateway_->Granted("plugin:new"), std::vector<std::string>{"core.echo.use"});

  // The earlier approval's permissions go with the earlier copy only.
  for (auto& s : loaded_) s->Stop();
  loaded_.clear();
  grants["old"]["previous"]["permissions"] = json::array();
  TestPluginsDir::Write(t_.root() + "/plugin-grants.json", grants.dump());
  auto again = Load();
  EXPECT_EQ(again, std::vector<std::string>{"new"});
  // The digest in previous still fits, so the approval check passes and the refusal comes later,
  // at the permission check.
  EXPECT_EQ(RuntimeError("old"), "missing grant core.echo.use");
}

TEST_F(LoaderTest, PluginThatNeverAnswersItsFirstCatalog) {
  // The plugin gives no catalog, so the start fails when the shortened limit of 300 ms runs out.
  Add("slow", json::object(), {}, "silent");
  EXPECT_TRUE(Load(300ms).empty());
  EXPECT_EQ(RuntimeError("slow"), "catalog slow: timeout: slow");
  EXPECT_TRUE(gateway_->Granted("plugin:slow").empty());
}

// A plugin capability can be used when the uses entry names the provider and the provider is also
// a listed dependency. "noprovider" and "nodep" miss one half each. "outside" declares an id
// beyond its own namespace, so the gateway refuses the contract and the plugin does not start.
TEST_F(LoaderTest, PluginCapabilitiesNeedProviderAndDependency) {
  Add("prov", {{"capabilities", {EchoContract("prov.echo")}}});
  const json use = {{"id", "prov.echo"}, {"min_version", ""}};
  const json dep = {{"id", "prov"}, {"min_version", ""}};
  json named = use;
  named["provider"] = "prov";
  Add("good", {{"uses", {named}}, {"dependencies", {dep}}, {"permissions", {"prov.echo.use"}}},
      {"prov.echo.use"});
  Add("noprovider", {{"uses", {use}}, {"dependencies", {dep}}});
  Add("nodep", {{"uses", {named}}});
  Add("outside", {{"capabilities", {EchoContract("other.echo")}}});

  auto loaded = Load();
  // "good" sorts before "prov" yet starts after it, in the second pass.
  EXPECT_EQ(loaded, (std::vector<std::string>{"prov", "good"}));
  EXPECT_EQ(RuntimeError("noprovider"), kUnavailable);
  EXPECT_EQ(RuntimeError("nodep"), kUnavailable);
  EXPECT_FALSE(std::filesystem::exists(t_.Folder("outside") + "/.runtime-error"));

  auto result = gateway_->Call(Deadline::After(5s), "plugin:good", "prov.echo", "say",
                               R"({"text":"hi"})");
  ASSERT_TRUE(result.ok()) << result.error().Text();
  EXPECT_EQ(*result, R"({"text":"hi"})");
}

// The approval covers the manifest text that is parsed, not a second read of the file: a
// manifest swapped right after the read (here: the program and a listed file trading
// places, so every covered path and content stays the same) must not run on the approval
// of the one on disk.
TEST_F(LoaderTest, ApprovalCoversTheManifestTextThatIsParsed) {
  for (const char* id : {"same", "swapped"}) {
    Add(id, {{"files", {"helper"}}});
    // helper gets the bytes of run, so trading their places changes no content. The files are
    // complete only now, hence the second approval.
    TestPluginsDir::Write(t_.Folder(id) + "/helper", TestPluginsDir::Read(t_.Folder(id) + "/run"),
                          true);
    t_.Approve(id);
  }
  json swapped = json::parse(TestPluginsDir::Read(t_.Folder("swapped") + "/manifest.json"));
  swapped["entrypoint"] = "helper";
  swapped["files"] = {"run"};

  LoaderOptions options;
  std::vector<std::string> reads;
  // The file on disk stays as approved; for "swapped" the loader alone is handed the other text.
  // Recording the folders shows how often it reads.
  options.read_manifest = [&](const std::string& folder) -> Result<std::string> {
    reads.push_back(folder);
    if (folder == t_.Folder("swapped")) return swapped.dump(2);
    return ReadManifestText(folder);
  };
  auto result = ScanAndLoadAuthorized(t_.plugins(), false, gateway_, options);
  ASSERT_TRUE(result.ok()) << result.error().message();
  std::vector<std::string> ids;
  for (auto& s : *result) {
    ids.push_back(s->ID());
    loaded_.push_back(s);
  }
  EXPECT_EQ(ids, std::vector<std::string>{"same"});
  EXPECT_EQ(RuntimeError("swapped"), kApprovalRequired);
  // One read per folder, in name order; a second read would add an entry.
  EXPECT_EQ(reads, (std::vector<std::string>{t_.Folder("same"), t_.Folder("swapped")}));
}

// A capability id belongs to the loaded plugin with the longest id it extends, so a
// plugin whose id is a dot-prefix of another's cannot take over the other's namespace.
TEST_F(LoaderTest, CapabilityBelongsToTheLongestMatchingPluginId) {
  // com.kavora sorts first and would register the id first if names alone decided. The owner's id
  // is longer, so com.kavora is refused before registration.
  Add("com.kavora", {{"capabilities", {EchoContract("com.kavora.launch.run")}}});
  Add("com.kavora.launch", {{"capabilities", {EchoContract("com.kavora.launch.run")}}});
  // Its own namespace, and one that no loaded plugin's longer id claims.
  Add("org.deck",
      {{"capabilities", {EchoContract("org.deck.one"), EchoContract("org.deck.two.x")}}});
  // This id extends "org.deck.one" but does not own it: the capability would have to begin with
  // "org.deck.one.more.".
  Add("org.deck.one.more");

  auto loaded = Load();
  std::sort(loaded.begin(), loaded.end());
  EXPECT_EQ(loaded,
            (std::vector<std::string>{"com.kavora.launch", "org.deck", "org.deck.one.more"}));
  EXPECT_EQ(RuntimeError("com.kavora"),
            "capability com.kavora.launch.run belongs to plugin com.kavora.launch");
  EXPECT_FALSE(std::filesystem::exists(t_.Folder("com.kavora.launch") + "/.runtime-error"));
  EXPECT_TRUE(gateway_->Granted("plugin:com.kavora").empty());

  std::map<std::string, std::string> versions;
  for (const auto& c : gateway_->Contracts()) versions[c.id] = c.version;
  EXPECT_TRUE(versions.count("com.kavora.launch.run"));
  EXPECT_TRUE(versions.count("org.deck.two.x"));
  // Served by the real owner's process.
  ASSERT_FALSE(gateway_->Grant("phone:p", {"com.kavora.launch.run.use"}));
  auto result = gateway_->Call(Deadline::After(5s), "phone:p", "com.kavora.launch.run", "say",
                               R"({"text":"hi"})");
  ASSERT_TRUE(result.ok()) << result.error().Text();
}

// Rows come in name order: badentry, broken, empty, escape, good. badentry and escape carry no
// approval, and the check asks for none.
TEST_F(LoaderTest, CheckInstalledRows) {
  Add("good");
  t_.AddPlugin("badentry", "normal", {{"entrypoint", "/bin/sh"}});
  t_.AddPlugin("escape", "normal", {{"entrypoint", "../x"}});
  std::filesystem::create_directories(t_.Folder("empty"));
  TestPluginsDir::Write(t_.Folder("broken") + "/manifest.json", "{");
  auto rows = CheckInstalled(t_.plugins());
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[3].error, "entrypoint escapes plugin dir");
  EXPECT_EQ(rows[0].error, "entrypoint must be relative to plugin dir");
  EXPECT_EQ(rows[1].id, "broken");
  EXPECT_EQ(rows[1].error.rfind("invalid manifest: ", 0), 0u);
  EXPECT_EQ(rows[2].error.rfind("manifest.json: ", 0), 0u);
  // Comparing the dump also fixes the key order and shows that error is left out.
  EXPECT_EQ(rows[4].ToJson().dump(),
            nlohmann::ordered_json({{"id", "good"}, {"entrypoint", "run"}, {"resolved", t_.Folder("good") + "/run"},
                  {"ok", true}})
                .dump());
  // Unlike a load, where a missing folder is an empty success, the check reports it as a row.
  auto none = CheckInstalled(t_.root() + "/nowhere");
  ASSERT_EQ(none.size(), 1u);
  EXPECT_FALSE(none[0].error.empty());
}

}  // namespace
}  // namespace padwire::plugin::loader
