/*
 * Parses the command line by hand for its one option, -f. It fills a FlagResult whose exit code
 * stays -1 unless the caller must exit: 0 with the usage text for -h or -help, and 2 with a
 * message and the usage for any error.
 */
#include "platform/service/flags.h"

#include "platform/core/text.h"

namespace platform::service {
namespace {

std::string Usage(const std::string& argv0, const std::string& default_path) {
  return "Usage of " + argv0 + ":\n  -f string\n    \tthe config file (default " + Quote(default_path) + ")\n";
}

}  // namespace

FlagResult ParseFlags(const std::vector<std::string>& argv, const std::string& default_path) {
  FlagResult r;
  r.config_path = default_path;
  // An empty argv still yields a usage line, naming "action".
  const std::string argv0 = argv.empty() ? "action" : argv[0];
  auto fail = [&](const std::string& msg) {
    r.exit_code = 2;
    r.output = msg + "\n" + Usage(argv0, default_path);
    return r;
  };
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    // Options end at the first argument that is not a flag; "-" alone also counts as an argument.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends the options
    size_t hyphens = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" terminates the options
      hyphens = 2;
    }
    std::string name = arg.substr(hyphens);
    // Rejects forms such as "---f" or "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    std::string value;
    bool has_value = false;
    // "-f=" sets an empty path, since the value after '=' is taken as given.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    // Help wins even after a valid -f, and parsing stops there.
    if (name == "h" || name == "help") {
      r.exit_code = 0;
      r.output = Usage(argv0, default_path);
      return r;
    }
    if (name != "f") return fail("flag provided but not defined: -" + name);
    if (!has_value) {
      if (i + 1 >= argv.size()) return fail("flag needs an argument: -" + name);
      // "-f value" consumes the next argument whatever it looks like.
      value = argv[++i];
    }
    // A repeated -f keeps the last value.
    r.config_path = value;
  }
  return r;
}

}  // namespace platform::service
