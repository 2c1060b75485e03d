#pragma once

#include <string>

#include "platform/core/error.h"

namespace platform {

// The whole content of the file at `path`; "open <path>: <reason>" when it
// cannot be opened.
Result<std::string> ReadFile(const std::string& path);

}  // namespace platform
