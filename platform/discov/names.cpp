/*
 * Reads gRPC-style targets and follows host names by repeated lookup. ParseNativeTarget sends
 * "ipv4:"/"ipv6:" lists to the fixed kind. It sends "dns:" targets with an empty authority, and
 * targets with no scheme or an unknown one, to NameTarget's host and port split. Listed opaque
 * schemes and "dns:" targets naming a server go to Opaque. NameWatcher's thread looks up, turns
 * each IP into "ip:port" and hands over lists that changed. That thread, the destructor and every
 * Expediter closure meet only in the shared Schedule.
 */
#include "platform/discov/names.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/core/context.h"
#include "platform/core/text.h"
#include "platform/log/log.h"
#include "platform/transport/conn.h"

namespace platform::discov {
namespace {

// Schemes whose resolution stays with gRPC: nothing behind them to balance
// over, or a resolver this process cannot stand in for.
constexpr std::string_view kOpaqueSchemes[] = {"unix", "unix-abstract", "vsock", "xds", "google-c2p"};

constexpr std::string_view kDefaultPort = "443";

// The scheme of an RFC 3986 URI, or empty when `target` does not start with one.
std::string_view SchemeOf(std::string_view target) {
  size_t colon = target.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(target[0]))) {
    return {};
  }
  for (size_t i = 1; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(target[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') {
      return {};
    }
  }
  return target.substr(0, colon);
}

// `target` only feeds the error texts. An unbracketed name splits only at a sole colon:
// "peers.ns:9000" gives "peers.ns" and "9000", while "::1" stays whole as the host. A bracketed
// host may be followed only by ":port". An empty port, as in "host:" or "[::1]:", becomes
// kDefaultPort.
Result<NativeTarget> NameTarget(std::string_view target, std::string_view name) {
  NativeTarget t;
  std::string_view port;
  if (!name.empty() && name.front() == '[') {
    size_t close = name.find(']');
    if (close == std::string_view::npos) {
      return NewError("unterminated IPv6 address in target " + Quote(target));
    }
    t.host = std::string(name.substr(1, close - 1));
    std::string_view after = name.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        return NewError("bad address in target " + Quote(target));
      }
      port = after.substr(1);
    }
  } else {
    size_t colon = name.find(':');
    if (colon != std::string_view::npos && name.find(':', colon + 1) == std::string_view::npos) {
      t.host = std::string(name.substr(0, colon));
      port = name.substr(colon + 1);
    } else {
      // No colon, or a bare IPv6 address: no port.
      t.host = std::string(name);
    }
  }
  if (t.host.empty()) {
    return NewError("no host in target " + Quote(target));
  }
  if (port.empty()) {
    port = kDefaultPort;
  }
  if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return NewError("bad port in target " + Quote(target));
  }
  t.port = std::string(port);
  return t;
}

NativeTarget Opaque(std::string_view target) {
  NativeTarget t;
  t.kind = NativeTarget::Kind::kOpaque;
  t.addresses.emplace_back(target);
  return t;
}

std::string WithPort(const std::string& ip, const std::string& port) {
  return ip.find(':') == std::string::npos ? ip + ":" + port : "[" + ip + "]:" + port;
}

}  // namespace

Result<NativeTarget> ParseNativeTarget(std::string_view target) {
  std::string_view scheme = SchemeOf(target);
  std::string_view rest = target.substr(scheme.empty() ? 0 : scheme.size() + 1);
  if (scheme == "ipv4" || scheme == "ipv6") {
    NativeTarget t;
    t.kind = NativeTarget::Kind::kFixed;
    t.addresses = rpc::DirectAddresses(rest);
    if (t.addresses.empty()) {
      return NewError("no address in target " + Quote(target));
    }
    return t;
  }
  if (scheme == "dns") {
    if (rest.substr(0, 2) == "//") {
      size_t slash = rest.find('/', 2);
      if (slash != 2) {
        // A DNS server of its own: only gRPC's resolver can ask it.
        return Opaque(target);
      }
      rest.remove_prefix(3);
    } else if (!rest.empty() && rest.front() == '/') {
      rest.remove_prefix(1);
    }
    return NameTarget(target, rest);
  }
  if (std::find(std::begin(kOpaqueSchemes), std::end(kOpaqueSchemes), scheme) != std::end(kOpaqueSchemes)) {
    return Opaque(target);
  }
  // Like gRPC: an unknown scheme ("localhost:8080" has one) is part of the name.
  return NameTarget(target, target);
}

// Asking for stream sockets keeps getaddrinfo from repeating each address once per socket type. A
// successful lookup may still give an empty list, which NameWatcher::Run treats as a failure.
Result<std::vector<std::string>> SystemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    return NewError("lookup " + host + ": " + (rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc)));
  }
  std::vector<std::string> ips;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (a->ai_family == AF_INET) {
      raw = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    } else if (a->ai_family == AF_INET6) {
      raw = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
    }
    // Repeated addresses are kept once, at their first position, so the resolver's order survives.
    if (raw != nullptr && ::inet_ntop(a->ai_family, raw, text, sizeof text) != nullptr &&
        std::find(ips.begin(), ips.end(), text) == ips.end()) {
      ips.emplace_back(text);
    }
  }
  ::freeaddrinfo(found);
  return ips;
}

// `stopping` is raised only by the destructor. `expedite` is raised by Expediter closures and
// cleared by Run before each lookup.
struct NameWatcher::Schedule {
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  bool expedite = false;
};

NameWatcher::NameWatcher(std::string host, std::string port, NameOptions options, Listener listener)
    : host_(std::move(host)),
      port_(std::move(port)),
      options_(std::move(options)),
      listener_(std::move(listener)),
      schedule_(std::make_shared<Schedule>()) {
  thread_ = std::thread([this] { Run(); });
}

// The flag is raised under the mutex so Run cannot check it and then sleep past the notification.
// join may wait out a lookup in progress.
NameWatcher::~NameWatcher() {
  {
    std::lock_guard<std::mutex> lock(schedule_->mu);
    schedule_->stopping = true;
  }
  schedule_->cv.notify_all();
  thread_.join();
}

std::function<void()> NameWatcher::Expediter() const {
  // The closure keeps no Schedule alive. Once the watcher is destroyed, lock fails and the call
  // does nothing.
  return [weak = std::weak_ptr<Schedule>(schedule_)] {
    if (auto s = weak.lock()) {
      {
        std::lock_guard<std::mutex> lock(s->mu);
        s->expedite = true;
      }
      s->cv.notify_all();
    }
  };
}

void NameWatcher::Run() {
  Schedule& s = *schedule_;
  // Every address of the last hand-over, sorted: an unchanged name hands
  // nothing over, which would reorder the connections and restart the
  // balancer's figures.
  std::optional<std::vector<std::string>> handed;
  // Back-off after failed lookups: with soonest 1 s and every 30 s, the waits run 1, 2, 4, 8, 16,
  // then 30 s each.
  auto retry = options_.soonest;
  while (true) {
    {
      std::lock_guard<std::mutex> lock(s.mu);
      // A request arriving during the lookup stays raised and shortens the wait that follows it.
      s.expedite = false;
    }
    auto looked = Clock::now();
    auto ips = options_.lookup(host_);
    auto wait = options_.every;
    if (ips.ok() && !ips.value().empty()) {
      std::vector<std::string> addresses;
      for (const auto& ip : ips.value()) {
        addresses.push_back(WithPort(ip, port_));
      }
      std::sort(addresses.begin(), addresses.end());
      // An empty `handed` differs from any list, so the first good lookup always hands over.
      // `handed` keeps the whole sorted list; the listener gets rpc::RandomSubset of it.
      if (handed != addresses) {
        handed = addresses;
        listener_(rpc::RandomSubset(std::move(addresses)));
      }
      retry = options_.soonest;
    } else {
      logx::Error("resolver of " + host_ + ": " + (ips.ok() ? "no addresses" : ErrorText(ips.error())));
      // After this `handed` holds an empty list. Later failures then send nothing, and the next
      // good lookup differs from it and is handed over.
      if (!handed) {
        handed.emplace();
        listener_({});
      }
      wait = retry;
      retry = std::min(retry * 2, options_.every);
    }

    std::unique_lock<std::mutex> lock(s.mu);
    // Waits count from the lookup's start. An expedite request pulls `due` to `soonest` after that
    // start: with every 30 s and soonest 1 s, a request 5 s in makes `due` already past, and the
    // next lookup starts at once.
    auto due = looked + wait;
    while (!s.stopping) {
      if (s.expedite) {
        due = std::min(due, looked + options_.soonest);
      }
      if (Clock::now() >= due) {
        break;
      }
      s.cv.wait_until(lock, due);
    }
    if (s.stopping) {
      return;
    }
  }
}

}  // namespace platform::discov
