/*
 * Renders a statement with its arguments for the log, and decides whether a text can never equal
 * ''. RenderStatement jumps from one special character to the next with FindSpecial. A ? takes the
 * next argument through AppendArg, and a quote or backquote copies its whole span, so any ? inside
 * stays as it is. The count of placeholders is checked against the arguments only after the whole
 * query has been scanned.
 */
#include "platform/sql/args.h"

#include <algorithm>

#include "platform/core/text.h"

namespace platform::sql {

bool NeverEqualsEmpty(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

void AppendEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '\0':
        out += "\\0";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\x1a':
        out += "\\Z";
        break;
      case '\'':
        out += "\\'";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out.push_back(c);
    }
  }
}

namespace {

void AppendArg(std::string& out, const Arg& a) {
  switch (a.kind()) {
    case Arg::Kind::kText:
      out.push_back('\'');
      AppendEscaped(out, Clip(a.text()));
      out.push_back('\'');
      break;
    case Arg::Kind::kNullable:
      out.push_back('{');
      AppendClipped(out, a.text());
      out += a.valid() ? " true}" : " false}";
      break;
    case Arg::Kind::kInt:
      out += std::to_string(a.integer());
      break;
  }
}

// The next placeholder or opening quote at or after `from`, or the end. A
// plain loop: find_first_of scans the set once per character of the query.
size_t FindSpecial(std::string_view query, size_t from) {
  for (size_t i = from; i < query.size(); ++i) {
    const char c = query[i];
    if (c == '?' || c == '\'' || c == '"' || c == '`') {
      return i;
    }
  }
  return query.size();
}

Error CountError(size_t need, size_t got) {
  return NewError("wrong number of args, need " + std::to_string(need) + ", but got " + std::to_string(got));
}

}  // namespace

Result<std::string> RenderStatement(std::string_view query, std::span<const Arg> args) {
  std::string out;
  out.reserve(query.size() + args.size() * 16);
  size_t used = 0;
  size_t placeholders = 0;
  size_t i = 0;
  while (i < query.size()) {
    const size_t special = FindSpecial(query, i);
    out.append(query.substr(i, special - i));
    if (special == query.size()) {
      break;
    }
    i = special;
    const char c = query[i];
    if (c == '?') {
      ++placeholders;
      // A placeholder past the last argument renders as nothing but is still counted, so the error
      // reports how many the query needs.
      if (used < args.size()) {
        AppendArg(out, args[used++]);
      }
      ++i;
      continue;
    }
    // The quoted span is copied through its closing quote; a backslash keeps
    // the next character inside it.
    size_t j = i + 1;
    for (; j < query.size(); ++j) {
      // Backquoted names take no backslash escapes, and a backslash as the last character is
      // copied as it is, leaving the span open.
      if (query[j] == '\\' && c != '`' && j + 1 < query.size()) {
        ++j;
      } else if (query[j] == c) {
        break;
      }
    }
    // With no closing quote j equals the size and substr clamps, so the rest of the query is
    // copied.
    out.append(query.substr(i, j + 1 - i));
    i = j + 1;
  }
  if (placeholders != args.size()) {
    return CountError(placeholders, args.size());
  }
  return out;
}

}  // namespace platform::sql
