/*
 * Reads the whole file at `path` in binary mode into a string, or returns an error naming the path
 * and errno's reason.
 */
#include "platform/core/file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace platform {

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return NewError("open " + path + ": " + std::strerror(errno));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace platform
