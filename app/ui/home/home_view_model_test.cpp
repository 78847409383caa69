// The home screen's view-model over the real state holders and a scripted bridge: the
// tray menu, the status card, the pairing and compatibility dialogs, the start flow with
// its permission dialogs and the device-list actions.
#include "app/ui/home/home_view_model.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <deque>
#include <mutex>
#include <thread>

#include "app/devices/device_list_repository.h"
#include "app/pairing/compat.h"

namespace kavora {
namespace {

// The library's side as the holders see it: every call answers at once, except an
// approval, which the test answers.
class ScriptedBridge : public BridgeRepository {
 public:
  // The call is recorded before start_error is looked at, so a start that fails still adds an
  // entry to starts. A test that counts starts counts attempts, not successes.
  void start(const QStringList& ids, BridgeCallback<bool> done) override {
    starts.append(ids);
    if (!start_error.isEmpty()) return done(BridgeResult<bool>::failure(start_error));
    done(BridgeResult<bool>::success(true));
  }
  // The connection is dropped, and announced, before the stop is answered, so the holders see the
  // disconnect first. This is why the status card returns to "Disconnected" after a stop without
  // the test calling SetConnected(false) itself.
  void stop(BridgeCallback<bool> done) override {
    SetConnected(false);
    done(BridgeResult<bool>::success(true));
  }
  // The only call that stays open: the callback is parked until Answer runs it, which gives a test
  // time to look at the busy dialog in between. There is one slot, so a second approval before the
  // answer would replace the first callback.
  void approve(const QString&, const QString& code, BridgeCallback<bool> done) override {
    approved_codes.append(code);
    pending_approval = std::move(done);
  }
  void reject(const QString& id, BridgeCallback<bool> done) override {
    rejected.append(id);
    done(BridgeResult<bool>::success(true));
  }
  // The callback is optional here and in setTrustedClients. Calling an empty std::function throws,
  // so both check it first.
  void dropClient(const QString& id, BridgeDoneCallback done) override {
    dropped.append(id);
    if (done) done(BridgeDone::success({}));
  }
  // Each push is kept as its own entry, an empty list included. Tests can therefore tell "pushed
  // an empty list" from "pushed nothing".
  void setTrustedClients(const QStringList& ids, BridgeDoneCallback done) override {
    trusted.append(ids);
    if (done) done(BridgeDone::success({}));
  }
  bool nativeConnected() const override { return connected_; }

  // The field is set before the signal goes out, so a slot that asks nativeConnected() while
  // handling the signal already gets the new value.
  void SetConnected(bool connected) {
    connected_ = connected;
    emit nativeConnectedStream(connected);
  }
  void Event(const QString& type, const QString& id, const QString& name = {},
             const QString& code = {}) {
    BridgeEvent e;
    e.type = type;
    e.deviceId = id;
    e.deviceName = name;
    e.matchCode = code;
    emit eventStream(e);
  }
  // ASSERT_TRUE leaves only this helper when no approval is waiting; the test marks the failure
  // and goes on. The callback is taken out of the slot before it runs, so an approval started from
  // inside it can park a new callback that is not wiped afterwards.
  void Answer(BridgeResult<bool> result) {
    ASSERT_TRUE(pending_approval);
    auto done = std::exchange(pending_approval, {});
    done(result);
  }

  QString start_error;
  QList<QStringList> starts;
  QStringList approved_codes, rejected, dropped;
  QList<QStringList> trusted;
  BridgeCallback<bool> pending_approval;

 private:
  bool connected_ = false;
};

// A tray that keeps every menu it is given and counts its disposals. The callback from Init is
// what Choose calls, so the view-model must have gone through Begin before a test chooses an item.
class FakeTray : public TrayPort {
 public:
  // The callback is kept even when the tray reports itself unavailable; the return value alone
  // tells the view-model whether there is an icon.
  bool Init(std::function<void(TrayAction)> on_action) override {
    on_action_ = std::move(on_action);
    return available;
  }
  void Update(const TrayMenu& menu) override { menus.append(menu); }
  void Dispose() override { ++disposed; }
  void Choose(TrayAction action) { on_action_(action); }

  bool available = true;
  QList<TrayMenu> menus;
  int disposed = 0;

 private:
  std::function<void(TrayAction)> on_action_;
};

// The desktop's consent as the portal session reports it; a change is reported from a
// thread of its own, as the portal's thread does.
class FakeRemoteControl : public InputAccessProbe {
 public:
  // Derived from the same state the card shows, so the two cannot disagree in a test.
  bool CanInjectInput() override { return info().state == RemoteControlInfo::State::on; }
  void RequestAccess() override { ++requests; }
  RemoteControlInfo RemoteControl() override { return info(); }
  // Holds one watcher, and a second registration would replace it. The fixed id 7 only has to
  // match the one that StopWatching compares with.
  uint64_t WatchRemoteControl(std::function<void()> changed) override {
    std::lock_guard lock(mu_);
    watcher_ = std::move(changed);
    return 7;
  }
  // Takes the lock under which Change copies the watcher, so a Change that begins after this
  // returns finds no watcher to call. Any other id leaves the watcher in place.
  void StopWatching(uint64_t id) override {
    std::lock_guard lock(mu_);
    if (id == 7) watcher_ = nullptr;
  }
  // The watcher is copied under the lock and called after the lock is released: it may read info()
  // again, which takes the same non-recursive mutex, and the join would then wait forever. The
  // join means the watcher has returned before Change does, but work it has queued to the test's
  // thread still needs Settle. With no watcher yet, only the state is set.
  void Change(RemoteControlInfo next) {
    std::function<void()> watcher;
    {
      std::lock_guard lock(mu_);
      info_ = std::move(next);
      watcher = watcher_;
    }
    if (watcher) std::thread(watcher).join();
  }
  // Returns a copy made under the lock, since the portal-like thread of Change and the test's
  // thread both read this state.
  RemoteControlInfo info() {
    std::lock_guard lock(mu_);
    return info_;
  }

  int requests = 0;

 private:
  std::mutex mu_;
  RemoteControlInfo info_;
  std::function<void()> watcher_;
};

// The two "off" states differ in their text and in the last flag, which is set only in kRefused.
// The flag before it is true in both and false in kOn, in step with what the card reports through
// remoteControlCanAsk.
const RemoteControlInfo kNotAsked{RemoteControlInfo::State::off,
                                  "Remote control is off: the desktop has not been asked yet.",
                                  true, false};
const RemoteControlInfo kRefused{RemoteControlInfo::State::off,
                                 "Remote control is off: it was refused on the desktop.", true,
                                 true};
const RemoteControlInfo kOn{RemoteControlInfo::State::on,
                            "Remote control is on. The desktop shows it as active.", false, false};

// 64 hex digits whose first eight give the display code "42" (0x0000002A = 42).
const QString kCommitment = QStringLiteral("0000002a") + QString(56, QLatin1Char('b'));
// This is the number a person compares and picks. The approval sent to the bridge must carry all
// 64 digits of kCommitment instead, so the tests keep the two apart.
const QString kCode = QStringLiteral("42");

// Real cubits and bloc stand between a scripted bridge and the view-model, and every hook writes
// to or reads from a field of the fixture. The hooks read those fields when called, so settings_,
// missing_ or input_access_ may change after Build. The exception is remote_, which is copied into
// the hooks and must be set before Build.
class HomeViewModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    Build(dir_.filePath(QStringLiteral("prefs.conf")));
  }

  // Replaces the bridge, the holders and the view-model, but leaves the counters, tasks_, tray_
  // and the settings as they are. A test that builds again in a loop resets the counters it
  // compares, while bridge_ records start empty each time.
  void Build(const QString& store_path, bool started_at_login = false) {
    // Torn down from the user to the used: the view-model holds raw pointers to all the holders,
    // the bloc to the cubits, and the device cubit to its repository. Another order would leave an
    // object pointing at something already destroyed while its own destructor runs.
    home_.reset();
    pairing_.reset();
    connection_.reset();
    service_.reset();
    compat_.reset();
    devices_.reset();
    devices_repo_.reset();
    // The old bridge is destroyed only by this assignment, after every holder that points to it is
    // gone.
    bridge_ = std::make_unique<ScriptedBridge>();
    devices_repo_ = std::make_unique<DeviceListRepository>(PreferenceStore(store_path));
    devices_ = std::make_unique<DeviceListCubit>(devices_repo_.get());
    compat_ = std::make_unique<CompatCubit>([] { return QString(); });
    service_ = std::make_unique<BridgeServiceCubit>(bridge_.get(), devices_.get());
    connection_ = std::make_unique<ConnectionCubit>(bridge_.get(), service_.get());
    pairing_ =
        std::make_unique<PairingBloc>(bridge_.get(), compat_.get(), devices_.get(), service_.get());
    devices_->ensureLoaded();

    HomeViewModel::Hooks hooks;
    hooks.show_window = [this] { ++shown_; };
    hooks.hide_window = [this] { ++hidden_; };
    hooks.tray = &tray_;
    hooks.load_settings = [this] { return settings_; };
    hooks.apply_startup = [this](bool) { return startup_error_; };
    // Each call counts, failing or not, so checks_ shows how often the view-model looked. A
    // non-empty check_error_ wins over missing_, whatever that list holds.
    hooks.missing_permissions = [this]() -> padwire::Result<QList<HostPermission>> {
      ++checks_;
      if (!check_error_.empty()) return padwire::Error(check_error_);
      return missing_;
    };
    // Only the method names are kept, and every call succeeds. "request" therefore grants nothing
    // by itself; a permission counts as granted only once the test empties missing_.
    hooks.permission_channel = std::make_shared<MethodChannelOsPermissionChannel>(
        [this](const QString& method, const QVariant&) {
          channel_calls_.append(method);
          return MethodCallResult::Success();
        });
    hooks.input_access = [this] { return input_access_; };
    hooks.restore_input_access = [this] { ++restores_; };
    // The pointer is copied here. When remote_ is null, as in most tests, the view-model runs as
    // on a desktop with nothing to consent to.
    hooks.remote_control = remote_;
    // Nothing waits for real time: the task is stored with its delay and runs when a test calls
    // RunScheduled or RunRound. Tests can also ask, through Scheduled, whether a given delay is
    // pending.
    hooks.schedule = [this](int ms, std::function<void()> task) {
      tasks_.push_back({ms, std::move(task)});
    };
    hooks.open_url = [this](const QString& url) {
      opened_.append(url);
      return open_works_;
    };
    hooks.copy_text = [this](const QString& text) { copied_ = text; };
    // Notes how often the tray had been disposed at the moment of quitting. That is how the order
    // "icon first, then quit" can be checked afterwards.
    hooks.quit = [this] {
      quit_disposed_ = tray_.disposed;
      ++quits_;
    };
    home_ = std::make_unique<HomeViewModel>(
        HomeViewModel::Holders{bridge_.get(), devices_.get(), service_.get(), connection_.get(),
                               pairing_.get()},
        std::move(hooks), started_at_login);
    // The spy is attached after the constructor, so a message emitted during construction would
    // not be recorded.
    messages_ = std::make_unique<QSignalSpy>(home_.get(), &HomeViewModel::transientMessage);
  }

  // Runs the scheduled tasks that are due after `ms` (in order), including those they add.
  void RunScheduled(int ms) {
    // The delay is a limit, not a clock: every task of at most `ms` runs, in the order it was
    // added. With tasks of 600 and then 0 queued, RunScheduled(600) runs the 600 one first. A task
    // that keeps adding itself again with a delay within the limit would never let this loop end,
    // so the consent poll needs RunRound.
    for (size_t i = 0; i < tasks_.size();) {
      if (tasks_[i].first <= ms) {
        // The task is moved out and erased before it runs, because it may add to tasks_ and so
        // invalidate iterators and references into the deque. The scan then restarts at 0 to pick
        // up what was added.
        auto task = std::move(tasks_[i].second);
        tasks_.erase(tasks_.begin() + static_cast<long>(i));
        task();
        i = 0;
      } else {
        ++i;
      }
    }
  }
  // Runs only the tasks already scheduled that are due after `ms`: a task that schedules
  // itself again (the consent poll) runs once per round.
  void RunRound(int ms) {
    // All due tasks are taken out before the first one runs, so whatever they schedule lands in
    // tasks_ and waits for the next round.
    std::vector<std::pair<int, std::function<void()>>> due;
    for (size_t i = 0; i < tasks_.size();) {
      if (tasks_[i].first <= ms) {
        due.push_back(std::move(tasks_[i]));
        tasks_.erase(tasks_.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
    for (auto& task : due) task.second();
  }
  bool Scheduled(int ms) const {
    // Compares the delay exactly, so a pending 500 ms poll is not confused with the 600 ms pause
    // after the prompt.
    return std::any_of(tasks_.begin(), tasks_.end(), [ms](const auto& t) { return t.first == ms; });
  }
  QStringList Messages() const {
    QStringList texts;
    for (const QList<QVariant>& args : *messages_) texts.append(args.at(0).toString());
    return texts;
  }
  // Every request carries kCommitment, so the right number is kCode whichever phone asks. The
  // default name contains markup, to show that it arrives unchanged.
  void Pending(const QString& id = QStringLiteral("phone-1"),
               const QString& name = QStringLiteral("<b>Bob</b>'s phone")) {
    bridge_->Event(QStringLiteral("pending"), id, name, kCommitment);
  }
  // Any offered number except the right one. It is empty when no numbers are offered, so it needs
  // an open pairing dialog.
  QString Decoy() const {
    for (const QString& option : home_->property("pairingOptions").toStringList()) {
      if (option != kCode) return option;
    }
    return QString();
  }
  // Read through Qt's property system, as QML does. An unknown name gives an invalid QVariant,
  // which reads as false here and as an empty string in Text, so a misspelt name would let an
  // EXPECT_FALSE pass.
  bool Prop(const char* name) const { return home_->property(name).toBool(); }
  QString Text(const char* name) const { return home_->property(name).toString(); }
  // Taken from the cubit's state and not from the view-model's lists, so a test sees what was
  // really stored there.
  QStringList ApprovedIds() const { return DeviceIds(devices_->state().whitelist); }
  QStringList BlockedIds() const { return DeviceIds(devices_->state().blacklist); }

  // Until the queued change reaches the view-model (the portal's thread posts it).
  void Settle() { QCoreApplication::processEvents(); }

  QTemporaryDir dir_;
  InputAccessInfo input_access_;
  std::shared_ptr<FakeRemoteControl> remote_;
  int restores_ = 0;
  // Each holder is declared after the ones it points to. Members are destroyed in reverse order,
  // so pairing_ goes before compat_ and service_ goes before both bridge_ and devices_.
  std::unique_ptr<ScriptedBridge> bridge_;
  std::unique_ptr<DeviceListRepository> devices_repo_;
  std::unique_ptr<DeviceListCubit> devices_;
  std::unique_ptr<CompatCubit> compat_;
  std::unique_ptr<BridgeServiceCubit> service_;
  std::unique_ptr<ConnectionCubit> connection_;
  std::unique_ptr<PairingBloc> pairing_;
  std::unique_ptr<HomeViewModel> home_;
  std::unique_ptr<QSignalSpy> messages_;
  FakeTray tray_;
  HostSettings settings_;
  padwire::Error startup_error_;
  QList<HostPermission> missing_;
  std::string check_error_;
  int checks_ = 0;
  QStringList channel_calls_;
  std::deque<std::pair<int, std::function<void()>>> tasks_;
  QStringList opened_;
  bool open_works_ = true;
  QString copied_;
  // quit_disposed_ starts at -1 so that "never quit" differs from 0, "quit while the icon was
  // still there".
  int shown_ = 0, hidden_ = 0, quits_ = 0, quit_disposed_ = -1;
};

// All four combinations are listed because the two flags act on different items: a connection
// decides the status text even when the service is not running, while the service item follows
// `running` alone. So connected without running gives "Connected" beside "Start Service".
TEST(TrayMenu, StatusTooltipAndItemsPerState) {
  struct Case {
    bool connected, running;
    const char* status;
    const char* service_item;
    TrayAction service_action;
  };
  for (const Case& c : {Case{false, false, "Disconnected", "Start Service", TrayAction::start},
                        Case{false, true, "Waiting...", "Stop Service", TrayAction::stop},
                        Case{true, true, "Connected", "Stop Service", TrayAction::stop},
                        Case{true, false, "Connected", "Start Service", TrayAction::start}}) {
    SCOPED_TRACE(c.status);
    const TrayMenu menu = BuildTrayMenu(c.connected, c.running);
    EXPECT_EQ(menu.tooltip, QStringLiteral("Kavora PC - ") + QLatin1String(c.status));
    ASSERT_EQ(menu.items.size(), 6);
    EXPECT_EQ(menu.items[0], (TrayMenuItem{QLatin1String(c.status), false, TrayAction::none}));
    EXPECT_TRUE(menu.items[1].separator());
    EXPECT_EQ(menu.items[2], (TrayMenuItem{QLatin1String(c.service_item), true, c.service_action}));
    EXPECT_EQ(menu.items[3], (TrayMenuItem{"Show Window", true, TrayAction::showWindow}));
    EXPECT_TRUE(menu.items[4].separator());
    EXPECT_EQ(menu.items[5], (TrayMenuItem{"Quit", true, TrayAction::quit}));
  }
  EXPECT_EQ(QString::fromLatin1(kInitialTrayTooltip), QStringLiteral("Kavora PC - Disconnected"));

  // Remote control off (Wayland): asking again comes right after the service item.
  const TrayMenu menu = BuildTrayMenu(false, true, true);
  // The extra item makes seven out of six and takes index 3, which moves "Show Window" to 4.
  ASSERT_EQ(menu.items.size(), 7);
  EXPECT_EQ(menu.items[3],
            (TrayMenuItem{"Allow remote control", true, TrayAction::allowRemoteControl}));
  EXPECT_EQ(menu.items[4], (TrayMenuItem{"Show Window", true, TrayAction::showWindow}));
}

TEST_F(HomeViewModelTest, TrayFollowsTheStatesAndQuitRemovesTheIconFirst) {
  // With the launch start switched off, Begin and its scheduled task start nothing, so the single
  // start counted below comes from the menu.
  settings_.startOnLaunch = false;
  home_->Begin();
  RunScheduled(0);
  ASSERT_EQ(tray_.menus.size(), 1);
  EXPECT_EQ(tray_.menus.last().tooltip, QStringLiteral("Kavora PC - Disconnected"));

  tray_.Choose(TrayAction::start);  // the menu's start runs the permission check too
  // checks_ counts from the fixture's construction, so a check made during Begin or its scheduled
  // task is part of this 2 as well.
  EXPECT_EQ(checks_, 2);
  EXPECT_EQ(bridge_->starts.size(), 1);
  EXPECT_EQ(tray_.menus.last().tooltip, QStringLiteral("Kavora PC - Waiting..."));
  EXPECT_EQ(tray_.menus.last().items[2].text, QStringLiteral("Stop Service"));
  bridge_->SetConnected(true);
  EXPECT_EQ(tray_.menus.last().tooltip, QStringLiteral("Kavora PC - Connected"));

  tray_.Choose(TrayAction::showWindow);
  EXPECT_EQ(shown_, 1);
  tray_.Choose(TrayAction::stop);
  EXPECT_EQ(tray_.menus.last().items[2].text, QStringLiteral("Start Service"));
  tray_.Choose(TrayAction::quit);
  EXPECT_EQ(quits_, 1);
  // Exactly 1: the icon was removed once, and before the quit hook ran. A value of 0 would mean
  // the process could end with the icon still in place.
  EXPECT_EQ(quit_disposed_, 1);
}

TEST_F(HomeViewModelTest, LoginLaunchHidesBehindTheIconUnlessThereIsNone) {
  for (bool tray_available : {true, false}) {
    SCOPED_TRACE(tray_available);
    tray_.available = tray_available;
    // Build does not reset these, so without this line the second pass would add to the counts of
    // the first.
    shown_ = hidden_ = restores_ = 0;
    Build(dir_.filePath(QStringLiteral("prefs.conf")), /*started_at_login=*/true);
    // Set after Build, which works because the hook reads missing_ only when it is called. A
    // permission must be missing here, or the checks for closed dialogs would prove nothing.
    missing_ = {AccessibilityPermission::permission()};
    home_->Begin();
    RunScheduled(0);
    // With an icon the window is hidden once and never shown; without one it is the other way
    // round, since a hidden window would have no icon to bring it back.
    EXPECT_EQ(hidden_, tray_available ? 1 : 0);
    EXPECT_EQ(shown_, tray_available ? 0 : 1);
    // The start at login shows no dialog and asks the desktop nothing, permissions missing
    // or not; a consent the desktop kept (a portal restore token) is renewed silently.
    EXPECT_FALSE(Prop("permissionOpen"));
    EXPECT_FALSE(Prop("limitedOpen"));
    EXPECT_TRUE(channel_calls_.isEmpty());
    EXPECT_EQ(restores_, 1);
    // Both passes expect 1 and not a running total, because Build has put a new bridge in place.
    EXPECT_EQ(bridge_->starts.size(), 1);
  }
}

TEST_F(HomeViewModelTest, StatusCardStates) {
  EXPECT_EQ(Text("statusKind"), QStringLiteral("disconnected"));
  EXPECT_EQ(Text("statusText"), QStringLiteral("Disconnected"));
  EXPECT_FALSE(Prop("running"));
  home_->start();
  EXPECT_TRUE(Prop("running"));
  EXPECT_EQ(Text("statusKind"), QStringLiteral("waiting"));
  EXPECT_EQ(Text("statusText"), QString::fromUtf8("Waiting for connection\u2026"));
  bridge_->SetConnected(true);
  EXPECT_EQ(Text("statusKind"), QStringLiteral("connected"));
  EXPECT_EQ(Text("statusText"), QStringLiteral("Connected"));
  home_->stop();
  EXPECT_FALSE(Prop("running"));
  EXPECT_EQ(Text("statusText"), QStringLiteral("Disconnected"));
}

TEST_F(HomeViewModelTest, StartFailuresStayInTheStatusCardUntilTheNextStart) {
  struct Case {
    const char* error;
    const char* shown;
  };
  // The three cases cover three ways an error reaches the card. A plain sentence is shown as it
  // is; "Bad state: " is cut from the front of the second; the raw TimeoutException gets "Could
  // not start the host service: " before it and a full stop after it.
  for (const Case& c :
       {Case{"Failed to start service", "Failed to start service"},
        Case{"Bad state: UDP port 47824 is already in use by another program. Choose another "
             "port in Settings.",
             "UDP port 47824 is already in use by another program. Choose another port in "
             "Settings."},
        Case{"TimeoutException: Bridge worker request timed out: start",
             "Could not start the host service: TimeoutException: Bridge worker request timed "
             "out: start."}}) {
    SCOPED_TRACE(c.error);
    bridge_->start_error = QLatin1String(c.error);
    messages_->clear();
    home_->start();
    EXPECT_EQ(Text("statusError"), QLatin1String(c.shown));
    EXPECT_EQ(Text("statusText"), QStringLiteral("Disconnected"));
    EXPECT_TRUE(Messages().isEmpty());  // in the card, not a message that goes away
    EXPECT_FALSE(Text("statusError").contains("script") || Text("statusError").contains("build"));
  }
  // The next start clears it.
  bridge_->start_error.clear();
  // The failure must not block a new attempt: the same view-model starts normally once the bridge
  // accepts, and the old text is gone.
  home_->start();
  EXPECT_TRUE(Prop("running"));
  EXPECT_EQ(Text("statusError"), QString());
}

TEST_F(HomeViewModelTest, ASkippedLibraryFileIsToldToTheUser) {
  const QString notice = QStringLiteral(
      "Skipped the bridge library /x/libpadwire.so because it is not an ELF file; the app's "
      "own copy is used instead.");
  emit bridge_->libraryNoticeStream(notice);
  EXPECT_EQ(Messages(), QStringList{notice});
}

// Folders the app could not remove are named in the window, a few in full and the rest
// counted, until the user dismisses the notice; with none there is no notice.
TEST_F(HomeViewModelTest, LeftoverFoldersAreNamedUntilDismissed) {
  // Repeats the notice's wording in full, so changing that sentence in the view-model means
  // changing it here too. Numbers begin at 1, as in paths().
  const auto line = [](int i) {
    return QStringLiteral("Kavora PC could not remove /p/.plugin-leftover-%1. Remove it by hand.")
        .arg(i);
  };
  const auto paths = [](int n) {
    QStringList out;
    for (int i = 1; i <= n; ++i) out << QStringLiteral("/p/.plugin-leftover-%1").arg(i);
    return out;
  };
  struct Case {
    int leftovers;
    QStringList shown;
  };
  // Three folders are still named in full. With five, three are named and the last line counts the
  // other 5 - 3 = 2. An empty list gives an empty notice.
  for (const Case& c : {Case{0, {}}, Case{1, {line(1)}}, Case{3, {line(1), line(2), line(3)}},
                        Case{5, {line(1), line(2), line(3), QStringLiteral("And 2 more.")}}}) {
    SCOPED_TRACE(c.leftovers);
    EXPECT_EQ(Text("leftoverNotice"), QString());
    QSignalSpy changed(home_.get(), &HomeViewModel::changed);
    home_->NameLeftovers(paths(c.leftovers));
    EXPECT_EQ(Text("leftoverNotice"), c.shown.join(QLatin1Char('\n')));
    // This holds for the empty list too: NameLeftovers emits changed() even when the notice stays
    // empty.
    EXPECT_FALSE(changed.isEmpty());
    EXPECT_TRUE(Messages().isEmpty());  // stays in the window, not a message that goes away
    home_->dismissLeftoverNotice();
    EXPECT_EQ(Text("leftoverNotice"), QString());
  }
}

TEST_F(HomeViewModelTest, LaunchStartAppliesTheLoginItemAndReportsItsFailure) {
  startup_error_ = padwire::Error("read-only folder");
  // A login item that cannot be written is reported, but does not hold the service back: one
  // message and one start are expected together.
  home_->Begin();
  RunScheduled(0);
  RunScheduled(0);  // only once
  EXPECT_EQ(Messages(), QStringList{"Could not update startup: read-only folder"});
  EXPECT_EQ(bridge_->starts.size(), 1);
}

TEST_F(HomeViewModelTest, PairingDialogShowsFourNumbersAndTheNameAsGiven) {
  home_->Begin();
  // Forgets any showing of the window by Begin, so that the 1 below belongs to the pairing
  // request.
  shown_ = 0;
  Pending();
  EXPECT_TRUE(Prop("pairingOpen"));
  EXPECT_EQ(shown_, 1);  // brought up before the modal dialog, also from the tray
  EXPECT_EQ(Text("pairingDeviceName"), QStringLiteral("<b>Bob</b>'s phone"));
  const QStringList options = home_->property("pairingOptions").toStringList();
  ASSERT_EQ(options.size(), 4);
  EXPECT_TRUE(options.contains(kCode));
  // A set drops duplicates, so a size of 4 proves that no number is offered twice. With a repeated
  // number, two of the buttons would mean the same choice.
  EXPECT_EQ(QSet<QString>(options.begin(), options.end()).size(), 4);

  // The same request again changes nothing: the numbers stay as they were.
  Pending();
  // Drawing new numbers for a repeated request would change the buttons under the user's finger
  // while they compare them with the phone. The unchanged shown_ also means the window is not
  // raised again.
  EXPECT_EQ(home_->property("pairingOptions").toStringList(), options);
  EXPECT_EQ(shown_, 1);
}

TEST_F(HomeViewModelTest, RightNumberApprovesWithTheFullCode) {
  // The answer is held back by the bridge, so the dialog can be examined while it is busy. The
  // phone joins the approved list and the dialog closes only after Answer reports success.
  Pending();
  home_->pickPairingOption(kCode);
  EXPECT_TRUE(Prop("pairingBusy"));
  home_->pickPairingOption(kCode);  // a double click sends nothing more
  EXPECT_EQ(bridge_->approved_codes, QStringList{kCommitment});
  bridge_->Answer(BridgeResult<bool>::success(true));
  EXPECT_FALSE(Prop("pairingOpen"));
  EXPECT_EQ(ApprovedIds(), QStringList{"phone-1"});
  EXPECT_EQ(home_->approved().first().toMap().value("deviceName").toString(),
            QStringLiteral("<b>Bob</b>'s phone"));
}

TEST_F(HomeViewModelTest, DecoyOrFailedApprovalEndsInPairingRejectedAfterTheDelay) {
  struct Case {
    const char* name;
    bool decoy;
    std::optional<BridgeResult<bool>> answer;
  };
  // Two ways to fail that must look the same to the user: the bridge answers "no" with a
  // successful call, or the call itself fails. Each case needs its own Build, as approved_codes is
  // compared with a list of exactly one entry.
  for (const Case& c :
       {Case{"decoy", true, BridgeResult<bool>::success(false)},
        Case{"time-out", false,
             BridgeResult<bool>::failure("TimeoutException: Bridge worker request timed out")}}) {
    SCOPED_TRACE(c.name);
    Build(dir_.filePath(QStringLiteral("prefs.conf")));
    Pending();
    const QString pick = c.decoy ? Decoy() : kCode;
    home_->pickPairingOption(pick);
    // A wrong pick is sent to the bridge as the picked number, while the right one is replaced by
    // the full commitment. The bridge therefore gets to see and refuse a wrong choice; the
    // view-model does not settle it alone.
    EXPECT_EQ(bridge_->approved_codes, QStringList{c.decoy ? pick : kCommitment});
    bridge_->Answer(*c.answer);
    EXPECT_TRUE(Prop("pairingOpen"));
    EXPECT_EQ(Text("pairingError"), QStringLiteral("Pairing rejected"));
    EXPECT_TRUE(Prop("pairingBusy"));  // nothing else can be picked or rejected
    // Must do nothing while the error is showing. Otherwise the phone would be rejected on top of
    // the failed approval and, as a rejection does, end up on the blocked list.
    home_->rejectPairing();
    EXPECT_TRUE(bridge_->rejected.isEmpty());
    // The error stays readable for 1400 ms, and the close comes from the scheduled task. Only
    // after it runs are both the open and the busy flag cleared, ready for the next request.
    ASSERT_TRUE(Scheduled(kPairingRejectedCloseMs));
    RunScheduled(kPairingRejectedCloseMs);
    EXPECT_FALSE(Prop("pairingOpen"));
    EXPECT_FALSE(Prop("pairingBusy"));
    EXPECT_TRUE(ApprovedIds().isEmpty());
    if (c.decoy) {
      EXPECT_TRUE(std::holds_alternative<PairingIdle>(pairing_->state()));
    }
  }
}

TEST_F(HomeViewModelTest, ApprovedButNotSavedIsAnErrorNotSuccess) {
  // A store in a folder that cannot be created: every save fails.
  Build(QStringLiteral("/proc/kavora-none/prefs.conf"));
  Pending();
  home_->pickPairingOption(kCode);
  bridge_->Answer(BridgeResult<bool>::success(true));
  // The bridge has accepted the phone at this point, but the list could not be stored. Exactly one
  // message is expected, and the dialog shows the same reason in place of "Pairing rejected".
  ASSERT_EQ(Messages().size(), 1);
  EXPECT_TRUE(Messages().first().startsWith("Could not save the phone: "))
      << Messages().first().toStdString();
  EXPECT_TRUE(Text("pairingError").startsWith("Could not save the phone: "));
}

TEST_F(HomeViewModelTest, RejectClosesTheDialogAndBlocksThePhone) {
  Pending();
  home_->rejectPairing();
  EXPECT_EQ(bridge_->rejected, QStringList{"phone-1"});
  EXPECT_FALSE(Prop("pairingOpen"));
  // A rejection does more than answer this one request: the phone goes on the blocked list, which
  // is what lets the next request be refused without asking.
  EXPECT_EQ(BlockedIds(), QStringList{"phone-1"});

  // Blocked now: its next request is refused without a dialog.
  Pending();
  EXPECT_FALSE(Prop("pairingOpen"));
  EXPECT_EQ(bridge_->rejected.size(), 2);
}

TEST_F(HomeViewModelTest, NewRequestReplacesTheOpenDialog) {
  Pending(QStringLiteral("phone-1"));
  // The request ends when its phone goes away, so the dialog closes without a click. What the
  // second request then shows must be its own phone, with nothing left from the first.
  bridge_->Event(QStringLiteral("disconnected"), QStringLiteral("phone-1"));
  EXPECT_FALSE(Prop("pairingOpen"));
  Pending(QStringLiteral("phone-2"), QStringLiteral("Other"));
  EXPECT_TRUE(Prop("pairingOpen"));
  EXPECT_EQ(Text("pairingDeviceId"), QStringLiteral("phone-2"));
}

TEST_F(HomeViewModelTest, CompatDialogTitlesButtonsAndAcknowledgement) {
  Pending();
  EXPECT_TRUE(Prop("pairingOpen"));
  BridgeEvent e;
  e.type = QStringLiteral("incompatible");
  e.deviceId = QStringLiteral("phone-1");
  // The phone's 1.0.0 is below the 2.0.0 the host asks for and `which` names the client, hence the
  // title about the phone and the single button for the mobile app.
  e.clientVersion = QStringLiteral("1.0.0");
  e.hostMinClient = QStringLiteral("2.0.0");
  e.which = QStringLiteral("client");
  // The pairing dialog has already raised the window once; from here only the compatibility
  // dialog's showing counts.
  shown_ = 0;
  emit bridge_->eventStream(e);
  EXPECT_FALSE(Prop("pairingOpen"));  // closed before the compatibility dialog opens
  ASSERT_TRUE(Prop("compatOpen"));
  EXPECT_EQ(shown_, 1);
  EXPECT_EQ(Text("compatTitle"), QStringLiteral("Phone app outdated"));
  EXPECT_EQ(home_->compatButtons(), QStringList{"Update mobile app"});

  // When the page cannot be opened, its address goes to the clipboard and a message says so, so
  // the click is not lost. The dialog closes either way and the pairing state returns to idle.
  open_works_ = false;
  home_->closeCompat(0);
  EXPECT_FALSE(Prop("compatOpen"));
  EXPECT_EQ(opened_, QStringList{kReleasePageUrl});
  EXPECT_EQ(copied_, QString::fromLatin1(kReleasePageUrl));
  EXPECT_EQ(Messages(), QStringList{QStringLiteral("Copied: ") + kReleasePageUrl});
  EXPECT_TRUE(std::holds_alternative<PairingIdle>(pairing_->state()));
}

// The compatibility dialog by the versions a pairing request carries: the host or the
// library too old, both sides, and soft issues, which only warn in the pairing dialog.
TEST_F(HomeViewModelTest, CompatDialogPerIssueAndSoftIssuesAsPairingWarning) {
  // Filled by position in the table below, in this order. An empty entry means that the request
  // carries no such requirement.
  struct Versions {
    QString client, min_client, recommended_client, min_host, min_firmware, recommended_host;
  };
  // The app and library report 1.5.0 here, so a minimum of 9.0.0 makes either too old. A phone at
  // 2.0.0 meets a minimum of 1.0.0, while one at 1.0.0 misses 2.0.0, and two hard issues together
  // give the title "Updates required". In the last row 2.0.0 passes the minimum but is below the
  // recommended 3.0.0, so pairing goes on with a warning.
  const struct {
    const char* what;
    Versions versions;
    QString title;  // empty: no compatibility dialog
    QStringList headings;
    QStringList buttons;
    QString first_message;
    QString warning;  // the pairing dialog's, when it opens
  } cases[] = {
      {"host too old",
       {"2.0.0", "1.0.0", {}, "9.0.0", {}, {}},
       "Kavora PC outdated",
       {"Kavora PC outdated"},
       {"Update Kavora PC"},
       "This Kavora PC app (v1.5.0) is outdated. Update to v9.0.0+.",
       {}},
      {"library too old",
       {"2.0.0", "1.0.0", {}, {}, "9.0.0", {}},
       "Firmware outdated",
       {"Firmware outdated"},
       {"Update Kavora PC"},
       "Kavora PC firmware (v1.5.0) is outdated. Update to v9.0.0+.",
       {}},
      {"host and phone too old",
       {"1.0.0", "2.0.0", {}, "9.0.0", {}, {}},
       "Updates required",
       {"Kavora PC outdated", "Phone app outdated"},
       {"Update Kavora PC", "Update mobile app"},
       "This Kavora PC app (v1.5.0) is outdated. Update to v9.0.0+.",
       {}},
      {"soft issues only",
       {"2.0.0", "1.0.0", "3.0.0", {}, {}, "9.0.0"},
       {},
       {},
       {},
       {},
       "Phone app update recommended (v3.0.0). Ask the user to update Kavora.\n"
       "Kavora PC update recommended (v9.0.0)."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BridgeEvent e;
    e.type = QStringLiteral("pending");
    // Every case uses a new phone id. Rejecting blocks a phone, and a blocked one is refused
    // without a dialog, so a reused id could spoil the next case.
    e.deviceId = QStringLiteral("phone-%1").arg(++n);
    e.deviceName = QStringLiteral("Phone");
    e.matchCode = kCommitment;
    e.clientVersion = c.versions.client;
    e.hostMinClient = c.versions.min_client;
    e.hostRecommendedClient = c.versions.recommended_client;
    e.minHost = c.versions.min_host;
    e.minFirmware = c.versions.min_firmware;
    e.recommendedHost = c.versions.recommended_host;
    emit bridge_->eventStream(e);
    if (c.title.isEmpty()) {
      EXPECT_FALSE(Prop("compatOpen"));
      ASSERT_TRUE(Prop("pairingOpen"));
      EXPECT_EQ(Text("pairingWarning"), c.warning);
      // Closes the pairing dialog so that the next case would not begin with one open.
      home_->rejectPairing();
      continue;
    }
    // Runs the event loop for up to five seconds, because the dialog may open only on a later turn
    // than the event. It returns as soon as the property is true.
    ASSERT_TRUE(QTest::qWaitFor([&] { return Prop("compatOpen"); }, 5000));
    EXPECT_FALSE(Prop("pairingOpen"));
    EXPECT_TRUE(bridge_->rejected.contains(e.deviceId)) << "the request is refused";
    EXPECT_EQ(Text("compatTitle"), c.title);
    QStringList headings;
    for (const QVariant& issue : home_->compatIssues()) {
      headings.append(issue.toMap()[QStringLiteral("heading")].toString());
    }
    EXPECT_EQ(headings, c.headings);
    // value(0) yields an empty QVariant for an empty list, so a missing issue shows up as a failed
    // comparison and not as an access out of range.
    EXPECT_EQ(home_->compatIssues().value(0).toMap()[QStringLiteral("message")].toString(),
              c.first_message);
    EXPECT_EQ(home_->compatButtons(), c.buttons);
    // The default index -1 stands for "OK": the dialog closes and no update page is chosen.
    home_->closeCompat();
    EXPECT_FALSE(Prop("compatOpen"));
    EXPECT_TRUE(std::holds_alternative<PairingIdle>(pairing_->state()));
  }
}

TEST_F(HomeViewModelTest, PermissionDialogThenLimitedFeaturesThenStart) {
  missing_ = {AccessibilityPermission::permission()};
  home_->start();
  ASSERT_TRUE(Prop("permissionOpen"));
  EXPECT_EQ(shown_, 1);
  EXPECT_EQ(Text("permissionTitle"), QStringLiteral("Accessibility"));
  // With one permission missing, the dialog's own title already names it, so the section titles
  // appear only from two on.
  EXPECT_FALSE(Prop("permissionSectionTitles"));
  const QVariantMap section = home_->permissionSections().first().toMap();
  const QStringList steps = section.value("steps").toStringList();
  // On X11 there is nothing for "Open Settings" to do: the button and its advice are gone.
  ASSERT_EQ(steps.size(), 3);
  EXPECT_TRUE(steps[0].startsWith("1. ")) << steps[0].toStdString();
  EXPECT_TRUE(steps.join(' ').contains("XTEST"));
  EXPECT_FALSE(steps.join(' ').contains("Open Settings"));
  EXPECT_FALSE(section.value("settings").toBool());

  // The prompt is asked for once after the first frame, then a check follows 600 ms later.
  RunScheduled(0);
  EXPECT_EQ(channel_calls_, QStringList{"request"});
  // X11 has no consent poll, so RunScheduled comes to an end here; the Wayland tests go round by
  // round instead. The check that follows the prompt still finds the permission missing, so the
  // dialog stays and the service waits.
  RunScheduled(kPermissionPromptPauseMs);
  EXPECT_TRUE(Prop("permissionOpen"));
  EXPECT_TRUE(bridge_->starts.isEmpty());

  // The request goes out at once and openSettings only 700 ms later, so the last recorded call
  // differs before and after the tasks are run.
  home_->openPermissionSettings(QString::fromLatin1(AccessibilityPermission::kId));
  EXPECT_EQ(channel_calls_.last(), QStringLiteral("request"));
  RunScheduled(kOpenSettingsDelayMs);
  EXPECT_EQ(channel_calls_.last(), QStringLiteral("openSettings"));

  // Cancelling does not start the service directly. It first shows what will not work, and only
  // continueLimited lets the waiting start go on.
  home_->cancelPermissions();
  EXPECT_FALSE(Prop("permissionOpen"));
  ASSERT_TRUE(Prop("limitedOpen"));
  const QStringList controls =
      home_->limitedSections().first().toMap().value("controls").toStringList();
  EXPECT_EQ(controls, (QStringList{QString::fromUtf8("\u2022 Mouse move, click, and scroll"),
                                   QString::fromUtf8("\u2022 Keyboard keys and hotkeys (Copy, "
                                                     "Paste, combos)"),
                                   QString::fromUtf8("\u2022 Media play / pause / skip"),
                                   QString::fromUtf8("\u2022 Volume up, down, and mute")}));
  EXPECT_TRUE(bridge_->starts.isEmpty());
  home_->continueLimited();
  EXPECT_FALSE(Prop("limitedOpen"));
  EXPECT_EQ(bridge_->starts.size(), 1);
}

TEST_F(HomeViewModelTest, WaylandDialogFollowsTheDesktopsConsent) {
  input_access_ = {InputAccessInfo::Kind::portal, {}};
  missing_ = {AccessibilityPermission::permission()};
  home_->start();
  ASSERT_TRUE(Prop("permissionOpen"));
  const QVariantMap section = home_->permissionSections().first().toMap();
  const QStringList steps = section.value("steps").toStringList();
  // No step promises a dialog (KDE may start remote control without one); the button asks
  // again, as there are no settings to open.
  ASSERT_EQ(steps.size(), 4);
  EXPECT_TRUE(steps[0].contains(QStringLiteral("If the desktop shows a dialog")));
  EXPECT_TRUE(steps[0].contains(QStringLiteral("Allow remote interaction")));
  EXPECT_TRUE(steps[1].contains(QStringLiteral("without a dialog")));
  EXPECT_EQ(steps[2], QStringLiteral("3. If nothing happened, tap Ask again."));
  EXPECT_FALSE(steps.join(' ').contains(QStringLiteral("prompt")));
  EXPECT_TRUE(section.value("settings").toBool());
  EXPECT_EQ(section.value("settingsText").toString(), QStringLiteral("Ask again"));

  // "request" starts the portal session; the desktop's dialog is answered out of sight,
  // so the dialog looks again until the consent is there, then closes by itself.
  RunRound(0);
  EXPECT_EQ(channel_calls_, QStringList{"request"});
  RunRound(kPermissionPromptPauseMs);
  EXPECT_TRUE(Prop("permissionOpen"));
  // Taken as a baseline because the start and the pause after the prompt have already made checks;
  // only the rise during the next round shows that the poll looked again.
  const int checks = checks_;
  RunRound(kPermissionPollMs);
  EXPECT_GT(checks_, checks);
  EXPECT_TRUE(Prop("permissionOpen"));
  // A poll that finds the consent still missing must not leave the dialog marked as checking.
  EXPECT_FALSE(Prop("permissionChecking"));
  // Stands for the user allowing it on the desktop. The next poll finds nothing missing, closes
  // the dialog and runs the start that was waiting, without the limited-features dialog and
  // without scheduling another poll.
  missing_.clear();
  RunRound(kPermissionPollMs);
  EXPECT_FALSE(Prop("permissionOpen"));
  EXPECT_FALSE(Prop("limitedOpen"));
  EXPECT_EQ(bridge_->starts.size(), 1);
  EXPECT_FALSE(Scheduled(kPermissionPollMs));
}

TEST_F(HomeViewModelTest, WaylandRefusalLeadsToLimitedFeaturesAndTheStart) {
  input_access_ = {InputAccessInfo::Kind::portal, {}};
  missing_ = {AccessibilityPermission::permission()};
  home_->start();
  RunRound(kPermissionPromptPauseMs);
  home_->cancelPermissions();
  ASSERT_TRUE(Prop("limitedOpen"));
  EXPECT_EQ(Text("limitedIntro"),
            QStringLiteral("The service will start, but these controls will not work until the "
                           "desktop allows remote control (Allow remote control in the main "
                           "window asks it again):"));
  // A poll may still be queued from the time the dialog was open. It runs here, and must see that
  // the dialog is closed and not schedule itself again.
  RunRound(kPermissionPollMs);  // the closed dialog stops looking
  EXPECT_FALSE(Scheduled(kPermissionPollMs));
  home_->continueLimited();
  EXPECT_EQ(bridge_->starts.size(), 1);
}

// The service runs on Wayland without the desktop's consent: the status card says why,
// "Allow remote control" (card and tray) asks again without stopping the service, and
// each change the portal reports from its thread reaches the card and a message.
TEST_F(HomeViewModelTest, WaylandStatusCardSaysWhyRemoteControlIsOffAndAsksAgain) {
  // Has to come before Build, which copies the pointer into the hooks. SetUp has already built a
  // view-model without it, so a second Build is needed.
  remote_ = std::make_shared<FakeRemoteControl>();
  remote_->Change(kNotAsked);
  settings_.startOnLaunch = false;
  Build(dir_.filePath(QStringLiteral("prefs.conf")));
  home_->Begin();
  RunScheduled(0);
  EXPECT_FALSE(Prop("remoteControlOff"));  // nothing to say while the service is stopped

  home_->start();
  ASSERT_TRUE(Prop("running"));
  EXPECT_TRUE(Prop("remoteControlOff"));
  EXPECT_EQ(Text("remoteControlText"), kNotAsked.text);
  EXPECT_TRUE(Prop("remoteControlCanAsk"));
  ASSERT_FALSE(tray_.menus.isEmpty());
  EXPECT_TRUE(tray_.menus.last().items.contains(
      TrayMenuItem{"Allow remote control", true, TrayAction::allowRemoteControl}));

  home_->allowRemoteControl();
  EXPECT_EQ(remote_->requests, 1);
  tray_.Choose(TrayAction::allowRemoteControl);
  EXPECT_EQ(remote_->requests, 2);
  EXPECT_TRUE(Prop("running"));
  // Still the single start from above: asking the desktop again goes to the consent probe and
  // leaves the bridge alone.
  EXPECT_EQ(bridge_->starts.size(), 1);

  remote_->Change(kRefused);
  // The reporting thread has ended by now, but the view-model handles the change on its own
  // thread. Without running the event loop here, the card would still show the earlier text.
  Settle();
  EXPECT_EQ(Text("remoteControlText"), kRefused.text);
  ASSERT_FALSE(Messages().isEmpty());
  EXPECT_EQ(Messages().last(), kRefused.text);

  remote_->Change(kOn);
  Settle();
  EXPECT_FALSE(Prop("remoteControlOff"));
  EXPECT_FALSE(Prop("remoteControlCanAsk"));
  ASSERT_FALSE(Messages().isEmpty());
  EXPECT_EQ(Messages().last(), kOn.text);
  EXPECT_FALSE(tray_.menus.last().items.contains(
      TrayMenuItem{"Allow remote control", true, TrayAction::allowRemoteControl}));

  // Gone before the portal's next change: that change reaches nothing.
  home_.reset();
  // There is nothing to compare afterwards. The step passes when neither the report from the other
  // thread nor the event loop touches the destroyed view-model.
  remote_->Change(kRefused);
  Settle();
}

// After a refusal the dialog says so and offers to ask again.
TEST_F(HomeViewModelTest, WaylandDialogAfterARefusalSaysSoAndAsksAgain) {
  remote_ = std::make_shared<FakeRemoteControl>();
  remote_->Change(kRefused);
  Build(dir_.filePath(QStringLiteral("prefs.conf")));
  input_access_ = {InputAccessInfo::Kind::portal, {}};
  missing_ = {AccessibilityPermission::permission()};
  home_->start();
  ASSERT_TRUE(Prop("permissionOpen"));
  const QVariantMap section = home_->permissionSections().first().toMap();
  const QStringList steps = section.value("steps").toStringList();
  // A refusal gets three steps where a first request gets four, since the advice about a dialog
  // that may or may not appear no longer fits.
  ASSERT_EQ(steps.size(), 3);
  EXPECT_EQ(steps[0], QStringLiteral("1. The desktop refused remote control."));
  EXPECT_EQ(steps[1], QStringLiteral("2. Tap Ask again to ask the desktop once more, and allow "
                                     "it there."));
  EXPECT_EQ(section.value("settingsText").toString(), QStringLiteral("Ask again"));
  // No scheduled task has run in this test, so the "request" recorded here comes from the button
  // and not from the dialog's own first prompt.
  home_->openPermissionSettings(QString::fromLatin1(AccessibilityPermission::kId));
  EXPECT_EQ(channel_calls_.last(), QStringLiteral("request"));
}

TEST_F(HomeViewModelTest, WaylandWithoutAPortalNamesTheReason) {
  // The reason begins in lower case so that it can stand inside a sentence. As the first step it
  // is expected with a capital: "1. This desktop offers...".
  input_access_ = {InputAccessInfo::Kind::noPortal,
                   QStringLiteral("this desktop offers no remote desktop portal "
                                  "(org.freedesktop.portal.RemoteDesktop)")};
  missing_ = {AccessibilityPermission::permission()};
  home_->start();
  const QVariantMap section = home_->permissionSections().first().toMap();
  const QStringList steps = section.value("steps").toStringList();
  ASSERT_FALSE(steps.isEmpty());
  EXPECT_TRUE(
      steps[0].startsWith(QStringLiteral("1. This desktop offers no remote desktop "
                                         "portal (org.freedesktop.portal.RemoteDesktop)")))
      << steps[0].toStdString();
  // Without a portal there is nobody to ask and no settings page to open, so the button has no
  // work and is switched off. The reason is carried on into the limited-features text.
  EXPECT_FALSE(section.value("settings").toBool());
  home_->cancelPermissions();
  EXPECT_TRUE(Text("limitedIntro").contains(QStringLiteral("remote desktop portal")));
}

TEST_F(HomeViewModelTest, GrantedOnReturnClosesTheDialogWithoutLimitedFeatures) {
  missing_ = {AccessibilityPermission::permission()};
  home_->start();
  ASSERT_TRUE(Prop("permissionOpen"));
  missing_.clear();
  // Coming back to the app is taken as the moment when the user may have granted the permission
  // elsewhere. The check runs again and finds nothing missing, so the waiting start goes on.
  home_->applicationActivated();
  EXPECT_FALSE(Prop("permissionOpen"));
  EXPECT_FALSE(Prop("limitedOpen"));
  EXPECT_EQ(bridge_->starts.size(), 1);
  // The prompt scheduled for the closed dialog does nothing.
  RunScheduled(kPermissionPromptPauseMs);
  EXPECT_TRUE(channel_calls_.isEmpty());
}

TEST_F(HomeViewModelTest, GrantedShowsNoDialogAndAFailedCheckStillStarts) {
  home_->start();
  EXPECT_FALSE(Prop("permissionOpen"));
  EXPECT_FALSE(Prop("limitedOpen"));
  EXPECT_EQ(bridge_->starts.size(), 1);

  // A check that fails is treated like a missing permission and not like a granted one: the dialog
  // opens even though missing_ is empty. The user can still get past it through the
  // limited-features dialog, so a broken check cannot keep the service from starting.
  check_error_ = "channel closed";
  home_->start();
  ASSERT_TRUE(Prop("permissionOpen"));
  home_->recheckPermissions();  // fails: the dialog stays, not checking
  EXPECT_TRUE(Prop("permissionOpen"));
  EXPECT_FALSE(Prop("permissionChecking"));
  home_->cancelPermissions();
  ASSERT_TRUE(Prop("limitedOpen"));
  home_->continueLimited();
  // One start from the granted pass above and one from this pass.
  EXPECT_EQ(bridge_->starts.size(), 2);
}

TEST_F(HomeViewModelTest, BlockDropsTheSessionAndUnblockOnlyLeavesTheBlockedList) {
  Device phone;
  phone.deviceId = QStringLiteral("phone-1");
  phone.deviceName = QStringLiteral("Bob");
  // The call returns an error, so false means that the phone was saved.
  ASSERT_FALSE(devices_->addToWhitelist(phone));
  // Approving the phone may already have pushed a trusted list; clearing it here leaves only the
  // pushes caused by blocking and unblocking.
  bridge_->trusted.clear();

  home_->block(QStringLiteral("phone-1"));
  EXPECT_TRUE(ApprovedIds().isEmpty());
  EXPECT_EQ(BlockedIds(), QStringList{"phone-1"});
  EXPECT_EQ(bridge_->dropped, QStringList{"phone-1"});
  EXPECT_EQ(bridge_->trusted, (QList<QStringList>{{}, {}}));  // at once and after the drop

  home_->unblock(QStringLiteral("phone-1"));
  EXPECT_TRUE(BlockedIds().isEmpty());
  EXPECT_TRUE(ApprovedIds().isEmpty());
  // Unblocking pushes the list a third time. It does not bring the approval back, so the phone has
  // to pair again before it is trusted.
  EXPECT_EQ(bridge_->trusted.size(), 3);
}

// Hidden only into a tray icon that is there: without one the window stays minimised in
// the task list, "Minimize to tray" or not.
TEST_F(HomeViewModelTest, MinimiseHidesOnlyWithMinimizeToTrayAndATray) {
  const struct {
    bool tray;
    bool to_tray;
    int hidden;
  } cases[] = {{true, true, 1}, {true, false, 0}, {false, true, 0}, {false, false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "tray " << c.tray << " to_tray " << c.to_tray);
    tray_.available = c.tray;
    Build(dir_.filePath(QStringLiteral("prefs.conf")));
    home_->Begin();
    EXPECT_EQ(Prop("trayAvailable"), c.tray);
    // Changed after Begin on purpose: the setting takes effect at the next minimise, with no
    // restart of the view-model.
    settings_.minimizeToTray = c.to_tray;
    // Begin may hide the window or an earlier case may have done so; only the minimise below
    // should count.
    hidden_ = 0;
    home_->windowMinimized();
    EXPECT_EQ(hidden_, c.hidden);
  }
}

}  // namespace
}  // namespace kavora
