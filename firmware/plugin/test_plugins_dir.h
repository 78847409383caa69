// Test helper: a temporary plugins folder with plugins that run the fake plugin
// program, and the approvals file beside it.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "firmware/base/test_process_home.h"
#include "firmware/plugin/digest.h"

namespace padwire::plugin::testing {

class TestPluginsDir {
 public:
  TestPluginsDir() {
    root_ = padwire::testing::MakeTempFolder("padwire-plugins-");
    plugins_ = root_ + "/plugins";
    std::filesystem::create_directories(plugins_);
  }
  ~TestPluginsDir() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  const std::string& root() const { return root_; }
  const std::string& plugins() const { return plugins_; }
  std::string Folder(const std::string& id) const { return plugins_ + "/" + id; }

  static void Write(const std::string& path, const std::string& text, bool exec = false) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << text;
    if (exec) ::chmod(path.c_str(), 0755);
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // A plugin folder whose entrypoint "run" starts the fake plugin in `mode`. `extra`
  // keys are merged into a minimal valid manifest.
  void AddPlugin(const std::string& id, const std::string& mode,
                 const nlohmann::json& extra = nlohmann::json::object()) {
    nlohmann::json m = {{"api_version", 2}, {"permissions", nlohmann::json::array()},
                        {"id", id},          {"name", id},
                        {"entrypoint", "run"}, {"version", "1.0.0"},
                        {"files", nlohmann::json::array()}};
    m.update(extra);
    Write(Folder(id) + "/manifest.json", m.dump(2));
    Write(Folder(id) + "/run",
          std::string("#!/bin/sh\nexec '") + PADWIRE_FAKE_PLUGIN + "' " + mode + "\n", true);
  }

  // Approves the plugin as it is on disk now.
  void Approve(const std::string& id, const std::vector<std::string>& permissions = {}) {
    nlohmann::json manifest = nlohmann::json::parse(Read(Folder(id) + "/manifest.json"));
    auto digest = PackageDigest(Folder(id), manifest.value("entrypoint", ""),
                                manifest.value("config", ""),
                                manifest.contains("files") && manifest["files"].is_array()
                                    ? manifest["files"].get<std::vector<std::string>>()
                                    : std::vector<std::string>{});
    grants_[id] = {{"digest", digest.ok() ? *digest : "unavailable"},
                   {"permissions", permissions}};
    Write(root_ + "/plugin-grants.json", grants_.dump(2));
  }

  // Takes the plugin's approval back, as the user withdrawing it in the app does.
  void Withdraw(const std::string& id) {
    grants_.erase(id);
    Write(root_ + "/plugin-grants.json", grants_.dump(2));
  }

 private:
  std::string root_;
  std::string plugins_;
  nlohmann::json grants_ = nlohmann::json::object();
};

// A small valid contract with one method "say" and one topic "tick".
inline nlohmann::json EchoContract(const std::string& id, const std::string& version = "1.0.0") {
  const std::string perm = id + ".use";
  nlohmann::json say = {{"type", "object"},
                        {"properties", {{"text", {{"type", "string"}}}}},
                        {"required", {"text"}},
                        {"additionalProperties", false}};
  return {{"id", id},
          {"version", version},
          {"permissions", {{perm, "Use " + id}}},
          {"groups", nlohmann::json::object()},
          {"types", {{"Say", say}}},
          {"methods", {{"say", {{"request", "Say"}, {"result", "Say"}, {"permissions", {perm}}}}}},
          {"topics", {{"tick", {{"type", "Say"}, {"permissions", {perm}}}}}}};
}

}  // namespace padwire::plugin::testing
