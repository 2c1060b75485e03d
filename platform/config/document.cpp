/*
 * Implements the shared document model: Value factories, member lookup by exact or case-folded
 * key, kind names for messages, parser choice by file extension, and bounded reading of a
 * configuration file. ParseDocument sits between ReadFile's text and the decoder. It dispatches on
 * the syntax that SyntaxOf chose and refuses any document whose top level is not an object.
 * Operating-system failures go through OsError, so each one reads as one lower-case phrase after
 * the operation and the path.
 */
#include "platform/config/document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/core/text.h"

namespace platform::config {
namespace {

// "open x: no such file or directory": the system text in lower case first,
// as it reads inside a longer message.
Error OsError(const char* op, const std::string& path, int err) {
  // Only the first byte is lowered, so any later capitals stay as the system wrote them.
  std::string text = std::strerror(err);
  if (!text.empty()) {
    text[0] = LowerAscii(text[0]);
  }
  return NewPlainError(std::string(op) + " " + path + ": " + text);
}

}  // namespace

Value Value::Bool(bool b) {
  Value v;
  v.kind = Kind::kBool;
  v.boolean = b;
  return v;
}

Value Value::Number(std::string text) {
  Value v;
  v.kind = Kind::kNumber;
  v.text = std::move(text);
  return v;
}

Value Value::String(std::string text) {
  Value v;
  v.kind = Kind::kString;
  v.text = std::move(text);
  return v;
}

Value Value::Array() {
  Value v;
  v.kind = Kind::kArray;
  return v;
}

Value Value::Object() {
  Value v;
  v.kind = Kind::kObject;
  return v;
}

// Scans in document order, so when two keys fold to the same text the earlier one wins. The
// returned pointer stays valid only while members is not changed.
const Value* Value::FindIgnoreCase(std::string_view key) const {
  for (const auto& [k, v] : members) {
    if (EqualFold(k, key)) {
      return &v;
    }
  }
  return nullptr;
}

const Value* Value::Find(std::string_view key) const {
  for (const auto& [k, v] : members) {
    if (k == key) {
      return &v;
    }
  }
  return nullptr;
}

const char* KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kNumber:
      return "number";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kArray:
      return "array";
    case Value::Kind::kObject:
      return "object";
  }
  // Reached only for a value outside the enumerators, since every enumerator returns above.
  return "value";
}

Result<Syntax> SyntaxOf(std::string_view path) {
  // The extension is taken from the last path element only, so "etc.yaml/a" has none. A name that
  // is just ".yaml" still counts, because the extension starts at the dot.
  std::string_view base = path;
  if (auto slash = base.rfind('/'); slash != std::string_view::npos) {
    base = base.substr(slash + 1);
  }
  std::string_view ext;
  if (auto dot = base.rfind('.'); dot != std::string_view::npos) {
    ext = base.substr(dot);
  }
  if (EqualFold(ext, ".json")) {
    return Syntax::kJson;
  }
  if (EqualFold(ext, ".toml")) {
    return Syntax::kToml;
  }
  if (EqualFold(ext, ".yaml") || EqualFold(ext, ".yml")) {
    return Syntax::kYaml;
  }
  return NewPlainError("unrecognized file type: " + std::string(path));
}

Result<Value> ParseDocument(std::string_view text, Syntax syntax) {
  // Any syntax other than JSON or YAML goes to the TOML parser.
  Result<Value> doc = syntax == Syntax::kJson   ? ParseJson(text)
                      : syntax == Syntax::kYaml ? ParseYaml(text)
                                                : ParseToml(text);
  if (!doc.ok()) {
    return doc.error();
  }
  if (!doc.value().is(Value::Kind::kObject)) {
    // The "json:" prefix is used for every syntax here, so a YAML or TOML list at the top level is
    // reported the same way.
    return NewPlainError(std::string("json: the top level of the document is ") + KindName(doc.value().kind) +
                         ", not an object");
  }
  return doc;
}

Result<std::string> ReadFile(const std::string& path) {
  // Non-blocking so that a FIFO without a writer cannot stall start-up.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return OsError("open", path, errno);
  }
  struct stat st {};
  // A directory can be opened read-only, so it is caught here and reported as a read error with
  // EISDIR. If fstat itself fails, reading goes ahead and any error comes from read.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return OsError("read", path, EISDIR);
  }
  std::string text;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried instead of being treated as a failure.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      // errno is saved first because close may overwrite it.
      int err = errno;
      ::close(fd);
      return OsError("read", path, err);
    }
    if (n == 0) {
      break;
    }
    // The size is checked before appending, so text never exceeds kMaxFileBytes. A file of exactly
    // kMaxFileBytes is accepted, and one more byte is refused.
    if (text.size() + static_cast<size_t>(n) > kMaxFileBytes) {
      ::close(fd);
      return NewPlainError("read " + path + ": file is larger than " + std::to_string(kMaxFileBytes) + " bytes");
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace platform::config
