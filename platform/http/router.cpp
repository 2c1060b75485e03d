/*
 * Path helpers used by Router: CleanPath normalises a request or route path, returning a plain
 * copy when IsClean finds nothing to change, and SplitPath cuts a cleaned path into views over it,
 * so the cleaned string must outlive its segments.
 */
#include "platform/http/router.h"

namespace platform::http {

namespace {

// Nearly every request path is clean already: "/" followed by segments that
// are neither empty, "." nor "..".
bool IsClean(std::string_view path) {
  if (path.empty() || path.front() != '/') {
    return false;
  }
  if (path.size() == 1) {
    return true;
  }
  size_t start = 1;
  // i runs one past the end so the last segment is checked too; a trailing slash yields an empty
  // last segment and so counts as unclean.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') {
      continue;
    }
    std::string_view seg = path.substr(start, i - start);
    if (seg.empty() || seg == "." || seg == "..") {
      return false;
    }
    start = i + 1;
  }
  return true;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (IsClean(path)) {
    return std::string(path);
  }
  std::vector<std::string_view> kept;
  size_t i = 0;
  // i may reach path.size(), giving an empty last segment that is skipped; a path with no leading
  // slash such as "a/b" still comes out as "/a/b".
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) {
      j = path.size();
    }
    std::string_view seg = path.substr(i, j - i);
    // A ".." at the root is dropped, so "/../a" cleans to "/a".
    if (seg == "..") {
      if (!kept.empty()) {
        kept.pop_back();
      }
    } else if (!seg.empty() && seg != ".") {
      kept.push_back(seg);
    }
    i = j + 1;
  }
  if (kept.empty()) {
    return "/";
  }
  std::string out;
  for (auto seg : kept) {
    out += '/';
    out += seg;
  }
  return out;
}

bool IsRouteMethod(std::string_view method) {
  for (auto m : kRouteMethods) {
    if (m == method) {
      return true;
    }
  }
  return false;
}

Segments SplitPath(std::string_view cleaned) {
  Segments segs;
  // Starts after the leading '/', so "/" gives no segments and "/a/b" gives "a" and "b".
  size_t i = 1;
  while (i < cleaned.size()) {
    size_t j = cleaned.find('/', i);
    if (j == std::string_view::npos) {
      j = cleaned.size();
    }
    segs.push_back(cleaned.substr(i, j - i));
    i = j + 1;
  }
  return segs;
}

}  // namespace platform::http
