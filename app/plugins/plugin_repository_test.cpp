/*
 * Runs the plugin store against a real temporary support folder and checks what ends up on disk
 * after listing, approving, disabling, revoking, deleting and cleaning up. The fixture builds
 * plugin folders from small manifests, approves them by writing their current digest to the
 * approvals file, and lists them again to see the store's view. Where an approval counts, the
 * bridge library is asked about the same folder, since both sides must agree. An Error converts to
 * true on failure, so ASSERT_FALSE around a store call means that the call has to succeed.
 */
#include "app/plugins/plugin_repository.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "app/plugins/capability_plugins.h"
#include "app/plugins/store_files_testing.h"
#include "app/plugins/zip_forger.h"
#include "firmware/plugin/digest.h"
#include "firmware/plugin/manifest.h"

namespace kavora {
namespace {

// Creates missing parent folders, so names such as "conf/s.json" work as they are. A failed ASSERT
// returns from this helper only; the calling test is marked failed but goes on.
void WriteFile(const QString& path, const QByteArray& content) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
  f.write(content);
}

// The "<missing>" text keeps an absent file apart from an empty one, so a comparison with the
// expected content also fails when the file is not there.
QByteArray ReadFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

class PluginRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(support_.isValid());
    ASSERT_TRUE(QDir().mkpath(plugins_));
    // The app's folders are private, as the store requires.
    ASSERT_TRUE(QFile::setPermissions(
        plugins_, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
  }

  // A plugin folder with a manifest and the given files ("run" by default).
  QString MakePlugin(const QString& folder, const QString& manifest,
                     std::map<QString, QByteArray> files = {{"run", "#!/bin/sh\n"}}) {
    // `folder` names only the directory; the id comes from the manifest, and tests let the two
    // differ on purpose. An empty `files` map gives a folder with nothing but its manifest.
    const QString dir = plugins_ + "/" + folder;
    WriteFile(dir + "/manifest.json", manifest.toUtf8());
    for (const auto& [name, content] : files) WriteFile(dir + "/" + name, content);
    return dir;
  }

  // `extra` is pasted in before the closing brace, so it must start with a comma. It may repeat a
  // key that is already there: the listing test passes a second "name" and expects that later one
  // to be used.
  static QString Manifest(const QString& id, const QString& extra = "") {
    return R"({"api_version":2,"permissions":[],"id":")" + id + R"(","name":")" + id +
           R"(","entrypoint":"run","version":"1.0.0")" + extra + "}";
  }

  // Parsing has two levels: the JSON text, then the map, whose result holds an optional manifest.
  // Both the result and the optional are checked before the manifest is taken out.
  PluginManifest Parsed(const QString& dir) {
    auto json = ParseManifestJson(ReadFile(dir + "/manifest.json"));
    EXPECT_TRUE(json.ok());
    auto m = ParseManifestMap(*json);
    EXPECT_TRUE(m.ok() && *m);
    return **m;
  }

  // Approves the folder's current contents.
  void Approve(const QString& dir, const QString& id, QStringList permissions = {}) {
    // The digest is taken from the folder as it is now, so an edit to a covered file made after
    // this call ends the approval. Call it once the files are in their approved state.
    auto digest = PluginRepository::Digest(dir, Parsed(dir));
    ASSERT_TRUE(digest.ok()) << digest.error().message();
    auto read = repo_.ReadGrants();
    ASSERT_TRUE(read.ok()) << read.error().message();
    // Starts from the stored object and replaces the entry for `id` alone, so several plugins can
    // be approved one after the other. It needs an approvals file that is readable or absent; a
    // broken one stops it at the check above.
    QJsonObject grants = *read;
    grants[id] = QJsonObject{{"digest", QString::fromStdString(*digest)},
                             {"permissions", QJsonArray::fromStringList(permissions)}};
    ASSERT_FALSE(repo_.WriteGrants(grants));
  }

  // Reads the disk again and returns a copy, which does not follow later changes: call it again
  // after each change. If the id is not listed the test is marked failed and gets an empty plugin.
  InstalledPlugin Listed(const QString& id) {
    for (auto& p : repo_.ListInstalledSync()) {
      if (p.id == id) return p;
    }
    ADD_FAILURE() << "not listed: " << id.toStdString();
    return {};
  }

  // What the bridge library decides for the same folder.
  bool LibraryApproves(const QString& dir) {
    // Goes through the library's own manifest reader, approvals reader and digest instead of the
    // repository's. Approvals that cannot be read count as not approved, as do a missing entry and
    // a different digest.
    auto text = padwire::plugin::ReadManifestText(dir.toStdString());
    auto m = padwire::plugin::ParseManifest(*text);
    auto approvals = padwire::plugin::ReadApprovals(plugins_.toStdString());
    if (!approvals.ok()) return false;
    auto digest =
        padwire::plugin::PackageDigest(dir.toStdString(), m->entrypoint, m->config, m->files);
    auto entry = approvals->find(m->id);
    return digest.ok() && entry != approvals->end() && entry->second.digest == *digest;
  }

  // The order of these members matters: `plugins_` is built from `support_`, and `repo_` from
  // `plugins_`, with an opener that appends to `opened_`. That opener records the path and reports
  // success, so no test using `repo_` starts a desktop program.
  QTemporaryDir support_;
  QString plugins_ = support_.path() + "/plugins";
  QStringList opened_;
  PluginRepository repo_{plugins_, [this](const QString& path) {
                           opened_ << path;
                           return padwire::Error();
                         }};
};

// An approval written by the app is compared by the library with a digest of its own, so one
// layout hashed differently would leave an approved plugin refused. The test demands equal
// digests, not a particular value; which files count is checked by the test after it.
TEST_F(PluginRepositoryTest, DigestEqualsTheLibrarysForEveryLayout) {
  struct Case {
    const char* what;
    QString extra;
    std::map<QString, QByteArray> files;
  };
  const Case cases[] = {
      {"entrypoint only", "", {{"run", "x"}}},
      {"./ entrypoint, repeated files",
       R"(,"entrypoint":"./run","files":["run","manifest.json","./run"])",
       {{"run", "x"}}},
      {"config left out",
       R"(,"files":["lib/a.so","conf/s.json"],"config":"./conf/s.json")",
       {{"run", "x"}, {"lib/a.so", "a"}, {"conf/s.json", "{}"}}},
      {"config naming the entrypoint stays in", R"(,"config":"run")", {{"run", "x"}}},
      {"config naming the manifest stays in", R"(,"config":"manifest.json")", {{"run", "x"}}},
      {"entrypoint found as .exe", "", {{"run.exe", "x"}}},
      {"non-ASCII path sorts by bytes",
       R"(,"files":["é.txt","z.txt","A.txt"])",
       {{"run", "x"}, {"é.txt", "1"}, {"z.txt", "2"}, {"A.txt", "3"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets a new folder, p0, p1 and so on, so no file of one layout is left lying in the
    // next.
    const QString dir = MakePlugin("p" + QString::number(n++), Manifest("com.x", c.extra), c.files);
    auto app = PluginRepository::Digest(dir, Parsed(dir));
    auto text = padwire::plugin::ReadManifestText(dir.toStdString());
    auto m = padwire::plugin::ParseManifest(*text);
    auto library =
        padwire::plugin::PackageDigest(dir.toStdString(), m->entrypoint, m->config, m->files);
    ASSERT_TRUE(app.ok()) << c.what << ": " << app.error().message();
    ASSERT_TRUE(library.ok()) << c.what;
    EXPECT_EQ(*app, *library) << c.what;
  }
}

TEST_F(PluginRepositoryTest, ApprovalFollowsTheCoveredFilesOnly) {
  const QString dir =
      MakePlugin("com.x", Manifest("com.x", R"(,"files":["lib/a.so"],"config":"conf/s.json")"),
                 {{"run", "x"}, {"lib/a.so", "a"}, {"conf/s.json", "{}"}});
  Approve(dir, "com.x");
  const PluginManifest m = Parsed(dir);
  struct Step {
    const char* what;
    std::function<void()> change;
    bool approved;
  };
  // The steps build on each other in one folder and must keep this order. Restoring the entrypoint
  // brings the approval back, which shows that content decides and not the time of writing; it
  // also means the link step starts from an approved state.
  const Step steps[] = {
      {"as approved", [] {}, true},
      {"edited configuration", [&] { WriteFile(dir + "/conf/s.json", R"({"k":1})"); }, true},
      {"edited entrypoint", [&] { WriteFile(dir + "/run", "y"); }, false},
      {"entrypoint restored", [&] { WriteFile(dir + "/run", "x"); }, true},
      {"listed file replaced by a link to the same bytes",
       [&] {
         // The copy holds the same single byte "a" as the listed file, so a digest that followed
         // the link would still match. The link itself must end the approval.
         WriteFile(dir + "/lib/copy", "a");
         QFile::remove(dir + "/lib/a.so");
         ASSERT_TRUE(QFile::link(dir + "/lib/copy", dir + "/lib/a.so"));
       },
       false},
      {"listed file removed", [&] { QFile::remove(dir + "/lib/a.so"); }, false},
  };
  for (const auto& step : steps) {
    step.change();
    // `m` can be parsed once before the loop because no step touches the manifest. No grants are
    // passed, so the approvals file is read again at each step.
    EXPECT_EQ(repo_.IsApproved(dir, m), step.approved) << step.what;
    EXPECT_EQ(LibraryApproves(dir), step.approved) << step.what;
  }
}

// Four of the folders are plugins; the others must be skipped without failing the listing: no
// manifest, broken JSON, no entrypoint, a name that is a number, a removal marker, and a link to a
// valid plugin.
TEST_F(PluginRepositoryTest, ListingReadsEachPluginAndSorts) {
  MakePlugin("beta", Manifest("beta"));
  MakePlugin("alpha", Manifest("alpha", R"(,"name":"Alpha")"));
  MakePlugin("com.kavora.hotkey", Manifest("com.kavora.hotkey", R"(,"name":"Zed","builtin":true)"));
  // Claims to be built in, but is not shipped with the app.
  MakePlugin("fake", Manifest("com.example.fake", R"(,"name":"Aardvark","builtin":true)"));
  // MakePlugin always writes a manifest, so this one is written empty and then removed, which
  // leaves an empty folder.
  MakePlugin("no-manifest", "", {});
  QFile::remove(plugins_ + "/no-manifest/manifest.json");
  MakePlugin("not-json", "{");
  MakePlugin("no-entrypoint", R"({"id":"x"})");
  MakePlugin("wrong-kind", R"({"id":"x","entrypoint":"run","name":7})");
  WriteFile(plugins_ + "/.removed-com.kavora.launch", "removed\n");
  // The link leads to a complete plugin, so following it would list "beta" twice.
  ASSERT_TRUE(QFile::link(plugins_ + "/beta", plugins_ + "/linked"));

  QStringList names;
  for (const auto& p : repo_.ListInstalledSync()) names << p.name;
  // "Zed" comes first although it is last by name, because it alone counts as built in. The rest
  // sort without regard to case: "beta" follows "Alpha", and "Aardvark" gets no place at the front
  // for its claim.
  EXPECT_EQ(names, (QStringList{"Zed", "Aardvark", "Alpha", "beta"}));
  EXPECT_TRUE(Listed("com.kavora.hotkey").builtin);
  EXPECT_FALSE(Listed("com.example.fake").builtin);

  auto future = repo_.ListInstalled();
  future.waitForFinished();
  EXPECT_EQ(future.result().size(), 4u);
}

// The folder is called "folder-name" while the id is "com.x", so each expectation shows which of
// the two a field is looked up by.
TEST_F(PluginRepositoryTest, PluginFieldsComeFromItsFolder) {
  const QString dir = MakePlugin(
      "folder-name", Manifest("com.x", R"(,"config":"./conf/settings.json","mode":"omni")"),
      {{"run", "x"}, {"settings.json", "{}"}, {".runtime-error", "Approval required: x\n"}});
  Approve(dir, "com.x", {"from.id"});
  QJsonObject grants = repo_.ReadGrants().value();
  // This entry has permissions but no digest, so it approves no package itself. It is added beside
  // the entry under "com.x", which supplies the approval.
  grants["folder-name"] = QJsonObject{{"permissions", QJsonArray{"from.folder"}}};
  ASSERT_FALSE(repo_.WriteGrants(grants));

  InstalledPlugin p = Listed("com.x");
  EXPECT_EQ(p.path, dir);
  EXPECT_EQ(p.mode, "omni");
  EXPECT_TRUE(p.enabled);
  EXPECT_TRUE(p.entrypoint_exists);
  EXPECT_TRUE(p.approved);                                        // by the manifest's id
  EXPECT_EQ(p.approved_permissions, QStringList{"from.folder"});  // by the folder's name
  EXPECT_EQ(p.runtime_error, "Approval required: x\n");
  ASSERT_TRUE(p.HasConfig());
  // The manifest names "./conf/settings.json", but the file lies directly in the plugin folder.
  // The expected path shows that the file name alone is looked for there when the named path does
  // not exist.
  EXPECT_EQ(*p.config_path, dir + "/settings.json");

  // Takes away one file for each field checked below, with the manifest left alone: the plugin
  // must stay listed, with those fields turned off. Without its entrypoint the folder no longer
  // yields the approved digest.
  QFile::remove(dir + "/settings.json");
  QFile::remove(dir + "/run");
  QFile::remove(dir + "/.runtime-error");
  WriteFile(dir + "/.disabled", "disabled\n");
  p = Listed("com.x");
  EXPECT_FALSE(p.HasConfig());
  EXPECT_FALSE(p.entrypoint_exists);
  EXPECT_FALSE(p.runtime_error);
  EXPECT_FALSE(p.enabled);
  EXPECT_FALSE(p.approved);
}

TEST_F(PluginRepositoryTest, WithoutReadableGrantsNothingIsApproved) {
  const QString dir = MakePlugin("com.x", Manifest("com.x"));
  EXPECT_FALSE(Listed("com.x").approved);
  WriteFile(repo_.GrantsPath(), "not json");
  EXPECT_FALSE(Listed("com.x").approved);
  // The broken file has to go first: Approve starts from the stored object, and only a missing
  // file reads as an empty one.
  QFile::remove(repo_.GrantsPath());
  Approve(dir, "com.x");
  EXPECT_TRUE(Listed("com.x").approved);
  // One entry the library cannot read stops it from approving any plugin.
  QJsonObject grants = repo_.ReadGrants().value();
  // A number is valid JSON, so the app can still read and write the object, but the library
  // expects an entry there. The entry of "com.x" is untouched and correct, and still the app must
  // report it as not approved, as the library does.
  grants["com.other"] = 5;
  ASSERT_FALSE(repo_.WriteGrants(grants));
  EXPECT_FALSE(Listed("com.x").approved);
  EXPECT_FALSE(repo_.IsApproved(dir, Parsed(dir)));
  EXPECT_FALSE(LibraryApproves(dir));
  EXPECT_EQ(repo_.GrantsPath(), support_.path() + "/plugin-grants.json");
}

// The plugins form a chain, com.c on com.b on com.a, with com.d on its own. Turning off com.a must
// reach com.c through com.b and leave com.d alone.
TEST_F(PluginRepositoryTest, DisablingReachesEveryDependent) {
  const QString a = MakePlugin("com.a", Manifest("com.a"));
  const QString b = MakePlugin("com.b", Manifest("com.b", R"(,"dependencies":[{"id":"com.a"}])"));
  const QString c = MakePlugin("com.c", Manifest("com.c", R"(,"dependencies":[{"id":"com.b"}])"));
  const QString d = MakePlugin("com.d", Manifest("com.d"));
  // Only com.a is approved. That lets it be enabled again below, while com.b is refused for want
  // of approval.
  Approve(a, "com.a");
  CapabilityPlugins capability_plugins(repo_);
  auto ids = [](const std::vector<InstalledPlugin>& list) {
    QStringList out;
    for (const auto& p : list) out << p.id;
    return out;
  };
  EXPECT_EQ(ids(capability_plugins.Dependents("com.a")), (QStringList{"com.b", "com.c"}));
  EXPECT_TRUE(capability_plugins.Dependents("com.c").empty());

  ASSERT_FALSE(repo_.SetEnabled(Listed("com.a"), false));
  // The text of the marker tells the cause: the plugin the user turned off gets "disabled", those
  // that fell with it get "dependency unavailable".
  EXPECT_EQ(ReadFile(a + "/.disabled"), "disabled\n");
  EXPECT_EQ(ReadFile(b + "/.disabled"), "dependency unavailable\n");
  EXPECT_EQ(ReadFile(c + "/.disabled"), "dependency unavailable\n");
  EXPECT_FALSE(QFile::exists(d + "/.disabled"));

  ASSERT_FALSE(repo_.SetEnabled(Listed("com.a"), true));
  EXPECT_FALSE(QFile::exists(a + "/.disabled"));
  EXPECT_TRUE(QFile::exists(b + "/.disabled"));  // dependents stay off

  // com.a is enabled again by now, so the dependency is not what holds com.b back. A refusal must
  // also leave the existing ".disabled" file in place.
  auto refused = repo_.SetEnabled(Listed("com.b"), true);
  EXPECT_EQ(refused.message(), "Approve required permissions before enabling this plugin");
  EXPECT_TRUE(QFile::exists(b + "/.disabled"));
}

// A plugin can write in its own folder and could leave ".disabled" as a link to a file elsewhere.
// Writing through it would turn "keep" into "disabled\n" in the victim, so the link itself has to
// be replaced by a regular file.
TEST_F(PluginRepositoryTest, DisabledMarkerReplacesAPlantedLink) {
  const QString a = MakePlugin("com.a", Manifest("com.a"));
  WriteFile(support_.path() + "/victim", "keep");
  ASSERT_TRUE(QFile::link(support_.path() + "/victim", a + "/.disabled"));
  ASSERT_FALSE(repo_.SetEnabled(Listed("com.a"), false));
  EXPECT_EQ(ReadFile(support_.path() + "/victim"), "keep");
  EXPECT_FALSE(QFileInfo(a + "/.disabled").isSymLink());
}

TEST_F(PluginRepositoryTest, RevokeRemovesOnlyThatApproval) {
  const QString a = MakePlugin("com.a", Manifest("com.a"));
  const QString b = MakePlugin("com.b", Manifest("com.b", R"(,"dependencies":[{"id":"com.a"}])"));
  CapabilityPlugins capability_plugins(repo_);

  // Without an approvals file the result is an empty object.
  ASSERT_FALSE(capability_plugins.Revoke(Listed("com.a")));
  // Revoking where nothing was approved still succeeds and writes the approvals file.
  EXPECT_EQ(ReadFile(repo_.GrantsPath()), "{}");

  Approve(a, "com.a");
  Approve(b, "com.b");
  ASSERT_FALSE(capability_plugins.Revoke(Listed("com.a")));
  QJsonObject grants = repo_.ReadGrants().value();
  EXPECT_FALSE(grants.contains("com.a"));
  EXPECT_TRUE(grants.contains("com.b"));
  EXPECT_EQ(ReadFile(a + "/.disabled"), "disabled\n");
  EXPECT_EQ(ReadFile(b + "/.disabled"), "dependency unavailable\n");

  // "[1]" parses but is not an object, and "{" does not parse. In both cases the revocation must
  // fail and keep the file byte for byte, since writing a new object would drop whatever approvals
  // it held.
  for (const QByteArray& bad : {QByteArray("[1]"), QByteArray("{")}) {
    WriteFile(repo_.GrantsPath(), bad);
    // The earlier revocation of com.a left this marker. With it gone, its absence after the failed
    // call proves that nothing was turned off before the approvals were read.
    QFile::remove(b + "/.disabled");
    EXPECT_TRUE(capability_plugins.Revoke(Listed("com.b")));
    EXPECT_EQ(ReadFile(repo_.GrantsPath()), bad);
    EXPECT_FALSE(QFile::exists(b + "/.disabled"));
  }
}

TEST_F(PluginRepositoryTest, DeleteLeavesAMarkerOnlyForShippedPlugins) {
  struct Case {
    QString id;
    QString extra;
    bool marker;
  };
  // The id decides about the marker, not the manifest: com.kavora.launch gets one without claiming
  // to be built in, and com.example.echo gets none although it claims to be.
  const Case cases[] = {
      {"com.kavora.hotkey", R"(,"builtin":true)", true},
      {"com.kavora.launch", "", true},
      {"com.example.echo", R"(,"builtin":true)", false},
  };
  for (const auto& c : cases) {
    const QString dir = MakePlugin(c.id, Manifest(c.id, c.extra));
    // A dependent for each case, to show that a delete turns off what relied on the plugin, just
    // as disabling it does.
    const QString dependent = MakePlugin(
        c.id + ".dep", Manifest(c.id + ".dep", R"(,"dependencies":[{"id":")" + c.id + R"("}])"));
    Approve(dir, c.id);
    ASSERT_FALSE(repo_.DeletePlugin(Listed(c.id))) << c.id.toStdString();
    EXPECT_FALSE(QFileInfo::exists(dir));
    EXPECT_FALSE(repo_.ReadGrants()->contains(c.id));
    EXPECT_EQ(ReadFile(dependent + "/.disabled"), "dependency unavailable\n");
    const QString marker = plugins_ + "/.removed-" + c.id;
    EXPECT_EQ(QFile::exists(marker), c.marker) << c.id.toStdString();
    if (c.marker) {
      EXPECT_EQ(ReadFile(marker), "removed\n");
    }
  }
}

// A delete killed at each of its steps, and at points inside the removal of the files:
// before its one rename out of the plugins folder the plugin is whole (approval revoked and
// turned off once the kill comes after the revocation); after it the plugin is gone. The
// next start's cleanup removes what the kill left of the removal.
TEST_F(PluginRepositoryTest, AKillDuringDeleteLeavesTheWholePluginOrNone) {
  constexpr int kFiles = 100;
  const QString id = "com.kavora.hotkey";  // a shipped id: the delete leaves a marker
  const QString dir = plugins_ + "/" + id;
  const QString marker = plugins_ + "/.removed-" + id;
  std::map<QString, QByteArray> files{{"run", "#!/bin/sh\n"}};
  for (int i = 0; i < kFiles; ++i) files[QString("data/f%1").arg(i)] = QByteArray(512, 'x');
  // Regular files in the folder, the store's own (".disabled") left out.
  auto count = [](const QString& folder) {
    int n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder.toStdString())) {
      // Adds 1 for each regular file whose name does not begin with a dot. A whole plugin gives
      // 102: the 100 data files, "run" and "manifest.json", whether or not it has been turned off.
      n += e.is_regular_file() && e.path().filename().string()[0] != '.';
    }
    return n;
  };
  // The removals: each file, the plugin's folder and "data", and the delete folder.
  constexpr int kRemovals = kFiles + 2 + 3;

  struct Case {
    const char* where;
    std::optional<DeleteStep> step;  // or a kill after `removed` removals
    int removed;
    bool whole, approved, marked;
  };
  const Case cases[] = {
      {"before the revocation", DeleteStep::kRevoke, 0, true, true, false},
      {"before the marker", DeleteStep::kMarker, 0, true, false, false},
      {"before the move out", DeleteStep::kMoveOut, 0, true, false, true},
      {"before the removal", DeleteStep::kRemove, 0, false, false, true},
      {"after the first removal", std::nullopt, 1, false, false, true},
      {"half way through the removal", std::nullopt, kRemovals / 2, false, false, true},
      {"before the last removal", std::nullopt, kRemovals - 1, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    // Every case starts from a whole, approved plugin that is turned on: the old folder goes with
    // its ".disabled" file, the marker is removed, and Approve writes the entry again.
    std::filesystem::remove_all(dir.toStdString());
    QFile::remove(marker);
    MakePlugin(id, Manifest(id), files);
    Approve(dir, id);
    const InstalledPlugin plugin = Listed(id);
    // The delete runs in a child process so that SIGKILL ends it with no chance to tidy up, as a
    // crash would. The hook and the replaced remove operation are set in the child's memory only,
    // so the cleanup below runs with the parent's own.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (c.step) {
        repo_.SetDeleteHookForTesting([&c](DeleteStep at) {
          if (at == *c.step) ::raise(SIGKILL);
        });
      } else {
        // `real` takes the current operation before the new one is assigned; otherwise the
        // replacement would end up calling itself.
        StoreFiles().remove = [&c, n = 0, real = StoreFiles().remove](const std::string& path,
                                                                      bool folder) mutable {
          // The count is compared before the removal is done, so `removed` is the number of
          // removals let through: with 1, the first is carried out and the kill comes in place of
          // the second.
          if (n++ == c.removed) ::raise(SIGKILL);
          return real(path, folder);
        };
      }
      // Reached only if the kill point was never met. _Exit skips destructors, so the child does
      // not delete the temporary folder that the parent still uses.
      std::_Exit(repo_.DeletePlugin(plugin) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Ending by SIGKILL proves that the chosen point was reached; a child that finished its delete
    // would exit normally and fail here, rather than pass as a kill that did no harm.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    // The same expectations hold before and after the cleanup, apart from the delete folder:
    // RemoveLeftovers, called at the end of the first pass, must neither bring a plugin back nor
    // touch a whole one.
    for (bool restarted : {false, true}) {
      SCOPED_TRACE(restarted ? "after the next start" : "as the kill left it");
      EXPECT_EQ(QFileInfo::exists(dir), c.whole);
      if (c.whole) {
        EXPECT_EQ(count(dir), kFiles + 2) << "a part of the plugin is left";
        EXPECT_EQ(QFileInfo::exists(dir + "/.disabled"), !c.approved);
      }
      EXPECT_EQ(repo_.ReadGrants()->contains(id), c.approved);
      EXPECT_EQ(QFileInfo::exists(marker), c.marked);
      // The name begins with a dot, so QDir leaves it out unless Hidden is given.
      const QStringList removing =
          QDir(support_.path()).entryList({".plugin-delete-*"}, QDir::AllEntries | QDir::Hidden);
      // The killed removal's folder is there until the next start.
      EXPECT_EQ(removing.size(), !c.whole && !restarted ? 1 : 0)
          << removing.join(' ').toStdString();
      if (!restarted) {
        ASSERT_FALSE(repo_.RemoveLeftovers());
      }
    }
  }
}

// A plugin may leave read-only folders, or something nothing removes, in its own folder: the
// delete still succeeds, since the plugin is gone; the read-only folders go, and what is
// left is named once, at the next start.
TEST_F(PluginRepositoryTest, DeleteSucceedsWhateverOfThePluginCannotBeRemoved) {
  const testing::StoreFilesOverride restore_store_files;
  testing::UseUnprivilegedRemoval();
  const QString dir = MakePlugin("com.x", Manifest("com.x"),
                                 {{"run", "x"}, {"cache/data", "x"}, {"mount/stuck", "x"}});
  // Without write permission on "cache" an ordinary user cannot unlink "cache/data", so the
  // removal has to make the folder writable before it empties it.
  ASSERT_TRUE(
      QFile::setPermissions(dir + "/cache", QFileDevice::ReadOwner | QFileDevice::ExeOwner));
  Approve(dir, "com.x");
  EXPECT_FALSE(repo_.DeletePlugin(Listed("com.x")));
  EXPECT_FALSE(QFileInfo::exists(dir));
  const QDir support(support_.path());
  QStringList left = support.entryList({".plugin-delete-*"}, QDir::Dirs | QDir::Hidden);
  ASSERT_EQ(left.size(), 1);
  // "run", the manifest and the read-only "cache" are gone and only "mount" stays, so the removal
  // went on past what it could not remove.
  EXPECT_EQ(
      QDir(support.filePath(left[0]) + "/com.x").entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
      QStringList{"mount"});

  QStringList named;
  // The cleanup succeeds even though the folder resists again: it is renamed from the delete
  // prefix to the leftover prefix, which is how a later start knows that it was already named.
  EXPECT_FALSE(repo_.RemoveLeftovers(&named));
  left = support.entryList({".plugin-delete-*", ".plugin-leftover-*"}, QDir::Dirs | QDir::Hidden);
  ASSERT_EQ(left.size(), 1);
  EXPECT_TRUE(left[0].startsWith(".plugin-leftover-"));
  ASSERT_EQ(named.size(), 1);
  // The trailing slash requires a path inside the set-aside folder, not that folder itself. It
  // also has to be the path after the rename, or the user would be sent to one that no longer
  // exists.
  EXPECT_TRUE(named[0].startsWith(support.filePath(left[0]) + "/")) << named[0].toStdString();
  named.clear();
  // The folder is still there and is tried again, but nothing is added to `named` this time.
  EXPECT_FALSE(repo_.RemoveLeftovers(&named));
  EXPECT_TRUE(named.isEmpty());
}

TEST_F(PluginRepositoryTest, DeleteNeverLeavesThePluginsFolder) {
  WriteFile(support_.path() + "/outside/keep", "x");
  // Built by hand, since the listing gives only folders inside the plugins folder. The delete must
  // check the path it is handed and fail before it moves or removes anything.
  InstalledPlugin stray;
  stray.id = "com.stray";
  stray.path = support_.path() + "/outside";
  EXPECT_TRUE(repo_.DeletePlugin(stray));
  EXPECT_TRUE(QFile::exists(support_.path() + "/outside/keep"));
}

TEST_F(PluginRepositoryTest, OpensOnlyARegularTextConfigInsideTheFolder) {
  const QString dir = MakePlugin("com.x", Manifest("com.x", R"(,"config":"settings.json")"),
                                 {{"run", "x"},
                                  {"settings.json", "{}"},
                                  {"tool.desktop", "[Desktop Entry]\n"},
                                  {"script.json", "{}"}});
  ::chmod((dir + "/script.json").toLocal8Bit().constData(), 0755);
  // Lies two levels above the plugin folder and really exists, so the "../.." path and the link
  // below are refused for where they lead, not because the file is missing.
  WriteFile(support_.path() + "/secret.json", "{}");
  InstalledPlugin p = Listed("com.x");

  EXPECT_EQ(repo_.OpenConfigFile(p).message(), "");
  EXPECT_EQ(opened_, QStringList{dir + "/settings.json"});
  opened_.clear();

  struct Case {
    std::optional<QString> config_path;
    std::string message;
  };
  // Each path is put straight into `config_path`, so the check when opening is tested apart from
  // how the listing finds the file. The last two are regular files inside the folder, refused as a
  // desktop entry and as an executable that the desktop might run instead of showing.
  const Case cases[] = {
      {std::nullopt, "Plugin has no config file"},
      {dir + "/gone.json", "Config file missing: " + (dir + "/gone.json").toStdString()},
      {dir + "/../../secret.json", "Config file is not a regular file in the plugin folder: " +
                                       (dir + "/../../secret.json").toStdString()},
      {dir + "/link.json", "Config file is not a regular file in the plugin folder: " +
                               (dir + "/link.json").toStdString()},
      {dir + "/tool.desktop",
       "Config file is not a text file: " + (dir + "/tool.desktop").toStdString()},
      {dir + "/script.json",
       "Config file is not a text file: " + (dir + "/script.json").toStdString()},
  };
  ASSERT_TRUE(QFile::link(support_.path() + "/secret.json", dir + "/link.json"));
  for (const auto& c : cases) {
    p.config_path = c.config_path;
    EXPECT_EQ(repo_.OpenConfigFile(p).message(), c.message);
  }
  // A refusal must come before the opener is called, not merely be reported afterwards.
  EXPECT_TRUE(opened_.isEmpty());

  repo_.OpenPluginsFolder();
  EXPECT_EQ(opened_, QStringList{plugins_});
}

TEST_F(PluginRepositoryTest, ValidationRunsInTheBackground) {
  testing::ForgedZip zip;
  zip.entries.push_back({.name = "manifest.json", .data = Manifest("com.x").toStdString()});
  zip.entries.push_back({.name = "run", .data = "x"});
  QByteArray bytes = testing::Forge(zip);
  auto from_bytes = repo_.ValidateDeckPluginBytes(bytes);
  bytes.fill('\0');  // the task works on its own copy
  from_bytes.waitForFinished();
  EXPECT_TRUE(from_bytes.result().ok);

  auto from_path = repo_.ValidateDeckPlugin(support_.path() + "/none.deckPlugin");
  from_path.waitForFinished();
  // A missing package is a finding of the validation: the outer result is ok, and the message is
  // in the list of errors inside it.
  ASSERT_TRUE(from_path.result().ok());
  EXPECT_EQ(from_path.result()->errors.value(0),
            "File does not exist:\n" + support_.path() + "/none.deckPlugin");
}

TEST_F(PluginRepositoryTest, XdgOpenerPassesThePathAsOneArgument) {
  // A stand-in xdg-open on PATH records its arguments and fails with a message of its own.
  const QString bin = support_.path() + "/bin";
  const QString log = support_.path() + "/args";
  // The script writes each argument in brackets on a line of its own, so the log shows where one
  // argument ends and the next begins.
  WriteFile(bin + "/xdg-open", ("#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done > '" + log +
                                "'\necho 'no handler' >&2\nexit 4\n")
                                   .toUtf8());
  ::chmod((bin + "/xdg-open").toLocal8Bit().constData(), 0755);
  const QByteArray old_path = qgetenv("PATH");
  // The script's folder goes in front so that it is found before an installed xdg-open. PATH
  // belongs to the whole process, so it is put back right after the call.
  qputenv("PATH", (bin + ":").toUtf8() + old_path);
  padwire::Error error = XdgOpener()("/tmp/a b; touch x");
  qputenv("PATH", old_path);
  EXPECT_EQ(error.message(), "the desktop could not open it") << "its output goes to the log";
  // One bracketed line means one argument. Splitting at spaces would give "[/tmp/a]", "[b;]" and
  // more, and a shell would have taken "touch x" as a second command.
  EXPECT_EQ(ReadFile(log), "[/tmp/a b; touch x]\n");
}

}  // namespace
}  // namespace kavora
