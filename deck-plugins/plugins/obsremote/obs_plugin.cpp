/*
 * Turns deck button actions into OBS requests and builds the list of buttons that trigger them.
 * Catalog and Invoke both reread the configuration first, so edits to the file take effect without
 * a restart. Invoke splits the action into a verb and a name, refuses bad input itself and passes
 * the rest through WithClient to Dispatch. WithClient keeps one connection for reuse under
 * holder_.mu and retries once on a new one. Methods ending in "Locked" expect that mutex to be
 * held, and cfg_mu_ is taken inside it, never the other way round.
 */
#include "deck-plugins/plugins/obsremote/obs_plugin.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>

#include "firmware/base/atomic_file.h"
#include "firmware/base/json.h"

namespace obsremote {
namespace {

using decksdk::Button;
using decksdk::EditorOpts;
using padwire::Error;
namespace fs = std::filesystem;

const EditorOpts kEditorTap{true, false};
const EditorOpts kEditorTapToggle{true, true};

Button MakeButton(std::string id, std::string title, std::string action, EditorOpts editor) {
  Button b;
  b.id = std::move(id);
  b.title = std::move(title);
  b.icon_key = "plugins";
  b.columns = 1;
  b.rows = 1;
  b.action = std::move(action);
  b.plugin_id = kPluginID;
  b.editor = editor;
  return b;
}

std::string Trim(std::string_view s) {
  const char* blanks = " \t\n\r\v\f";
  size_t start = s.find_first_not_of(blanks);
  // Text made only of blanks has no first non-blank, and returning here avoids computing a length
  // from npos. Otherwise " a b " has start 1 and end 3, which gives the three characters "a b".
  if (start == std::string_view::npos) return "";
  size_t end = s.find_last_not_of(blanks);
  return std::string(s.substr(start, end - start + 1));
}

// Empty text, broken JSON and valid JSON that is not an object all come back as nullopt, so
// callers treat them alike as "no parameters".
std::optional<nlohmann::json> ParseObject(const decksdk::RawJSON& raw) {
  if (raw.empty()) return std::nullopt;
  auto j = padwire::ParseJsonOrDiscarded(raw);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// Copies the string members of `raw` over `record` (keys present replace, others stay).
void DecodeParams(const decksdk::RawJSON& raw, std::string* name, std::string* source,
                  std::string* path) {
  auto obj = ParseObject(raw);
  if (!obj) return;
  for (auto [key, field] : {std::pair{"name", name}, std::pair{"source", source},
                            std::pair{"path", path}}) {
    auto it = obj->find(key);
    // A member of another type, such as a number, is passed over and the earlier value stays.
    if (it != obj->end() && it->is_string()) *field = it->get<std::string>();
  }
}

// These verbs act on a named scene or input. Both Invoke and Dispatch consult the set to refuse an
// empty name.
const std::set<std::string>& NameVerbs() {
  static const std::set<std::string> verbs = {"scene.set", "scene.preview", "input.mute",
                                              "input.unmute", "input.toggle_mute"};
  return verbs;
}

// Verbs that send exactly one request without data.
const std::vector<std::pair<std::string, std::string>>& SimpleVerbs() {
  // KnownVerb and Dispatch both read this table, so a new pair is accepted and sent without
  // further code. Its button still has to be added in StaticButtons.
  static const std::vector<std::pair<std::string, std::string>> verbs = {
      {"stream.start", "StartStream"},
      {"stream.stop", "StopStream"},
      {"stream.toggle", "ToggleStream"},
      {"record.start", "StartRecord"},
      {"record.stop", "StopRecord"},
      {"record.toggle", "ToggleRecord"},
      {"record.pause", "PauseRecord"},
      {"record.resume", "ResumeRecord"},
      {"record.toggle_pause", "ToggleRecordPause"},
      {"virtual_cam.start", "StartVirtualCam"},
      {"virtual_cam.stop", "StopVirtualCam"},
      {"virtual_cam.toggle", "ToggleVirtualCam"},
      {"replay.start", "StartReplayBuffer"},
      {"replay.stop", "StopReplayBuffer"},
      {"replay.toggle", "ToggleReplayBuffer"},
      {"replay.save", "SaveReplayBuffer"},
      {"studio.transition", "TriggerStudioModeTransition"},
  };
  return verbs;
}

// The result points into a static table and so stays valid; null means that the verb needs
// handling of its own.
const std::string* SimpleRequest(const std::string& verb) {
  for (const auto& [v, request] : SimpleVerbs()) {
    if (v == verb) return &request;
  }
  return nullptr;
}

// Has to cover every verb that Dispatch handles, because Invoke refuses the others before Dispatch
// is reached.
bool KnownVerb(const std::string& verb) {
  return NameVerbs().count(verb) > 0 || SimpleRequest(verb) != nullptr ||
         verb == "studio.enable" || verb == "studio.disable" || verb == "studio.toggle" ||
         verb == "screenshot.program";
}

std::string HomeFolder() {
  // An empty HOME counts as unset. The user database is asked next, and the current directory is
  // the last resort.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return ".";
}

// 1-based line and column of a byte offset, for parse errors that must not quote text.
std::pair<size_t, size_t> LineColumn(const std::string& text, size_t offset) {
  size_t line = 1, column = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return {line, column};
}

// Where the text stops being JSON, never the reader's own message: that quotes the text,
// and a configuration holds a password.
Error SyntaxError(const std::string& text) {
  try {
    // The text is parsed a second time with the throwing parser, because its exception carries the
    // byte position.
    nlohmann::json unused = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // The exception counts bytes from 1 while LineColumn takes an offset from 0. A position of 0
    // is kept as it is, since subtracting from it would wrap around.
    auto [line, column] = LineColumn(text, e.byte > 0 ? e.byte - 1 : 0);
    return Error::Format("invalid JSON at line %zu, column %zu", line, column);
  } catch (const nlohmann::json::exception&) {
  }
  return Error("invalid JSON");
}

}  // namespace

std::pair<std::string, std::string> SplitAction(std::string_view action) {
  std::string trimmed = Trim(action);
  // Only the first bar separates, so a name may contain bars itself: "scene.set|Main|2" gives
  // "scene.set" and "Main|2". Without a bar the whole text is the verb.
  size_t bar = trimmed.find('|');
  if (bar == std::string::npos) return {trimmed, ""};
  return {trimmed.substr(0, bar), trimmed.substr(bar + 1)};
}

std::string NameFromJSON(const decksdk::RawJSON& raw) {
  auto obj = ParseObject(raw);
  if (!obj) return "";
  // "name" goes before "source", and a blank value counts as missing. The value is returned
  // untrimmed, because OBS names may have blanks at their ends.
  for (const char* key : {"name", "source"}) {
    auto it = obj->find(key);
    if (it != obj->end() && it->is_string() && !Trim(it->get<std::string>()).empty()) {
      return it->get<std::string>();
    }
  }
  return "";
}

std::vector<Button> StaticButtons() {
  struct Entry {
    const char* id;
    const char* title;
    bool toggle;
  };
  static const Entry kEntries[] = {
      {"stream.start", "Start Stream", false},
      {"stream.stop", "Stop Stream", false},
      {"stream.toggle", "Toggle Stream", true},
      {"record.start", "Start Record", false},
      {"record.stop", "Stop Record", false},
      {"record.toggle", "Toggle Record", true},
      {"record.pause", "Pause Record", false},
      {"record.resume", "Resume Record", false},
      {"record.toggle_pause", "Toggle Record Pause", true},
      {"virtual_cam.start", "Start Virtual Cam", false},
      {"virtual_cam.stop", "Stop Virtual Cam", false},
      {"virtual_cam.toggle", "Toggle Virtual Cam", true},
      {"replay.start", "Start Replay Buffer", false},
      {"replay.stop", "Stop Replay Buffer", false},
      {"replay.toggle", "Toggle Replay Buffer", true},
      {"replay.save", "Save Replay", false},
      {"studio.enable", "Enable Studio Mode", false},
      {"studio.disable", "Disable Studio Mode", false},
      {"studio.toggle", "Toggle Studio Mode", true},
      {"studio.transition", "Studio Transition", false},
      {"screenshot.program", "Screenshot Program", false},
  };
  std::vector<Button> out;
  for (const auto& e : kEntries) {
    // The id doubles as the action text, so each id in the table has to be a verb that KnownVerb
    // accepts. Toggles differ only in their editor options.
    out.push_back(MakeButton(e.id, e.title, e.id, e.toggle ? kEditorTapToggle : kEditorTap));
  }
  return out;
}

std::vector<Button> SceneButtons(const std::string& n) {
  // An empty name would give buttons that Invoke refuses, so none are made.
  if (n.empty()) return {};
  // The colon belongs to the button's id only. The action uses the bar, which is where SplitAction
  // cuts when the button is pressed.
  return {MakeButton("scene.set:" + n, "Scene: " + n, "scene.set|" + n, kEditorTap),
          MakeButton("scene.preview:" + n, "Preview: " + n, "scene.preview|" + n, kEditorTap)};
}

std::vector<Button> InputButtons(const std::string& n) {
  if (n.empty()) return {};
  // These three actions carry the input's name behind the bar in the same way as the scene
  // buttons.
  return {MakeButton("input.mute:" + n, "Mute: " + n, "input.mute|" + n, kEditorTap),
          MakeButton("input.unmute:" + n, "Unmute: " + n, "input.unmute|" + n, kEditorTap),
          MakeButton("input.toggle_mute:" + n, "Toggle Mute: " + n, "input.toggle_mute|" + n,
                     kEditorTapToggle)};
}

// Reads the whole text or fails with the first error found; a partly filled Config is never
// returned. Unknown keys are ignored, and a key that is absent or null keeps the default from
// Config.
padwire::Result<Config> ParseConfig(const std::string& text) {
  padwire::Result<nlohmann::json> parsed = padwire::ParseJson(text);
  if (!parsed.ok()) {
    // Text that is nested too deeply can still be valid JSON, and SyntaxError would have no
    // position to report for it, so that error is passed on as it is.
    return parsed.error().Is("json nested too deeply") ? parsed.error() : SyntaxError(text);
  }
  const nlohmann::json j = std::move(parsed).value();
  Config cfg;
  // A file holding just null is accepted as a configuration with nothing set.
  if (j.is_null()) return cfg;
  if (!j.is_object()) return Error("configuration must be a JSON object");
  auto str = [&](const char* key, std::string* out) -> Error {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    // The messages name the key and never the value, since the value may be the password.
    if (!it->is_string()) return Error::Format("\"%s\" must be a text", key);
    *out = it->get<std::string>();
    return {};
  };
  auto boolean = [&](const char* key, bool* out) -> Error {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_boolean()) return Error::Format("\"%s\" must be true or false", key);
    *out = it->get<bool>();
    return {};
  };
  auto list = [&](const char* key, std::vector<std::string>* out) -> Error {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_array()) return Error::Format("\"%s\" must be a list of texts", key);
    // Collected separately, so the target list is replaced only after every element has proved to
    // be a text.
    std::vector<std::string> values;
    for (const auto& v : *it) {
      if (!v.is_string()) return Error::Format("\"%s\" must be a list of texts", key);
      values.push_back(v.get<std::string>());
    }
    *out = std::move(values);
    return {};
  };
  if (Error e = str("host", &cfg.host)) return e;
  if (auto it = j.find("port"); it != j.end() && !it->is_null()) {
    // Non-negative numbers are stored as unsigned and are compared that way, because a huge one
    // could turn negative if read as int64_t. So 70000 fails the first range test and -1 the
    // second, while 4455.0 is refused for not being an integer.
    if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<uint64_t>() > 65535) ||
        (!it->is_number_unsigned() && (it->get<int64_t>() < 0 || it->get<int64_t>() > 65535))) {
      return Error("\"port\" must be a whole number from 0 to 65535");
    }
    // Zero is let through here, and LoadConfig later replaces it with the default port.
    cfg.port = static_cast<int>(it->get<int64_t>());
  }
  if (Error e = str("password", &cfg.password)) return e;
  if (Error e = boolean("include_dynamic_scenes", &cfg.include_dynamic_scenes)) return e;
  if (Error e = boolean("include_dynamic_inputs", &cfg.include_dynamic_inputs)) return e;
  if (Error e = list("scenes", &cfg.scenes)) return e;
  if (Error e = list("inputs", &cfg.inputs)) return e;
  return cfg;
}

// Fills in whatever the options leave empty, so the other methods can call dial and now and use
// home without checking them. Tests can put their own functions there.
ObsPlugin::ObsPlugin(PluginOptions options) : options_(std::move(options)) {
  if (!options_.dial) {
    // The lambda captures a copy of the client options and so does not depend on this object's
    // address.
    ObsClientOptions client = options_.client;
    options_.dial = [client](const std::string& host, int port, const std::string& password) {
      return DialObs(host, port, password, client);
    };
  }
  if (!options_.now) options_.now = [] { return std::time(nullptr); };
  if (options_.home.empty()) options_.home = HomeFolder();
}

ObsPlugin::~ObsPlugin() {
  // Waits for an operation that is still using the connection before closing it.
  std::lock_guard lock(holder_.mu);
  CloseLocked();
}

void ObsPlugin::Log(std::string_view line) const {
  if (options_.log) {
    options_.log(line);
    return;
  }
  std::string text(line);
  // The newline is added first so that the line goes out in a single write and is less likely to
  // mix with other output.
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

Config ObsPlugin::LoadConfig() {
  std::lock_guard lock(cfg_mu_);
  // The cached copy is used until ReloadConfig drops it, so the calls within one operation
  // normally read the file only once.
  if (cfg_cache_) return *cfg_cache_;
  Config cfg;
  auto text = padwire::ReadFile(options_.config_path, 1u << 20);
  // A file that cannot be read is not reported; the defaults further down apply.
  if (text.ok()) {
    struct stat st {};
    // Warns at most once per plugin object, although the file is read again for each catalog and
    // button press.
    if (!warned_permissions_ && ::stat(options_.config_path.c_str(), &st) == 0 &&
        (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
      warned_permissions_ = true;
      Log("[obs] warning: config.json is readable by other users; it may hold the OBS "
          "password (chmod 600 config.json)");
    }
    auto parsed = ParseConfig(*text);
    if (parsed.ok()) {
      cfg = std::move(*parsed);
    } else {
      // One bad value discards the whole file: with a valid host but a text as port, cfg keeps its
      // defaults for both.
      Log("[obs] config.json: " + parsed.error().message());
    }
  }
  // Applied after parsing, so these defaults cover a missing file, a rejected one, an empty host
  // and a port of 0 alike.
  if (cfg.host.empty()) cfg.host = "localhost";
  if (cfg.port == 0) cfg.port = 4455;
  cfg_cache_ = cfg;
  return cfg;
}

Config ObsPlugin::ReloadConfig() {
  {
    // The block ends the lock before LoadConfig, which takes cfg_mu_ itself.
    std::lock_guard lock(cfg_mu_);
    cfg_cache_.reset();
  }
  return LoadConfig();
}

// The caller must hold holder_.mu. The returned pointer belongs to holder_ and is valid only until
// the next CloseLocked.
padwire::Result<ObsConnection*> ObsPlugin::ConnectLocked() {
  Config cfg = LoadConfig();
  std::string addr = JoinHostPort(cfg.host, cfg.port);
  // A changed host, port or password makes the kept connection unfit, so an edited configuration
  // leads to a new dial.
  if (holder_.client && holder_.addr == addr && holder_.pass == cfg.password) {
    return holder_.client.get();
  }
  // The old connection goes first, so a failed dial leaves holder_ empty and the next call dials
  // again.
  CloseLocked();
  auto conn = options_.dial(cfg.host, cfg.port, cfg.password);
  if (!conn.ok()) return Error::Wrap("obs connect " + addr, conn.error());
  holder_.client = std::move(*conn);
  holder_.addr = addr;
  holder_.pass = cfg.password;
  return holder_.client.get();
}

void ObsPlugin::CloseLocked() {
  if (holder_.client) holder_.client->Close();
  holder_.client.reset();
  holder_.addr.clear();
  holder_.pass.clear();
}

// Runs op on the kept or a new connection. The mutex is held throughout, so operations never share
// a connection at the same time, and op must not call WithClient itself. Because op can run twice,
// it has to reset anything it collects.
padwire::Error ObsPlugin::WithClient(const Operation& op) {
  std::lock_guard lock(holder_.mu);
  auto client = ConnectLocked();
  if (!client.ok()) return client.error();
  Error first = op(**client);
  if (!first) return {};
  // A dropped or stale connection shows up as a failed request: one fresh try.
  CloseLocked();
  auto again = ConnectLocked();
  // If reconnecting fails, the error of the original request is returned and not the one from the
  // dial.
  if (!again.ok()) return first;
  return op(**again);
}

// The fixed buttons come first and do not depend on OBS; scene and input buttons follow. A list
// written in the configuration takes precedence, and OBS is asked only where that list is empty
// and the matching include option is on.
std::vector<Button> ObsPlugin::Catalog() {
  Config cfg = ReloadConfig();
  std::vector<Button> buttons = StaticButtons();
  const bool need_scenes = cfg.include_dynamic_scenes && cfg.scenes.empty();
  const bool need_inputs = cfg.include_dynamic_inputs && cfg.inputs.empty();
  std::vector<std::string> live_scenes, live_inputs;
  if (need_scenes || need_inputs) {
    Error err = WithClient([&](ObsConnection& c) -> Error {
      // Cleared on each run, as WithClient may call this a second time and names from the first
      // try would then appear twice.
      live_scenes.clear();
      live_inputs.clear();
      // The string `name_key` of each object in the reply's list `list_key`.
      auto fetch_names = [&c](const char* request, const char* list_key, const char* name_key,
                              std::vector<std::string>* out) -> Error {
        auto r = c.Request(request, nullptr);
        if (!r.ok()) return r.error();
        // A reply without the expected list counts as an empty list, not as an error.
        if (auto it = r->find(list_key); it != r->end() && it->is_array()) {
          for (const auto& s : *it) {
            if (s.is_object() && s.contains(name_key) && s[name_key].is_string()) {
              out->push_back(s[name_key].get<std::string>());
            }
          }
        }
        return {};
      };
      if (need_scenes) {
        if (Error e = fetch_names("GetSceneList", "scenes", "sceneName", &live_scenes)) return e;
      }
      if (need_inputs) {
        if (Error e = fetch_names("GetInputList", "inputs", "inputName", &live_inputs)) return e;
      }
      return {};
    });
    // A failure costs only the live buttons. Names that were fetched before it, such as scenes
    // when the input request failed, are still used below.
    if (err) Log("[obs] catalog connect: " + err.message());
  }
  // The last choice is reached only with an empty configured list and gives no buttons. All three
  // choices are existing vectors, so the reference binds without a copy.
  const std::vector<std::string>& scenes =
      !cfg.scenes.empty() ? cfg.scenes : (cfg.include_dynamic_scenes ? live_scenes : cfg.scenes);
  const std::vector<std::string>& inputs =
      !cfg.inputs.empty() ? cfg.inputs : (cfg.include_dynamic_inputs ? live_inputs : cfg.inputs);
  for (const auto& n : scenes) {
    for (auto& b : SceneButtons(n)) buttons.push_back(std::move(b));
  }
  for (const auto& n : inputs) {
    for (auto& b : InputButtons(n)) buttons.push_back(std::move(b));
  }
  return buttons;
}

padwire::Error ObsPlugin::Invoke(const std::string& /*type*/, const std::string& action,
                                 const decksdk::RawJSON& body,
                                 const decksdk::RawJSON& payload) {
  // Done before connecting, so that ConnectLocked compares the kept connection with the current
  // settings.
  ReloadConfig();
  auto [verb, suffix] = SplitAction(action);
  std::string name;
  // A name in the action wins over one in the body, and the body wins over the payload. A blank
  // suffix as in "scene.set| " counts as missing, but one with text is used untrimmed.
  if (!Trim(suffix).empty()) {
    name = suffix;
  } else if (std::string n = NameFromJSON(body); !n.empty()) {
    name = n;
  } else {
    name = NameFromJSON(payload);
  }
  std::string rec_name, rec_source, rec_path;
  DecodeParams(body, &rec_name, &rec_source, &rec_path);
  // The test is on the name alone, so a body with only a path still has the payload laid over it:
  // path "a.png" in the body and source "Cam" in the payload give both, while a path in the
  // payload would replace "a.png".
  if (rec_name.empty()) DecodeParams(payload, &rec_name, &rec_source, &rec_path);

  // The plugin's own refusals are decided before any connection: retrying them on a
  // fresh connection could never help.
  if (!KnownVerb(verb)) return Error("unknown action: " + verb);
  if (NameVerbs().count(verb) > 0 && name.empty()) return Error(verb + " requires name");
  if (verb == "screenshot.program" && !rec_path.empty()) {
    auto checked = ScreenshotPath(rec_path);
    if (!checked.ok()) return checked.error();
    // From here on the checked and resolved form is used, never the text as it was requested.
    rec_path = *checked;
  }
  return WithClient([&](ObsConnection& c) {
    return Dispatch(c, verb, name, rec_source, rec_path);
  });
}

// Maps one verb to its OBS requests on an open connection. It runs inside WithClient, so
// holder_.mu is held and an error returned here leads to one more try.
padwire::Error ObsPlugin::Dispatch(ObsConnection& c, const std::string& verb,
                                   const std::string& name, const std::string& source,
                                   const std::string& path) {
  auto send = [&](const std::string& type, nlohmann::json data) -> Error {
    // Only success or failure matters for these verbs, so the response data is dropped.
    auto r = c.Request(type, data);
    return r.ok() ? Error() : r.error();
  };
  if (NameVerbs().count(verb) > 0 && name.empty()) return Error(verb + " requires name");
  if (verb == "scene.set") return send("SetCurrentProgramScene", {{"sceneName", name}});
  if (verb == "scene.preview") return send("SetCurrentPreviewScene", {{"sceneName", name}});
  if (verb == "input.mute") {
    return send("SetInputMute", {{"inputName", name}, {"inputMuted", true}});
  }
  if (verb == "input.unmute") {
    return send("SetInputMute", {{"inputName", name}, {"inputMuted", false}});
  }
  if (verb == "input.toggle_mute") return send("ToggleInputMute", {{"inputName", name}});
  // The null data makes Request leave out "requestData".
  if (const std::string* request = SimpleRequest(verb)) return send(*request, nullptr);
  if (verb == "studio.enable" || verb == "studio.disable") {
    // The comparison supplies the flag: true for "studio.enable" and false for "studio.disable".
    return send("SetStudioModeEnabled", {{"studioModeEnabled", verb == "studio.enable"}});
  }
  if (verb == "studio.toggle") {
    // Studio mode is toggled by reading the state and then setting its opposite. A reply without a
    // boolean reads as off, so the mode is switched on.
    auto r = c.Request("GetStudioModeEnabled", nullptr);
    if (!r.ok()) return r.error();
    bool on = false;
    if (auto it = r->find("studioModeEnabled"); it != r->end() && it->is_boolean()) {
      on = it->get<bool>();
    }
    return send("SetStudioModeEnabled", {{"studioModeEnabled", !on}});
  }
  if (verb == "screenshot.program") return Screenshot(c, name, source, path);
  return Error("unknown action: " + verb);
}

padwire::Error ObsPlugin::Screenshot(ObsConnection& c, const std::string& name,
                                     const std::string& source, const std::string& path) {
  // An explicit source goes before the name, and with neither the current program scene is looked
  // up in OBS.
  std::string src = !source.empty() ? source : name;
  if (src.empty()) {
    auto r = c.Request("GetSceneList", nullptr);
    if (!r.ok()) return r.error();
    // OBS sends null while no scene is on program; that, like any other non-text, reads
    // as no scene.
    if (auto it = r->find("currentProgramSceneName"); it != r->end() && it->is_string()) {
      src = it->get<std::string>();
    }
  }
  // Stops here because a screenshot request needs a source name.
  if (src.empty()) return Error("screenshot.program: no program scene");
  std::string file = path;
  if (file.empty()) {
    std::time_t now = options_.now();
    std::tm local{};
    // The file name uses local time, and localtime_r writes to our own structure instead of a
    // shared static one.
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const std::string folder = ScreenshotFolder();
    // Two screenshots within one second get distinct names instead of overwriting.
    file = folder + "/obs-" + stamp + ".png";
    // The non-throwing form: an unreadable folder must fail in OBS, not end the plugin.
    auto taken = [this](const std::string& f) {
      std::error_code ec;
      // The last saved name counts as taken even if no file is found under it. symlink_status does
      // not follow links, so a link whose target is gone also blocks the name.
      return f == last_screenshot_ || fs::exists(fs::symlink_status(f, ec));
    };
    // The first name has no number, so the second screenshot within a second ends in "-2" and the
    // third in "-3".
    for (int n = 2; taken(file); ++n) {
      file = folder + "/obs-" + stamp + "-" + std::to_string(n) + ".png";
    }
  }
  Error err = [&]() -> Error {
    auto r = c.Request("SaveSourceScreenshot",
                       {{"sourceName", src}, {"imageFormat", "png"}, {"imageFilePath", file}});
    return r.ok() ? Error() : r.error();
  }();
  // Remembered only on success, so a failed try does not use up its name. The member needs no lock
  // of its own, as this runs under holder_.mu.
  if (!err) last_screenshot_ = file;
  return err;
}

std::string ObsPlugin::ScreenshotFolder() const {
  return (fs::path(options_.home) / "Desktop").string();
}

// A requested screenshot path may only name a file directly in the screenshot folder:
// the path comes from the phone, and OBS would write wherever it points.
padwire::Result<std::string> ObsPlugin::ScreenshotPath(const std::string& requested) {
  const std::string folder = ScreenshotFolder();
  const Error refused("screenshot.program: path must name a file in " + folder);
  fs::path p(requested);
  // Checked on the path as given, because normalising would fold the dots away: "a/../x.png" would
  // turn into "x.png" and pass.
  for (const auto& part : p) {
    if (part == "..") return refused;
  }
  // A bare "x.png" is taken as a file in the screenshot folder, while an absolute path stays as it
  // is and has to pass the comparison below.
  if (p.is_relative()) p = fs::path(folder) / p;
  p = p.lexically_normal();
  // A path that ends in a slash names no file.
  if (!p.has_filename() || p.filename() == "." ) return refused;
  std::error_code ec;
  // Both sides are resolved through links before they are compared, so the folder may be reached
  // by another route, but a subfolder or a link leading elsewhere does not match. The weak form
  // also accepts parts that do not exist yet.
  fs::path want = fs::weakly_canonical(folder, ec);
  if (ec) return refused;
  fs::path parent = fs::weakly_canonical(p.parent_path(), ec);
  if (ec || parent != want) return refused;
  // The name itself is examined without following it: a link inside the folder could point the
  // write to another place. A name that does not exist yet is accepted.
  auto status = fs::symlink_status(p, ec);
  if (!ec && (fs::is_symlink(status) || fs::is_directory(status))) return refused;
  // Built from the resolved folder, so the path sent to OBS no longer contains links that were in
  // the request.
  return (want / p.filename()).string();
}

}  // namespace obsremote
