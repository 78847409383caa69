/*
 * Checks the media layer mostly without a desktop session. The arithmetic, name and parsing
 * functions run over tables of inputs, while SystemInjector, Controller and Snapshot run over the
 * fakes, whose recorded calls or stored state are then compared. PlayerctlReader also starts real
 * shell scripts from a temporary directory, and the X11 and PulseAudio backends are driven only
 * into a failed connection. An Error is true when it holds a failure, so EXPECT_FALSE on an
 * Action() expects success, whereas the injector's bool calls return true on success.
 */
#include "firmware/core/native/media/media.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "firmware/base/scoped_env.h"
#include "firmware/core/native/media/media_fake.h"
#include "firmware/core/native/media/media_key_syms.h"

// Last: its macros (None, Status, Bool) would break the headers above.
#include <X11/Xlib.h>

namespace padwire::core::native::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Comparisons with NaN are false, so a plain min/max clamp could let it through; the tables below
// pin that it counts as 0.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Names match exactly and by case, so "Play" and the empty name have no key. Three names share key
// 16, so the number alone can't tell "play" from "pause".
TEST(MediaArithmeticTest, ActionKeys) {
  struct Case {
    const char* name;
    std::optional<int> key;
  } cases[] = {{"play_pause", 16},     {"play", 16},      {"pause", 16},
               {"next", 19},           {"previous", 20},  {"stop", std::nullopt},
               {"Play", std::nullopt}, {"", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(ActionKey(c.name), c.key) << c.name;
}

// The sign is dropped and the quotient rounded half up: 0.049 / 0.02 + 0.5 = 2.95 gives 2, while
// 0.05 gives 3.0 and so 3. A tiny 0.001 comes to 0.55, which truncates to 0 and is raised to 1;
// 1.0 comes to 50.5 and is cut to 25.
TEST(MediaArithmeticTest, AdjustPresses) {
  struct Case {
    double delta;
    int presses;
  } cases[] = {{0.1, 5},    {-0.03, 2}, {0, 0},     {-0.0, 0}, {1.0, 25},  {0.5, 25},  {0.001, 1},
               {-0.001, 1}, {0.05, 3},  {0.049, 2}, {kNaN, 0}, {kInf, 25}, {-kInf, 25}};
  for (const Case& c : cases) EXPECT_EQ(AdjustPresses(c.delta), c.presses) << c.delta;
}

// The level moves by whole presses, not by the delta itself: 0.5 with -0.03 is two presses down,
// 0.46 and not 0.47. The current level is clamped before the step, so 1.5 with -0.02 starts from 1
// and ends at 0.98, and a NaN level starts from 0.
TEST(MediaArithmeticTest, Levels) {
  struct Case {
    double current, delta, want;
  } cases[] = {{0.4, 0.1, 0.5}, {0.5, -0.03, 0.46}, {0.99, 0.1, 1.0},  {0.01, -0.03, 0.0},
               {0.5, 0, 0.5},   {kNaN, 0.1, 0.1},   {1.5, -0.02, 0.98}};
  for (const Case& c : cases) {
    EXPECT_NEAR(AdjustedLevel(c.current, c.delta), c.want, 1e-9) << c.current << " " << c.delta;
  }
  // The limits are returned as exact values, so no tolerance is needed here.
  EXPECT_EQ(ClampLevel(1.7), 1.0);
  EXPECT_EQ(ClampLevel(-0.2), 0.0);
  EXPECT_EQ(ClampLevel(kNaN), 0.0);
}

// The fixture and the injector share the same fakes. keys_ and volume_ must stay declared before
// injector_, because members are initialized in declaration order. No player is given, so "play"
// and "pause" go straight to the key sink.
class SystemInjectorTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingKeySink> keys_ = std::make_shared<RecordingKeySink>();
  std::shared_ptr<FakeVolume> volume_ = std::make_shared<FakeVolume>();
  SystemInjector injector_{keys_, volume_};
};

TEST_F(SystemInjectorTest, ActionsPostKeys) {
  for (const char* name : {"play", "pause", "play_pause", "next", "previous"}) {
    EXPECT_FALSE(injector_.Action(name)) << name;
  }
  EXPECT_EQ(injector_.Action("stop").message(), "unknown media action stop");
  // Five keys for six actions: the unknown "stop" was turned away without posting anything.
  EXPECT_EQ(keys_->keys(), (std::vector<int>{16, 16, 16, 19, 20}));
  // The key sink's own reason is the action's.
  keys_->FailWith(Error("no X display: DISPLAY is not set"));
  EXPECT_EQ(injector_.Action("next").message(), "no X display: DISPLAY is not set");
}

// "play" and "pause" ask the player for exactly that, so "pause" while paused stays
// paused; the toggle key is only the fallback when no player answers.
TEST_F(SystemInjectorTest, PlayAndPauseAskThePlayerFirst) {
  // `runs` holds the playerctl argument lists expected and `keys` the media keys posted. Only
  // "play" and "pause" may start playerctl, and a key follows them only when the player fails.
  struct Case {
    const char* action;
    bool player_answers;
    std::vector<std::vector<std::string>> runs;
    std::vector<int> keys;
  } cases[] = {
      {"play", true, {{"playerctl", "play"}}, {}},
      {"pause", true, {{"playerctl", "pause"}}, {}},
      {"pause", false, {{"playerctl", "pause"}}, {kKeyPlayPause}},
      {"play", false, {{"playerctl", "play"}}, {kKeyPlayPause}},
      {"play_pause", true, {}, {kKeyPlayPause}},
      {"next", true, {}, {kKeyFastForward}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + (c.player_answers ? " with a player" : " without"));
    RecordingRunner runner;
    // A fresh RecordingRunner answers with a successful ChildResult, so only the rows without a
    // player need a result set.
    if (!c.player_answers) runner.set_result(Error("exit status 1"));
    auto keys = std::make_shared<RecordingKeySink>();
    SystemInjector injector(keys, volume_, std::make_shared<PlayerctlControl>(runner.Runner()));
    // The action succeeds in the rows without a player too, since the fallback key was posted and
    // the player's error is not passed on.
    EXPECT_FALSE(injector.Action(c.action));
    EXPECT_EQ(runner.runs(), c.runs);
    EXPECT_EQ(keys->keys(), c.keys);
  }
}

TEST(PlayerctlControlTest, RunsTheCommandWithinItsLimit) {
  std::vector<std::string> argv;
  Deadline deadline;
  // RecordingRunner drops the deadline, so this test uses a lambda that keeps it.
  PlayerctlControl control(
      [&](const std::vector<std::string>& a, const Deadline& d,
          const apps::ChildOptions&) -> Result<apps::ChildResult> {
        argv = a;
        deadline = d;
        return Error("exit status 1");
      },
      "/opt/bin/playerctl", std::chrono::milliseconds(700));
  EXPECT_EQ(control.Send("pause").message(), "exit status 1");
  EXPECT_EQ(argv, (std::vector<std::string>{"/opt/bin/playerctl", "pause"}));
  EXPECT_TRUE(deadline.HasDeadline());
  // The deadline inside Send() was taken earlier than the one made here, so with the same 700 ms
  // it can't lie later; a longer limit, such as the default 2 s, would.
  EXPECT_LE(deadline.When(), Deadline::After(std::chrono::milliseconds(700)).When());
}

TEST_F(SystemInjectorTest, VolumeCalls) {
  volume_->set_output({0.5, false});
  // Adjust starts from the level the backend holds: 0.5 minus two presses of 0.02 is 0.46.
  EXPECT_TRUE(injector_.Adjust(-0.03));
  EXPECT_NEAR(volume_->output().level, 0.46, 1e-9);
  EXPECT_FALSE(injector_.Adjust(0));  // nothing to do is a failure
  EXPECT_NEAR(volume_->output().level, 0.46, 1e-9);
  EXPECT_TRUE(injector_.SetVolume(1.7));
  EXPECT_EQ(volume_->output().level, 1.0);
  EXPECT_TRUE(injector_.SetVolume(-0.2));
  EXPECT_EQ(volume_->output().level, 0.0);
  EXPECT_TRUE(injector_.SetMute(true));
  EXPECT_TRUE(volume_->output().muted);
  // From here the backend refuses everything, and the injector reduces each error to false, so the
  // reason does not reach the caller.
  volume_->FailWith(Error("pulseaudio: Connection refused"));
  EXPECT_FALSE(injector_.Adjust(0.1));
  EXPECT_FALSE(injector_.SetVolume(0.3));
  EXPECT_FALSE(injector_.SetMute(false));
}

TEST(ControllerTest, ForwardsUnchanged) {
  auto rec = std::make_shared<RecordingInjector>();
  Controller c(rec);
  EXPECT_FALSE(c.Action("next"));
  EXPECT_TRUE(c.Adjust(-0.25));
  EXPECT_TRUE(c.SetMute(true));
  EXPECT_TRUE(c.SetVolume(1.7));
  // 1.7 has to arrive unclamped: limiting the level is the job of the injector behind the
  // Controller. The mute call is recorded as 1.
  std::vector<RecordingInjector::Call> want = {
      {"action", "next", 0}, {"adjust", "", -0.25}, {"set_mute", "", 1}, {"set_volume", "", 1.7}};
  EXPECT_EQ(rec->calls(), want);
  rec->set_result(false);
  // True means failure here: the recording injector now answers an action with an error, and the
  // Controller must hand it on.
  EXPECT_TRUE(c.Action("play"));
}

// The literals are split after \x1f because a hex escape swallows every hex digit that follows, so
// "\x1fA" would be another character. The rows pin that only the first line counts, the final
// newline is optional, "firefox.instance_1_23" is cut to "firefox", and a line with four fields
// instead of five gives no data. A stopped player with empty fields still counts as a source.
TEST(ParsePlayerctlTest, Lines) {
  struct Case {
    std::string output;
    std::optional<json> want;
  } cases[] = {
      {"Playing\x1fspotify\x1fSong\x1f"
       "A, B\x1f"
       "Album\n",
       json{{"source_available", true},
            {"title", "Song"},
            {"artist", "A, B"},
            {"album", "Album"},
            {"app", "spotify"},
            {"playback_state", "playing"},
            {"is_playing", true}}},
      {"Stopped\x1fvlc\x1f\x1f\x1f\n", json{{"source_available", true},
                                            {"title", ""},
                                            {"artist", ""},
                                            {"album", ""},
                                            {"app", "vlc"},
                                            {"playback_state", "paused"},
                                            {"is_playing", false}}},
      {"Paused\x1f"
       "firefox.instance_1_23\x1fT\x1f"
       "A\x1f"
       "B\nPlaying\x1fx\x1fy\x1fz\x1fw\n",
       json{{"source_available", true},
            {"title", "T"},
            {"artist", "A"},
            {"album", "B"},
            {"app", "firefox"},
            {"playback_state", "paused"},
            {"is_playing", false}}},
      {"Buffering\x1fmpv\x1fT\x1f"
       "A\x1f"
       "B",
       json{{"source_available", true},
            {"title", "T"},
            {"artist", "A"},
            {"album", "B"},
            {"app", "mpv"},
            {"playback_state", "unknown"},
            {"is_playing", false}}},
      {"", std::nullopt},
      {"No players found\n", std::nullopt},
      {"Playing\x1fmpv\x1fT\x1f"
       "A\n",
       std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParsePlayerctl(c.output), c.want) << c.output;
}

class PlayerctlReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/padwire-media-XXXXXX";
    // mkdtemp writes the chosen name into its argument, so it needs a writable array, and dir_ can
    // be set only afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Writes an executable shell script and returns its path; the counter gives each one its own
  // name, so several can exist in one test.
  std::string Script(const std::string& body) {
    fs::path p = dir_ / ("fake" + std::to_string(n_++));
    // The temporary stream is closed at the end of this statement, which matters because Linux
    // refuses to execute a file that is still open for writing.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  fs::path dir_;
  int n_ = 0;
};

TEST_F(PlayerctlReaderTest, RunsTheCommand) {
  // The script exits with 9 unless it gets "metadata" and "--format", so a parsed result also
  // proves the arguments. \037 is the octal form of the separator 0x1f.
  std::string ok = Script(
      "[ \"$1\" = metadata ] && [ \"$2\" = --format ] || exit 9\n"
      "printf 'Playing\\037vlc\\037T\\037A\\037B\\n'\n");
  RecordingRunner recorded;
  recorded.set_result(
      apps::ChildResult{"Paused\x1fmpv\x1fT\x1f"
                        "A\x1f"
                        "B\n"});
  std::optional<json> via_runner =
      PlayerctlReader("playerctl", std::chrono::seconds(2), recorded.Runner()).Read();
  ASSERT_TRUE(via_runner);
  EXPECT_EQ((*via_runner)["playback_state"], "paused");
  EXPECT_EQ(recorded.runs(), (std::vector<std::vector<std::string>>{
                                 {"playerctl", "metadata", "--format", kPlayerctlFormat}}));

  // No runner is passed, so the default one starts the script as a real child.
  std::optional<json> got = PlayerctlReader(ok).Read();
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["playback_state"], "playing");
  EXPECT_EQ((*got)["app"], "vlc");

  // Each row breaks a different step, yet the caller sees the same nullopt. `exec` makes sleep
  // replace the shell, so the child that runs over the limit is the sleep itself.
  struct Case {
    std::string command;
    const char* why;
  } failing[] = {
      {Script("echo 'No players found' >&2\nexit 1\n"), "non-zero exit"},
      {Script("echo '{not ours}'\n"), "unparsable output"},
      {Script("exec sleep 30\n"), "over the limit"},
      {(dir_ / "missing").string(), "cannot start"},
  };
  for (const Case& c : failing) {
    // The short limit ends the 30 s sleep after 300 ms.
    EXPECT_FALSE(PlayerctlReader(c.command, std::chrono::milliseconds(300)).Read()) << c.why;
  }
}

TEST(SnapshotTest, DefaultsAndMerging) {
  FakeNowPlaying playing;
  FakeVolume volume;
  volume.FailWith(Error("pulseaudio: Connection refused"));
  // When the output can't be read, "volume" and "is_muted" are left out altogether, not set to 0
  // or false.
  EXPECT_EQ(Snapshot(playing, volume), (json{{"playback_state", "unknown"},
                                             {"source_available", false},
                                             {"output_available", false}}));

  // An empty Error clears the fault; the level 0.25 must then appear as 25 percent.
  volume.FailWith(Error());
  volume.set_output({0.25, true});
  // No media application: the defaults plus the output values.
  EXPECT_EQ(Snapshot(playing, volume), (json{{"playback_state", "unknown"},
                                             {"source_available", false},
                                             {"output_available", true},
                                             {"volume", 25.0},
                                             {"is_muted", true}}));

  playing.set_data(json{{"source_available", true},
                        {"playback_state", "paused"},
                        {"title", "T"},
                        {"is_playing", false}});
  // The reader's keys replace the defaults, so "paused" wins over "unknown", and keys without a
  // default, such as "title", are added.
  EXPECT_EQ(Snapshot(playing, volume), (json{{"playback_state", "paused"},
                                             {"source_available", true},
                                             {"output_available", true},
                                             {"title", "T"},
                                             {"is_playing", false},
                                             {"volume", 25.0},
                                             {"is_muted", true}}));
}

// What both media sinks send for each of the design's media-key numbers: the keysym named
// so in libX11's own table; every other number has none (17 and 18 are never posted).
TEST(MediaKeySymTest, EveryMediaKeyAgainstTheStandardKeySyms) {
  // The design's numbers: sound up 0, sound down 1, play/pause 16, fast forward 19,
  // rewind 20.
  const std::map<int, std::string> want = {
      {0, "XF86AudioRaiseVolume"}, {1, "XF86AudioLowerVolume"}, {16, "XF86AudioPlay"},
      {19, "XF86AudioNext"},       {20, "XF86AudioPrev"},
  };
  // Values outside the 0..255 loop below, including both ends of int.
  for (int key : {std::numeric_limits<int>::min(), -1, 256, std::numeric_limits<int>::max()}) {
    EXPECT_FALSE(MediaKeySymFor(key)) << key;
  }
  for (int key = 0; key < 256; ++key) {
    std::optional<MediaKeySym> got = MediaKeySymFor(key);
    auto it = want.find(key);
    ASSERT_EQ(got.has_value(), it != want.end()) << "media key " << key;
    // Past the assertion above, no keysym here means that none was expected.
    if (!got) continue;
    EXPECT_EQ(got->name, it->second) << "media key " << key;
    // libX11 turns the name into a keysym on its own, so a name paired with the wrong constant in
    // MediaKeySymFor is caught.
    const KeySym sym = XStringToKeysym(it->second.c_str());
    ASSERT_NE(sym, static_cast<KeySym>(NoSymbol)) << it->second;
    EXPECT_EQ(got->sym, sym) << "media key " << key << " (" << it->second << ")";
  }
}

TEST(X11KeySinkTest, MissingDisplayIsAClearError) {
  padwire::testing::ScopedEnv no_display("DISPLAY", nullptr);
  // Creating the sink succeeds without a display; the error comes only when a key is posted.
  EXPECT_EQ(NewX11KeySink()->PostMediaKey(kKeyPlayPause).message(),
            "no X display: DISPLAY is not set");
}

TEST(PulseVolumeTest, UnreachableServerIsAClearError) {
  const char* saved = std::getenv("PULSE_SERVER");
  // The text is copied because setenv may invalidate the pointer that getenv returned.
  std::string keep = saved ? saved : "";
  ::setenv("PULSE_SERVER", "unix:/nonexistent/pulse/native", 1);
  Result<Output> r = NewPulseVolume(std::chrono::seconds(5))->Read();
  // Restored before the assertions, since a failed ASSERT returns at once and would leave the
  // variable changed for later tests. A variable that was unset is removed again, not set to an
  // empty string.
  saved ? ::setenv("PULSE_SERVER", keep.c_str(), 1) : ::unsetenv("PULSE_SERVER");
  ASSERT_FALSE(r.ok());
  // rfind from position 0 can match only at the start, so this tests for the prefix.
  EXPECT_EQ(r.error().message().rfind("pulseaudio: ", 0), 0u) << r.error().message();
}

}  // namespace
}  // namespace padwire::core::native::media
