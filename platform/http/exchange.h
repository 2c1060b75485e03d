#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/context.h"
#include "platform/http/body.h"

// The request/response pair that travels through the request chain, and the
// shape of a chain stage. Independent of the network library so that stages
// and handlers compile and test without it.
namespace platform::http {

class Headers {
 public:
  // Case-insensitive lookup of the first value.
  std::optional<std::string_view> Get(std::string_view name) const;
  std::string GetOr(std::string_view name, std::string_view fallback = {}) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  void Set(std::string name, std::string value);  // replaces every value
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  void Reserve(size_t n) { items_.reserve(n); }
  const std::vector<std::pair<std::string, std::string>>& All() const { return items_; }
  // Hands the headers over, leaving none.
  std::vector<std::pair<std::string, std::string>> Take() { return std::exchange(items_, {}); }
  void Clear() { items_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

struct Request {
  std::string method;
  std::string uri;        // request target as received (path and query)
  std::string path;       // percent-decoded path, not yet cleaned
  std::string raw_query;  // text after '?', undecoded
  int version = 11;       // 10 or 11
  Headers headers;
  std::string body;                        // the body as read (after gunzip once that stage ran)
  std::optional<uint64_t> content_length;  // declared Content-Length, if any
  bool body_unread = false;                // declared body too large: not read by the server
  std::string remote_addr;                 // peer "host:port"
  bool tls = false;
  std::vector<std::pair<std::string, std::string>> params;  // bound path parameters
  std::string route_method;                                 // route pattern that matched, e.g. "GET"
  std::string route_path;                                   // e.g. "/from/:name"
};

// Buffered response. The first status written wins; writing body bytes
// without a status implies 200.
struct Response {
  int status = 0;
  Headers headers;
  Body body;

  bool HeaderWritten() const { return status != 0; }
  void WriteHeader(int code) {
    if (status == 0) status = code;
  }
  void Write(std::string_view bytes) {
    if (status == 0) status = 200;
    body.append(bytes);
  }
  int StatusOr200() const { return status == 0 ? 200 : status; }
};

// What the stages of one exchange keep from passing a request on until its
// completion runs, freed with the exchange. A stage's completion then holds
// only pointers, which std::function stores in place: passing a request
// through the chain costs no allocation per stage. Objects are made one
// after the other as the request travels inwards, never concurrently.
class StageStates {
 public:
  StageStates() = default;
  StageStates(const StageStates&) = delete;
  StageStates& operator=(const StageStates&) = delete;
  ~StageStates();

  template <class T, class... Args>
  T& Make(Args&&... args) {
    Held<T>* held;
    if (void* at = Reserve(sizeof(Held<T>), alignof(Held<T>))) {
      held = new (at) Held<T>(std::forward<Args>(args)...);
    } else {
      held = new Held<T>(std::forward<Args>(args)...);
      held->on_heap = true;
    }
    held->prev = last_;
    last_ = held;
    return held->value;
  }

 private:
  struct Node {
    virtual ~Node() = default;
    Node* prev = nullptr;
    bool on_heap = false;
  };
  template <class T>
  struct Held final : Node {
    template <class... Args>
    explicit Held(Args&&... args) : value{std::forward<Args>(args)...} {}
    T value;
  };

  // Room in the inline buffer, or nullptr once it is used up.
  void* Reserve(size_t size, size_t align);

  // Enough for the states of the whole default chain.
  alignas(std::max_align_t) std::byte inline_[640];
  size_t used_ = 0;
  Node* last_ = nullptr;
};

// One request in flight.
struct Exchange {
  Exchange() = default;
  // `started`: when the request's first byte arrived.
  explicit Exchange(Clock::time_point started) : start(started) {}

  std::shared_ptr<Request> req;
  Response resp;
  ContextPtr ctx;                     // cancellation, deadline, trace
  std::function<void(Error)> cancel;  // cancels ctx (client gone, timeout)
  Clock::time_point start = Clock::now();
  // The first bytes of the body as the handler read it (for request dumps).
  std::string body_seen;
  StageStates states;
};

using ExchangePtr = std::shared_ptr<Exchange>;
// Completion of a stage: a null pointer, or the exception that escaped.
using Done = std::function<void(std::exception_ptr)>;
using Next = std::function<void(const ExchangePtr&, Done)>;

// A stage of the request chain: one hook with an explicit next. A stage that
// rejects answers without calling next. Done may be called on another thread;
// whoever calls a Next keeps the exchange until its Done has been called (the
// stages' completions refer to it without owning it).
class Stage {
 public:
  virtual ~Stage() = default;
  virtual std::string_view Name() const = 0;
  virtual void Handle(const ExchangePtr& ex, const Next& next, Done done) = 0;
};

// A route's handler: synchronous; unless its route says otherwise it runs on a
// fiber and may wait for the database or the Action service (bounded by
// ex.ctx's deadline).
using RouteHandler = std::function<void(Exchange& ex)>;

struct Route {
  std::string method;
  std::string path;
  RouteHandler handler;
  // False for a handler that never waits on anything: it runs on the I/O
  // thread's own stack, sparing the fiber and its route's queue.
  bool blocking = true;
};

}  // namespace platform::http

namespace platform::http {

// What RegisterHandlers adds its routes to (the REST host).
class RouteRegistry {
 public:
  virtual ~RouteRegistry() = default;
  virtual void AddRoutes(std::vector<Route> routes) = 0;
};

}  // namespace platform::http
