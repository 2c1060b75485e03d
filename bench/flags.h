#pragma once

// Command-line flags of the benchmark tools: "--name value" pairs.
#include <string>
#include <vector>

namespace bench {

// Calls `set(name, value)` for each pair; `usage` (which must not return)
// for a name without a value. `set` returns false for a name it does not know.
template <class Set>
void ForEachFlag(int argc, char** argv, void (*usage)(), Set&& set) {
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (i + 1 >= argc) {
      usage();
    }
    std::string value = argv[++i];
    if (!set(name, value)) {
      usage();
    }
  }
}

// "1,2,64" -> its parts.
inline std::vector<std::string> SplitCommas(const std::string& s) {
  std::vector<std::string> out;
  for (size_t pos = 0; pos < s.size();) {
    size_t comma = s.find(',', pos);
    out.push_back(s.substr(pos, comma - pos));
    pos = comma == std::string::npos ? s.size() : comma + 1;
  }
  return out;
}

// The load both tools put on their peer: for how long, at which thread counts.
struct Load {
  double seconds = 3;
  std::vector<int> threads;

  // Takes "--seconds" and "--threads"; false for other flags.
  bool Set(const std::string& flag, const std::string& value) {
    if (flag == "--seconds") {
      seconds = std::stod(value);
    } else if (flag == "--threads") {
      threads.clear();
      for (const auto& n : SplitCommas(value)) {
        threads.push_back(std::stoi(n));
      }
    } else {
      return false;
    }
    return true;
  }
};

}  // namespace bench
