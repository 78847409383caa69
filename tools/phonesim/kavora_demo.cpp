// kavora-demo: the bridge library started through its C interface on a loopback port
// with a temporary data folder, a simulated phone pairing by number match (approved
// with the code from the "pending" event, as the app would), reconnecting as a trusted
// phone without any dialog, then the deck: the launch and hotkey plugins installed and
// approved, their buttons pushed to the phone, a button pressed, and capability calls.
// The real pointer and keyboard are driven only with --drive-desktop.
#include <stdlib.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "firmware/cshared/padwire.h"
#include "firmware/transport/udp_socket.h"
#include "tools/phonesim/capabilities.h"
#include "tools/phonesim/phonesim.h"
#include "tools/phonesim/plugin_install.h"
#include "tools/phonesim/plugins.h"

namespace {

using padwire::Deadline;
using padwire::Result;
using namespace padwire::phonesim;

namespace fs = std::filesystem;
using OrderedJson = nlohmann::ordered_json;

// Bounds one wait at a time: each use builds a new Deadline from it, so a run with several slow
// steps can take much longer than 20 s in total.
constexpr auto kWait = std::chrono::seconds(20);
// File name stem shared by two places: WriteDemoEntry adds ".desktop" to name the file, and step 5
// adds it again to name the launch target. The two have to stay the same.
constexpr char kDemoEntry[] = "kavora-demo-hello";

struct Options {
  bool drive_desktop = false;
  std::string combo = "Shift+Up";
};

void Say(const std::string& who, const std::string& line) {
  std::cout << "[" << who << "] " << line << std::endl;
}

// Copies a string handed out by the C interface and releases the original with FreeCString, so the
// caller keeps an ordinary std::string. Null becomes "", which NextEvent takes as "no event yet".
std::string Take(char* s) {
  if (s == nullptr) return "";
  std::string out(s);
  FreeCString(s);
  return out;
}

// Splits at each bar and keeps empty fields, so that a field's position never shifts: "a||b" gives
// "a", "", "b", and an empty line gives one empty field.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> f;
  size_t start = 0;
  for (;;) {
    size_t bar = line.find('|', start);
    // For the last field `bar` is npos, so the count is larger than what is left and substr stops
    // at the end of the line.
    f.push_back(line.substr(start, bar - start));
    if (bar == std::string::npos) return f;
    start = bar + 1;
  }
}

// The next session event as its fields, waiting like the app's 250 ms poll job.
std::vector<std::string> NextEvent() {
  Deadline d = Deadline::After(kWait);
  while (!d.Done()) {
    std::string line = Take(PollConnectionEvent());
    if (!line.empty()) {
      Say("app", "event: " + line);
      return Fields(line);
    }
    d.SleepFor(std::chrono::milliseconds(50));
  }
  // Timed out. An empty vector cannot be confused with an event, since Fields returns at least one
  // field; callers test the size before they index.
  return {};
}

// Written for "return Fail(...)": the bridge shuts down before the caller's locals are destroyed,
// so a phone opened in Run still exists at that moment. The returned 1 becomes the exit code.
int Fail(const std::string& why) {
  Say("demo", "FAILED: " + why);
  ShutdownBridge();
  return 1;
}

// Installs one plugin the app ships: its package from the build, or the built program
// with its manifest when the build had no zip to pack it.
Result<InstalledPlugin> InstallShipped(const std::string& id, const std::string& program,
                                       const std::string& program_path,
                                       const std::string& plugins_dir) {
  // The package is named after the plugin id, such as "com.kavora.launch.deckPlugin", while the
  // fallback below finds the manifest by the short program name, as in "launch/manifest.json".
  fs::path package = fs::path(PADWIRE_DECK_PLUGINS_DIR) / (id + ".deckPlugin");
  if (fs::exists(package)) {
    Say("app", "unpacking " + package.string());
    return InstallPackage(package.string(), plugins_dir);
  }
  Say("app", "no package for " + id + "; copying the built program " + program_path);
  return InstallFiles(std::string(PADWIRE_PLUGIN_SOURCES_DIR) + "/" + program + "/manifest.json",
                      program_path, plugins_dir);
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

// A harmless desktop entry whose program leaves a file behind, found by "core.apps"
// through XDG_DATA_DIRS (set before the library starts).
Result<fs::path> WriteDemoEntry(const std::string& dir) {
  fs::path apps = fs::path(dir) / "xdg" / "applications";
  // Only the path is worked out here. The file must not exist yet, because its later appearance is
  // the proof that the entry's program ran.
  fs::path marker = fs::path(dir) / "hello-from-the-deck";
  std::error_code ec;
  fs::create_directories(apps, ec);
  if (ec) return padwire::Error("create " + apps.string() + ": " + ec.message());
  std::ofstream out(apps / (std::string(kDemoEntry) + ".desktop"));
  out << "[Desktop Entry]\nType=Application\nName=Kavora Demo Hello\nExec=touch "
      << marker.string() << "\n";
  // Closing first flushes the buffered text, so the check below also catches a write that fails at
  // the very end.
  out.close();
  if (!out) return padwire::Error("cannot write the demo desktop entry");
  return marker;
}

// Polls for existence and ignores the content, which is enough for a file made by "touch".
// Existence is tested before the deadline, so a file that is already there counts even when time
// is up.
bool WaitForFile(const fs::path& path) {
  Deadline d = Deadline::After(kWait);
  while (!fs::exists(path)) {
    if (d.Done()) return false;
    d.SleepFor(std::chrono::milliseconds(50));
  }
  return true;
}

// Runs the numbered steps in order, each relying on what the earlier ones left: step 1 saves the
// phone's pin, step 2 reconnects with it, and the later steps use that open session. The first
// failure ends the run. `dir` belongs to main, which deletes it afterwards.
int Run(const std::string& dir, const Options& options) {
  // Listening on port 0 makes the system pick a free port. The probe is there to learn that number
  // and is closed again before StartUDP needs the port.
  auto probe = padwire::transport::UdpSocket::Listen(0);
  if (!probe.ok()) return Fail(probe.error().message());
  const int port = (*probe)->LocalPort();
  (*probe)->Close();

  // Data folder and trusted list are set before the library starts. Step 1 needs a phone that is
  // not trusted yet, as it expects a "pending" event.
  SetDataPath(dir.c_str());
  SetTrustedClients("");
  Say("app", "StartUDP on port " + std::to_string(port));
  if (!StartUDP(port, 1.0, false)) return Fail("StartUDP");
  const std::string fp = Take(GetCertFingerprint());
  Say("app", "host certificate fingerprint " + fp + ", status " + std::to_string(GetStatus()));

  PhoneOptions opts;
  opts.host = *padwire::transport::UdpAddr::Parse("127.0.0.1:" + std::to_string(port));
  opts.state_path = dir + "/phone.json";
  // The phone also logs from its background threads, so this can run while the main thread is
  // waiting for an event.
  opts.log = [](const std::string& line) { Say("phone", line); };
  Result<PhoneState> state = LoadOrCreateState(opts.state_path, "demo-phone", "Demo Phone");
  if (!state.ok()) return Fail(state.error().message());

  // 1. First pairing by number match.
  {
    // Open receives a copy of the state. The pin learned while pairing therefore reaches step 2
    // through the file at state_path, not through `state`.
    Result<std::unique_ptr<Phone>> phone = Phone::Open(*state, opts);
    if (!phone.ok()) return Fail(phone.error().message());
    std::string shown;
    // Pair blocks until the request is approved, and this thread has to approve it, so it runs as
    // a task. `paired` is declared after `phone` and `shown` on purpose: on an early return its
    // destructor waits for Pair to end, which may take until the deadline, while both still exist.
    auto paired = std::async(std::launch::async, [&] {
      return (*phone)->Pair([&](const std::string&, const std::string& d) { shown = d; },
                            Deadline::After(kWait));
    });
    std::vector<std::string> e = NextEvent();
    // The size check covers the indexes used below: 1 identifies the phone in the approval, 2 is
    // the name shown in the dialog and 12 is the match code.
    if (e.size() != 14 || e[0] != "pending") return Fail("expected a pending event");
    Result<std::string> digits = DisplayCode(e[12]);
    if (!digits.ok()) return Fail("pending event without a valid match code");
    Say("app", "pairing dialog for \"" + e[2] + "\": the user picks " + *digits);
    // The approval hands back the full match code from the event, not the two digits the user
    // compares.
    if (!ApproveConnection(e[1].c_str(), e[12].c_str())) return Fail("ApproveConnection");
    SetTrustedClients(e[1].c_str());
    e = NextEvent();
    if (e.empty() || e[0] != "connected") return Fail("expected a connected event");
    // The "connected" event alone does not mean that the phone is finished. Pair returns after the
    // channel is authenticated and, if the host asked for it, the key is registered.
    Result<SessionOutcome> outcome = paired.get();
    if (!outcome.ok()) return Fail(outcome.error().message());
    // `shown` is written by the task, so it may be read only after get() has returned.
    if (shown != *digits) return Fail("the phone showed " + shown);
    Say("app", "status " + std::to_string(GetStatus()) + " (bit 2: phone connected)");
    Result<Message> bye = (*phone)->Disconnect(Deadline::After(kWait));
    if (!bye.ok()) return Fail(bye.error().message());
    // Takes the event off the queue, so that the next NextEvent in step 2 sees the reconnection.
    e = NextEvent();
    if (e.empty() || e[0] != "disconnected") return Fail("expected a disconnected event");
  }

  // 2. Trusted reconnection: a proof, no dialog. The session stays open for the deck.
  Result<PhoneState> saved = LoadState(opts.state_path);
  // This file now holds the pin that AuthenticateChannel saved in step 1. Without a pin, Connect
  // turns down the host's challenge and no proof is sent.
  if (!saved.ok()) return Fail(saved.error().message());
  Result<std::unique_ptr<Phone>> opened = Phone::Open(*saved, opts);
  if (!opened.ok()) return Fail(opened.error().message());
  Phone& phone = **opened;
  {
    Result<SessionOutcome> outcome = phone.Pair(nullptr, Deadline::After(kWait));
    if (!outcome.ok()) return Fail(outcome.error().message());
    // Pair also succeeds after a number match, so its success alone does not show that the stored
    // key was enough.
    if (!outcome->by_proof) return Fail("expected a reconnection by proof");
    std::vector<std::string> e = NextEvent();
    if (e.size() != 14 || e[0] != "connected" || e[3] != "verified") {
      return Fail("expected a verified connection");
    }
    Say("app", "trusted phone reconnected without a dialog");
  }

  // 3. The deck: the first catalog follows the channel proof; no plugins are set up yet.
  PluginClient deck(phone);
  Result<PluginCatalog> catalog = deck.NextCatalog(Deadline::After(kWait));
  if (!catalog.ok()) return Fail("no catalog after the channel proof: " + catalog.error().message());
  Say("phone", "catalog after the channel proof: " + std::to_string(catalog->plugins.size()) +
                   " plugins");

  // 4. The app installs and approves the plugins it ships, then reloads them; the
  // connected phone gets the new catalog.
  const std::string plugins_dir = dir + "/plugins";
  std::vector<InstalledPlugin> installed;
  // Each entry gives the plugin id, the short program name that selects the manifest folder, and
  // the path of the built program.
  for (auto [id, program, path] :
       {std::tuple{"com.kavora.launch", "launch", PADWIRE_LAUNCH_PROGRAM},
        std::tuple{"com.kavora.hotkey", "hotkey", PADWIRE_HOTKEY_PROGRAM}}) {
    Result<InstalledPlugin> p = InstallShipped(id, program, path, plugins_dir);
    if (!p.ok()) return Fail(p.error().message());
    Say("app", "installed " + p->id + " in " + p->folder + " (package digest " +
                   p->digest.substr(0, 16) + "..., asks for " + Join(p->permissions) + ")");
    installed.push_back(std::move(*p));
  }
  // An Error tests true when it holds a failure. The approvals are written before ReloadPlugins,
  // so they are in place when the plugin processes start.
  if (padwire::Error err = ApprovePlugins(plugins_dir, installed)) return Fail(err.message());
  Say("app", "the user approved both: digests and permissions written to " + dir +
                 "/plugin-grants.json");
  SetPluginsPath(plugins_dir.c_str());
  if (!ReloadPlugins()) return Fail("ReloadPlugins");
  Say("app", "ReloadPlugins: plugin processes started");
  // Step 3 already took the first catalog, so this waits for the one that follows the reload.
  catalog = deck.NextCatalog(Deadline::After(kWait));
  if (!catalog.ok()) return Fail("no catalog after ReloadPlugins: " + catalog.error().message());
  Say("phone", "received a fresh catalog:");
  for (const std::string& line : DescribeCatalog(*catalog)) Say("phone", line);
  if (!catalog->Find("com.kavora.launch") || !catalog->Find("com.kavora.hotkey")) {
    return Fail("the catalog lacks the launch or hotkey plugin");
  }

  // 5. A deck button press: launch a harmless desktop entry that writes a file.
  Result<fs::path> marker = WriteDemoEntry(dir);
  if (!marker.ok()) return Fail(marker.error().message());
  const OrderedJson launch_payload = {{"target", std::string(kDemoEntry) + ".desktop"}};
  Say("phone", "pressing \"Launch Application\" (com.kavora.launch launch) with " +
                   launch_payload.dump());
  Result<PluginCommandResult> pressed =
      deck.Command("com.kavora.launch", "launch", launch_payload, Deadline::After(kWait));
  // Two levels of failure: the Result fails when no usable answer arrived, while `ok` inside it
  // tells whether the press was accepted.
  if (!pressed.ok()) return Fail(pressed.error().message());
  if (!pressed->ok) return Fail("launch refused: " + pressed->error);
  Say("phone", "plugin.command.result ok");
  // An accepted press does not yet prove that the program ran; the file does.
  if (!WaitForFile(*marker)) return Fail("the launched entry never wrote " + marker->string());
  Say("desktop", "the launched entry wrote " + marker->string());

  // 6. Capability calls that need no display.
  CapabilityClient caps(phone);
  Result<CapabilityResult> apps =
      caps.Call("core.apps", "list", OrderedJson::object(), Deadline::After(kWait));
  if (!apps.ok()) return Fail(apps.error().message());
  if (!apps->ok()) return Fail("core.apps list: " + apps->ErrorText());
  const OrderedJson list = apps->value.value("apps", OrderedJson::array());
  bool listed = false;
  // The entry is looked up by its Name, not by its file name. A missing entry only shortens the
  // line printed below and does not fail the demo.
  for (const auto& app : list) listed = listed || app.value("name", "") == "Kavora Demo Hello";
  Say("phone", "core.apps list: " + std::to_string(list.size()) + " applications" +
                   (listed ? ", \"Kavora Demo Hello\" among them" : ""));
  Result<CapabilityResult> volume =
      caps.Call("core.media", "getVolume", OrderedJson::object(), Deadline::After(kWait));
  if (!volume.ok()) return Fail(volume.error().message());
  // Unlike the application list, a refused volume request is just printed and the demo goes on.
  if (volume->ok()) {
    Say("phone", "core.media getVolume: " + volume->value.dump());
  } else {
    Say("phone", "core.media getVolume: " + volume->ErrorText());
  }

  // 7. What needs a desktop: the pointer and the keyboard. The real ones are driven only
  // when asked; without a display the calls show the error a phone would get.
  const char* display = std::getenv("DISPLAY");
  const bool has_display = display != nullptr && *display != '\0';
  // Three cases: a display without the flag skips the step, a display with the flag makes any
  // refusal a failure, and no display still sends the requests, whatever the flag, and prints the
  // errors.
  if (has_display && !options.drive_desktop) {
    Say("demo", std::string("skipped the pointer and keyboard: this desktop (DISPLAY=") + display +
                    ") is left alone; run with --drive-desktop to move the pointer and press " +
                    options.combo);
  } else {
    if (!has_display) Say("demo", "no DISPLAY: pointer and keyboard need an X desktop");
    // The two moves cancel out, 25 to the right and 25 back, with a sensitivity of 1.
    for (const int dx : {25, -25}) {
      Result<CapabilityResult> moved =
          caps.Call("core.pointer", "move", {{"dx", dx}, {"dy", 0}, {"sensitivity", 1}},
                    Deadline::After(kWait));
      if (!moved.ok()) return Fail(moved.error().message());
      Say("phone", "core.pointer move by " + std::to_string(dx) + ": " +
                       (moved->ok() ? std::string("ok") : moved->ErrorText()));
      if (!moved->ok() && has_display) return Fail("the pointer did not move");
      // Reached only without a display, where a second move would just repeat the same error.
      if (!moved->ok()) break;
    }
    const OrderedJson combo = {{"combo", options.combo}};
    Say("phone", "pressing \"Keyboard Shortcut\" (com.kavora.hotkey combo) with " + combo.dump());
    Result<PluginCommandResult> hot =
        deck.Command("com.kavora.hotkey", "combo", combo, Deadline::After(kWait));
    if (!hot.ok()) return Fail(hot.error().message());
    Say("phone", "plugin.command.result " + (hot->ok ? std::string("ok") : hot->error));
    if (!hot->ok && has_display) return Fail("the shortcut was not pressed");
  }

  if (!phone.Disconnect(Deadline::After(kWait)).ok()) return Fail("disconnect");
  // Waits for the event that follows the disconnect before the listener stops; whatever it returns
  // is ignored.
  NextEvent();
  StopUDP();
  Say("app", "StopUDP; status " + std::to_string(GetStatus()));
  Say("demo", "done");
  return 0;
}

constexpr const char* kUsage =
    "usage: kavora-demo [--drive-desktop] [--combo COMBO]\n"
    "  --drive-desktop  also move this desktop's pointer and press a shortcut\n"
    "  --combo COMBO    the shortcut pressed with --drive-desktop (default Shift+Up)\n";

}  // namespace

int main(int argc, char** argv) {
  // A write to a closed pipe then returns an error instead of killing the process, which would
  // leave the temporary folder behind.
  std::signal(SIGPIPE, SIG_IGN);
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--drive-desktop") {
      options.drive_desktop = true;
    } else if (arg == "--combo" && i + 1 < argc) {
      options.combo = argv[++i];
    } else {
      // Help and mistakes share this branch and differ in text and exit code, 0 or 2. A trailing
      // --combo without a value lands here too.
      std::cerr << (arg == "--help" || arg == "-h" ? "" : "kavora-demo: unknown argument " + arg +
                                                              "\n")
                << kUsage;
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
  }
  std::string templ = (fs::temp_directory_path() / "kavora-demo-XXXXXX").string();
  // mkdtemp replaces the X's inside the string's own buffer, so from here on `templ` is the path
  // of the real folder.
  if (mkdtemp(templ.data()) == nullptr) {
    std::cerr << "kavora-demo: cannot make a temporary folder\n";
    return 1;
  }
  // Before the library starts: "core.apps" also looks in the demo's own folder, where
  // the desktop entry the deck button launches is written.
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  // The demo's folder goes in front and the existing list stays behind it, so installed
  // applications are still found. With the variable unset or empty, the standard default folders
  // follow instead.
  std::string data_dirs = templ + "/xdg:" +
                          (dirs && *dirs ? std::string(dirs) : "/usr/local/share:/usr/share");
  ::setenv("XDG_DATA_DIRS", data_dirs.c_str(), 1);
  int rc = Run(templ, options);
  std::error_code ignored;
  // Runs after success and failure alike, once Run's locals are gone. A cleanup error does not
  // change the exit code.
  fs::remove_all(templ, ignored);
  return rc;
}
