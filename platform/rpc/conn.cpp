/*
 * Turns a dial target into a Conn. Resolve parses the target and hands it to the resolver
 * registered for its scheme, where the direct scheme is built in. It refuses the kEtcdScheme,
 * kDiscovScheme and kK8sScheme schemes when nothing is registered for them, and otherwise makes a
 * single-address channel set. ChannelSet keeps one gRPC channel per address and picks one at
 * random for each call, preferring ready ones. The resolver table is one process-wide map behind a
 * shared mutex, so registrations and lookups may run concurrently.
 */
#include "platform/rpc/conn.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>

#include "platform/rpc/status.h"

namespace platform::rpc {
namespace {

// One generator per thread, seeded once, so picks and shuffles take no lock.
std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

class ChannelSet : public Conn {
 public:
  ChannelSet(const std::vector<std::string>& addresses, const grpc::ChannelArguments& args) {
    for (const auto& a : addresses) {
      channels_.push_back(grpc::CreateCustomChannel(a, grpc::InsecureChannelCredentials(), args));
    }
  }

  // GetState(true) also asks each idle channel to connect. Each round sleeps 10 ms or the time
  // left; a deadline already passed gives exactly one pass.
  bool WaitForReady(Clock::time_point deadline) override {
    // Start-up only: a short poll keeps every channel's progress visible
    // without leaving state watchers behind on a completion queue.
    while (true) {
      for (const auto& ch : channels_) {
        if (ch->GetState(true) == GRPC_CHANNEL_READY) {
          return true;
        }
      }
      auto now = Clock::now();
      if (now >= deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(10)));
    }
  }

  // Ready channels first, then idle or connecting ones, and failing as a last resort, so the call
  // still goes out and gRPC reports why. For example, with states READY, CONNECTING and
  // TRANSIENT_FAILURE, index 0 is always taken.
  Result<Picked> Pick(const ContextPtr&) override {
    if (channels_.empty()) {
      return NewStatusError(kUnavailable, "no peer addresses to call");
    }
    std::vector<size_t> ready, usable;
    for (size_t i = 0; i < channels_.size(); ++i) {
      auto state = channels_[i]->GetState(true);
      if (state == GRPC_CHANNEL_READY) {
        ready.push_back(i);
      } else if (state != GRPC_CHANNEL_TRANSIENT_FAILURE && state != GRPC_CHANNEL_SHUTDOWN) {
        usable.push_back(i);
      }
    }
    const auto& from = !ready.empty() ? ready : usable;
    size_t index = 0;
    if (!from.empty()) {
      index = from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(Rng())];
    } else {
      index = std::uniform_int_distribution<size_t>(0, channels_.size() - 1)(Rng());
    }
    // No done callback, so Send gives this connection no per-call feedback.
    return Picked{channels_[index], nullptr};
  }

 private:
  std::vector<std::shared_ptr<grpc::Channel>> channels_;
};

class ResolverRegistry {
 public:
  ResolverRegistry() {
    resolvers_[std::string(kDirectScheme)] = [](const std::string&, const ParsedTarget& parsed,
                                                const grpc::ChannelArguments& args) -> Result<std::shared_ptr<Conn>> {
      return NewChannelSet(DirectAddresses(parsed.endpoint), args);
    };
  }

  void Register(const std::string& scheme, Resolver r) {
    std::unique_lock<std::shared_mutex> lock(mu_);
    resolvers_[scheme] = std::move(r);
  }

  Resolver Find(const std::string& scheme) {
    std::shared_lock<std::shared_mutex> lock(mu_);
    auto it = resolvers_.find(scheme);
    // Returns a copy, so the resolver runs after the shared lock is released.
    return it == resolvers_.end() ? nullptr : it->second;
  }

 private:
  std::shared_mutex mu_;
  std::map<std::string, Resolver> resolvers_;
};

ResolverRegistry& Registry() {
  static ResolverRegistry r;
  return r;
}

}  // namespace

void RegisterResolver(const std::string& scheme, Resolver resolver) { Registry().Register(scheme, std::move(resolver)); }

Result<std::shared_ptr<Conn>> Resolve(const std::string& target, const grpc::ChannelArguments& args) {
  ParsedTarget parsed = ParseTarget(target);
  if (Resolver r = Registry().Find(parsed.scheme)) {
    return r(target, parsed, args);
  }
  if (parsed.scheme == kEtcdScheme || parsed.scheme == kDiscovScheme || parsed.scheme == kK8sScheme) {
    return NewError("no resolver registered for scheme " + Quote(parsed.scheme));
  }
  // gRPC's own resolvers: a target without a scheme is a single address.
  std::vector<std::string> one{target};
  return NewChannelSet(one, args);
}

std::shared_ptr<Conn> NewChannelSet(const std::vector<std::string>& addresses, const grpc::ChannelArguments& args) {
  return std::make_shared<ChannelSet>(addresses, args);
}

// Splits on commas, dropping empty pieces, then shuffles and keeps at most `limit`. For example,
// "a,,b," gives a and b in random order; the pass at pos == size covers a trailing empty piece.
std::vector<std::string> DirectAddresses(std::string_view endpoint, size_t limit) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= endpoint.size()) {
    size_t comma = endpoint.find(',', pos);
    if (comma == std::string_view::npos) {
      comma = endpoint.size();
    }
    if (comma > pos) {
      out.emplace_back(endpoint.substr(pos, comma - pos));
    }
    pos = comma + 1;
  }
  std::shuffle(out.begin(), out.end(), Rng());
  if (out.size() > limit) {
    out.resize(limit);
  }
  return out;
}

}  // namespace platform::rpc
