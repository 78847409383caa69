/*
 * Drives a PluginsViewModel over a temporary plugins folder, with zip packages built in memory and
 * HTTPS servers on loopback, and checks what the user would see. The fixture connects the model's
 * signals to lists of dialogs and messages. A test calls a model method, waits with NextDialog()
 * or NextMessage(), and answers a dialog by its id and a button index. Make() must run before
 * model_ is used, and what it copies into the options, such as assets_, must be set before that. A
 * fake bridge stands behind the main window, so a test decides whether the service runs and
 * whether a reload succeeds.
 */
#include "app/ui/plugins/plugins_view_model.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "app/marketplace/test_https_server.h"
#include "app/plugins/plugin_validation.h"
#include "app/plugins/zip_forger.h"
#include "app/testing/wait_for.h"

namespace kavora {
namespace {

using nlohmann::json;
using testing::ForgedEntry;
using testing::ForgedZip;
using testing::ReceivedRequest;
using testing::TestHttpServer;
using testing::TestPki;

using testing::WaitFor;

// Gives a small manifest that passes validation, so a test spells out only what it is about. The
// name is derived from the id, "com.echo" becoming "com.echo plugin", and the expected titles and
// messages rely on that. The entrypoint "run" must match the file that Package() adds.
json Manifest(const std::string& id, json dependencies = json::array(),
              json files = json::array()) {
  return json{{"id", id},         {"name", id + " plugin"},      {"version", "1.0.0"},
              {"api_version", 2}, {"entrypoint", "run"},         {"permissions", json::array()},
              {"files", files},   {"dependencies", dependencies}};
}

// Builds the zip in memory: the manifest first, then the script that Manifest() names as
// entrypoint, then the extra entries. `extra` is taken by value so that its entries can be moved
// into the archive, which matters for the tests with large data files.
QByteArray Package(const json& manifest, std::vector<ForgedEntry> extra = {}) {
  ForgedZip zip;
  ForgedEntry m;
  m.name = "manifest.json";
  m.data = manifest.dump();
  ForgedEntry run;
  run.name = "run";
  run.data = "#!/bin/sh\nexit 0\n";
  // The upper 16 bits of a zip entry's external attributes hold the Unix mode. Octal 0100755 is a
  // regular file with rwxr-xr-x, so the entrypoint is marked as executable.
  run.external_attributes = 0100755u << 16;
  zip.entries = {m, run};
  for (ForgedEntry& e : extra) zip.entries.push_back(std::move(e));
  return testing::Forge(zip);
}

// Answers for the main window with values the test sets in its fields. Each callback runs before
// the call returns, so the fake adds no delay of its own. `running` starts as false: a test that
// expects a reload has to turn it on first, and `reloads` then counts how often one was asked for.
class FakeBridge : public MainWindowBridge {
 public:
  bool IsRunning() const override { return running; }
  void ReloadPlugins(std::function<void(bool)> done) override {
    ++reloads;
    done(reload_result);
  }
  void PollDiagnostics(std::function<void(QList<JobCounters>)> done) override { done(jobs); }
  void SetPollingPolicy(qint64, qint64, qint64, std::function<void(bool)> done) override {
    done(false);
  }
  void SetLogFileEnabled(bool, std::function<void(bool)> done) override { done(false); }

  bool running = false;
  bool reload_result = true;
  int reloads = 0;
  QList<JobCounters> jobs;
};

// One recorded dialog. The id is what dialogButton() and dialogDismissed() need to answer it, and
// the layout is the map the QML side would draw. The accessors flatten its blocks and buttons into
// string lists, in their order on screen, for plain comparison.
struct Shown {
  int id = 0;
  QVariantMap layout;

  QString title() const { return layout.value("title").toString(); }
  QStringList texts() const {
    QStringList out;
    for (const QVariant& b : layout.value("blocks").toList())
      out.append(b.toMap()["text"].toString());
    return out;
  }
  // A label's position in this list is the index dialogButton() takes. In the install and confirm
  // dialogs 0 is "Cancel" and 1 the action, but in the permissions dialog the action comes first,
  // so check the list before choosing an index.
  QStringList buttons() const {
    QStringList out;
    for (const QVariant& b : layout.value("buttons").toList())
      out.append(b.toMap()["label"].toString());
    return out;
  }
};

// The plugins window's view-model over a temporary plugins folder, with a main window
// answered by a fake bridge, and the window's dialogs and messages recorded.
class PluginsViewModelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new TestPki(TestPki::Make("plugins-window")); }
  static void TearDownTestSuite() { delete pki_; }

  // Prepares the folder and two windows in one hub: the main one, whose calls end in bridge_, and
  // the plugins window the model belongs to. The model is not made here, because tests differ in
  // the origin, the options and the assets they need.
  void SetUp() override {
    ASSERT_TRUE(home_.isValid());
    plugins_dir_ = home_.path() + "/plugins";
    QDir().mkpath(plugins_dir_);
    // The app's folders are private, as the store requires.
    QFile::setPermissions(plugins_dir_,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    hub_.SetWindowFactory([](WindowId, const QString&) { return QString(); });
    main_id_ = *hub_.CreateWindow(QString());
    main_ = std::make_unique<WindowController>(&hub_, main_id_);
    // The model is given just its own controller, not the bridge. It reaches the fake through the
    // hub, as a call to the main window, so these tests also cover that route. DiagnosticsDialog
    // makes use of this by putting another handler on the main window.
    RegisterMainWindowBridgeHandlers(*main_, &bridge_);
    self_ = std::make_unique<WindowController>(&hub_, *hub_.CreateWindow("plugins"));
  }

  // Builds the model and starts recording its signals. The default origin serves the tests that do
  // not use the marketplace. `tweak` runs last, so it can override whatever was set before it. A
  // second call replaces the model but keeps the recorded dialogs and messages, and the seen
  // counters stay in step with them.
  void Make(const QString& origin = "https://127.0.0.1:9",
            const std::function<void(PluginsViewModel::Options&)>& tweak = {}) {
    PluginsViewModel::Options options;
    options.plugins_dir = plugins_dir_;
    // The opener records the path first and then returns open_failure_ as it is at that moment. A
    // test can therefore set the failure after Make(), and a failed open still leaves its path in
    // opened_.
    options.opener = [this](const QString& path) {
      opened_.append(path);
      return open_failure_;
    };
    if (assets_) options.assets = assets_;
    NetworkSettings settings;
    // Replaces the list of trusted authorities with the suite's own, so a server whose certificate
    // comes from another TestPki is refused. MarketplaceFailuresArePlainSentences depends on that.
    settings.tls.setCaCertificates({pki_->ca});
    options.network = NetworkClient(settings);
    options.site_origin = origin;
    if (tweak) tweak(options);
    model_ = std::make_unique<PluginsViewModel>(self_.get(), std::move(options));
    QObject::connect(model_.get(), &PluginsViewModel::dialogRequested,
                     [this](int id, const QVariantMap& layout) {
                       dialogs_.append({id, layout});
                     });
    QObject::connect(model_.get(), &PluginsViewModel::transientMessage,
                     [this](const QString& text) { messages_.append(text); });
  }

  // Reads the folder again and waits for the list. The wait counts on reloadInstalled() raising
  // the loading flag before it returns; otherwise it could end at once with the old list. Call it
  // after changing files behind the model's back. A failed ASSERT leaves this helper, not the test
  // that called it.
  void LoadInstalled() {
    model_->reloadInstalled();
    ASSERT_TRUE(WaitFor([&] { return !model_->installedLoading(); }));
  }

  // Waits until more dialogs are recorded than were seen, so one that came before the call counts
  // too. It returns the newest and marks the rest as seen: with 3 recorded and 1 seen it returns
  // the third at once and the second is passed over. On a timeout it records a failure and returns
  // the last known dialog, or an empty one if there is none.
  Shown NextDialog() {
    const qsizetype seen = seen_dialogs_;
    EXPECT_TRUE(WaitFor([&] { return dialogs_.size() > seen; })) << "no dialog";
    seen_dialogs_ = dialogs_.size();
    return dialogs_.isEmpty() ? Shown{} : dialogs_.back();
  }

  // Works like NextDialog(), with a counter of its own. A message that a test does not collect
  // stays unseen and satisfies the next call at once, so each expected message should be taken
  // before the step that leads to the next one.
  QString NextMessage() {
    const qsizetype seen = seen_messages_;
    EXPECT_TRUE(WaitFor([&] { return messages_.size() > seen; })) << "no message";
    seen_messages_ = messages_.size();
    return messages_.isEmpty() ? QString() : messages_.back();
  }

  // Writes into home_, beside the plugins folder and not in it. With the default name a later call
  // overwrites the earlier package. The file is closed when `file` goes out of scope, so the bytes
  // are on disk when the caller gets the path.
  QString WritePackage(const QByteArray& bytes, const QString& name = "pack.deckPlugin") {
    const QString path = home_.path() + "/" + name;
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return path;
  }

  // Adds a package through the window and approves it.
  void AddApproved(const json& manifest) {
    model_->addPluginFile(WritePackage(Package(manifest)));
    const Shown approval = NextDialog();
    ASSERT_EQ(approval.title(), "Install and grant access?");
    model_->dialogButton(approval.id, 1);
    // Takes the "installed" message, so that the caller's next NextMessage() waits for its own.
    // The wait below is needed as well: while an add is still running, the next one would be
    // ignored.
    NextMessage();
    ASSERT_TRUE(WaitFor([&] { return !model_->adding(); }));
  }

  // The pointer leads into the model's own list, which a reload may rebuild. Tests look the plugin
  // up afresh after a change and do not keep the result. Null means the id is not listed.
  const InstalledPlugin* Installed(const QString& id) const {
    for (const InstalledPlugin& p : model_->installed()) {
      if (p.id == id) return &p;
    }
    return nullptr;
  }

  // Turns each row into "kind:text", with the name as text where the row has one and the field
  // `key` otherwise. A heading reads "section:Bundled", a restore entry "restore:Hotkey", so one
  // comparison checks kinds, texts and order.
  QStringList RowTexts(const QVariantList& rows, const char* key = "title") const {
    QStringList out;
    for (const QVariant& r : rows) {
      const QVariantMap row = r.toMap();
      out.append(row["kind"].toString() + ":" +
                 (row.contains("name") ? row["name"].toString() : row[key].toString()));
    }
    return out;
  }

  static TestPki* pki_;
  QTemporaryDir home_;
  QString plugins_dir_;
  // The order of these members matters. The controllers hold a pointer to hub_ and the model holds
  // one to self_. Members are destroyed in reverse order, so the model goes before its controller
  // and both controllers before the hub.
  WindowHub hub_;
  WindowId main_id_ = 0;
  std::unique_ptr<WindowController> main_;
  std::unique_ptr<WindowController> self_;
  FakeBridge bridge_;
  std::unique_ptr<PluginsViewModel> model_;
  QList<Shown> dialogs_;
  // How many of dialogs_ NextDialog() has already handed out or passed over; seen_messages_ does
  // the same for messages_. Tests that expect silence compare the list sizes directly.
  qsizetype seen_dialogs_ = 0;
  QStringList messages_;
  qsizetype seen_messages_ = 0;
  QStringList opened_;
  padwire::Error open_failure_;
  AssetLoader assets_;  // unset: the app's own
};
TestPki* PluginsViewModelTest::pki_ = nullptr;

TEST(PluginsStatusLineTest, FirstMatchingRowWins) {
  // A plugin with nothing to report, whose status is its mode and id. Each case spoils one field,
  // or two where the point is which of them wins.
  InstalledPlugin base;
  base.id = "com.x";
  base.mode = "targeted";
  base.api_version = 2;
  base.approved = true;
  base.entrypoint_exists = true;
  base.enabled = true;
  struct Case {
    std::function<void(InstalledPlugin&)> change;
    QString status;
  } cases[] = {
      {[](InstalledPlugin&) {}, QString::fromUtf8("targeted \u00b7 com.x")},
      {[](InstalledPlugin& p) { p.enabled = false; }, "Disabled"},
      {[](InstalledPlugin& p) { p.entrypoint_exists = false; },
       QString::fromUtf8("Entrypoint missing \u2014 cannot start")},
      {[](InstalledPlugin& p) { p.approved = false; }, "Permission approval required"},
      // A runtime error outranks a missing approval.
      {[](InstalledPlugin& p) {
         p.approved = false;
         // The error is expected back unchanged, with its markup and its line end: the status line
         // neither escapes nor trims it.
         p.runtime_error = "<b>exec failed</b>\n";
       },
       "<b>exec failed</b>\n"},
      {[](InstalledPlugin& p) {
         // An old API version is stronger still: it wins over a runtime error, which the case
         // before showed to win over a missing approval. Together the cases fix the order version,
         // runtime error, approval.
         p.api_version = 1;
         p.runtime_error = "x";
       },
       "Update required"},
  };
  for (const Case& c : cases) {
    // Works on a fresh copy, so a change made by one case does not leak into the next.
    InstalledPlugin p = base;
    c.change(p);
    EXPECT_EQ(PluginsViewModel::StatusLine(p), c.status);
  }
}

// The same function builds the error list, the approval and the plain confirmation. A result that
// is not valid gets a heading, bullets and "OK" alone; a valid one gets "Cancel" and the given
// action.
TEST(PluginsValidationDialogTest, ThreeForms) {
  const Shown invalid{0, PluginsViewModel::ValidationDialog(false, {"bad zip", "no manifest"},
                                                            "Invalid plugin", {})};
  EXPECT_EQ(invalid.texts(), QStringList({"Errors", QString::fromUtf8("\u2022 bad zip"),
                                          QString::fromUtf8("\u2022 no manifest")}));
  EXPECT_EQ(invalid.buttons(), QStringList({"OK"}));
  // Errors quote package texts: one cut line each, and a long list ends in a count.
  QStringList many{"File \"a\nb\" is missing"};
  // Makes 31 errors with the quoted one above. The expected tail "and 12 more" means 19 are shown,
  // and the 19 bullets and the tail together make up kMaxListedErrors. The heading "Errors" is the
  // extra 1 in the expected size.
  for (int i = 0; i < 30; ++i) many.append(QString::number(i));
  const Shown cut{0, PluginsViewModel::ValidationDialog(false, many, "Invalid plugin", {})};
  EXPECT_EQ(cut.texts().size(), 1 + kMaxListedErrors);
  EXPECT_EQ(cut.texts()[1], QString::fromUtf8("\u2022 File \"a b\" is missing"));
  EXPECT_EQ(cut.texts().back(), QString::fromUtf8("\u2022 and 12 more"));
  const Shown approval{
      0, PluginsViewModel::ValidationDialog(true, {}, "Install and grant access?", {},
                                            "Install and grant access", QString("Echo (1.0)"))};
  EXPECT_EQ(approval.texts(),
            QStringList({"Echo (1.0)", "Plugin looks valid and is ready to install."}));
  EXPECT_EQ(approval.buttons(), QStringList({"Cancel", "Install and grant access"}));
  // A confirmation has the same arguments as the approval above but must not carry the sentence
  // about being ready to install: its own text is the whole body.
  const Shown confirm{0, PluginsViewModel::ValidationDialog(
                             true, {}, "Disable A?", {}, "Disable",
                             QString("Dependent plugins will also be disabled: B, C"))};
  EXPECT_EQ(confirm.texts(), QStringList({"Dependent plugins will also be disabled: B, C"}));
  EXPECT_EQ(confirm.buttons(), QStringList({"Cancel", "Disable"}));
  EXPECT_EQ(confirm.layout["width"].toInt(), 420);
}

// The marketplace ListView's model: a change of the same rows redraws only the rows that
// differ (a download's progress), anything else resets the list.
TEST(RowListModelTest, UpdatesOnlyChangedRowsOrResets) {
  RowListModel model;
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
  auto row = [](const char* slug, const char* action) {
    return QVariant(QVariantMap{{"slug", slug}, {"action", action}});
  };
  model.SetRows({row("a", "install"), row("b", "install"), row("c", "install")});
  EXPECT_EQ(reset.size(), 1);
  // Same rows, one field changed. The reset count must stay at 1 and a single dataChanged must
  // arrive, whose first argument is the index of the changed row. A reset here would make the view
  // rebuild its items at each step of a download.
  model.SetRows({row("a", "install"), row("b", "progress"), row("c", "install")});
  EXPECT_EQ(reset.size(), 1);
  ASSERT_EQ(changed.size(), 1);
  EXPECT_EQ(changed[0][0].value<QModelIndex>().row(), 1);
  EXPECT_EQ(model.data(model.index(1), Qt::UserRole).toMap()["action"], "progress");
  // Fewer rows cannot be matched one by one with the old ones, so the model resets.
  model.SetRows({row("a", "install")});
  EXPECT_EQ(reset.size(), 2);
  EXPECT_EQ(model.rowCount(), 1);
  // The whole row map travels under one role, so a delegate reads its fields from `row` and a new
  // field needs no new role.
  EXPECT_EQ(model.roleNames().value(Qt::UserRole), "row");
}

// Follows the list through three states of the folder: empty, with both shipped plugins, and with
// one of them out of date. Since the folder is changed from outside the model, each state needs
// its own LoadInstalled().
TEST_F(PluginsViewModelTest, ListingWithShippedPluginsAndRestoreEntries) {
  Make();
  LoadInstalled();
  EXPECT_EQ(
      RowTexts(model_->installedRows()),
      QStringList({"section:Bundled", "restore:Hotkey", "restore:Launch App", "section:Installed",
                   "empty:No optional plugins yet. Install from Marketplace or add a file."}));

  const PluginRepository repository(plugins_dir_);
  // Installs the shipped packages straight into the folder. The five rows expected next are the
  // "Bundled" heading, two tiles, the "Installed" heading and the hint that there are no optional
  // plugins; the two restore entries have become tiles.
  ASSERT_FALSE(PluginInstaller(repository).SyncBundledPackages());
  LoadInstalled();
  const QVariantList rows = model_->installedRows();
  ASSERT_EQ(RowTexts(rows).size(), 5);
  EXPECT_EQ(RowTexts(rows)[0], "section:Bundled");
  const QVariantMap hotkey = rows[1].toMap();
  EXPECT_EQ(hotkey["kind"], "tile");
  EXPECT_EQ(hotkey["id"], "com.kavora.hotkey");
  EXPECT_TRUE(hotkey["version"].toString().startsWith(QString::fromUtf8("bundled \u00b7 v")));
  EXPECT_EQ(hotkey["permissionsTip"], "View capability access");
  EXPECT_EQ(hotkey["enabled"], true);
  EXPECT_EQ(rows[2].toMap()["id"], "com.kavora.launch");
  EXPECT_EQ(RowTexts(rows)[3], "section:Installed");

  // A shipped plugin at another API version is a tile and also offered for restore.
  QFile manifest(plugins_dir_ + "/com.kavora.launch/manifest.json");
  ASSERT_TRUE(manifest.open(QIODevice::ReadOnly));
  // Rewrites the installed manifest with one field changed and the rest kept, so the API version
  // alone explains the different listing. The file is closed in between because the same QFile is
  // opened again for writing.
  json m = json::parse(manifest.readAll().toStdString());
  manifest.close();
  m["api_version"] = 1;
  ASSERT_TRUE(manifest.open(QIODevice::WriteOnly | QIODevice::Truncate));
  manifest.write(QByteArray::fromStdString(m.dump()));
  manifest.close();
  LoadInstalled();
  QStringList texts = RowTexts(model_->installedRows());
  EXPECT_TRUE(texts.contains("restore:Launch App")) << texts.join("|").toStdString();
  EXPECT_EQ(Installed("com.kavora.launch")->api_version, 1);
}

// Covers the add from start to end: accepted, declined, and accepted with a failing reload. The
// service runs here, so an accepted change has to pass through the bridge's reload before it
// counts as done.
TEST_F(PluginsViewModelTest, AddFromFileThroughApprovalAndReload) {
  bridge_.running = true;
  Make();
  LoadInstalled();
  QSignalSpy picks(model_.get(), &PluginsViewModel::filePickRequested);
  model_->addPlugin();
  EXPECT_EQ(picks.size(), 1);

  // The path is passed as a file URL here, while other tests pass a plain path. addPluginFile()
  // has to accept both.
  model_->addPluginFile(
      QUrl::fromLocalFile(WritePackage(Package(Manifest("com.echo")))).toString());
  // Checked without waiting: the flag must be up as soon as the call returns, because it is what
  // makes the second add below a no-op.
  EXPECT_TRUE(model_->adding());
  // A second add while the first runs does nothing.
  model_->addPlugin();
  model_->addPluginFile(WritePackage(Package(Manifest("com.other")), "other.zip"));
  EXPECT_EQ(picks.size(), 1);
  const Shown approval = NextDialog();
  EXPECT_EQ(approval.title(), "Install and grant access?");
  // The size is that of the unpacked files: 141 bytes of manifest and 17 bytes of script make 158.
  // A change to Manifest() or to the script in Package() alters this number.
  EXPECT_EQ(approval.texts(), QStringList({"com.echo plugin (1.0.0)", "Size on disk: 158 bytes",
                                           "Plugin looks valid and is ready to install."}));
  EXPECT_EQ(approval.buttons(), QStringList({"Cancel", "Install and grant access"}));
  model_->dialogButton(approval.id, 1);
  EXPECT_EQ(NextMessage(), "com.echo plugin installed");
  EXPECT_TRUE(WaitFor([&] { return !model_->adding(); }));
  EXPECT_EQ(bridge_.reloads, 1);
  ASSERT_NE(Installed("com.echo"), nullptr);
  EXPECT_TRUE(Installed("com.echo")->approved);
  EXPECT_FALSE(Installed("com.other"));
  EXPECT_EQ(dialogs_.size(), 1);

  // Declining (here: dismissing) installs nothing and says nothing.
  model_->addPluginFile(WritePackage(Package(Manifest("com.declined"))));
  model_->dialogDismissed(NextDialog().id);
  EXPECT_TRUE(WaitFor([&] { return !model_->adding(); }));
  EXPECT_FALSE(QDir(plugins_dir_ + "/com.declined").exists());
  // Still the one message from the install above. A declined approval is the user's own choice and
  // is not reported.
  EXPECT_EQ(messages_.size(), 1);

  // The service runs but does not reload: the change fails with the reload text.
  bridge_.reload_result = false;
  model_->addPluginFile(WritePackage(Package(Manifest("com.third"))));
  model_->dialogButton(NextDialog().id, 1);
  EXPECT_EQ(NextMessage(),
            "Failed to add plugin: Bad state: Plugin reload failed. Is the service running?");
}

// The picked file is read once: what is installed is what was checked, whatever the file
// holds by the time the user approves.
TEST_F(PluginsViewModelTest, AddFromFileReadsThePackageOnce) {
  Make();
  LoadInstalled();
  const QString path = WritePackage(Package(Manifest("com.echo")));
  // Non-blocking, so that the read loop below ends when the queue is empty. The watch is added
  // after WritePackage() has closed the file, so the writing itself is not counted.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(
      ::inotify_add_watch(watch, QFile::encodeName(path).constData(), IN_OPEN | IN_CLOSE_NOWRITE),
      0);  // closes between opens: the queue merges repeated events
  model_->addPluginFile(path);
  const Shown approval = NextDialog();
  ASSERT_EQ(approval.title(), "Install and grant access?");
  int opens = 0;
  alignas(inotify_event) char buffer[4096];
  // Drains the queue, where one read can return several events. Each takes its header plus `len`
  // bytes of name, so the pointer moves by that sum, not by the header size alone. The buffer is
  // aligned because the events are read in place.
  for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (char* p = buffer; p < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(p);
      if (event->mask & IN_OPEN) ++opens;
      p += sizeof(inotify_event) + event->len;
    }
  }
  ::close(watch);
  EXPECT_EQ(opens, 1);

  // Replaced after the check: the checked package is the one installed.
  ASSERT_TRUE(QFile::remove(path));
  // Uses the default name again, so another plugin now lies at the path the user picked. If the
  // package were read again on approval, com.other would be installed without having been shown.
  WritePackage(Package(Manifest("com.other")));
  model_->dialogButton(approval.id, 1);
  EXPECT_EQ(NextMessage(), "com.echo plugin installed");
  EXPECT_NE(Installed("com.echo"), nullptr);
  EXPECT_EQ(Installed("com.other"), nullptr);
}

// A name written to look like the dialog's own lines cannot push the real access out of
// sight: every package text is one cut line, the access is listed in blocks of its own,
// and the keyboard starts on "Cancel".
TEST_F(PluginsViewModelTest, ApprovalDialogKeepsPackageTextsToOneLine) {
  Make();
  json m = Manifest("com.clock");
  // The name imitates a version and a permission line, then tries to push the rest down with 60
  // line ends, adds a right-to-left override (U+202E) and ends in 500 letters. One text thus tests
  // line breaks, direction marks and length.
  m["name"] = "Clock (1.0.0)\n\u2022 Read playback status" + std::string(60, '\n') + "\u202e" +
              std::string(500, 'x');
  m["version"] = "1.0." + std::string(300, '9');
  m["uses"] = json::array({{{"id", "core.keyboard"}}, {{"id", "core.apps"}}});
  m["permissions"] = {"core.keyboard.hotkey", "core.apps.launch"};
  model_->addPluginFile(WritePackage(Package(m)));
  const Shown approval = NextDialog();
  ASSERT_EQ(approval.title(), "Install and grant access?");
  QStringList tones;
  for (const QVariant& b : approval.layout.value("blocks").toList()) {
    const QString text = b.toMap()["text"].toString();
    tones.append(b.toMap()["tone"].toString());
    EXPECT_FALSE(text.contains('\n')) << text.toStdString();
    EXPECT_FALSE(text.contains(QChar(0x202E))) << text.toStdString();
  }
  // The tones show which block is which: one for the package, then one for each of the two
  // permissions. A permission faked inside the name stays in the "package" block.
  EXPECT_EQ(tones.mid(0, 3), QStringList({"package", "permission", "permission"}));
  const QStringList texts = approval.texts();
  // The 60 line ends and the override shrink to a single blank, so "status" is followed by " x".
  // The faked bullet may stay, since it no longer starts a line.
  EXPECT_TRUE(texts[0].startsWith(QString::fromUtf8("Clock (1.0.0) \u2022 Read playback status x")))
      << texts[0].toStdString();
  // The name (80) and the version (40) are cut: with " (" and ")" at most 124 characters.
  EXPECT_LE(texts[0].size(), 124);
  // The manifest lists the hotkey permission first, but the line about launching applications is
  // expected first: the dialog does not follow the package's own order.
  EXPECT_EQ(texts[1], QString::fromUtf8("\u2022 Launch applications"));
  EXPECT_TRUE(texts[2].startsWith(QString::fromUtf8("\u2022 "))) << texts[2].toStdString();
  EXPECT_EQ(approval.buttons(), QStringList({"Cancel", "Install and grant access"}));
  EXPECT_EQ(approval.layout.value("focusButton").toInt(), 0);
  model_->dialogButton(approval.id, 0);
  ASSERT_TRUE(WaitFor([&] { return !model_->adding(); }));
  EXPECT_FALSE(QDir(plugins_dir_ + "/com.clock").exists());
}

TEST_F(PluginsViewModelTest, InvalidPackageShowsItsErrors) {
  Make();
  LoadInstalled();
  model_->addPluginFile(WritePackage("not a zip at all"));
  const Shown invalid = NextDialog();
  EXPECT_EQ(invalid.title(), "Invalid plugin");
  EXPECT_EQ(invalid.buttons(), QStringList({"OK"}));
  ASSERT_FALSE(invalid.texts().isEmpty());
  EXPECT_EQ(invalid.texts()[0], "Errors");
  EXPECT_FALSE(invalid.texts().contains("Plugin looks valid and is ready to install."));
  // An error dialog still belongs to the add, so the window stays busy until it is answered. After
  // the button the flag must fall at once, without a wait.
  EXPECT_TRUE(model_->adding());
  model_->dialogButton(invalid.id, 0);
  EXPECT_FALSE(model_->adding());

  // A file that cannot be read ends in the same dialog as a bad package, not in a message.
  model_->addPluginFile(home_.path() + "/missing.deckPlugin");
  EXPECT_EQ(NextDialog().title(), "Invalid plugin");
}

TEST_F(PluginsViewModelTest, DisableDeleteRevokeAndReapprove) {
  Make();
  LoadInstalled();
  // Builds a chain in which top needs mid and mid needs base. It is added from the bottom up, so
  // each dependency is installed before the plugin that needs it.
  AddApproved(Manifest("com.base"));
  AddApproved(Manifest("com.mid", json::array({{{"id", "com.base"}}})));
  AddApproved(Manifest("com.top", json::array({{{"id", "com.mid"}}})));

  // Two dependents: both named; declining changes nothing.
  model_->toggleEnabled("com.base", false);
  Shown confirm = NextDialog();
  EXPECT_EQ(confirm.title(), "Disable com.base plugin?");
  EXPECT_EQ(confirm.texts(), QStringList({"Dependent plugins will also be disabled: "
                                          "com.mid plugin, com.top plugin"}));
  EXPECT_EQ(confirm.buttons(), QStringList({"Cancel", "Disable"}));
  model_->dialogButton(confirm.id, 0);
  EXPECT_FALSE(QFile::exists(plugins_dir_ + "/com.base/.disabled"));

  // No dependents: no question; the service is stopped, so no reload is asked for.
  model_->toggleEnabled("com.top", false);
  EXPECT_EQ(NextMessage(), "com.top plugin disabled");
  // The disabled state is an empty-named marker in the plugin's own folder, the file ".disabled",
  // which is why the declined question above is checked by its absence.
  EXPECT_TRUE(QFile::exists(plugins_dir_ + "/com.top/.disabled"));
  EXPECT_EQ(bridge_.reloads, 0);
  EXPECT_FALSE(Installed("com.top")->enabled);

  // Permissions: approved, not built in.
  model_->showPermissions("com.mid");
  Shown permissions = NextDialog();
  EXPECT_EQ(permissions.title(), "com.mid plugin permissions");
  EXPECT_EQ(permissions.texts(), QStringList({"Permissions granted\n\nRequires: com.base"}));
  EXPECT_EQ(permissions.buttons(), QStringList({"Revoke access", "Close"}));
  // The spy is created before the button is pressed, so the closing signal cannot be missed. Here
  // button 0 is "Revoke access", the action itself. Revoking gives no message, so the closed
  // dialog is what marks its end.
  QSignalSpy closed(model_.get(), &PluginsViewModel::dialogClosed);
  model_->dialogButton(permissions.id, 0);
  ASSERT_TRUE(WaitFor([&] { return closed.size() == 1; }));
  EXPECT_FALSE(Installed("com.mid")->approved);
  // Losing the approval also turns the plugin off. The status line names the approval and not
  // "Disabled", since approving is what the user has to do next.
  EXPECT_FALSE(Installed("com.mid")->enabled);
  EXPECT_EQ(PluginsViewModel::StatusLine(*Installed("com.mid")), "Permission approval required");

  // Turning a revoked plugin on runs the approval of its folder, then enables it.
  model_->toggleEnabled("com.mid", true);
  const Shown approval = NextDialog();
  EXPECT_EQ(approval.title(), "Install and grant access?");
  model_->dialogButton(approval.id, 1);
  EXPECT_EQ(NextMessage(), "com.mid plugin enabled");
  EXPECT_TRUE(Installed("com.mid")->approved);
  EXPECT_TRUE(Installed("com.mid")->enabled);

  // Delete: dependents named; with the reload refused the folder is gone but the list
  // is not read again.
  bridge_.running = true;
  bridge_.reload_result = false;
  // com.top was turned off earlier and is still named as a dependent: the list follows the
  // dependencies, not the current state.
  model_->confirmDelete("com.mid");
  const Shown del = NextDialog();
  EXPECT_EQ(del.title(), "Delete plugin?");
  EXPECT_EQ(del.texts(), QStringList({"Remove \"com.mid plugin\"? This deletes the plugin folder. "
                                      "Dependent plugins will be disabled: com.top plugin."}));
  EXPECT_EQ(del.buttons(), QStringList({"Cancel", "Delete"}));
  model_->dialogButton(del.id, 1);
  EXPECT_EQ(NextMessage(),
            "Failed to delete: Bad state: Plugin reload failed. Is the service running?");
  EXPECT_FALSE(QDir(plugins_dir_ + "/com.mid").exists());
  EXPECT_NE(Installed("com.mid"), nullptr);

  bridge_.reload_result = true;
  model_->reloadRunningPlugins();
  EXPECT_EQ(NextMessage(), "Plugins reloaded");
  // With the service stopped there is nothing to reload, and the request still counts as a
  // success. The refusal above came from a running service.
  bridge_.running = false;
  model_->reloadRunningPlugins();
  EXPECT_EQ(NextMessage(), "Plugins reloaded");
}

TEST_F(PluginsViewModelTest, RestoreShippedAndChangedFilesAreNamed) {
  Make();
  LoadInstalled();
  model_->restoreShipped("com.kavora.launch");
  Shown approval = NextDialog();
  ASSERT_EQ(approval.title(), "Install and grant access?");
  model_->dialogButton(approval.id, 1);
  // The restore message uses the name from kShipped, "Launch App", while the permissions dialog
  // below uses the installed plugin's name, "Launch". The two texts differ on purpose of the test,
  // not by accident of one source.
  EXPECT_EQ(NextMessage(), "Launch App restored from the app");
  ASSERT_NE(Installed("com.kavora.launch"), nullptr);

  // A built-in plugin's permissions dialog.
  model_->showPermissions("com.kavora.launch");
  const Shown permissions = NextDialog();
  EXPECT_EQ(permissions.title(), "Launch capability access");
  ASSERT_FALSE(permissions.texts().isEmpty());
  EXPECT_TRUE(permissions.texts()[0].startsWith(
      "Official built-in: capability access is granted automatically."));
  EXPECT_EQ(permissions.buttons(), QStringList({"Disable plugin", "Close"}));
  model_->dialogButton(permissions.id, 1);

  // Files changed after the approval: re-approving says so.
  AddApproved(Manifest("com.changed"));
  // Turned off first because turning it on again is the step that asks for a missing approval.
  model_->toggleEnabled("com.changed", false);
  NextMessage();
  {
    // The inner scope closes the file, so the new script is on disk before the folder is read
    // again. The approval is tied to the files' contents: this edit alone makes the plugin count
    // as not approved.
    QFile run(plugins_dir_ + "/com.changed/run");
    ASSERT_TRUE(run.open(QIODevice::WriteOnly | QIODevice::Truncate));
    run.write("#!/bin/sh\necho changed\n");
  }
  LoadInstalled();
  EXPECT_FALSE(Installed("com.changed")->approved);
  model_->toggleEnabled("com.changed", true);
  approval = NextDialog();
  // The warning takes the place of the sentence that the plugin is ready to install; the two must
  // not stand together, or the change would be easy to overlook.
  ASSERT_TRUE(approval.texts().contains("Warnings")) << approval.texts().join("|").toStdString();
  EXPECT_FALSE(approval.texts().contains("Plugin looks valid and is ready to install."));
  model_->dialogButton(approval.id, 0);
}

// A shipped plugin turned off from its capability dialog is approved again from the
// app's own package, never from its folder.
TEST_F(PluginsViewModelTest, ReenablingAShippedPluginApprovesTheAppsPackage) {
  // Restores a shipped plugin, takes its access away in the permissions dialog and turns it on
  // again. The approval must appear once more, and the plugin must still count as built in
  // afterwards.
  Make();
  LoadInstalled();
  model_->restoreShipped("com.kavora.launch");
  model_->dialogButton(NextDialog().id, 1);
  EXPECT_EQ(NextMessage(), "Launch App restored from the app");
  model_->showPermissions("com.kavora.launch");
  QSignalSpy closed(model_.get(), &PluginsViewModel::dialogClosed);
  model_->dialogButton(NextDialog().id, 0);  // "Disable plugin"
  ASSERT_TRUE(WaitFor([&] { return closed.size() == 1; }));
  ASSERT_FALSE(Installed("com.kavora.launch")->approved);

  model_->toggleEnabled("com.kavora.launch", true);
  const Shown approval = NextDialog();
  EXPECT_EQ(approval.title(), "Install and grant access?");
  model_->dialogButton(approval.id, 1);
  EXPECT_EQ(NextMessage(), "Launch enabled");
  EXPECT_TRUE(Installed("com.kavora.launch")->approved);
  EXPECT_TRUE(Installed("com.kavora.launch")->enabled);
  EXPECT_TRUE(Installed("com.kavora.launch")->builtin);
}

TEST_F(PluginsViewModelTest, DiagnosticsDialog) {
  Make();
  model_->showDiagnostics();
  Shown shown = NextDialog();
  EXPECT_EQ(shown.title(), "Host polling diagnostics");
  EXPECT_EQ(shown.layout["width"].toInt(), 520);
  EXPECT_EQ(shown.texts(), QStringList({"The bridge is not running or has no polling jobs."}));
  model_->dialogButton(shown.id, 0);

  // The three numbers are runs, skipped and failures, so 12, 1 and 0 come out in that order in the
  // row's line. Jobs are passed in `rows`, a key of its own in the layout, not as text blocks.
  bridge_.jobs = {{"core:media", 12, 1, 0}};
  model_->showDiagnostics();
  shown = NextDialog();
  const QVariantList rows = shown.layout["rows"].toList();
  ASSERT_EQ(rows.size(), 1);
  EXPECT_EQ(rows[0].toMap()["title"], "core:media");
  EXPECT_EQ(rows[0].toMap()["line"],
            QString::fromUtf8("Runs: 12  \u2022  Skipped: 1  \u2022  Failures: 0"));
  EXPECT_EQ(shown.buttons(), QStringList({"Close"}));
  model_->dialogButton(shown.id, 0);

  // A failed call is not "not running": the dialog stays unopened.
  bool asked = false;
  // Takes over the main window's calls from the fake bridge and answers with an error. An empty
  // job list and a failed call must look different to the user, and the fake can produce just the
  // first.
  hub_.SetMethodHandler(main_id_, [&](const QString&, const QVariant&, MethodReply reply) {
    asked = true;
    reply.Error(QStringLiteral("bridge_error"), QStringLiteral("library call failed"));
  });
  const qsizetype before = dialogs_.size();
  model_->showDiagnostics();
  ASSERT_TRUE(WaitFor([&] { return asked; }));
  // A dialog that must not appear cannot be waited for. The reply has already been given, so this
  // short pause gives a wrong dialog time to show up before the count is compared.
  QTest::qWait(50);
  EXPECT_EQ(dialogs_.size(), before);
}

TEST_F(PluginsViewModelTest, OpenFolderAndConfig) {
  Make();
  model_->openFolder();
  ASSERT_TRUE(WaitFor([&] { return !opened_.isEmpty(); }));
  EXPECT_EQ(opened_[0], plugins_dir_);

  // The opener's failure is its plain sentence, after the action's prefix.
  open_failure_ = padwire::Error("no application on this desktop is set up to open it");
  model_->openFolder();
  EXPECT_EQ(NextMessage(),
            "Could not open folder: Bad state: no application on this desktop "
            "is set up to open it");
}

// "Edit config" opens the plugin's own text file, and refuses a link, an executable file or
// a missing one with "Could not open config: " and the reason.
TEST_F(PluginsViewModelTest, EditConfigOpensOnlyThePluginsTextFile) {
  // Installs a plugin with a config file, opens it once, and then spoils the file in different
  // ways. The refusals must come before the opener is called; the desktop's own failure comes from
  // the opener itself.
  Make();
  LoadInstalled();
  ForgedEntry config;
  config.name = "settings.json";
  config.data = R"({"volume": 3})";
  json manifest = Manifest("com.cfg");
  manifest["config"] = "settings.json";
  model_->addPluginFile(WritePackage(Package(manifest, {config})));
  model_->dialogButton(NextDialog().id, 1);
  EXPECT_EQ(NextMessage(), "com.cfg plugin installed");
  const QString path = plugins_dir_ + "/com.cfg/settings.json";
  ASSERT_TRUE(QFile::exists(path));
  bool listed = false;
  for (const QVariant& row : model_->installedRows()) {
    if (row.toMap()["id"] == "com.cfg") listed = row.toMap()["hasConfig"].toBool();
  }
  EXPECT_TRUE(listed) << "the tile offers \"Edit config\"";

  model_->openConfig("com.cfg");
  ASSERT_TRUE(WaitFor([&] { return !opened_.isEmpty(); }));
  EXPECT_EQ(opened_, QStringList{path});
  // Emptied so that the check after the refusals proves that none of those paths reached the
  // opener.
  opened_.clear();

  const QString outside = home_.path() + "/secret.json";
  {
    QFile secret(outside);
    ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
    secret.write("{}");
  }
  // The cases run in order on the same path, and each first removes what the one before left
  // there. The last leaves no file, so the block after the loop writes a new one.
  const struct {
    const char* what;
    std::function<void()> make;
    QString message;
  } refusals[] = {
      {"link",
       [&] {
         QFile::remove(path);
         ASSERT_TRUE(QFile::link(outside, path));
       },
       "Could not open config: Bad state: Config file is not a regular file in the plugin "
       "folder: " +
           path},
      {"executable",
       [&] {
         // The link of the case before must go first: opening it for writing would follow it and
         // change the file outside the plugin folder. Removing a link leaves its target alone.
         QFile::remove(path);
         QFile file(path);
         ASSERT_TRUE(file.open(QIODevice::WriteOnly));
         file.write("{}");
         file.close();
         ASSERT_TRUE(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                         QFileDevice::ExeOwner));
       },
       "Could not open config: Bad state: Config file is not a text file: " + path},
      {"missing", [&] { QFile::remove(path); },
       "Could not open config: Bad state: Config file missing: " + path},
  };
  for (const auto& c : refusals) {
    c.make();
    model_->openConfig("com.cfg");
    EXPECT_EQ(NextMessage(), c.message) << c.what;
  }
  EXPECT_TRUE(opened_.isEmpty());

  // The desktop's own failure.
  {
    QFile::remove(path);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("{}");
  }
  open_failure_ = padwire::Error("the desktop could not open it");
  model_->openConfig("com.cfg");
  EXPECT_EQ(NextMessage(), "Could not open config: Bad state: the desktop could not open it");
}

// A shipped package that cannot be read fails the restore with its name and the reason.
TEST_F(PluginsViewModelTest, RestoreFailureNamesThePlugin) {
  // Set before Make(), which copies the loader into the options. Set later, it would have no
  // effect and the restore would use the app's own packages.
  assets_ = [](const QString& asset) -> padwire::Result<QByteArray> {
    return padwire::Error("asset " + asset.toStdString() + " is not in this build");
  };
  Make();
  LoadInstalled();
  model_->restoreShipped("com.kavora.hotkey");
  const QString message = NextMessage();
  EXPECT_TRUE(message.startsWith("Failed to restore Hotkey: Bad state: asset "))
      << message.toStdString();
  EXPECT_TRUE(message.endsWith(" is not in this build")) << message.toStdString();
  // The restore marker is cleared: another restore may start.
  model_->restoreShipped("com.kavora.launch");
  EXPECT_TRUE(NextMessage().startsWith("Failed to restore Launch App: "));
}

// A plugins folder the store cannot use: the Installed tab, adding a file and opening
// the folder each say so, and nothing is listed or opened.
TEST_F(PluginsViewModelTest, UnusablePluginsFolderIsReported) {
  // The folder has to go first, since QFile::copy() does not overwrite an existing path. The
  // package itself lies in home_, so it is still readable when the test tries to add it.
  ASSERT_TRUE(QDir(plugins_dir_).removeRecursively());
  const QString package = WritePackage(Package(Manifest("com.echo")));
  ASSERT_TRUE(QFile::copy(package, plugins_dir_));  // a regular file where the folder was
  const QString unusable =
      "The plugins folder " + plugins_dir_ + " cannot be used: it is not a folder";
  Make();
  LoadInstalled();
  // Loading the list reports the bare reason. Adding a file and opening the folder put their own
  // prefix and "Bad state: " before the same reason.
  EXPECT_EQ(NextMessage(), unusable);
  EXPECT_TRUE(model_->installed().empty());

  model_->addPluginFile(package);
  EXPECT_EQ(NextMessage(), "Failed to add plugin: Bad state: " + unusable);
  EXPECT_TRUE(WaitFor([&] { return !model_->adding(); }));

  model_->openFolder();
  EXPECT_EQ(NextMessage(), "Could not open folder: Bad state: " + unusable);
  EXPECT_TRUE(opened_.isEmpty());
  EXPECT_TRUE(dialogs_.isEmpty());
}

TEST_F(PluginsViewModelTest, MarketplaceGroupsBadgesInstallAndProgress) {
  ForgedEntry big;
  big.name = "data.bin";
  big.method = 0;
  // Method 0 stores the bytes without compression, so the package stays about 400 KB long and the
  // download can arrive in several steps.
  for (int i = 0; i < 400'000; ++i) big.data.push_back(static_cast<char>('a' + i % 26));
  const QByteArray package =
      Package(Manifest("com.shop", json::array(), json::array({"data.bin"})), {big});
  const json catalogue = {
      {"plugins",
       json::array({
           {{"slug", "shop"},
            {"name", "Shop"},
            {"source", "official"},
            {"downloadUrl", "x"},
            {"pluginId", "com.shop"},
            {"version", "1.0.0"},
            {"tagline", "Buy things"}},
           {{"slug", "gone"},
            {"name", "Gone"},
            {"source", "official"},
            {"downloadUrl", ""},
            {"category", "tools"}},
           {{"slug", "friend"}, {"name", "Friend"}, {"source", "bundled"}, {"downloadUrl", "x"}},
           {{"slug", "launch"},
            {"name", "Launch App"},
            {"source", "official"},
            {"inbuilt", true},
            {"pluginId", "com.kavora.launch"}},
           {{"slug", "hot"},
            {"name", "HOTKEY"},
            {"source", "official"},
            {"inbuilt", true},
            {"pluginId", "com.example.other"}},
       })}};
  int fetches = 0;
  TestHttpServer server(
      [&](QTcpSocket* socket, const ReceivedRequest& request) {
        if (request.path.endsWith("/plugins")) {
          ++fetches;
          TestHttpServer::Respond(socket, 200, QByteArray::fromStdString(catalogue.dump()),
                                  "Content-Type: application/json\r\n");
        } else {
          TestHttpServer::Respond(socket, 200, package);
        }
      },
      &pki_->server);
  const PluginRepository repository(plugins_dir_);
  // Sets up both states of a built-in entry: the two shipped plugins are installed, then one is
  // removed. Launch App should offer a restore and HOTKEY should count as installed.
  ASSERT_FALSE(PluginInstaller(repository).SyncBundledPackages());
  ASSERT_TRUE(QDir(plugins_dir_ + "/com.kavora.launch").removeRecursively());
  Make(server.origin());
  model_->reload();
  // Waits for the refresh to be possible again as well, since the list can be on screen while
  // reload() still has work under way.
  ASSERT_TRUE(
      WaitFor([&] { return model_->marketplaceState() == "list" && model_->refreshEnabled(); }));

  QStringList shown;
  for (const QVariant& r : model_->marketplaceRows()) {
    const QVariantMap row = r.toMap();
    shown.append(row["kind"] == "group"
                     ? row["title"].toString()
                     : row["name"].toString() + "|" + row["badge"].toString() + "|" +
                           row["version"].toString() + "|" + row["line"].toString() + "|" +
                           row["action"].toString());
  }
  EXPECT_EQ(model_->marketplaceList()->rowCount(), model_->marketplaceRows().size());
  // A tile's line is the tagline, then the category, then "other". A source of "bundled" is shown
  // as Community. HOTKEY is expected as installed although its plugin id is not in the folder: its
  // name differs from the shipped "Hotkey" by letter case alone.
  EXPECT_EQ(
      shown,
      QStringList({QString::fromUtf8("Official \u00b7 installable"),
                   "Shop|Official|v1.0.0|Buy things|install", "Gone|Official||tools|unavailable",
                   "Community", "Friend|Community||other|install",
                   QString::fromUtf8("Official \u00b7 built in"),
                   "Launch App|Official||other|restore", "HOTKEY|Official||other|installed"}))
      << shown.join("\n").toStdString();

  // Install: the progress label changes only with the whole percent.
  QStringList labels;
  // Notes the label at each change of the rows while the install runs. Other rows and states are
  // passed over, so a repeated percent in the list means the rows were announced without a visible
  // change.
  QObject::connect(model_.get(), &PluginsViewModel::marketplaceRowsChanged, [&] {
    for (const QVariant& r : model_->marketplaceRows()) {
      if (r.toMap()["slug"] == "shop" && r.toMap()["action"] == "progress") {
        labels.append(r.toMap()["progressLabel"].toString());
      }
    }
  });
  model_->marketplaceAction("shop");
  model_->marketplaceAction("friend");  // refused while another install runs
  const Shown approval = NextDialog();
  EXPECT_EQ(approval.title(), "Install and grant access?");
  model_->dialogButton(approval.id, 1);
  EXPECT_EQ(NextMessage(), "Shop installed");
  ASSERT_GE(labels.size(), 3);
  EXPECT_EQ(labels.front(), "0%");
  EXPECT_EQ(labels.back(), "Installing");
  // Starts below zero so that "0%" passes as the first value. The check is strict: 41 after 41
  // fails just as 40 would. "Installing" has no percent sign and is skipped.
  int last = -1;
  for (const QString& label : labels) {
    if (!label.endsWith('%')) continue;
    const int percent = label.chopped(1).toInt();
    EXPECT_GT(percent, last) << "a percent shown twice or going back";
    last = percent;
  }
  EXPECT_EQ(last, 100);
  EXPECT_NE(Installed("com.shop"), nullptr);
  // One request for the catalogue and one for the shop's package. A third would mean that the
  // action on "friend" was not refused.
  EXPECT_EQ(server.requests().size(), 2);
  EXPECT_EQ(fetches, 1);
  QStringList actions;
  for (const QVariant& r : model_->marketplaceRows())
    actions.append(r.toMap()["action"].toString());
  // Row 0 is the group heading, so the first plugin of the list is at index 1. Other tests use the
  // same index.
  EXPECT_EQ(actions[1], "installed");
}

TEST_F(PluginsViewModelTest, DownloadWithoutTotalShowsDownloading) {
  const QByteArray package = Package(Manifest("com.quiet"));
  TestHttpServer server(
      [&](QTcpSocket* socket, const ReceivedRequest& request) {
        if (request.path.endsWith("/plugins")) {
          TestHttpServer::Respond(
              socket, 200,
              R"({"plugins":[{"slug":"quiet","name":"Quiet","source":"official","downloadUrl":"x"}]})");
        } else {
          // The body ends when the connection closes and no length is announced, so the client
          // cannot work out a percentage.
          TestHttpServer::Respond(socket, 200, package, {}, /*close_delimited=*/true);
        }
      },
      &pki_->server);
  Make(server.origin());
  model_->reload();
  ASSERT_TRUE(WaitFor([&] { return !model_->catalog().empty() && model_->refreshEnabled(); }));
  QStringList labels;
  QObject::connect(model_.get(), &PluginsViewModel::marketplaceRowsChanged, [&] {
    const QVariantMap row = model_->marketplaceRows().value(1).toMap();
    if (row["action"] == "progress") {
      labels.append(row["progressLabel"].toString() + ":" +
                    QString::number(row["progressValue"].toDouble()));
    }
  });
  model_->marketplaceAction("quiet");
  model_->dialogButton(NextDialog().id, 0);  // declined: nothing installed, nothing said
  ASSERT_TRUE(
      WaitFor([&] { return model_->marketplaceRows().value(1).toMap()["action"] == "install"; }));
  // The value -1 stands for progress of unknown extent. The first label is still "0%", shown
  // before the answer tells that the total is missing.
  EXPECT_EQ(labels, QStringList({"0%:0", "Downloading:-1", "Installing:-1"}));
  EXPECT_TRUE(messages_.isEmpty());
  EXPECT_EQ(Installed("com.quiet"), nullptr);
}

TEST_F(PluginsViewModelTest, MarketplaceFailures) {
  bool fail = true;
  TestHttpServer server(
      [&](QTcpSocket* socket, const ReceivedRequest&) {
        // The handler reads the flag at each request, so the test can switch between failure and
        // success while the server keeps running.
        if (fail) return TestHttpServer::Respond(socket, 500, "{}");
        TestHttpServer::Respond(socket, 200, R"({"plugins":[{"slug":"a","name":"A"}]})");
      },
      &pki_->server);
  Make(server.origin());
  model_->reloadCatalog();
  ASSERT_TRUE(WaitFor([&] { return model_->marketplaceState() == "error"; }));
  EXPECT_EQ(model_->catalogError(), "Bad state: Marketplace returned 500.");
  fail = false;
  model_->reloadCatalog();
  ASSERT_TRUE(WaitFor([&] { return !model_->catalog().empty(); }));
  EXPECT_EQ(model_->marketplaceState(), "list");
  EXPECT_EQ(model_->catalog().size(), 1u);
  // A failed refresh keeps the list on screen, without the error.
  fail = true;
  model_->reloadCatalog();
  // The state is "list" throughout, so it cannot show when the refresh has ended. The error text
  // can, provided the successful load before has cleared it.
  ASSERT_TRUE(WaitFor([&] { return !model_->catalogError().isEmpty(); }));
  EXPECT_EQ(model_->marketplaceState(), "list");
  EXPECT_EQ(model_->catalog().size(), 1u);
}

// A marketplace that cannot be reached shows one plain sentence, not the transport's
// text (host names, TLS details); the marketplace's own answers keep their words.
TEST_F(PluginsViewModelTest, MarketplaceFailuresArePlainSentences) {
  const TestPki stranger = TestPki::Make("stranger");  // a CA this window does not trust
  TestHttpServer untrusted(
      [](QTcpSocket* socket, const ReceivedRequest&) {
        TestHttpServer::Respond(socket, 200, R"({"plugins":[]})");
      },
      &stranger.server);
  TestHttpServer failing([](QTcpSocket* socket,
                            const ReceivedRequest&) { TestHttpServer::Respond(socket, 500, "{}"); },
                         &pki_->server);
  // Port 1 on loopback: nothing listens there.
  const struct {
    QString origin;
    QString shown;
  } cases[] = {
      {"https://127.0.0.1:1", kMarketplaceUnreachable},
      {untrusted.origin(), kMarketplaceNotVerified},
      {failing.origin(), "Bad state: Marketplace returned 500."},
  };
  for (const auto& c : cases) {
    // Each case gets a new model with no catalogue. With entries left from an earlier load the
    // state would stay "list" and the wait for "error" would fail.
    Make(c.origin);
    model_->reloadCatalog();
    ASSERT_TRUE(WaitFor([&] { return model_->marketplaceState() == "error"; }))
        << c.origin.toStdString();
    EXPECT_EQ(model_->catalogError(), c.shown) << c.origin.toStdString();
  }
}

// Install failures from the marketplace: the download (the connection, then the server's
// refusal) and a package that is not valid.
TEST_F(PluginsViewModelTest, MarketplaceInstallFailures) {
  // Runs three failing installs against one server, whose answer is changed between them. In each
  // the install ends before the approval, which the last check confirms by the absence of dialogs.
  const json catalogue = {{"plugins", json::array({{{"slug", "shop"},
                                                    {"name", "Shop"},
                                                    {"source", "official"},
                                                    {"downloadUrl", "x"},
                                                    {"pluginId", "com.shop"}}})}};
  QByteArray package_answer;
  int package_status = 200;
  bool drop = false;
  TestHttpServer server(
      [&](QTcpSocket* socket, const ReceivedRequest& request) {
        if (request.path.endsWith("/plugins")) {
          return TestHttpServer::Respond(socket, 200, QByteArray::fromStdString(catalogue.dump()),
                                         "Content-Type: application/json\r\n");
        }
        // Drops the connection after the request has arrived, so the client sees a transport
        // failure rather than an HTTP answer.
        if (drop) return socket->abort();
        TestHttpServer::Respond(socket, package_status, package_answer);
      },
      &pki_->server);
  Make(server.origin());
  LoadInstalled();
  model_->reloadCatalog();
  ASSERT_TRUE(WaitFor([&] { return !model_->catalog().empty(); }));

  // The wait matters from the second call on: the message of a failed install may come before the
  // tile is free, and an action during a running install is refused.
  auto install = [&] {
    ASSERT_TRUE(
        WaitFor([&] { return model_->marketplaceRows().value(1).toMap()["action"] == "install"; }));
    model_->marketplaceAction("shop");
  };
  drop = true;
  install();
  EXPECT_EQ(NextMessage(), QStringLiteral("Failed to install Shop: ") + kMarketplaceUnreachable);

  drop = false;
  package_status = 404;
  package_answer = R"({"error":"No such plugin"})";
  install();
  // For a refusal the message joins the HTTP status with the text the server put under "error" in
  // its JSON answer.
  EXPECT_EQ(NextMessage(),
            "Failed to install Shop: Bad state: Download failed (404): No such plugin");

  // Not a package: the validation errors joined by blanks, with no prefix.
  package_status = 200;
  package_answer = "this is not a zip archive";
  install();
  const QString invalid = NextMessage();
  EXPECT_FALSE(invalid.isEmpty());
  EXPECT_FALSE(invalid.startsWith("Failed to install")) << invalid.toStdString();
  // The expected text comes from the same validator the app uses, so a reworded error does not
  // break this test. What is checked is how the errors are joined.
  PluginValidationResult expected = ValidatePackageBytes(package_answer);
  EXPECT_EQ(invalid, expected.errors.join(' '));
  EXPECT_EQ(Installed("com.shop"), nullptr);
  EXPECT_TRUE(dialogs_.isEmpty()) << "nothing to approve";
}

// A marketplace whose catalogue and packages a test sets: "/plugins" answers the current
// catalogue, ".../download/<slug>" the package of that slug, or a body that trickles one
// byte every 50 ms for a slug in `slow`.
class Marketplace {
 public:
  explicit Marketplace(const QSslConfiguration* tls)
      : server_(
            [this](QTcpSocket* socket, const ReceivedRequest& request) {
              if (request.path.endsWith("/plugins")) {
                ++fetches;
                return TestHttpServer::Respond(socket, 200, catalogue);
              }
              // The slug is what follows the last slash: ".../download/b" gives "b". Downloads are
              // noted in the order they arrive, before the answer is sent, so a slow one is listed
              // too.
              const QByteArray slug = request.path.mid(request.path.lastIndexOf('/') + 1);
              downloads.append(QString::fromUtf8(slug));
              if (slow.contains(QString::fromUtf8(slug)))
                return TestHttpServer::RespondSlowly(socket);
              // A slug without a package gets status 200 and an empty body, not a 404.
              TestHttpServer::Respond(socket, 200, packages.value(QString::fromUtf8(slug)));
            },
            tls) {}

  QString origin() const { return server_.origin(); }

  // Entries for the slugs, each with a download and the plugin id "com.<slug>".
  static QByteArray Catalogue(const QStringList& slugs) {
    // Slug, name and id are derived from each other: "b" is shown as "B" and installs "com.b".
    // That is why the messages speak of "A" while the packages are found under "a".
    json list = json::array();
    for (const QString& slug : slugs) {
      list.push_back({{"slug", slug.toStdString()},
                      {"name", slug.toUpper().toStdString()},
                      {"source", "official"},
                      {"downloadUrl", "x"},
                      {"pluginId", "com." + slug.toStdString()}});
    }
    return QByteArray::fromStdString(json{{"plugins", list}}.dump());
  }

  QByteArray catalogue;
  QMap<QString, QByteArray> packages;
  QStringList slow;
  QStringList downloads;
  int fetches = 0;

 private:
  // Declared last, so it starts after the fields its handler reads and stops before they are
  // destroyed.
  TestHttpServer server_;
};

// The marketplace tab's dependency download: A needs B, which the catalogue the window
// holds does not list; the window fetches the catalogue again, downloads B, and the
// approval names both before anything is installed.
TEST_F(PluginsViewModelTest, DependencyDownloadedAfterACatalogueRefresh) {
  Marketplace market(&pki_->server);
  market.catalogue = Marketplace::Catalogue({"a"});
  market.packages["a"] = Package(Manifest("com.a", json::array({{{"id", "com.b"}}})));
  market.packages["b"] = Package(Manifest("com.b"));
  Make(market.origin());
  model_->reload();
  ASSERT_TRUE(WaitFor([&] { return !model_->catalog().empty() && model_->refreshEnabled(); }));
  ASSERT_EQ(model_->catalog().size(), 1u);
  // Changed after the first load, so the window still holds a list without "b". Only a new fetch
  // can find it, which the fetch count of 2 confirms.
  market.catalogue = Marketplace::Catalogue({"a", "b"});

  model_->marketplaceAction("a");
  const Shown approval = NextDialog();
  ASSERT_EQ(approval.title(), "Install and grant access?");
  // The dependency is listed before the plugin that needs it. The downloads run the other way
  // round, since com.a's manifest has to be read before com.b is known to be needed.
  EXPECT_EQ(approval.texts().mid(0, 2),
            QStringList({"com.b plugin (1.0.0)", "com.a plugin (1.0.0)"}));
  EXPECT_EQ(market.fetches, 2);
  EXPECT_EQ(market.downloads, QStringList({"a", "b"}));
  EXPECT_EQ(model_->catalog().size(), 2u);  // the fresh catalogue is on screen
  EXPECT_EQ(Installed("com.a"), nullptr);
  model_->dialogButton(approval.id, 1);
  EXPECT_EQ(NextMessage(), "A installed");
  EXPECT_NE(Installed("com.a"), nullptr);
  EXPECT_NE(Installed("com.b"), nullptr);
}

// Dependencies fetched before the user is asked are few, share the install's one
// deadline, and the installing tile's Cancel ends a download without a message.
TEST_F(PluginsViewModelTest, DependencyDownloadsAreBoundedTimedAndCancellable) {
  Marketplace market(&pki_->server);
  market.catalogue = Marketplace::Catalogue({"a", "b", "c", "d", "slow", "e"});
  market.packages["a"] = Package(
      Manifest("com.a", json::array({{{"id", "com.b"}}, {{"id", "com.c"}}, {{"id", "com.d"}}})));
  for (const char* id : {"b", "c", "d"}) {
    market.packages[id] = Package(Manifest(std::string("com.") + id));
  }
  // The quick package "e" leads to a dependency that does not finish, so the time is spent in the
  // dependency and not in the package the user chose.
  market.packages["e"] = Package(Manifest("com.e", json::array({{{"id", "com.slow"}}})));
  market.slow = {"slow"};
  ForgedEntry noise;
  noise.name = "noise.bin";
  noise.method = 0;
  // Stored without compression, these 3,000,000 bytes exceed the 2,000,000 set below as the plan's
  // budget.
  noise.data = std::string(3'000'000, 'n');
  market.packages["f"] = Package(Manifest("com.f", json::array({{{"id", "com.big"}}})));
  market.packages["big"] = Package(Manifest("com.big"), {noise});
  market.catalogue = Marketplace::Catalogue({"a", "b", "c", "d", "slow", "e", "f", "big"});
  Make(market.origin(), [](PluginsViewModel::Options& options) {
    options.max_dependency_downloads = 2;
    // Long enough for the quick downloads on a loaded machine; the slow one never ends.
    options.install_deadline = std::chrono::seconds(10);
    options.plan_byte_budget = 2'000'000;
  });
  model_->reload();
  ASSERT_TRUE(WaitFor([&] { return !model_->catalog().empty() && model_->refreshEnabled(); }));
  // Finds a row by slug rather than by position, since this catalogue has many entries. A missing
  // row gives an empty string, which matches none of the awaited actions.
  auto action = [&](const char* slug) {
    for (const QVariant& r : model_->marketplaceRows()) {
      if (r.toMap()["slug"] == slug) return r.toMap()["action"].toString();
    }
    return QString();
  };

  model_->marketplaceAction("a");
  EXPECT_EQ(NextMessage(),
            "Failed to install A: Bad state: Install plan needs more than 2 downloads");
  // The limit of 2 counts dependencies alone. The package of "a" comes first, then "b" and "c" use
  // up the limit, and "d" is refused before a request is made.
  EXPECT_EQ(market.downloads, QStringList({"a", "b", "c"}));
  ASSERT_TRUE(WaitFor([&] { return action("a") == "install"; }));

  // One slow dependency: the install's deadline ends it, not the download's own 120 s.
  market.downloads.clear();
  QElapsedTimer clock;
  clock.start();
  model_->marketplaceAction("e");
  EXPECT_EQ(NextMessage(), "Failed to install E: Bad state: Install took too long");
  // The deadline is 10 seconds. The bound of 30 leaves room for a loaded machine and is still far
  // below a download's own 120.
  EXPECT_LT(clock.elapsed(), 30'000);
  EXPECT_EQ(market.downloads, QStringList({"e", "slow"}));
  ASSERT_TRUE(WaitFor([&] { return action("e") == "install"; }));

  // A dependency larger than what is left of the plan's budget stops as it arrives.
  model_->marketplaceAction("f");
  EXPECT_EQ(NextMessage(), "Failed to install F: Bad state: Install plan exceeds limits");
  ASSERT_TRUE(WaitFor([&] { return action("f") == "install"; }));

  // Cancel on the tile while its own package trickles in.
  market.packages.clear();
  model_->marketplaceAction("slow");
  ASSERT_TRUE(WaitFor([&] { return action("slow") == "progress"; }));
  // At one byte every 50 ms this lets a few bytes arrive, so the cancel hits a transfer in
  // progress and not one that is about to start.
  QTest::qWait(200);
  model_->cancelInstall();
  ASSERT_TRUE(WaitFor([&] { return action("slow") == "install"; }));
  QTest::qWait(100);
  // The three messages are the failures of A, E and F. The pause before gives a late message from
  // the cancelled download time to appear, which would make it four.
  EXPECT_EQ(messages_.size(), 3);
  EXPECT_EQ(dialogs_.size(), 0);
  EXPECT_EQ(Installed("com.slow"), nullptr);
}

// A catalogue entry's texts reach its tile as single cut lines.
TEST_F(PluginsViewModelTest, CatalogueTextsAreOneLineOnTheirTiles) {
  Marketplace market(&pki_->server);
  market.catalogue = QByteArray::fromStdString(json{
      {"plugins",
       json::array({{{"slug", "evil"},
                     {"name", "Evil\n\u202eName"},
                     {"source", "official"},
                     {"tagline", "line one\nline two"},
                     {"version", "1.0\t.0"}}})}}.dump());
  Make(market.origin());
  model_->reloadCatalog();
  ASSERT_TRUE(WaitFor([&] { return !model_->catalog().empty(); }));
  const QVariantMap row = model_->marketplaceRows().value(1).toMap();
  // The line end and the override between the words become one blank. The tab in the version is
  // treated alike, so "1.0\t.0" turns into "v1.0 .0".
  EXPECT_EQ(row["name"], "Evil Name");
  EXPECT_EQ(row["line"], "line one line two");
  EXPECT_EQ(row["version"], "v1.0 .0");
}

}  // namespace
}  // namespace kavora
