// File helpers shared by the key store and the grants file.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "firmware/base/error.h"

namespace padwire::clientauth {

// The folder of `path` ("." for a bare name).
std::string DirOf(const std::string& path);

// Writes `doc` compactly (invalid UTF-8 replaced) through WriteFileAtomic, mode 0600.
Error WriteJsonFile(const std::string& path, const nlohmann::json& doc);

}  // namespace padwire::clientauth
