/*
 * Keeps a process-wide table of resolvers keyed by target scheme, plus one fallback resolver, and
 * turns a dial target into a Conn by parsing its scheme and calling the matching resolver.
 * Registration takes the writer side of a shared mutex and lookups take the reader side, so
 * several targets can resolve at once. Helpers pick a random subset of addresses for resolvers,
 * and split "direct" endpoint lists at commas first.
 */
#include "platform/transport/conn.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>

namespace platform::rpc {
namespace {

std::mt19937_64& Rng() {
  // Each thread has its own generator, seeded once from random_device, so shuffles on different
  // threads share no state and need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

class ResolverRegistry {
 public:
  void Register(const std::string& scheme, Resolver r) {
    std::unique_lock<std::shared_mutex> lock(mu_);
    resolvers_[scheme] = std::move(r);
  }

  void RegisterDefault(Resolver r) {
    std::unique_lock<std::shared_mutex> lock(mu_);
    default_ = std::move(r);
  }

  Resolver Find(const std::string& scheme) {
    std::shared_lock<std::shared_mutex> lock(mu_);
    auto it = resolvers_.find(scheme);
    // Returns a copy of the function, so the caller runs the resolver after the shared lock has
    // been released.
    return it == resolvers_.end() ? nullptr : it->second;
  }

  Resolver Default() {
    std::shared_lock<std::shared_mutex> lock(mu_);
    return default_;
  }

 private:
  std::shared_mutex mu_;
  std::map<std::string, Resolver> resolvers_;
  Resolver default_;
};

ResolverRegistry& Registry() {
  static ResolverRegistry r;
  return r;
}

}  // namespace

void RegisterResolver(const std::string& scheme, Resolver resolver) {
  Registry().Register(scheme, std::move(resolver));
}

void RegisterDefaultResolver(Resolver resolver) {
  Registry().RegisterDefault(std::move(resolver));
}

Result<std::shared_ptr<Conn>> Resolve(const std::string& target, const grpc::ChannelArguments& args) {
  ParsedTarget parsed = ParseTarget(target);
  if (Resolver r = Registry().Find(parsed.scheme)) {
    return r(target, parsed, args);
  }
  // Discovery schemes never fall through to the default resolver: without a resolver of their own
  // they fail with a scheme error.
  if (parsed.scheme == kEtcdScheme || parsed.scheme == kDiscovScheme || parsed.scheme == kK8sScheme) {
    return NewError("no resolver registered for scheme " + Quote(parsed.scheme));
  }
  if (Resolver r = Registry().Default()) {
    return r(target, parsed, args);
  }
  return NewError("no resolver registered for target " + Quote(target));
}

std::vector<std::string> RandomSubset(std::vector<std::string> addresses, size_t limit) {
  // Shuffling before truncating makes the kept addresses a random pick; for example, 40 addresses
  // with limit 32 keep a random 32.
  std::shuffle(addresses.begin(), addresses.end(), Rng());
  if (addresses.size() > limit) {
    addresses.resize(limit);
  }
  return addresses;
}

std::vector<std::string> DirectAddresses(std::string_view endpoint, size_t limit) {
  std::vector<std::string> out;
  size_t pos = 0;
  // The `<=` lets the piece after the last comma be read. For example, ",a:1,,b:2," gives the
  // pieces "", "a:1", "", "b:2" and "", and only the two non-empty ones are kept.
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
  return RandomSubset(std::move(out), limit);
}

}  // namespace platform::rpc
