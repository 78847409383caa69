/*
 * Exercises listing and launching of desktop entries against small folder trees built under a
 * temporary directory for each test. AppsTest prepares the paths of a home root, an absent root
 * and a system root in that order, and the listing tests write entries there before calling List.
 * OpenTest adds two entries and a shell script as launch command; the script writes its first
 * argument to a file, so a test can tell which entry was started, or that nothing was. Tests of
 * the default roots change the XDG variables through a guard that puts the old values back.
 */
#include "firmware/core/native/apps/apps.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "firmware/base/test_process_home.h"

namespace padwire::core::native::apps {
namespace {

namespace fs = std::filesystem;

// Sets (or, with null, unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  // Keeps the `name` pointer without copying the text, so it must outlive the object; the callers
  // pass string literals. `value` is only needed during the call, because setenv makes its own
  // copy.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    // The old value is copied before the change, since setenv or unsetenv may invalidate the
    // pointer that getenv returned.
    if (old != nullptr) saved_ = old;
    value != nullptr ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // Guards for the same variable must end in reverse order of creation, as nested scopes do, or an
  // outer value would be restored too early.
  ~ScopedEnv() { saved_ ? ::setenv(name_, saved_->c_str(), 1) : ::unsetenv(name_); }
  // A copy would restore the variable a second time, perhaps after another guard had changed it.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  // nullopt means the variable was unset before, which differs from set but empty: the destructor
  // unsets it in the first case and sets "" in the second.
  std::optional<std::string> saved_;
};

class AppsTest : public ::testing::Test {
 protected:
  // Only the temporary directory exists after this; the roots are just paths until Write creates
  // them. The absent root sits between the two others, so a walk that stopped there would never
  // reach the system entries.
  void SetUp() override {
    const std::string made = padwire::testing::MakeTempFolder("padwire-apps-");
    ASSERT_FALSE(made.empty());
    dir_ = made;
    home_ = dir_ / "home/applications";
    system_ = dir_ / "share/applications";
    options_.roots = {home_.string(), (dir_ / "missing/applications").string(), system_.string()};
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Creates the parent folders as needed and replaces an existing file. The temporary stream
  // closes at the end of the statement, so the text is on disk before List or a launcher opens it.
  static void Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // `extra` lands after Exec, still inside the [Desktop Entry] group, so lines such as
  // "Hidden=true" apply to the entry itself.
  static std::string Entry(const std::string& name, const std::string& extra = "") {
    return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=true\n" + extra;
  }
  std::vector<std::string> Names(const std::vector<Application>& apps) {
    std::vector<std::string> out;
    for (const auto& a : apps) out.push_back(a.name);
    return out;
  }

  fs::path dir_, home_, system_;
  Options options_;
};

TEST_F(AppsTest, ListsEntriesFromAllRoots) {
  Write(home_ / "notes.desktop", Entry("Notes"));
  Write(home_ / "kde/editor.desktop", Entry("editor"));  // subfolders are walked
  Write(home_ / "Shout.DESKTOP", Entry("Shout"));        // extension in any case
  // Only a localized name is given, so the expected name is the file name without its extension,
  // "noname".
  Write(home_ / "noname.desktop", "[Desktop Entry]\nName[de]=Ohne\nExec=true\n");
  // The Name of the earlier group must not be taken, and the file holds the escape \s, which is
  // read as a space: "Right One".
  Write(home_ / "other-group.desktop",
        "[Desktop Action new]\nName=Wrong\n[Desktop Entry]\nName=Right\\sOne\n");
  Write(home_ / "hidden.desktop", Entry("Hidden", "Hidden=true\n"));
  Write(home_ / "nodisplay.desktop", Entry("NoDisplay", "NoDisplay=true\n"));
  Write(home_ / "readme.txt", "not an entry");
  // A folder whose own name ends in .desktop is neither an entry nor walked, so "Inner" must not
  // show up below.
  fs::create_directories(home_ / "folder.desktop");
  Write(home_ / "folder.desktop/inner.desktop", Entry("Inner"));  // not descended
  Write(system_ / "zeta.desktop", Entry("zeta"));
  Write(system_ / "alpha.desktop", Entry("Alpha"));

  Result<std::vector<Application>> apps = List(options_, Deadline::Never());
  ASSERT_TRUE(apps.ok()) << apps.error().message();
  // The order ignores case: "editor" comes before "Notes", which a plain byte comparison would
  // reverse. "noname" precedes "Notes" because n sorts before t at the third letter.
  EXPECT_EQ(Names(*apps), (std::vector<std::string>{"Alpha", "editor", "noname", "Notes",
                                                    "Right One", "Shout", "zeta"}));
  // Index 3 is "Notes" in the order just checked.
  const Application& notes = (*apps)[3];
  EXPECT_EQ(notes.id, (home_ / "notes.desktop").string());
  EXPECT_EQ(notes.target, notes.id);
}

TEST_F(AppsTest, EarlierRootShadowsSameDesktopId) {
  Write(home_ / "firefox.desktop", Entry("My Firefox"));
  Write(system_ / "firefox.desktop", Entry("Firefox"));
  // A hidden entry still claims its desktop id, so the system copy of games.desktop stays out too
  // and one application remains.
  Write(home_ / "games.desktop", Entry("Games", "Hidden=true\n"));  // the user removed it
  Write(system_ / "games.desktop", Entry("Games"));
  Result<std::vector<Application>> apps = List(options_, Deadline::Never());
  ASSERT_TRUE(apps.ok());
  ASSERT_EQ(apps->size(), 1u);
  EXPECT_EQ((*apps)[0].target, (home_ / "firefox.desktop").string());
}

// Nothing has been written, so none of the three roots exists; that gives an empty list, not an
// error.
TEST_F(AppsTest, EmptyAndMissingRoots) {
  Result<std::vector<Application>> apps = List(options_, Deadline::Never());
  ASSERT_TRUE(apps.ok());
  EXPECT_TRUE(apps->empty());
}

// The walk takes app000 to app511 and then stops. Their names run from n2000 down to n1489, all
// with four digits, so text order equals number order: after sorting, app511 (n1489) is first and
// app000 (n2000) is last.
TEST_F(AppsTest, StopsAt512InWalkOrder) {
  for (int i = 0; i < 600; ++i) {
    char name[32];
    std::snprintf(name, sizeof(name), "app%03d.desktop", i);
    // Names sort in the reverse of walk order, so the cut shows which were walked.
    Write(home_ / name, Entry("n" + std::to_string(2000 - i)));
  }
  // "Late" would sort before every "n..." name, so finding app511 at the front also shows that the
  // cap counts across roots and not per root.
  Write(system_ / "late.desktop", Entry("Late"));
  Result<std::vector<Application>> apps = List(options_, Deadline::Never());
  ASSERT_TRUE(apps.ok());
  ASSERT_EQ(apps->size(), kMaxApplications);
  EXPECT_EQ(apps->front().target, (home_ / "app511.desktop").string());
  EXPECT_EQ(apps->back().target, (home_ / "app000.desktop").string());
}

TEST_F(AppsTest, CancelledDeadlineFailsTheWalk) {
  Write(home_ / "notes.desktop", Entry("Notes"));
  // Cancelling before the call keeps the test independent of timing. List must return the error
  // and not a shorter list.
  Deadline d;
  d.Cancel();
  Result<std::vector<Application>> apps = List(options_, d);
  ASSERT_FALSE(apps.ok());
  EXPECT_EQ(apps.error().message(), "context canceled");
}

TEST_F(AppsTest, DefaultRootsFollowXdgVariables) {
  ScopedEnv home("XDG_DATA_HOME", "/x/home");
  {
    // The empty and the relative item between the colons are expected to be dropped, while the
    // absolute ones keep their order.
    ScopedEnv dirs("XDG_DATA_DIRS", "/a::relative:/b");
    EXPECT_EQ(DefaultRoots(), (std::vector<std::string>{"/x/home/applications", "/a/applications",
                                                        "/b/applications"}));
  }
  // The inner guard has already ended; this one unsets the variable so that the default folders
  // are used.
  ScopedEnv dirs("XDG_DATA_DIRS", nullptr);
  std::vector<std::string> roots = DefaultRoots();
  // The first root comes from XDG_DATA_HOME and was checked above, so the comparison starts at the
  // second.
  EXPECT_EQ(std::vector<std::string>(roots.begin() + 1, roots.end()),
            (std::vector<std::string>{"/usr/local/share/applications", "/usr/share/applications"}));
}

class OpenTest : public AppsTest {
 protected:
  void SetUp() override {
    AppsTest::SetUp();
    Write(home_ / "notes.desktop", Entry("Notes"));
    Write(system_ / "org.example.Paint.desktop", Entry("Paint"));
    // A stand-in launcher that records the argument it was given.
    launcher_ = dir_ / "launcher";
    // The script writes without a trailing newline, so the record equals the path exactly. The
    // redirection creates the file even for an empty argument, so its absence means that the
    // script never ran. FAKE_EXIT, taken from the environment, sets the exit status, 0 by default.
    Write(launcher_, "#!/bin/sh\nprintf '%s' \"$1\" > \"" + (dir_ / "launched").string() +
                         "\"\nexit \"${FAKE_EXIT:-0}\"\n");
    // A newly written file has no execute permission, and the launcher could not be started
    // without it.
    fs::permissions(launcher_, fs::perms::owner_all);
    options_.launch_command = {launcher_.string()};
  }
  // Gives an empty string when the launcher has not run, since the file cannot be opened then.
  std::string Launched() {
    std::ifstream in(dir_ / "launched");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  struct Launch {
    std::string target;
    fs::path want;  // the entry the launcher is given
  };
  // Removes the record before each case, so a launch that did nothing cannot pass on the previous
  // case's file.
  void ExpectLaunches(const Options& options, const std::vector<Launch>& cases) {
    for (const Launch& c : cases) {
      fs::remove(dir_ / "launched");
      ASSERT_FALSE(Open(options, c.target, Deadline::After(std::chrono::seconds(10)))) << c.target;
      EXPECT_EQ(Launched(), c.want.string()) << c.target;
    }
  }
  fs::path launcher_;
};

TEST_F(OpenTest, ResolvesPathIdAndName) {
  const std::vector<Launch> cases = {
      {(home_ / "notes.desktop").string(), home_ / "notes.desktop"},
      {"org.example.Paint.desktop", system_ / "org.example.Paint.desktop"},
      {"Paint", system_ / "org.example.Paint.desktop"},
      {"notes", home_ / "notes.desktop"},
  };
  ExpectLaunches(options_, cases);
}

// The empty target is the one case that succeeds, shown by its empty message. The last case names
// a file that exists but is not an entry in the roots. The record is never removed between cases,
// so the single check at the end covers them all.
TEST_F(OpenTest, RefusedTargetsStartNothing) {
  struct Case {
    std::string target;
    std::string want;
  } cases[] = {
      {"", ""},
      {"-a", "invalid application target"},
      {"--help", "invalid application target"},
      {"Nope", "unknown application: Nope"},
      {(dir_ / "launcher").string(), "unknown application: " + (dir_ / "launcher").string()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Open(options_, c.target, Deadline::Never()).message(), c.want) << c.target;
  }
  EXPECT_FALSE(fs::exists(dir_ / "launched"));
}

TEST_F(OpenTest, StartsEntriesPastTheListCap) {
  // A desktop with more entries than List returns, found through XDG_DATA_DIRS.
  fs::path share = dir_ / "many";
  // Walk order puts app000 to app511 within List's cap, so the targets 513, 550, 580 and 599 below
  // can only be found by a lookup that goes past it.
  for (int i = 0; i < 600; ++i) {
    char name[32];
    std::snprintf(name, sizeof(name), "app%03d.desktop", i);
    Write(share / "applications" / name, Entry("App " + std::to_string(i)));
  }
  Write(dir_ / "outside/applications/stray.desktop", Entry("Stray"));
  // The lambda limits the changed variables to the DefaultOptions call. The returned roots are
  // plain strings and stay valid after the guards restore the environment.
  Options options = [&] {
    ScopedEnv home("XDG_DATA_HOME", (dir_ / "nohome").c_str());
    ScopedEnv dirs("XDG_DATA_DIRS", share.c_str());
    return DefaultOptions();
  }();
  // The default command is the real gio, so the recording script has to be put in its place.
  options.launch_command = options_.launch_command;

  Result<std::vector<Application>> listed = List(options, Deadline::Never());
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), kMaxApplications);
  fs::path apps = share / "applications";
  // "app 513" matches the name "App 513" only when case is ignored, since the file name has no
  // space. "App 3" must pick app003 and not a longer name such as "App 30".
  const std::vector<Launch> cases = {
      {(apps / "app599.desktop").string(), apps / "app599.desktop"},
      {"app550.desktop", apps / "app550.desktop"},
      {"App 580", apps / "app580.desktop"},
      {"app 513", apps / "app513.desktop"},
      {"App 3", apps / "app003.desktop"},
  };
  ExpectLaunches(options, cases);
  // Entries outside the application folders stay refused, however many there are.
  fs::remove(dir_ / "launched");
  // A well-formed entry, but its folder is not under a root, so neither its path nor its name may
  // start it.
  std::string stray = (dir_ / "outside/applications/stray.desktop").string();
  EXPECT_EQ(Open(options, stray, Deadline::Never()).message(), "unknown application: " + stray);
  EXPECT_EQ(Open(options, "Stray", Deadline::Never()).message(), "unknown application: Stray");
  EXPECT_FALSE(fs::exists(dir_ / "launched"));
}

TEST_F(OpenTest, LauncherFailureIsReturned) {
  ::setenv("FAKE_EXIT", "3", 1);
  // The launcher inherits FAKE_EXIT from this process and exits with 3.
  Error err = Open(options_, "Notes", Deadline::After(std::chrono::seconds(10)));
  ::unsetenv("FAKE_EXIT");
  EXPECT_EQ(err.message(), "exit status 3");
}

TEST_F(OpenTest, GioLaunchStartsTheEntry) {
  if (access("/usr/bin/gio", X_OK) != 0) GTEST_SKIP() << "*** SKIPPED: gio is not installed ***";
  fs::path marker = dir_ / "started";
  Write(home_ / "toucher.desktop",
        "[Desktop Entry]\nType=Application\nName=Toucher\nExec=touch " + marker.string() + "\n");
  // Replaces the recording script from SetUp, because this test needs a real launch.
  options_.launch_command = {"gio", "launch"};
  ASSERT_FALSE(Open(options_, "Toucher", Deadline::After(std::chrono::seconds(20))));
  // gio returns once the program is started; it may still be running.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Looks again every 20 ms and stops after 20 seconds; the check after the loop turns running out
  // of time into a failure.
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(fs::exists(marker));
}

}  // namespace
}  // namespace padwire::core::native::apps
