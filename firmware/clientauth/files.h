// File helpers shared by the key store and the grants file.
#pragma once

#include <optional>
#include <string>

#include "firmware/base/error.h"

namespace padwire::clientauth {

// Missing means "nothing stored"; any other failure is an error, so that an unreadable
// file never looks like an empty one.
Result<std::optional<std::string>> ReadOptionalFile(const std::string& path);
std::string DirOf(const std::string& path);

}  // namespace padwire::clientauth
