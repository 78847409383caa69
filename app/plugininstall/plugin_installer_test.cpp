/*
 * Tests the path of a plugin package from zip bytes to an approved folder. Helpers forge manifests
 * and packages in memory, the fixture turns them into a plan and commits it to a temporary support
 * folder, and the tests then read back files, modes, link targets and the stored approvals.
 * Failure tests compare snapshots of that folder before and after, some with injected errors, a
 * killed child process or replaced file operations. The same files are also read through the
 * firmware library, so the app and the library must agree on digests and permissions. Later suites
 * cover start-up recovery, the shipped plugins and plugins folders that must be refused.
 */
#include "app/plugininstall/plugin_installer.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "app/plugins/capability_plugins.h"
#include "app/plugins/package_reader.h"
#include "app/plugins/store_files_testing.h"
#include "app/plugins/zip_forger.h"
#include "firmware/capability/contract.h"
#include "firmware/capability/gateway.h"
#include "firmware/plugin/digest.h"
#include "firmware/plugin/loader/loader.h"
#include "firmware/plugin/manifest.h"

namespace kavora {
namespace {

using nlohmann::json;
using padwire::Error;
using padwire::Result;
using testing::ForgedEntry;
using testing::ForgedZip;

// Gives the smallest manifest the tests start from: the program is always "run" and there are no
// files, permissions or configuration. A test adds or overrides keys afterwards. A braced list of
// Dep() objects passed as `dependencies` becomes a JSON array.
json Manifest(const std::string& id, const std::string& version = "1.0.0",
              json dependencies = json::array()) {
  return json{{"id", id},
              {"name", id},
              {"version", version},
              {"api_version", 2},
              {"entrypoint", "run"},
              {"permissions", json::array()},
              {"files", json::array()},
              {"dependencies", dependencies}};
}

// Leaves an empty bound out of the object instead of writing an empty string, so that side of the
// range stays open. Dep("com.b", "1.1.0") sets a lower bound and no upper one.
json Dep(const std::string& id, const std::string& min = "", const std::string& max = "") {
  json d{{"id", id}};
  if (!min.empty()) d["min_version"] = min;
  if (!max.empty()) d["max_version"] = max;
  return d;
}

// Zip keeps a Unix mode in the high 16 bits of the external attributes, hence the shift. The
// default 0100644 is a regular file with mode 0644; a test passes another value to see whether the
// installer obeys it.
ForgedEntry Entry(const std::string& name, const std::string& data,
                  uint32_t attributes = 0100644u << 16) {
  ForgedEntry entry;
  entry.name = name;
  entry.data = data;
  entry.external_attributes = attributes;
  return entry;
}

// A package: the manifest, "run" and any further entries.
QByteArray Package(const json& manifest, std::vector<ForgedEntry> extra = {}) {
  // Needs "id" and "version" in the manifest, as both are read below through a const reference,
  // where a missing key is not allowed.
  ForgedZip zip;
  zip.entries.push_back(Entry("manifest.json", manifest.dump()));
  // The script's text contains id and version, so the programs of two versions differ in bytes and
  // therefore in digest. For com.b 2.1.0 it echoes "com.b2.1.0".
  zip.entries.push_back(Entry("run", "#!/bin/sh\necho " + manifest["id"].get<std::string>() +
                                         manifest["version"].get<std::string>() + "\n"));
  // Further entries follow in the order given. The test with the entries "data" and "data/x"
  // depends on that order.
  for (ForgedEntry& e : extra) zip.entries.push_back(std::move(e));
  return testing::Forge(zip);
}

// A file that cannot be opened gives "<missing>" instead of an error, so a failed comparison shows
// the cause in its output. A link is followed, which is why Snapshot() handles links before it
// calls this.
std::string Read(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string("<missing>");
}

// Creates missing parent folders and replaces earlier content. A failed ASSERT leaves just this
// function and the caller goes on, so a test that depends on the file fails again further down.
void Write(const QString& path, const std::string& data) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(data.data(), qint64(data.size()));
}

// Uses lstat, so a link reports its own mode and not its target's. The mask 07777 keeps the
// setuid, setgid and sticky bits, which a mask of 0777 would hide. A path that does not exist
// gives 0.
mode_t Mode(const QString& path) {
  struct stat st {};
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Mode 0700, for folders that the store is meant to accept.
constexpr QFileDevice::Permissions kOwnerOnly =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

// Gives each test its own support folder with a plugins folder inside, plus a repository and an
// installer working on them. Downloads and shipped assets are answered from maps that a test
// fills, so nothing comes from a network.
class InstallerTest : public ::testing::Test {
 protected:
  // The ASSERTs stop a test before it runs when the temporary folder cannot be prepared, so no
  // test works on a half-made layout.
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    support_ = dir_.path() + "/support";
    plugins_ = support_ + "/plugins";
    ASSERT_TRUE(QDir().mkpath(plugins_));
    // The app's folders are private, as the store requires.
    ASSERT_TRUE(QFile::setPermissions(support_, kOwnerOnly));
    // mkpath leaves the mode to the umask, which commonly lets others read. The repository refuses
    // a plugins folder that is open to other users, so without this the operations would fail
    // before reaching what a test is about.
    ASSERT_TRUE(QFile::setPermissions(plugins_, kOwnerOnly));
    repository_ = std::make_unique<PluginRepository>(plugins_);
    // Captured by value below, because the lambda is called long after this local has gone.
    AssetLoader resources = ResourceAssets();
    installer_ = std::make_unique<PluginInstaller>(
        *repository_, [this, resources](const QString& asset) -> Result<QByteArray> {
          // An asset the test has put into assets_ wins over the built-in one. With an empty map
          // the shipped packages are the real ones.
          if (auto it = assets_.find(asset); it != assets_.end()) return it->second;
          return resources(asset);
        });
  }

  // Downloads answer from per-id queues of packages.
  PluginInstaller::Downloader Downloads() {
    // The lambda keeps `this`, so it must not be used after the fixture has ended.
    return [this](const QString& id) -> Result<QByteArray> {
      // Recorded before the lookup, so requests that fail are listed as well.
      downloaded_.push_back(id);
      auto it = downloads_.find(id);
      if (it == downloads_.end() || it->second.empty()) {
        return Error("Required plugin " + id.toStdString() + " is unavailable.");
      }
      QByteArray bytes = it->second.front();
      // The last package of a queue is never removed and answers all later requests. A queue of
      // 1.5.0 and 2.5.0 gives 1.5.0 once and then 2.5.0 from there on; a queue of one never runs
      // out, which lets a loop plan repeatedly against the same map.
      if (it->second.size() > 1) it->second.erase(it->second.begin());
      return bytes;
    };
  }

  // Stops after planning. A test that wants files changed passes the result to CommitInstall,
  // which lets it alter the folder or set a fault hook in between.
  Result<PluginInstallPlan> Plan(const QByteArray& bytes) {
    return installer_->PrepareInstall(bytes, Downloads());
  }

  // Plans and commits in one go, with dependencies taken from downloads_. A failed ASSERT ends
  // this helper but not the test that called it, so a caller that cannot go on has to check
  // HasFatalFailure().
  void Install(const QByteArray& bytes) {
    Result<PluginInstallPlan> plan = Plan(bytes);
    ASSERT_TRUE(plan.ok()) << plan.error().message();
    Error error = installer_->CommitInstall(*plan);
    ASSERT_FALSE(error) << error.message();
  }

  // Keeps the order of the plan's items, which is the order of installation: a dependency stands
  // before the plugin that needs it.
  std::vector<QString> PlanIds(const PluginInstallPlan& plan) {
    std::vector<QString> ids;
    for (const auto& item : plan.items) ids.push_back(item.manifest.id);
    return ids;
  }

  // With no approvals file, Read() gives "<missing>", which is not JSON, and the result is an
  // empty object. A test that expects an id to be absent therefore passes with or without the
  // file.
  QJsonObject Grants() {
    return QJsonDocument::fromJson(
               QByteArray::fromStdString(Read(support_ + "/plugin-grants.json")))
        .object();
  }

  // Every entry below the support folder: kind, mode and content (or link target).
  std::map<QString, std::string> Snapshot(QString root = QString()) {
    // An empty root means the support folder. The test for unusable folders passes the whole
    // temporary folder instead, to include the places outside it that must stay untouched.
    if (root.isEmpty()) root = support_;
    std::map<QString, std::string> out;
    // Hidden is needed because markers, staging folders and ".disabled" all begin with a dot, and
    // System because broken links are listed under it. Without FollowSymlinks the iterator does
    // not enter a linked folder, so content elsewhere is not recorded as if it lay here.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
      QString path = it.next();
      QFileInfo info(path);
      // The mode appears in decimal: a file with mode 0644 starts with "420:" and a private folder
      // is "448:dir".
      std::string value = std::to_string(Mode(path)) + ":";
      // Links come first because isDir() and Read() both look at the target. In the other order a
      // link and a copy of its target could give the same value.
      if (info.isSymLink())
        value += "link " + info.symLinkTarget().toStdString();
      else if (info.isDir())
        value += "dir";
      else
        value += Read(path);
      // The key starts with the slash after the root, as in "/plugins/com.a/run", so a test can
      // match entries directly below the support folder with a prefix such as "/.plugin-stage-".
      out[path.mid(root.size())] = value;
    }
    return out;
  }

  // Members are destroyed in reverse order: the installer goes before the repository it was built
  // on, and this folder, declared first, is removed last.
  QTemporaryDir dir_;
  QString support_;
  QString plugins_;
  std::unique_ptr<PluginRepository> repository_;
  std::unique_ptr<PluginInstaller> installer_;
  // Shipped packages by asset path that replace the built-in ones. Empty unless a test fills it.
  std::map<QString, QByteArray> assets_;
  // The packages that Downloads() hands out for each id, front first.
  std::map<QString, std::vector<QByteArray>> downloads_;
  // Ids asked of the downloader, in order and with repeats. The fixture never clears it, so a test
  // that runs several plans has to.
  std::vector<QString> downloaded_;
};

// No case is committed, so com.b 2.1.0 remains the installed copy throughout. It fits the range
// 2.0.0 to 3.0.0 and is left out of that plan, but lies outside 1.0.0 to 2.0.0, which forces a
// download: 1.5.0 is accepted and 2.1.0 refused. Both cycles name com.a, the plugin at which the
// walk returns to its start. In the conflict case com.d 1.5.0 satisfies com.a, and com.c then asks
// for at least 2.0.0.
TEST_F(InstallerTest, DependencyPlanCases) {
  // B 2.1.0 installed, enabled and approved; A needs B below 2.0.0.
  Install(Package(Manifest("com.b", "2.1.0")));
  struct Case {
    const char* what;
    json manifest;
    std::map<QString, std::vector<QByteArray>> downloads;
    const char* error;  // empty: a plan with `ids`
    std::vector<QString> ids;
  } cases[] = {
      {"installed fitting dependency is checked but not installed again",
       Manifest("com.a", "1.0.0", {Dep("com.b", "2.0.0", "3.0.0")}),
       {},
       "",
       {"com.a"}},
      {"missing dependency comes first",
       Manifest("com.a", "1.0.0", {Dep("com.c")}),
       {{"com.c", {Package(Manifest("com.c"))}}},
       "",
       {"com.c", "com.a"}},
      {"installed copy out of range is replaced by a download",
       Manifest("com.a", "1.0.0", {Dep("com.b", "1.0.0", "2.0.0")}),
       {{"com.b", {Package(Manifest("com.b", "1.5.0"))}}},
       "",
       {"com.b", "com.a"}},
      {"download out of range",
       Manifest("com.a", "1.0.0", {Dep("com.b", "1.0.0", "2.0.0")}),
       {{"com.b", {Package(Manifest("com.b", "2.1.0"))}}},
       "Incompatible version for com.b",
       {}},
      {"self dependency",
       Manifest("com.a", "1.0.0", {Dep("com.a")}),
       {{"com.a", {Package(Manifest("com.a", "1.0.0", {Dep("com.a")}))}}},
       "Plugin dependency cycle at com.a",
       {}},
      {"two-plugin cycle",
       Manifest("com.a", "1.0.0", {Dep("com.c")}),
       {{"com.c", {Package(Manifest("com.c", "1.0.0", {Dep("com.a")}))}},
        {"com.a", {Package(Manifest("com.a", "1.0.0", {Dep("com.c")}))}}},
       "Plugin dependency cycle at com.a",
       {}},
      {"conflicting ranges",
       Manifest("com.a", "1.0.0", {Dep("com.d", "1.0.0", "2.0.0"), Dep("com.c")}),
       {{"com.d", {Package(Manifest("com.d", "1.5.0")), Package(Manifest("com.d", "2.5.0"))}},
        {"com.c", {Package(Manifest("com.c", "1.0.0", {Dep("com.d", "2.0.0", "3.0.0")}))}}},
       "Conflicting dependency versions",
       {}},
      {"identity mismatch",
       Manifest("com.a", "1.0.0", {Dep("com.c")}),
       {{"com.c", {Package(Manifest("com.other"))}}},
       "Dependency package identity mismatch",
       {}},
      {"unavailable download",
       Manifest("com.a", "1.0.0", {Dep("com.c")}),
       {},
       "Required plugin com.c is unavailable.",
       {}},
      {"unsafe dependency id never reaches the downloader",
       Manifest("com.a", "1.0.0", {Dep("../x")}),
       {},
       "Plugin id \"../x\" is invalid (use reverse-DNS without path separators).",
       {}},
      {"invalid dependency package",
       Manifest("com.a", "1.0.0", {Dep("com.c")}),
       {{"com.c", {Package(Manifest("com.c", "1.0"))}}},
       "Plugin version must use major.minor.patch.",
       {}},
  };
  for (Case& c : cases) {
    // A fresh copy for each case, because planning takes packages off the queues.
    downloads_ = c.downloads;
    downloaded_.clear();
    Result<PluginInstallPlan> plan = Plan(Package(c.manifest));
    // An empty error text marks a case that must give a plan. Otherwise the message has to match
    // word for word, as it is what the user reads.
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(plan.ok()) << c.what << ": " << plan.error().message();
      EXPECT_EQ(PlanIds(*plan), c.ids) << c.what;
    } else {
      ASSERT_FALSE(plan.ok()) << c.what;
      EXPECT_EQ(plan.error().message(), c.error) << c.what;
    }
  }
  EXPECT_TRUE(std::find(downloaded_.begin(), downloaded_.end(), "../x") == downloaded_.end());
}

TEST_F(InstallerTest, PlansAreBounded) {
  // Each package needs the next one, without end.
  downloads_.clear();
  // The last package, com.chain40, needs com.chain41, which has no download. If no limit stopped
  // the walk earlier, the plan would end with the "unavailable" message, so the text checked below
  // shows that the limit acted first.
  for (int i = 1; i <= 40; ++i) {
    std::string id = "com.chain" + std::to_string(i);
    downloads_[QString::fromStdString(id)] = {
        Package(Manifest(id, "1.0.0", {Dep("com.chain" + std::to_string(i + 1))}))};
  }
  Result<PluginInstallPlan> plan =
      Plan(Package(Manifest("com.chain0", "1.0.0", {Dep("com.chain1")})));
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().message(), "Install plan exceeds limits");
  // The first package arrives as bytes and is not a download. The bound shows that the walk stops
  // near the depth limit and does not fetch the whole chain before it counts.
  EXPECT_LE(downloaded_.size(), size_t(kMaxPlanDepth) + 1);
}

// The plan's byte limit holds on what unpacking writes, not on the downloads: small
// packages whose files expand to hundreds of MiB each pass one by one but not together.
// (The sizes are declared, as extraction never writes more than an entry declares.)
TEST_F(InstallerTest, PlanLimitHoldsOnTheExpandedTotal) {
  // The entry holds one byte of data but declares 200 MiB, so a package of a few hundred bytes
  // counts as a large one when planned. These packages are planned and never committed.
  auto expanding = [](const std::string& id, json dependencies) {
    json m = Manifest(id, "1.0.0", dependencies);
    m["files"] = {"data.bin"};
    ForgedEntry data = Entry("data.bin", "x");
    data.declared_size = 200u << 20;
    return Package(m, {data});
  };
  downloads_["com.b"] = {expanding("com.b", json::array({Dep("com.c")}))};
  downloads_["com.c"] = {expanding("com.c", json::array())};
  const QByteArray a = expanding("com.a", json::array({Dep("com.b")}));
  // All three packages together stay below 4 KiB, so a limit on downloaded bytes could not be what
  // refuses the plan. Expanded they come to 600 MiB, above the limit of 512.
  ASSERT_LT(a.size() + downloads_["com.b"][0].size() + downloads_["com.c"][0].size(), 4096);

  Result<PluginInstallPlan> plan = Plan(a);
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().message(),
            "Install plan exceeds limits: it would write more than 512 MiB");

  // Two of them fit, and the plan knows what it writes: the files it unpacks, not the
  // entries it leaves out.
  ForgedEntry unlisted = Entry("unlisted.bin", "y");
  // If unlisted entries counted, com.b alone would come to 500 MiB and the plan with com.c to 700,
  // which is refused. Without it the two make about 400 MiB and fit.
  unlisted.declared_size = 300u << 20;
  json b = Manifest("com.b", "1.0.0", json::array({Dep("com.c")}));
  b["files"] = {"data.bin"};
  ForgedEntry data = Entry("data.bin", "x");
  data.declared_size = 200u << 20;
  plan = Plan(Package(b, {data, unlisted}));
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  ASSERT_EQ(plan->items.size(), 2u);
  int64_t expected = 0;
  for (const PluginInstallPlan::Item& item : plan->items) {
    // Each item exceeds 200 MiB because the manifest and the program are written too. The upper
    // bound leaves 1 KiB for both, which an extra entry of any real size would break.
    EXPECT_GT(item.writtenBytes, int64_t(200) << 20);
    EXPECT_LT(item.writtenBytes, (int64_t(200) << 20) + 1024);
    expected += item.writtenBytes;
  }
  EXPECT_EQ(plan->WrittenBytes(), expected);
}

TEST_F(InstallerTest, CapabilityAndPermissionChecks) {
  // A provider that owns the capability com.p.echo at version 1.2.0, with two permissions and one
  // group that contains both. The cases below change one thing at a time on the side of its user.
  json provider = Manifest("com.p");
  provider["capabilities"] = json::array({json::parse(R"({
    "id": "com.p.echo", "version": "1.2.0",
    "permissions": {"com.p.echo.say": "Say through the echo", "com.p.echo.hear": "Hear the echo"},
    "groups": {"com.p.echo.all": ["com.p.echo.say", "com.p.echo.hear"]},
    "types": {"Line": {"type": "object", "properties": {"text": {"type": "string"}},
                       "additionalProperties": false}},
    "methods": {"say": {"request": "Line", "result": "Line", "permissions": ["com.p.echo.say"]}}
  })")});
  downloads_["com.p"] = {Package(provider)};
  // Builds the plugin that uses the capability. `depends` decides whether com.p is a declared
  // dependency, which is separate from naming it as provider in "uses".
  auto user = [](json uses, json permissions, bool depends) {
    json m = Manifest("com.u", "1.0.0", depends ? json::array({Dep("com.p")}) : json::array());
    m["uses"] = uses;
    m["permissions"] = permissions;
    return Package(m);
  };
  // The range 1.0.0 to 2.0.0 takes in the provider's 1.2.0. The failing version case starts its
  // range at 2.0.0 instead.
  json uses_echo = json::array({{{"id", "com.p.echo"},
                                 {"provider", "com.p"},
                                 {"min_version", "1.0.0"},
                                 {"max_version", "2.0.0"}}});
  // In each case one condition is missing: the dependency, the provider's name, a fitting version,
  // a known permission, or the "uses" entry for a host permission.
  struct Case {
    const char* what;
    QByteArray package;
    const char* error;
  } cases[] = {
      {"no provider dependency", user(uses_echo, json::array(), false),
       "Capability unavailable or incompatible: com.p.echo"},
      {"provider not named", user(json::array({{{"id", "com.p.echo"}}}), json::array(), true),
       "Capability com.p.echo requires an explicit provider dependency"},
      {"version out of range",
       user(json::array({{{"id", "com.p.echo"}, {"provider", "com.p"}, {"min_version", "2.0.0"}}}),
            json::array(), true),
       "Capability unavailable or incompatible: com.p.echo"},
      {"unknown permission", user(uses_echo, {"com.p.echo.shout"}, true),
       "Unknown permission: com.p.echo.shout"},
      {"permission without uses", user(json::array(), {"core.apps.launch"}, false),
       "Declare a compatible uses entry for core.apps"},
  };
  for (const Case& c : cases) {
    Result<PluginInstallPlan> plan = Plan(c.package);
    ASSERT_FALSE(plan.ok()) << c.what;
    EXPECT_EQ(plan.error().message(), c.error) << c.what;
  }
  // The group is expanded when planning: the manifest asks for com.p.echo.all alone, and the plan
  // lists the two permissions it stands for, in alphabetical order, without the group itself.
  Result<PluginInstallPlan> plan = Plan(user(uses_echo, {"com.p.echo.all"}, true));
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  EXPECT_EQ(plan->permissions.at("com.u"), (QStringList{"com.p.echo.hear", "com.p.echo.say"}));
  // Owning a capability grants the provider none of its permissions; it asked for none and gets an
  // empty list.
  EXPECT_EQ(plan->permissions.at("com.p"), QStringList());
  // The summary shows the descriptions from the capability's contract, not the permission ids. The
  // provider comes first as the dependency and has no bullet lines. Plugin names equal ids here
  // because Manifest() sets them so.
  EXPECT_EQ(plan->Summary(),
            "com.p (1.0.0)\n\n\ncom.u (1.0.0)\n• Hear the echo\n• Say through the echo");

  // Neither id lies below com.p: one is in the host's "core" range and the other below a different
  // plugin, com.q.
  for (const char* owner : {"core.mine", "com.q.cap"}) {
    json bad = Manifest("com.p");
    bad["capabilities"] = provider["capabilities"];
    bad["capabilities"] = json::array({json::parse(R"({
      "id": "", "version": "1.0.0", "permissions": {},
      "types": {"Empty": {"type": "object", "properties": {}, "additionalProperties": false}},
      "methods": {}})")});
    bad["capabilities"][0]["id"] = owner;
    // Named below the owner, as com.p.echo.say is below com.p.echo, so the permission agrees with
    // the capability id under test.
    bad["capabilities"][0]["permissions"][std::string(owner) + ".x"] = "x";
    // The package check already refuses a foreign owner, in the plan's words.
    Result<PluginInstallPlan> refused = Plan(Package(bad));
    ASSERT_FALSE(refused.ok()) << owner;
    EXPECT_EQ(refused.error().message(),
              std::string("Invalid or duplicate capability owner: ") + owner);
  }
  json twice = Manifest("com.p");
  // Both elements are the same valid declaration, so the duplicate id is the one thing wrong. The
  // message is shared with the foreign owner case.
  twice["capabilities"] = {provider["capabilities"][0], provider["capabilities"][0]};
  Result<PluginInstallPlan> refused = Plan(Package(twice));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Invalid or duplicate capability owner: com.p.echo");
  json open_type = provider;
  // A type that accepts undeclared properties is refused when planning, before a provider with it
  // can be installed.
  open_type["capabilities"][0]["types"]["Line"]["additionalProperties"] = true;
  refused = Plan(Package(open_type));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Capability types must be closed objects");
}

TEST_F(InstallerTest, SummaryOfAHostCapabilityUser) {
  json echo = Manifest("com.example.echo");
  // Differs from the id, which shows that the heading uses the name.
  echo["name"] = "Echo";
  echo["uses"] = json::array({{{"id", "core.keyboard"}}, {{"id", "core.apps"}}});
  echo["permissions"] = {"core.keyboard.hotkey", "core.apps.launch"};
  Result<PluginInstallPlan> plan = Plan(Package(echo));
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  QStringList lines = plan->Summary().split('\n');
  // One heading and one line for each of the two permissions. Launching applications comes first
  // although the manifest lists it second, because the plan sorts permissions by id.
  ASSERT_EQ(lines.size(), 3);
  EXPECT_EQ(lines[0], "Echo (1.0.0)");
  EXPECT_EQ(lines[1], "• Launch applications");
  EXPECT_TRUE(lines[2].startsWith("• ")) << lines[2].toStdString();
}

TEST_F(InstallerTest, InstallWritesBothApprovalsAndClearsMarkers) {
  json a = Manifest("com.a", "1.0.0", {Dep("com.b")});
  a["files"] = {"lib/helper.sh", "conf/settings.json"};
  a["config"] = "settings.json";
  downloads_["com.b"] = {Package(Manifest("com.b"))};
  // A marker file ".removed-<id>" records that the user deleted a plugin. Both are laid down
  // beforehand, for the plugin and for its dependency, as each install has to clear its own.
  Write(plugins_ + "/.removed-com.a", "removed\n");
  Write(plugins_ + "/.removed-com.b", "removed\n");
  // The attributes carry setuid and 0777 for one file and the default 0644 for the others, to show
  // that the installed modes do not come from the archive. "extra.bin" is in no manifest list and
  // must not be unpacked.
  Install(Package(
      a, {Entry("lib/helper.sh", "helper", 0104777u << 16), Entry("conf/settings.json", "{}"),
          Entry("settings.json", "{\"k\": 1}"), Entry("extra.bin", "not listed")}));
  EXPECT_FALSE(QFile::exists(plugins_ + "/.removed-com.a"));
  EXPECT_FALSE(QFile::exists(plugins_ + "/.removed-com.b"));
  // The digest is computed again by the firmware library from the installed folder. If the app
  // hashed other files or in another order, the library would find no matching approval and would
  // not start the plugin.
  QJsonObject grants = Grants();
  for (const char* id : {"com.a", "com.b"}) {
    json m = Manifest(id);
    std::string folder = (plugins_ + "/" + id).toStdString();
    auto digest = padwire::plugin::PackageDigest(
        folder, "run", id == std::string("com.a") ? "settings.json" : "",
        id == std::string("com.a") ? std::vector<std::string>{"lib/helper.sh", "conf/settings.json"}
                                   : std::vector<std::string>{});
    ASSERT_TRUE(digest.ok());
    EXPECT_EQ(grants[id].toObject()["digest"].toString().toStdString(), *digest) << id;
  }
  const QString a_dir = plugins_ + "/com.a";
  // The mode depends on the name: manifest.json and settings.json at the top level get 0644, and
  // the program and the listed files get 0755. So conf/settings.json, stored in the archive as
  // 0644, ends up as 0755.
  EXPECT_EQ(Mode(a_dir + "/run"), 0755u);
  EXPECT_EQ(Mode(a_dir + "/lib/helper.sh"), 0755u);  // the archive's setuid bits are ignored
  EXPECT_EQ(Mode(a_dir + "/manifest.json"), 0644u);
  EXPECT_EQ(Mode(a_dir + "/settings.json"), 0644u);
  EXPECT_EQ(Mode(a_dir + "/conf/settings.json"), 0755u);  // only the top-level name is exempt
  EXPECT_FALSE(QFile::exists(a_dir + "/extra.bin"));
  // The staging folder is created next to the plugins folder during a commit and has to be gone
  // once it succeeds. Hidden is needed as its name starts with a dot.
  EXPECT_TRUE(
      QDir(support_).entryList({".plugin-stage-*"}, QDir::AllEntries | QDir::Hidden).isEmpty());
}

TEST_F(InstallerTest, UpdateKeepsConfigurationAndDisabledButNotOtherFiles) {
  json old_manifest = Manifest("com.a", "1.0.0");
  old_manifest["config"] = "run2";  // an old config name that the new version runs
  old_manifest["files"] = {"settings.json"};
  Install(Package(old_manifest, {Entry("settings.json", "old"), Entry("run2", "old config")}));
  // Written after the install, so these stand for the user's own changes. They cover the
  // configuration name of the new version, that of the old one, and the switch that turns the
  // plugin off.
  Write(plugins_ + "/com.a/settings.json", "edited by the user");
  Write(plugins_ + "/com.a/run2", "old bytes");
  Write(plugins_ + "/com.a/.disabled", "disabled\n");

  json new_manifest = Manifest("com.a", "1.1.0");
  // run2 changes from configuration to program. Carrying the user's copy over would put bytes into
  // the program's place that were never part of the approved package.
  new_manifest["entrypoint"] = "run2";
  new_manifest["files"] = {"run"};
  new_manifest["config"] = "settings.json";
  Install(Package(new_manifest, {Entry("run2", "new program"), Entry("settings.json", "{}")}));
  const QString dir = plugins_ + "/com.a";
  EXPECT_EQ(Read(dir + "/settings.json"), "edited by the user");
  EXPECT_EQ(Read(dir + "/.disabled"), "disabled\n");
  EXPECT_EQ(Read(dir + "/run2"), "new program");
  // The digest is taken from the folder after the user's settings were carried into it and still
  // equals the stored one, so the configuration's content is no part of it. The listed file and
  // the program are.
  auto digest = padwire::plugin::PackageDigest(dir.toStdString(), "run2", "settings.json", {"run"});
  ASSERT_TRUE(digest.ok());
  EXPECT_EQ(Grants()["com.a"].toObject()["digest"].toString().toStdString(), *digest);
  // Editing the configuration keeps the approval.
  Write(dir + "/settings.json", "edited again");
  auto manifest = ParseManifestMap(new_manifest);
  // Dereferenced twice: once for the Result and once for the optional manifest in it.
  EXPECT_TRUE(repository_->IsApproved(dir, **manifest));
}

// A package whose manifest lists `extra`'s names: every listed name but "run" holds
// "<tag> <name>".
QByteArray ListedPackage(json manifest, const json& extra, const std::string& tag) {
  // Keys in `extra` replace those of the manifest, so an entrypoint given there takes the place of
  // "run".
  manifest.update(extra);
  // A set, because the same name may be both the configuration and a listed file, and the archive
  // should hold it once.
  std::set<std::string> names;
  for (const auto& f : manifest["files"]) names.insert(f.get<std::string>());
  for (const char* key : {"config", "entrypoint"}) {
    if (manifest.contains(key)) names.insert(manifest[key].get<std::string>());
  }
  // A leading "./" is dropped before the names are put together, so "./conf/settings.json" in a
  // manifest becomes the archive entry "conf/settings.json". The manifest itself keeps its
  // spelling, which leaves matching the two to the installer.
  std::set<std::string> stripped;
  for (const std::string& name : names)
    stripped.insert(name.rfind("./", 0) == 0 ? name.substr(2) : name);
  // Package() adds "run" itself, so keeping it here would give the archive two entries of that
  // name.
  stripped.erase("run");
  names = std::move(stripped);
  std::vector<ForgedEntry> entries;
  for (const std::string& name : names) entries.push_back(Entry(name, tag + " " + name));
  return Package(manifest, std::move(entries));
}

// An update keeps the user's file under the installed manifest's configuration name and
// under the new one, except where the new approval covers that name.
TEST_F(InstallerTest, UpdateCarriesTheUserFileUnderBothConfigNames) {
  // The user's file survives under the old and the new configuration name. When old.json is
  // renamed to settings.json, both old.json with "mine" and an edited settings.json stay. It gives
  // way where the new package claims the name as a listed file or as the program, or needs it as a
  // folder, as those belong to what was approved.
  struct Case {
    const char* what;
    json old_extra;
    std::map<std::string, std::string> edits;  // by the user, in the installed copy
    json new_extra;
    std::map<std::string, std::string> want;  // after the update
  } cases[] = {
      {"configuration also listed in files",
       {{"config", "settings.json"}, {"files", {"settings.json"}}},
       {{"settings.json", "mine"}},
       {{"config", "settings.json"}, {"files", {"settings.json"}}},
       {{"settings.json", "mine"}}},
      {"configuration in a folder",
       {{"config", "./conf/settings.json"}},
       {{"conf/settings.json", "mine"}},
       {{"config", "conf/settings.json"}},
       {{"conf/settings.json", "mine"}}},
      {"configuration renamed",
       {{"config", "old.json"}},
       {{"old.json", "mine"}},
       {{"config", "settings.json"}},
       {{"old.json", "mine"}, {"settings.json", "v2 settings.json"}}},
      {"renamed to a name the user's copy already has",
       {{"config", "old.json"}, {"files", {"settings.json"}}},
       {{"old.json", "mine"}, {"settings.json", "edited"}},
       {{"config", "settings.json"}},
       {{"old.json", "mine"}, {"settings.json", "edited"}}},
      {"old configuration name now a listed file",
       {{"config", "data.json"}},
       {{"data.json", "mine"}},
       {{"config", "settings.json"}, {"files", {"data.json"}}},
       {{"data.json", "v2 data.json"}, {"settings.json", "v2 settings.json"}}},
      {"old configuration name now the entrypoint",
       {{"config", "run2"}},
       {{"run2", "mine"}},
       {{"entrypoint", "run2"}, {"files", {"run"}}},
       {{"run2", "v2 run2"}}},
      {"old configuration name now a folder of the package",
       {{"config", "conf"}},
       {{"conf", "mine"}},
       {{"files", {"conf/a.txt"}}},
       {{"conf/a.txt", "v2 conf/a.txt"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QString dir = plugins_ + "/com.a";
    // Without this the first install of a case would be an update of the previous case's copy and
    // could carry its files over. A folder that does not exist counts as removed, which covers the
    // first round.
    ASSERT_TRUE(QDir(dir).removeRecursively());
    Install(ListedPackage(Manifest("com.a", "1.0.0"), c.old_extra, "v1"));
    for (const auto& [name, data] : c.edits) Write(dir + "/" + QString::fromStdString(name), data);
    // Kept in a variable of its own, since the same manifest is parsed below for the approval
    // check. That is why the helper gets an empty `extra` this time.
    json next = Manifest("com.a", "1.1.0");
    next.update(c.new_extra);
    Install(ListedPackage(next, json::object(), "v2"));
    for (const auto& [name, data] : c.want) {
      EXPECT_EQ(Read(dir + "/" + QString::fromStdString(name)), data) << name;
    }
    // The carried files are outside the new approval.
    Result<std::optional<PluginManifest>> manifest = ParseManifestMap(next);
    // An error and an empty result both have to stop here, because the next line dereferences both
    // layers.
    ASSERT_TRUE(manifest.ok() && *manifest);
    EXPECT_TRUE(repository_->IsApproved(dir, **manifest));
  }

  // An installed manifest that cannot be read fails the update and changes nothing.
  Write(plugins_ + "/com.a/manifest.json", "{not json");
  // Taken after the manifest was broken, so the damaged file itself counts as something to leave
  // alone.
  const std::map<QString, std::string> before = Snapshot();
  Result<PluginInstallPlan> plan =
      Plan(ListedPackage(Manifest("com.a", "1.2.0"), json::object(), "v3"));
  // Planning succeeds despite the broken copy; the commit is what reads the installed manifest to
  // learn which files to carry, and it fails there. Going on would mean losing the user's
  // configuration without a word.
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  Error error = installer_->CommitInstall(*plan);
  ASSERT_TRUE(error);
  EXPECT_NE(error.message().find("installed manifest"), std::string::npos) << error.message();
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(InstallerTest, CarryingNeverFollowsLinks) {
  json m = Manifest("com.a");
  m["config"] = "settings.json";
  Install(Package(m, {Entry("settings.json", "{}")}));
  const QString dir = plugins_ + "/com.a";
  // Lies in the temporary folder but outside the support folder, and no operation of the installer
  // has any business there.
  Write(dir_.path() + "/secret", "outside the plugin");
  // symlink() fails when the name exists, so the real file has to go first.
  QFile::remove(dir + "/settings.json");
  for (const char* name : {"/settings.json", "/.disabled"}) {
    ASSERT_EQ(::symlink(QFile::encodeName(dir_.path() + "/secret").constData(),
                        QFile::encodeName(dir + name).constData()),
              0);
  }
  Install(Package(m, {Entry("settings.json", "{}")}));
  // The package's default takes the place of the link. Had the link been followed, the outside
  // file's text would now be in the plugin folder as its configuration.
  EXPECT_EQ(Read(dir + "/settings.json"), "{}");
  EXPECT_FALSE(QFileInfo(dir + "/settings.json").isSymLink());
  // The linked ".disabled" is not carried either, so it does not keep the plugin switched off.
  EXPECT_FALSE(QFileInfo::exists(dir + "/.disabled"));
  // Writing through the link would have changed this file, so its content is checked as well.
  EXPECT_EQ(Read(dir_.path() + "/secret"), "outside the plugin");
}

TEST_F(InstallerTest, AnyFailedStepLeavesEverythingAsItWas) {
  // Installed: B (to be replaced) and a marker for A; the plan installs B then A.
  json b1 = Manifest("com.b", "1.0.0");
  b1["config"] = "settings.json";
  Install(Package(b1, {Entry("settings.json", "{}")}));
  Write(plugins_ + "/com.b/settings.json", "mine");
  Write(plugins_ + "/com.b/.disabled", "disabled\n");
  Write(plugins_ + "/.removed-com.a", "removed\n");
  Write(plugins_ + "/.removed-com.b", "removed\n");
  json b2 = Manifest("com.b", "1.2.0");
  b2["config"] = "settings.json";
  downloads_["com.b"] = {Package(b2, {Entry("settings.json", "{}")})};
  // The lower bound 1.1.0 excludes the installed com.b 1.0.0, so the plan has to bring in 1.2.0.
  // That gives one item that replaces a copy and one that is new, and the undo differs between
  // them.
  Result<PluginInstallPlan> plan =
      Plan(Package(Manifest("com.a", "1.0.0", {Dep("com.b", "1.1.0")})));
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  ASSERT_EQ(PlanIds(*plan), (std::vector<QString>{"com.b", "com.a"}));
  // Covers modes, hidden files and the approvals file, so a leftover temporary or a changed marker
  // also shows up as a difference.
  const std::map<QString, std::string> before = Snapshot();

  // Ten steps for two plugins. The same plan is committed again in each round, which works only if
  // the previous failure was undone completely.
  for (InstallStep step :
       {InstallStep::kUnpack, InstallStep::kCarryConfig, InstallStep::kCarryDisabled,
        InstallStep::kDigest, InstallStep::kWritePending, InstallStep::kBackup,
        InstallStep::kInstall, InstallStep::kClearMarker, InstallStep::kWriteGrants,
        InstallStep::kRemoveStage}) {
    for (const char* failing : {"com.b", "com.a"}) {
      installer_->SetFaultHookForTesting([&](InstallStep at, const QString& id) {
        // A step that belongs to the whole commit reports an empty id and is hit in both rounds.
        // The others are hit for one plugin, so a failure at com.a happens after com.b has already
        // passed that step.
        bool hit = at == step && (id.isEmpty() || id == failing);
        return hit ? Error("injected") : Error();
      });
      Error error = installer_->CommitInstall(*plan);
      ASSERT_TRUE(error) << int(step) << failing;
      // The first error reaches the caller unchanged; undoing the commit must not replace it with
      // a message of its own.
      EXPECT_EQ(error.message(), "injected");
      EXPECT_EQ(Snapshot(), before) << "step " << int(step) << " of " << failing;
    }
  }
  // The last hook refers to loop variables that no longer exist, so it has to be dropped before
  // the next commit. That commit then shows that the plan is still usable after all the failed
  // attempts.
  installer_->SetFaultHookForTesting(nullptr);
  ASSERT_FALSE(installer_->CommitInstall(*plan));
  EXPECT_EQ(Read(plugins_ + "/com.b/settings.json"), "mine");
  EXPECT_FALSE(QFile::exists(plugins_ + "/.removed-com.a"));
}

// The commit ended by SIGKILL before each of its steps, in a child process: each plugin is
// then its old copy with its old approval or its new copy with its new one, for the
// library as it reads the files, and the next start leaves plain approvals, no
// temporaries and the removal marker only of a plugin still absent.
TEST_F(InstallerTest, AKillAtAnyStepOfACommitLeavesEachPluginBeforeOrAfter) {
  // Builds versions of com.a that differ in permissions, used capabilities and dependencies, with
  // the configuration name the same in both.
  auto user = [](const char* version, json permissions, json uses, json deps) {
    json m = Manifest("com.a", version, deps);
    m["permissions"] = permissions;
    m["uses"] = uses;
    m["config"] = "settings.json";
    return Package(m, {Entry("settings.json", "{}")});
  };
  const QByteArray a1 = user("1.0.0", {"core.apps.launch"}, {{{"id", "core.apps"}}}, json::array());
  // The update needs a new dependency and one more permission.
  const QByteArray a2 = user("2.0.0", {"core.apps.launch", "core.keyboard.hotkey"},
                             {{{"id", "core.apps"}}, {{"id", "core.keyboard"}}}, {Dep("com.b")});
  downloads_["com.b"] = {Package(Manifest("com.b"))};
  // Brings back the state from before the update: com.a 1.0.0 with an edited configuration, no
  // com.b, and a marker for it. Everything below the support folder is deleted first, including
  // approvals and staging folders a killed child left.
  auto reset = [&] {
    for (const QString& name :
         QDir(support_).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
      std::filesystem::remove_all(QFile::encodeName(support_ + "/" + name).toStdString());
    }
    ASSERT_TRUE(QDir().mkpath(plugins_));
    ASSERT_TRUE(QFile::setPermissions(plugins_, kOwnerOnly));
    Install(a1);
    Write(plugins_ + "/com.a/settings.json", "mine");
    Write(plugins_ + "/.removed-com.b", "removed\n");  // the user deleted the shipped B
  };
  // One uninterrupted run supplies the reference approvals for both ends of the update. The plan
  // is made from the same state that reset() restores, so it can be reused for each kill.
  reset();
  const QJsonObject old_grants = Grants();
  Result<PluginInstallPlan> plan = Plan(a2);
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  ASSERT_EQ(PlanIds(*plan), (std::vector<QString>{"com.b", "com.a"}));
  ASSERT_FALSE(installer_->CommitInstall(*plan));
  const QJsonObject new_grants = Grants();
  // The checks below tell old from new by these two values, so they would prove nothing if the
  // values were equal.
  ASSERT_NE(old_grants["com.a"], new_grants["com.a"]);

  // Which copy of `id` is in place ("" when none) and what the library grants it.
  auto library_view = [&](const char* id) -> std::pair<std::string, std::string> {
    // Goes through the library's own functions, as the device side sees the folder in the middle
    // of an interrupted commit. No manifest gives two empty strings, and an unreadable one gives
    // "?", which matches none of the expected values.
    const std::string folder = (plugins_ + "/" + id).toStdString();
    auto text = padwire::plugin::ReadManifestText(folder);
    if (!text.ok()) return {"", ""};
    auto manifest = padwire::plugin::ParseManifest(*text);
    auto approvals = padwire::plugin::ReadApprovals(plugins_.toStdString());
    EXPECT_TRUE(manifest.ok() && approvals.ok());
    if (!manifest.ok() || !approvals.ok()) return {"?", "?"};
    auto digest = padwire::plugin::PackageDigest(folder, manifest->entrypoint, manifest->config,
                                                 manifest->files, *text);
    auto entry = approvals->find(id);
    // Permissions count only if the stored entry answers for the digest of the files on disk.
    // During an update an entry can hold the new approval together with the earlier one under
    // "previous", so either copy can find its own.
    const std::vector<std::string>* granted =
        digest.ok() && entry != approvals->end() ? entry->second.PermissionsFor(*digest) : nullptr;
    std::string perms = granted ? "approved:" : "not approved";
    // Example: com.a 1.0.0 gives "approved:core.apps.launch,". A plugin approved without
    // permissions gives just "approved:".
    for (const std::string& p : granted ? *granted : std::vector<std::string>{}) perms += p + ",";
    return {manifest->version, perms};
  };

  int kills = 0;
  for (InstallStep step :
       {InstallStep::kUnpack, InstallStep::kCarryConfig, InstallStep::kCarryDisabled,
        InstallStep::kDigest, InstallStep::kWritePending, InstallStep::kBackup,
        InstallStep::kInstall, InstallStep::kClearMarker, InstallStep::kWriteGrants,
        InstallStep::kRemoveStage}) {
    for (const char* at_id : {"com.b", "com.a"}) {
      SCOPED_TRACE("kill before step " + std::to_string(int(step)) + " of " + at_id);
      reset();
      // reset() reports failures with ASSERT, which leave only the lambda. Forking on a half-made
      // state would give misleading results.
      if (HasFatalFailure()) return;
      // The child works on its own copy of the installer and the plan but on the same files, so
      // the parent can look at what a sudden end leaves on disk.
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        installer_->SetFaultHookForTesting([&](InstallStep at, const QString& id) {
          // SIGKILL cannot be caught, so no destructor or undo code runs in the child, much like a
          // crash or a power cut would leave the process.
          if (at == step && (id.isEmpty() || id == at_id)) ::raise(SIGKILL);
          return Error();
        });
        // Reached when the hook did not fire. _Exit skips destructors, so the child does not
        // delete the temporary folder that the parent still uses.
        std::_Exit(installer_->CommitInstall(*plan) ? 1 : 0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      // Also catches a step that was never reported: the child would then have exited normally
      // with 0 or 1.
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      ++kills;

      const auto [a_version, a_grant] = library_view("com.a");
      const auto [b_version, b_grant] = library_view("com.b");
      // An old com.a is fine with or without com.b. A new one requires com.b in place, as it
      // depends on it. An absent com.a fails too, because an empty version is neither of the two.
      if (a_version == "1.0.0") {
        EXPECT_EQ(a_grant, "approved:core.apps.launch,");
      } else {
        EXPECT_EQ(a_version, "2.0.0");
        EXPECT_EQ(a_grant, "approved:core.apps.launch,core.keyboard.hotkey,");
        EXPECT_EQ(b_version, "1.0.0") << "the update is in place before its dependency";
      }
      EXPECT_TRUE(b_version.empty() || b_grant == "approved:") << b_version << b_grant;
      // The user's file has to be at its usual path at each point, not merely somewhere in a
      // backup.
      EXPECT_EQ(Read(plugins_ + "/com.a/settings.json"), "mine");

      // The next start.
      ASSERT_FALSE(installer_->RecoverInterruptedInstall());
      const QJsonObject grants = Grants();
      // Recovery settles an approval by the copy actually in place, so an entry equals exactly the
      // old or the new reference and no longer holds both.
      EXPECT_EQ(grants["com.a"], (a_version == "1.0.0" ? old_grants : new_grants)["com.a"]);
      EXPECT_EQ(grants["com.b"],
                b_version.empty() ? QJsonValue(QJsonValue::Undefined) : new_grants["com.b"]);
      // As long as com.b is absent, its marker must remain, or a later start could bring back a
      // plugin the user deleted. Once it is installed, the marker must be gone.
      EXPECT_EQ(QFile::exists(plugins_ + "/.removed-com.b"), b_version.empty());
      for (const auto& [path, what] : Snapshot()) {
        EXPECT_FALSE(path.endsWith(".tmp") || path.startsWith("/.plugin-stage-"))
            << path.toStdString();
      }
      for (const InstalledPlugin& p : repository_->ListInstalledSync()) {
        EXPECT_TRUE(p.approved) << p.id.toStdString();
      }
    }
  }
  // Ten steps times two plugins. This guards against a shortened loop that would pass without
  // having tested every kill.
  EXPECT_EQ(kills, 20);
}

TEST_F(InstallerTest, ReapprovingChangedFilesIsFlagged) {
  Install(Package(Manifest("com.a")));
  const QString dir = plugins_ + "/com.a";
  // Packing an installed folder turns it back into package bytes, so a plugin already on disk can
  // go through the same plan as a download.
  Result<QByteArray> packed = PluginInstaller::PackInstalledFolder(dir);
  ASSERT_TRUE(packed.ok()) << packed.error().message();
  EXPECT_TRUE(Plan(*packed)->ChangedSinceApproval().isEmpty());
  // The manifest and version stay the same and just the program's bytes differ, so the flag has to
  // come from the digest and not from the version.
  Write(dir + "/run", "#!/bin/sh\nsomething else\n");
  packed = PluginInstaller::PackInstalledFolder(dir);
  Result<PluginInstallPlan> plan = Plan(*packed);
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->ChangedSinceApproval(), QStringList{"com.a"});
}

TEST_F(InstallerTest, PackingTakesOnlyThePackagesRegularFiles) {
  json m = Manifest("com.a");
  m["files"] = {"data/table.txt", "linked.txt"};
  m["config"] = "settings.json";
  // The folder is written by hand instead of being installed, because it holds things an install
  // would not produce, such as a listed file that is a link.
  const QString dir = plugins_ + "/com.a";
  Write(dir + "/manifest.json", m.dump());
  Write(dir + "/run", "program");
  Write(dir + "/data/table.txt", "table");
  Write(dir + "/settings.json", "{}");
  Write(dir + "/.disabled", "disabled\n");
  Write(dir + "/unlisted", "x");
  Write(dir_.path() + "/secret", "outside");
  ASSERT_EQ(::symlink(QFile::encodeName(dir_.path() + "/secret").constData(),
                      QFile::encodeName(dir + "/linked.txt").constData()),
            0);
  // Packing succeeds although a listed file is left out. The gap is reported by the validation of
  // the bytes, the check a package goes through anyway.
  Result<QByteArray> packed = PluginInstaller::PackInstalledFolder(dir);
  ASSERT_TRUE(packed.ok()) << packed.error().message();
  PluginValidationResult validation = ValidatePackageBytes(*packed);
  // The link is left out, so the package misses a listed file.
  EXPECT_EQ(validation.errors, QStringList{"Archive missing file \"linked.txt\""});
  auto archive = DecodePackage(*packed);
  ASSERT_TRUE(archive.ok());
  QStringList names;
  for (const auto& e : archive->entries) names << e.name;
  names.sort();
  // The configuration is packed although it is not under "files". The ".disabled" switch and the
  // unlisted file stay behind, so neither travels with a package.
  EXPECT_EQ(names, (QStringList{"data/table.txt", "manifest.json", "run", "settings.json"}));
}

TEST_F(InstallerTest, RecoveryRestoresALoneBackupAndDropsStaleFolders) {
  Install(Package(Manifest("com.a")));
  Install(Package(Manifest("com.b")));
  const std::string a = Read(plugins_ + "/com.a/run");
  // A crash between the backup and the install of com.a, and after com.b was swapped.
  QDir(support_).mkpath(".plugin-stage-x1/.backup-com.b");
  // com.a now exists only as a backup and has to be moved back. com.b has a backup folder too, but
  // its copy is in place, so that backup is dropped and must not overwrite the plugin.
  ASSERT_TRUE(QDir().rename(plugins_ + "/com.a", support_ + "/.plugin-stage-x1/.backup-com.a"));
  // A folder of another kind of temporary work, with a plugin's id inside. It is not a backup and
  // must not be installed from.
  QDir(support_).mkpath(".bundle-check-y2/com.a");
  ASSERT_FALSE(installer_->RecoverInterruptedInstall());
  EXPECT_EQ(Read(plugins_ + "/com.a/run"), a);
  EXPECT_TRUE(QFile::exists(plugins_ + "/com.b/run"));
  EXPECT_TRUE(
      QDir(support_)
          .entryList({".plugin-stage-*", ".bundle-check-*"}, QDir::AllEntries | QDir::Hidden)
          .isEmpty());
}

// Qt's message handler is a plain function without captures, so the list is reached through this
// pointer. It is null except while a test is collecting.
QStringList* captured_log = nullptr;
void CaptureLog(QtMsgType, const QMessageLogContext&, const QString& text) {
  if (captured_log) captured_log->append(text);
}

// Whatever an interrupted or failed operation left, a start finishes: the approvals still
// pending are settled, the shipped plugins are brought up to date, no copy of a plugin is
// lost and each plugin is its old copy or its new one. What cannot be removed is skipped
// and named once.
TEST_F(InstallerTest, RecoveryFinishesWhateverWasLeft) {
  // The store's file operations are replaceable and shared by the whole process. This object is
  // declared first and therefore destroyed after all the locals that the replacements refer to.
  const testing::StoreFilesOverride restore_store_files;
  // Taken before the next line changes how removal works. The clean-up between cases needs the
  // real one, as one case leaves a file that the replacement does not remove.
  const auto real_remove = StoreFiles().remove;
  testing::UseUnprivilegedRemoval();
  const auto real_exchange = StoreFiles().exchange;
  const auto real_rename = StoreFiles().rename;
  json m = Manifest("com.a");
  m["config"] = "settings.json";
  const QByteArray a1 = Package(m, {Entry("settings.json", "{}")});
  m["version"] = "2.0.0";
  const QByteArray a2 = Package(m, {Entry("settings.json", "{}")});
  const QByteArray p1 = Package(Manifest("com.p"));

  // Mode 0500 forbids deleting what is inside, so removal fails unless the folder is made writable
  // first. The file is written before the mode changes, as it could not be created afterwards.
  auto read_only_folder = [](const QString& folder) {
    Write(folder + "/cache/data", "x");
    ASSERT_TRUE(
        QFile::setPermissions(folder + "/cache", QFileDevice::ReadOwner | QFileDevice::ExeOwner));
  };
  // A commit of com.a 2.0.0 that fails once every folder is in place; the case's file
  // operations decide whether its undo fails too. They are put back afterwards.
  auto failed_update = [&] {
    Result<PluginInstallPlan> plan = Plan(a2);
    ASSERT_TRUE(plan.ok()) << plan.error().message();
    // The approvals are written after the folders have been swapped, so failing here forces the
    // commit to undo a swap that has already happened.
    installer_->SetFaultHookForTesting([](InstallStep step, const QString&) {
      return step == InstallStep::kWriteGrants ? Error("disk full") : Error();
    });
    EXPECT_TRUE(installer_->CommitInstall(*plan));
    installer_->SetFaultHookForTesting(nullptr);
    // Put back here so that the recovery under test works with the real operations and just the
    // failed commit saw the broken ones.
    StoreFiles().exchange = real_exchange;
    StoreFiles().rename = real_rename;
  };
  // Renaming with RENAME_EXCHANGE gives EINVAL on file systems without support for it. The store
  // then has to replace a folder with two renames, which leaves a moment without any copy in
  // place.
  auto no_exchange = [] {
    StoreFiles().exchange = [](const std::string&, const std::string&) {
      errno = EINVAL;
      return -1;
    };
  };

  // A case prepares leftovers in `arrange` on top of a common state with com.a 1.0.0 and com.p
  // installed. All cases share the checks further down.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* a_version;  // the copy of com.a in place afterwards
    int named;              // leftovers named to the user
  };
  const Case cases[] = {
      {"a read-only folder in a stale stage",
       [&] { read_only_folder(support_ + "/.plugin-stage-r1/.backup-com.a"); }, "1.0.0", 0},
      {"a read-only folder in a deleted plugin",
       [&] { read_only_folder(support_ + "/.plugin-delete-r2/com.old"); }, "1.0.0", 0},
      {"a leftover nothing removes",
       [&] { Write(support_ + "/.plugin-delete-r3/com.old/stuck", "x"); }, "1.0.0", 1},
      {"an update whose one-step undo fails",
       [&] {
         // Captured by value and counted inside the mutable lambda. The first exchange is the swap
         // and succeeds; the second is the undo and fails with EIO. So version 2.0.0 remains in
         // place and recovery has to settle on it.
         int calls = 0;
         StoreFiles().exchange = [&real_exchange, calls](const std::string& a,
                                                         const std::string& b) mutable {
           if (++calls == 1) return real_exchange(a, b);
           errno = EIO;
           return -1;
         };
         failed_update();
       },
       "2.0.0", 0},
      {"an update whose two-rename undo fails",
       [&] {
         no_exchange();
         StoreFiles().rename = [&real_rename](const std::string& from, const std::string& to) {
           // The path identifies the rename that takes the old copy out of its backup. Moving it
           // into the backup has the name on the other side and still works, so the failure falls
           // on the undo alone.
           if (from.find("/.backup-") != std::string::npos) {
             errno = EIO;
             return -1;
           }
           return real_rename(from, to);
         };
         failed_update();
         EXPECT_FALSE(QFile::exists(plugins_ + "/com.a")) << "the undo was to fail half way";
         // Until a start puts the old copy back, nothing takes its place.
         Result<PluginInstallPlan> again = Plan(a2);
         ASSERT_TRUE(again.ok()) << again.error().message();
         EXPECT_EQ(installer_->CommitInstall(*again).message(),
                   "The earlier copy of com.a waits to be put back; restart Kavora PC first");
       },
       "1.0.0", 0},
      {"an update without RENAME_EXCHANGE",
       [&] {
         no_exchange();
         Install(a2);
         StoreFiles().exchange = real_exchange;
       },
       "2.0.0", 0},
      {"an update without RENAME_EXCHANGE undone",
       [&] {
         no_exchange();
         failed_update();
       },
       "1.0.0", 0},
      {"the staged copy of a plugin whose id begins with backup-",
       [&] {
         // This staged folder is called "backup-com.q", the same form as the backup folders in the
         // next case. It must not be taken for a backup of com.q and moved into the plugins
         // folder.
         const QString stage = support_ + "/.plugin-stage-b1";
         ASSERT_TRUE(QDir().mkpath(stage));
         ASSERT_TRUE(
             PluginInstaller::InstallZipBytesSync(stage, Package(Manifest("backup-com.q"))).ok());
       },
       "1.0.0", 0},
      {"an earlier version's backup, alone",
       [&] {
         // Here "backup-com.a", without a leading dot, really is the only copy of com.a, so it has
         // to be restored.
         ASSERT_TRUE(QDir().mkpath(support_ + "/.plugin-stage-l1"));
         ASSERT_TRUE(
             QDir().rename(plugins_ + "/com.a", support_ + "/.plugin-stage-l1/backup-com.a"));
       },
       "1.0.0", 0},
      {"a folder an earlier delete left half-removed",
       [&] {
         // Without a manifest this is no installed plugin. It has to disappear from the plugins
         // folder, and the log has to name it, but it is not counted among the leftovers reported
         // to the user.
         Write(plugins_ + "/com.gone/.disabled", "disabled\n");
         Write(plugins_ + "/com.gone/settings.json", "theirs");
       },
       "1.0.0", 0},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Swaps the real removal in for the clean-up and keeps the replacement to put back afterwards,
    // so that the recovery is tested with the replacement.
    const auto seam = std::exchange(StoreFiles().remove, real_remove);
    for (const QString& name :
         QDir(support_).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
      ASSERT_FALSE(RemoveOwnTree(support_ + "/" + name));
    }
    StoreFiles().remove = seam;
    ASSERT_TRUE(QDir().mkpath(plugins_));
    ASSERT_TRUE(QFile::setPermissions(plugins_, kOwnerOnly));
    Install(a1);
    Install(p1);
    Write(plugins_ + "/com.a/settings.json", "mine");
    // An update of com.p cut short before its swap: its approval waits to be settled.
    QJsonObject grants = Grants();
    const QJsonValue p_approval = grants["com.p"];
    // A pending entry: the new digest matches no copy on disk, and the real approval sits under
    // "previous". As com.p was not replaced, the start has to make the earlier approval the plain
    // one again.
    grants["com.p"] = QJsonObject{
        {"digest", QString(64, 'f')}, {"permissions", QJsonArray()}, {"previous", p_approval}};
    ASSERT_FALSE(repository_->WriteGrants(grants));
    // Runs last, so its leftovers lie on top of the complete common state and are not touched by
    // the installs above.
    c.arrange();
    if (HasFatalFailure()) return;

    QStringList log;
    captured_log = &log;
    // The handler applies to the whole process, so it is set for this one call and then reset with
    // nullptr, which brings back Qt's default.
    qInstallMessageHandler(CaptureLog);
    QStringList named;
    const Error error = installer_->SyncBundledPackages(&named);
    qInstallMessageHandler(nullptr);
    captured_log = nullptr;
    EXPECT_FALSE(error) << error.message();

    grants = Grants();
    // An entry that still holds "previous" is unsettled, and after a start there should be none,
    // whichever plugin was interrupted.
    for (const QString& id : grants.keys()) {
      EXPECT_FALSE(grants[id].toObject().contains("previous")) << id.toStdString();
    }
    EXPECT_EQ(grants["com.p"], p_approval);
    QStringList listed;
    for (const InstalledPlugin& p : repository_->ListInstalledSync()) {
      listed << p.id;
      EXPECT_TRUE(p.approved) << p.id.toStdString();
      if (p.id == "com.a") {
        EXPECT_EQ(p.version.toStdString(), c.a_version);
      }
    }
    listed.sort();
    // The two shipped plugins appear because the same call also installs them after the recovery.
    // com.q and com.gone must not appear.
    EXPECT_EQ(listed, (QStringList{"com.a", "com.kavora.hotkey", "com.kavora.launch", "com.p"}));
    EXPECT_EQ(Read(plugins_ + "/com.a/settings.json"), "mine");
    // Looks at the folders themselves, because the plugin list might simply skip one without a
    // manifest.
    EXPECT_EQ(QDir(plugins_).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot),
              (QStringList{"com.a", "com.kavora.hotkey", "com.kavora.launch", "com.p"}));
    // Holds for the leftover that cannot be removed too, so that one may no longer have any of
    // these names afterwards.
    EXPECT_TRUE(QDir(support_)
                    .entryList({".plugin-stage-*", ".plugin-delete-*", ".bundle-check-*"},
                               QDir::AllEntries | QDir::Hidden)
                    .isEmpty());
    EXPECT_EQ(named.size(), c.named) << named.join(' ').toStdString();
    if (QString(c.what).contains("half-removed")) {
      EXPECT_TRUE(log.join('\n').contains(plugins_ + "/com.gone")) << log.join('\n').toStdString();
    }
    // Named once: the next start skips what is still there without a word.
    named.clear();
    EXPECT_FALSE(installer_->SyncBundledPackages(&named));
    EXPECT_TRUE(named.isEmpty()) << named.join(' ').toStdString();
  }
}

// What a delete or a write cut short leaves is gone after the next start, and an install
// takes nothing from a folder that is no installed copy (what a cut-short delete left).
TEST_F(InstallerTest, StartUpRemovesLeftoversAndAReAddInheritsNothingOfARemovedCopy) {
  json m = Manifest("com.a");
  m["config"] = "settings.json";
  const QByteArray a = Package(m, {Entry("settings.json", "{}")});
  Install(a);
  Install(Package(Manifest("com.b")));
  Write(dir_.path() + "/outside", "keep");
  // One leftover of each kind: a deleted copy that was moved out, and the temporary files of an
  // approval, a switch and a marker whose writing was cut short.
  const std::map<QString, std::string> leftovers = {
      {support_ + "/.plugin-delete-x1/com.a/run", "a file of a deleted copy"},
      {support_ + "/plugin-grants.json.tmp", "{"},
      {plugins_ + "/com.a/.disabled.tmp", "disa"},
      {plugins_ + "/.removed-com.c.tmp", "rem"},
  };
  for (const auto& [path, data] : leftovers) Write(path, data);
  // The temporary name is a link this time. Recovery has to remove the link itself and leave its
  // target unchanged, which the content check further down confirms.
  ASSERT_EQ(::symlink(QFile::encodeName(dir_.path() + "/outside").constData(),
                      QFile::encodeName(plugins_ + "/com.b/.disabled.tmp").constData()),
            0);
  // The finished ".disabled" stands beside its temporary namesake and must survive, so the
  // clean-up has to match the full name and not the beginning.
  Write(plugins_ + "/com.b/.disabled", "disabled\n");
  const std::string grants = Read(support_ + "/plugin-grants.json");
  ASSERT_FALSE(installer_->RecoverInterruptedInstall());
  for (const auto& [path, data] : leftovers) {
    EXPECT_FALSE(QFile::exists(path)) << path.toStdString();
  }
  EXPECT_FALSE(QFileInfo(plugins_ + "/com.b/.disabled.tmp").isSymLink());
  EXPECT_FALSE(QFile::exists(support_ + "/.plugin-delete-x1"));
  EXPECT_EQ(Read(dir_.path() + "/outside"), "keep");
  EXPECT_EQ(Read(plugins_ + "/com.b/.disabled"), "disabled\n");
  EXPECT_EQ(Read(support_ + "/plugin-grants.json"), grants);

  // Deleting moves the folder out whole, and nothing of it stays behind.
  Write(plugins_ + "/com.a/settings.json", "mine");
  // The first listed plugin is com.a; the checks after it rely on that one being deleted.
  ASSERT_FALSE(repository_->DeletePlugin(repository_->ListInstalledSync().at(0)));
  EXPECT_FALSE(QFile::exists(plugins_ + "/com.a"));
  EXPECT_TRUE(
      QDir(support_).entryList({".plugin-delete-*"}, QDir::AllEntries | QDir::Hidden).isEmpty());

  // What an interrupted delete of an earlier version left: no manifest, its user's files
  // and its ".disabled". A re-add is a fresh copy, switched on.
  Write(plugins_ + "/com.a/settings.json", "mine");
  Write(plugins_ + "/com.a/.disabled", "disabled\n");
  Install(a);
  // The package's default and not "mine": files are carried only from an installed copy, and a
  // folder without a manifest is none.
  EXPECT_EQ(Read(plugins_ + "/com.a/settings.json"), "{}");
  EXPECT_FALSE(QFile::exists(plugins_ + "/com.a/.disabled"));
  EXPECT_TRUE(repository_->ListInstalledSync().at(0).enabled);
}

// Unpacking writes each entry as it inflates: a small package whose one entry expands to
// 64 MiB never holds that entry in memory. A failure names the entry, never the folder it
// was being unpacked into.
TEST_F(InstallerTest, UnpackingStreamsEntriesAndNamesTheEntryInErrors) {
  json m = Manifest("com.big");
  m["files"] = {"data/zeros.bin"};
  // Zero bytes compress extremely well, so 64 MiB fit into a package below 1 MiB. This makes the
  // package size and the expanded size easy to tell apart.
  const QByteArray big = Package(m, {Entry("data/zeros.bin", std::string(64u << 20, '\0'))});
  ASSERT_LT(big.size(), 1 << 20);
  // The peak is kept across calls, so earlier extractions have to be cleared before measuring.
  testing::ResetPeakExtractionBytes();
  Result<QString> id = PluginInstaller::InstallZipBytesSync(dir_.path(), big);
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(QFileInfo(dir_.path() + "/com.big/data/zeros.bin").size(), qint64(64) << 20);
  // Holding the whole entry would put the peak at 64 MiB or more. Staying below 1 MiB is possible
  // only when it is written in pieces.
  EXPECT_LT(testing::PeakExtractionBytes(), 1 << 20);

  // "data" is a file of the package and also a folder of a later entry.
  json clash = Manifest("com.clash");
  clash["files"] = {"data", "data/x"};
  // "data" is unpacked first as a file, and "data/x" then needs a folder of that name. The message
  // names the entry and the part of its path in the way, relative to the package.
  Result<QString> failed = PluginInstaller::InstallZipBytesSync(
      dir_.path(), Package(clash, {Entry("data", "file"), Entry("data/x", "x")}));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "Cannot unpack package entry \"data/x\": not a folder: data");
  // In a commit, nothing of the staging folder shows either.
  Result<PluginInstallPlan> plan =
      Plan(Package(clash, {Entry("data", "file"), Entry("data/x", "x")}));
  // Planning does not notice the clash, so it comes up while the commit unpacks. The text has to
  // equal the one from the direct call, without the path of the staging folder.
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  Error error = installer_->CommitInstall(*plan);
  EXPECT_EQ(error.message(), "Cannot unpack package entry \"data/x\": not a folder: data");
}

// The same fixture under a second suite name. With assets_ empty, the packages come from the app's
// built-in resources.
class ShippedPackagesTest : public InstallerTest {};

TEST_F(ShippedPackagesTest, FirstStartInstallsThemAndTheLibraryLoadsThem) {
  // The second call is evaluated only when the check fails, to show its message.
  ASSERT_FALSE(installer_->SyncBundledPackages()) << installer_->SyncBundledPackages().message();
  QJsonObject grants = Grants();
  EXPECT_EQ(grants["com.kavora.hotkey"].toObject()["permissions"].toArray(),
            QJsonArray{"core.keyboard.hotkey"});
  EXPECT_EQ(grants["com.kavora.launch"].toObject()["permissions"].toArray(),
            QJsonArray{"core.apps.launch"});
  std::vector<InstalledPlugin> listed = repository_->ListInstalledSync();
  ASSERT_EQ(listed.size(), 2u);
  for (const InstalledPlugin& p : listed)
    EXPECT_TRUE(p.approved && p.enabled) << p.id.toStdString();

  // The bridge library starts exactly what the app approved.
  auto gateway = std::make_shared<padwire::capability::Gateway>();
  // The core capabilities have to be known to the gateway before loading, since both shipped
  // plugins hold permissions from them.
  for (const auto& contract : padwire::capability::CoreContracts()) {
    ASSERT_FALSE(gateway->Register("core", nullptr, contract));
  }
  auto loaded =
      padwire::plugin::loader::ScanAndLoadAuthorized(plugins_.toStdString(), false, gateway);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  std::vector<std::string> ids;
  // Loading starts the plugins' programs, so each one is stopped here. The ids are sorted below
  // because the order of loading is not what is tested.
  for (auto& sidecar : *loaded) {
    ids.push_back(sidecar->ID());
    sidecar->Stop();
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"com.kavora.hotkey", "com.kavora.launch"}));
  // The library leaves this file in a plugin's folder when it refuses to start it, as the last
  // part of this test shows.
  EXPECT_FALSE(QFile::exists(plugins_ + "/com.kavora.launch/.runtime-error"));

  // A changed program is no longer approved for the library either.
  ASSERT_TRUE(QFile::remove(plugins_ + "/com.kavora.launch/launch"));  // it may still run
  // A new file under the same name. Overwriting a program that is still running can fail on Linux
  // with ETXTBSY, while removing the name first leaves the running one alone.
  Write(plugins_ + "/com.kavora.launch/launch", "#!/bin/sh\n");
  loaded = padwire::plugin::loader::ScanAndLoadAuthorized(plugins_.toStdString(), false, gateway);
  ASSERT_TRUE(loaded.ok());
  for (auto& sidecar : *loaded) {
    EXPECT_NE(sidecar->ID(), "com.kavora.launch");
    sidecar->Stop();
  }
  // The position 0 means that the file begins with the fixed text; more may follow.
  EXPECT_EQ(Read(plugins_ + "/com.kavora.launch/.runtime-error")
                .find(padwire::plugin::loader::kApprovalRequired),
            0u);
}

// A package from a file or the marketplace cannot take a shipped plugin's id, built in
// or not, nor can a copy packed from its folder; the app's own package can.
TEST_F(ShippedPackagesTest, OnlyTheAppsOwnPackageTakesAShippedId) {
  ASSERT_FALSE(installer_->SyncBundledPackages());
  const auto before = Snapshot();
  const std::string reserved =
      "Plugin id \"com.kavora.hotkey\" is reserved for the plugin that ships with Kavora PC.";
  json impostor = Manifest("com.kavora.hotkey", "9.0.0");
  // Even an exact copy of the installed shipped files is refused below, so the decision does not
  // rest on what the files contain.
  Result<QByteArray> packed = PluginInstaller::PackInstalledFolder(plugins_ + "/com.kavora.hotkey");
  ASSERT_TRUE(packed.ok()) << packed.error().message();
  // `plain` is built while the flag is false, and the flag is then set for the second package. A
  // manifest that merely claims to be built in gains nothing by it.
  impostor["builtin"] = false;
  const QByteArray plain = Package(impostor);
  impostor["builtin"] = true;
  for (const QByteArray& bytes : {Package(impostor), plain, *packed}) {
    Result<PluginInstallPlan> plan = Plan(bytes);
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error().message(), reserved);
  }
  EXPECT_EQ(Snapshot(), before);

  Result<QByteArray> shipped = ResourceAssets()(*BundledAssetFor("com.kavora.hotkey"));
  ASSERT_TRUE(shipped.ok());
  // The very bytes of the shipped asset are accepted through the same call that refused the other
  // three.
  EXPECT_TRUE(Plan(*shipped).ok());
  // A dependency on it never comes from a download.
  ASSERT_TRUE(QDir(plugins_ + "/com.kavora.hotkey").removeRecursively());
  downloads_["com.kavora.hotkey"] = {Package(impostor)};
  Result<PluginInstallPlan> plan =
      Plan(Package(Manifest("com.a", "1.0.0", {Dep("com.kavora.hotkey")})));
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  ASSERT_EQ(PlanIds(*plan), (std::vector<QString>{"com.kavora.hotkey", "com.a"}));
  // Compares the bytes and not just the id, as the offered download has the same id. The empty
  // list after it shows that the downloader was not even asked.
  EXPECT_EQ(plan->items[0].bytes, *shipped);
  EXPECT_TRUE(downloaded_.empty());
}

TEST_F(ShippedPackagesTest, LaterStartsLeaveACurrentCopyAlone) {
  ASSERT_FALSE(installer_->SyncBundledPackages());
  const auto before = Snapshot();
  ASSERT_FALSE(installer_->SyncBundledPackages());
  // Covers content and modes but no time stamps, so it shows that nothing changed, not that no
  // file was rewritten.
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(ShippedPackagesTest, DeletedStaysDeletedUntilRestored) {
  ASSERT_FALSE(installer_->SyncBundledPackages());
  std::vector<InstalledPlugin> listed = repository_->ListInstalledSync();
  auto hotkey = std::find_if(listed.begin(), listed.end(),
                             [](const auto& p) { return p.id == "com.kavora.hotkey"; });
  ASSERT_NE(hotkey, listed.end());
  ASSERT_FALSE(repository_->DeletePlugin(*hotkey));
  // The marker is what tells the next start that the plugin is absent on purpose; without it a
  // missing shipped plugin is installed as on a first start.
  EXPECT_EQ(Read(plugins_ + "/.removed-com.kavora.hotkey"), "removed\n");
  ASSERT_FALSE(installer_->SyncBundledPackages());
  EXPECT_FALSE(QFile::exists(plugins_ + "/com.kavora.hotkey"));
  EXPECT_FALSE(Grants().contains("com.kavora.hotkey"));

  // Restoring installs the shipped package explicitly and clears the marker.
  Result<QByteArray> shipped = ResourceAssets()(*BundledAssetFor("com.kavora.hotkey"));
  ASSERT_TRUE(shipped.ok());
  // An explicit install overrules the earlier deletion, so the marker has to go along with it, or
  // the two would contradict each other.
  Install(*shipped);
  EXPECT_FALSE(QFile::exists(plugins_ + "/.removed-com.kavora.hotkey"));
  EXPECT_TRUE(Grants().contains("com.kavora.hotkey"));
}

TEST_F(ShippedPackagesTest, RevokedIsNotApprovedAgainAtStart) {
  ASSERT_FALSE(installer_->SyncBundledPackages());
  std::vector<InstalledPlugin> listed = repository_->ListInstalledSync();
  for (const InstalledPlugin& p : listed) {
    if (p.id == "com.kavora.launch") {
      ASSERT_FALSE(CapabilityPlugins(*repository_).Revoke(p));
    }
  }
  const auto before = Snapshot();
  ASSERT_FALSE(installer_->SyncBundledPackages());
  // The files are current and just the approval is missing. The start must take that as the user's
  // decision and not as a reason to install again.
  EXPECT_EQ(Snapshot(), before);
  EXPECT_FALSE(Grants().contains("com.kavora.launch"));
}

TEST_F(ShippedPackagesTest, UpdatesAnOutdatedCopyAndRefusesBadPackages) {
  ASSERT_FALSE(installer_->SyncBundledPackages());
  // The changed program makes the copy differ from the shipped package. Unlike a revoked approval,
  // this is repaired at the next start, and the new copy is approved.
  Write(plugins_ + "/com.kavora.hotkey/hotkey", "outdated");
  ASSERT_FALSE(installer_->SyncBundledPackages());
  EXPECT_NE(Read(plugins_ + "/com.kavora.hotkey/hotkey"), "outdated");
  EXPECT_TRUE(repository_->ListInstalledSync()[0].approved);

  json community = Manifest("com.kavora.launch", "2.0.0");
  // Overrides the built-in asset through the fixture's loader. This manifest does not say that it
  // is built in, so the sync refuses it even though it comes from the app's own assets.
  assets_["assets/plugins/com.kavora.launch.deckPlugin"] = Package(community);
  EXPECT_EQ(installer_->SyncBundledPackages().message(),
            "Invalid bundled plugin: com.kavora.launch");

  json needs_community =
      Manifest("com.kavora.launch", "2.0.1", {Dep("com.kavora.hotkey"), Dep("com.x")});
  // The flag gets this package past the previous refusal to the dependency check. There
  // com.kavora.hotkey passes as a shipped plugin, while com.x is not shipped and is named in the
  // error.
  needs_community["builtin"] = true;
  assets_["assets/plugins/com.kavora.launch.deckPlugin"] = Package(needs_community);
  EXPECT_EQ(installer_->SyncBundledPackages().message(), "Bundled dependency unavailable: com.x");
}

// A plugins folder the store cannot use: every operation fails with the same sentence, and
// nothing is read or written anywhere else (the working folder, what a link points to).
TEST_F(InstallerTest, UnusablePluginsFolderIsAnErrorOfEveryOperation) {
  // The plugin and the plan are made while the folder is still usable, so the operations below get
  // valid arguments and can fail just because of the folder.
  Install(Package(Manifest("com.a")));
  const InstalledPlugin plugin = repository_->ListInstalledSync().at(0);
  const Result<PluginInstallPlan> plan = Plan(Package(Manifest("com.b")));
  ASSERT_TRUE(plan.ok()) << plan.error().message();

  const QString cwd = dir_.path() + "/cwd";
  const QString old_cwd = QDir::currentPath();
  // A working folder that looks like a plugins folder to anyone who lists it.
  Write(cwd + "/plugins/com.x/manifest.json", Manifest("com.x").dump());
  Write(cwd + "/plugins/com.x/run", "x");
  // An empty or relative path would resolve against the working folder, where the decoy plugin
  // lies. The setting holds for the whole process and is put back at the end.
  ASSERT_TRUE(QDir::setCurrent(cwd));

  // Stands for a user other than the one running the test. Giving a folder to it needs root, so
  // without it the affected cases are skipped.
  const uid_t other = 65534;
  auto dir = [](const QString& path, QFileDevice::Permissions mode = kOwnerOnly) {
    EXPECT_TRUE(QDir().mkpath(path));
    EXPECT_TRUE(QFile::setPermissions(path, mode));
  };
  auto chown_other = [other](const QString& path) {
    return ::chown(QFile::encodeName(path).constData(), other, other) == 0;
  };
  // Mode 0755: others can read and enter the folder but not write to it, and that is already too
  // open for the store.
  const auto kOpen = kOwnerOnly | QFileDevice::ReadGroup | QFileDevice::ExeGroup |
                     QFileDevice::ReadOther | QFileDevice::ExeOther;
  struct Case {
    const char* label;
    // Lays out the case below `root` and gives the plugins folder's path, or none when the
    // layout cannot be made here (changing an owner needs root).
    std::function<std::optional<QString>(const QString& root)> arrange;
    QString problem;  // "%1" is the support folder
  };
  const Case cases[] = {
      {"a regular file",
       [&](const QString& root) -> std::optional<QString> {
         dir(root + "/s");
         Write(root + "/s/plugins", "x");
         return root + "/s/plugins";
       },
       "it is not a folder"},
      {"another user's folder",
       [&](const QString& root) -> std::optional<QString> {
         dir(root + "/s");
         dir(root + "/s/plugins");
         if (!chown_other(root + "/s/plugins")) return std::nullopt;
         return root + "/s/plugins";
       },
       "it belongs to another user"},
      {"open to other users",
       [&](const QString& root) -> std::optional<QString> {
         dir(root + "/s");
         dir(root + "/s/plugins", kOpen);
         return root + "/s/plugins";
       },
       "it is open to other users"},
      {"a link to a folder elsewhere",
       [&](const QString& root) -> std::optional<QString> {
         dir(root + "/s");
         // The target is open to others, so a check that followed the link would complain about
         // the mode. The expected message shows that the link itself was noticed.
         dir(root + "/target", kOpen);
         EXPECT_TRUE(QFile::link(root + "/target", root + "/s/plugins"));
         return root + "/s/plugins";
       },
       "it is a symbolic link"},
      {"a support folder that is a link",
       [&](const QString& root) -> std::optional<QString> {
         dir(root + "/real");
         // The plugins folder itself is private and no link; just the folder above it is one. So
         // the check has to look at the parent as well.
         dir(root + "/real/plugins");
         EXPECT_TRUE(QFile::link(root + "/real", root + "/s"));
         return root + "/s/plugins";
       },
       "its folder %1 is a symbolic link"},
      {"a support folder of another user",
       [&](const QString& root) -> std::optional<QString> {
         dir(root + "/s");
         dir(root + "/s/plugins");
         if (!chown_other(root + "/s")) return std::nullopt;
         return root + "/s/plugins";
       },
       "its folder %1 belongs to another user"},
      {"no location", [](const QString&) -> std::optional<QString> { return QString(); },
       "its location is unknown"},
      {"a relative path", [](const QString&) -> std::optional<QString> { return "plugins"; },
       "it is not an absolute path"},
  };

  using Operation = std::function<Error(const PluginRepository&, const PluginInstaller&)>;
  const std::pair<const char*, Operation> operations[] = {
      {"check", [](auto& r, auto&) { return r.CheckFolder(); }},
      {"list",
       [](auto& r, auto&) {
         // Listing returns no error of its own, so an empty list is paired with the folder check.
         // Any plugin found, for example the decoy, turns into a different message.
         return r.ListInstalledSync().empty() ? r.CheckFolder() : Error("listed plugins");
       }},
      {"read approvals", [](auto& r, auto&) { return r.ReadGrants().error(); }},
      {"write approvals", [](auto& r, auto&) { return r.WriteGrants(QJsonObject()); }},
      {"enable", [&](auto& r, auto&) { return r.SetEnabled(plugin, true); }},
      {"disable", [&](auto& r, auto&) { return r.SetEnabled(plugin, false); }},
      {"delete", [&](auto& r, auto&) { return r.DeletePlugin(plugin); }},
      {"open config", [&](auto& r, auto&) { return r.OpenConfigFile(plugin); }},
      {"open folder", [](auto& r, auto&) { return r.OpenPluginsFolder(); }},
      {"revoke", [&](auto& r, auto&) { return CapabilityPlugins(r).Revoke(plugin); }},
      {"plan",
       [&](auto&, auto& i) {
         return i.PrepareInstall(Package(Manifest("com.c")), Downloads()).error();
       }},
      {"commit", [&](auto&, auto& i) { return i.CommitInstall(*plan); }},
      {"update shipped", [](auto&, auto& i) { return i.SyncBundledPackages(); }},
      {"recover", [](auto&, auto& i) { return i.RecoverInterruptedInstall(); }},
  };

  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets its own root, so the layout of one cannot influence the next.
    const QString root = dir_.path() + "/case" + QString::number(n++);
    const std::optional<QString> plugins = c.arrange(root);
    // The layout needs a change of owner that is not permitted here. Printing a line keeps the
    // skipped case visible in the test output.
    if (!plugins) {
      std::printf("[ SKIPPED  ] %s: changing an owner needs root\n", c.label);
      continue;
    }
    // With no location there is no path to name, so the sentence is shorter. "%1" stands for the
    // support folder in the cases where the fault lies there.
    const QString expected =
        (plugins->isEmpty() ? QString("The plugins folder cannot be used: ")
                            : "The plugins folder " + *plugins + " cannot be used: ") +
        QString(c.problem).replace("%1", root + "/s");
    QStringList opened;
    // Records the path instead of opening it, so the test opens no window and can show that an
    // unusable folder was never handed on to be opened.
    const PluginRepository repository(*plugins, [&opened](const QString& path) {
      opened << path;
      return Error();
    });
    const PluginInstaller installer(repository);
    // Starts at the temporary folder, not the support folder, so that the working folder, the link
    // targets and the earlier cases are all compared.
    const std::map<QString, std::string> before = Snapshot(dir_.path());
    for (const auto& [label, operation] : operations) {
      SCOPED_TRACE(label);
      EXPECT_EQ(operation(repository, installer).message(), expected.toStdString());
    }
    EXPECT_EQ(Snapshot(dir_.path()), before);
    EXPECT_TRUE(opened.isEmpty());
  }
  // Done before the fixture deletes the temporary folder, as the process would otherwise be left
  // in a working folder that no longer exists.
  ASSERT_TRUE(QDir::setCurrent(old_cwd));
}

}  // namespace
}  // namespace kavora
