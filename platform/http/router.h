#pragma once

#include <array>
#include <boost/container/small_vector.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/error.h"

namespace platform::http {

using Params = std::vector<std::pair<std::string, std::string>>;

// Lexical cleaning of a URL path: repeated slashes collapse, "." and ".."
// segments are resolved, a trailing slash is dropped; the root stays "/".
std::string CleanPath(std::string_view path);
// The methods a route may be registered for.
inline constexpr std::array<std::string_view, 7> kRouteMethods = {"DELETE", "GET",  "HEAD", "OPTIONS",
                                                                  "PATCH",  "POST", "PUT"};
bool IsRouteMethod(std::string_view method);
// The segments of a cleaned path ("/" has none); an API path's few fit in
// place.
using Segments = boost::container::small_vector<std::string_view, 8>;
Segments SplitPath(std::string_view cleaned);

// Routes per method in segment trees. A route segment ":name" matches any one
// path segment and binds it to `name`; at each level literal children are
// tried before parameter children, backtracking when a branch fails.
// Routes are added before serving starts; lookups may then run concurrently.
template <class T>
class Router {
 public:
  enum class Outcome { kFound, kMethodNotAllowed, kNotFound };

  struct Lookup {
    Outcome outcome = Outcome::kNotFound;
    const T* value = nullptr;
    Params params;
    std::string pattern;  // the path as registered
    std::string allow;    // kMethodNotAllowed: the matching methods, ", "-joined
  };

  Error Add(std::string_view method, std::string_view path, T value) {
    if (!IsRouteMethod(method)) {
      return NewError("not a valid http method");
    }
    if (path.empty() || path.front() != '/') {
      return NewError("path must begin with '/'");
    }
    Node* node = &TreeFor(method);
    std::string cleaned = CleanPath(path);
    for (std::string_view seg : SplitPath(cleaned)) {
      node = seg.front() == ':' ? node->ParamChild(seg.substr(1)) : node->LiteralChild(seg);
    }
    if (node->value) {
      return NewError("duplicated item for " + std::string(path));
    }
    node->value.emplace(std::move(value));
    node->pattern = std::string(path);
    return OkError();
  }

  // `path` is the percent-decoded request path; it is cleaned here.
  Lookup Find(std::string_view method, std::string_view path) const {
    Lookup out;
    std::string cleaned = CleanPath(path);
    auto segs = SplitPath(cleaned);
    for (const auto& [m, root] : trees_) {
      if (m != method) {
        continue;
      }
      if (const Node* hit = Match(*root, segs, 0, &out.params)) {
        out.outcome = Outcome::kFound;
        out.value = &*hit->value;
        out.pattern = hit->pattern;
        return out;
      }
    }
    out.params.clear();
    for (const auto& [m, root] : trees_) {
      Params scratch;
      if (m != method && Match(*root, segs, 0, &scratch)) {
        if (!out.allow.empty()) {
          out.allow += ", ";
        }
        out.allow += m;
      }
    }
    if (!out.allow.empty()) {
      out.outcome = Outcome::kMethodNotAllowed;
    }
    return out;
  }

 private:
  struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
    std::vector<std::pair<std::string, std::unique_ptr<Node>>> params;  // registration order
    std::optional<T> value;
    std::string pattern;

    Node* LiteralChild(std::string_view seg) {
      auto it = literals.find(seg);
      if (it == literals.end()) {
        it = literals.emplace(std::string(seg), std::make_unique<Node>()).first;
      }
      return it->second.get();
    }
    Node* ParamChild(std::string_view name) {
      for (auto& [n, child] : params) {
        if (n == name) {
          return child.get();
        }
      }
      params.emplace_back(std::string(name), std::make_unique<Node>());
      return params.back().second.get();
    }
  };

  Node& TreeFor(std::string_view method) {
    for (auto& [m, root] : trees_) {
      if (m == method) {
        return *root;
      }
    }
    trees_.emplace_back(std::string(method), std::make_unique<Node>());
    return *trees_.back().second;
  }

  static const Node* Match(const Node& node, const Segments& segs, size_t i, Params* params) {
    if (i == segs.size()) {
      return node.value ? &node : nullptr;
    }
    if (auto it = node.literals.find(segs[i]); it != node.literals.end()) {
      if (const Node* hit = Match(*it->second, segs, i + 1, params)) {
        return hit;
      }
    }
    for (const auto& [name, child] : node.params) {
      params->emplace_back(name, std::string(segs[i]));
      if (const Node* hit = Match(*child, segs, i + 1, params)) {
        return hit;
      }
      params->pop_back();
    }
    return nullptr;
  }

  std::vector<std::pair<std::string, std::unique_ptr<Node>>> trees_;  // method registration order
};

}  // namespace platform::http
