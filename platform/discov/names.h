#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/core/error.h"

// Targets in gRPC's own naming (host:port, "dns:", "ipv4:", "ipv6:", ...).
// Host names are looked up here rather than by gRPC so that every address
// behind a name gets a connection of its own under the "p2c_ewma" choice, and
// the name is followed as peers join and leave behind it.
namespace platform::discov {

struct NativeTarget {
  enum class Kind {
    kName,    // `host` and `port`: looked up and followed
    kFixed,   // "ipv4:" / "ipv6:" lists: `addresses` as written, never changing
    kOpaque,  // left to gRPC as one channel ("unix:", a "dns:" target naming its DNS server, ...)
  };
  Kind kind = Kind::kName;
  std::string host;
  std::string port;
  std::vector<std::string> addresses;
};

// Reads a target the way gRPC does: a scheme it does not know, or none, makes
// the whole target a host name with an optional port (443 when absent).
Result<NativeTarget> ParseNativeTarget(std::string_view target);

// The IP addresses (textual, without port) a host name stands for, in the
// order given, each once.
using HostLookup = std::function<Result<std::vector<std::string>>(const std::string& host)>;

// The system resolver (getaddrinfo): blocks for as long as the resolver's own
// time-outs allow, so it runs only on a NameWatcher's thread.
Result<std::vector<std::string>> SystemLookup(const std::string& host);

struct NameOptions {
  HostLookup lookup = SystemLookup;
  // Looked up again this long after the previous lookup.
  std::chrono::milliseconds every{30000};
  // After a connection failed, or a lookup failed (then doubling up to
  // `every`), looked up again this long after the previous lookup.
  std::chrono::milliseconds soonest{1000};
};

// Follows one host name on a thread of its own, handing over "ip:port" for
// every address (a random subset of at most 32). A failed lookup is logged
// and keeps the addresses handed over before; when none were handed over yet,
// the empty list is, so that calls fail at once instead of waiting.
class NameWatcher {
 public:
  using Listener = std::function<void(const std::vector<std::string>& addresses)>;

  NameWatcher(std::string host, std::string port, NameOptions options, Listener listener);
  ~NameWatcher();

  // Asks for an early lookup (a connection failed); never blocks, and may be
  // called after the watcher is gone.
  std::function<void()> Expediter() const;

 private:
  struct Schedule;

  void Run();

  const std::string host_;
  const std::string port_;
  const NameOptions options_;
  const Listener listener_;
  std::shared_ptr<Schedule> schedule_;
  std::thread thread_;
};

}  // namespace platform::discov
