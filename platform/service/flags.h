#pragma once

#include <string>
#include <vector>

// The command line: one string option -f with a default and a help text, in
// the usual single/double hyphen, "-f value" / "-f=value" syntax.
namespace platform::service {

struct FlagResult {
  std::string config_path;
  int exit_code = -1;  // >= 0: the process must exit with it
  std::string output;  // text for standard error when exiting
};

FlagResult ParseFlags(const std::vector<std::string>& argv, const std::string& default_path);

}  // namespace platform::service
