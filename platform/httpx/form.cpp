/*
 * Checks form-encoded request data without keeping it. ParseQuery validates a query or urlencoded
 * body and stores pairs only when given a list. ParseMultipart walks a multipart body line by line
 * through Lines and Classify, checking part headers and counting non-file content against a memory
 * cap. ParseForm picks among them from the method and Content-Type and reports whether it read the
 * body.
 */
#include "platform/httpx/form.h"

#include <algorithm>

#include "platform/core/text.h"

namespace platform::httpx {
namespace {

constexpr std::string_view kSpace = " \t";

// Only spaces and tabs are trimmed; an all-blank string gives an empty view.
std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

Error Unescape(std::string_view s, std::string* out) {
  auto decoded = PercentDecode(s, PlusIs::kSpace);
  // The message quotes up to three bytes starting where FindBadEscape points; substr shortens the
  // quote at the end of s.
  if (!decoded) return NewPlainError("invalid URL escape " + Quote(s.substr(FindBadEscape(s), 3)));
  *out = std::move(*decoded);
  return OkError();
}

// Splits a body into lines, each with its line end.
class Lines {
 public:
  explicit Lines(std::string_view s) : s_(s) {}
  // Each line keeps its '\n'; a last line without one runs to the end. pos() is where the next
  // line starts.
  bool Next(std::string_view* line) {
    if (pos_ >= s_.size()) return false;
    size_t nl = s_.find('\n', pos_);
    size_t end = nl == std::string_view::npos ? s_.size() : nl + 1;
    *line = s_.substr(pos_, end - pos_);
    pos_ = end;
    return true;
  }
  size_t pos() const { return pos_; }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// What follows "--boundary" on a line (the line end included): a final
// delimiter carries "--" and may end the body; any other needs its line end.
enum class Delim { kNone, kNext, kFinal };

// For boundary "b": "--b\r\n" gives kNext; "--b--\r\n" and a closing "--b--" at the very end give
// kFinal; "--b" without a line end and "--bx\r\n" give kNone. Spaces and tabs before the line end
// are ignored.
Delim Classify(std::string_view rest) {
  const bool final = rest.substr(0, 2) == "--";
  if (final) rest.remove_prefix(2);
  while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
  if (rest.empty()) return final ? Delim::kFinal : Delim::kNone;
  if (rest == "\n" || rest == "\r\n") return final ? Delim::kFinal : Delim::kNext;
  return Delim::kNone;
}

// Parameters of a header value "x; a=1; b=\"two\"".
Values ParseParams(std::string_view value) {
  // Names are trimmed and lowercased; pieces without '=' and empty names are skipped. A quoted
  // value loses its quotes, and a backslash keeps the byte after it. An unclosed quote runs to the
  // end, and a bare value is trimmed up to the next ';'.
  Values params;
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == ';')) ++i;
    size_t name_end = value.find_first_of("=;", i);
    if (name_end == std::string_view::npos || value[name_end] == ';') {
      i = name_end == std::string_view::npos ? value.size() : name_end;
      continue;
    }
    std::string name = LowerAscii(Trim(value.substr(i, name_end - i)));
    i = name_end + 1;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::string val;
    if (i < value.size() && value[i] == '"') {
      ++i;
      while (i < value.size() && value[i] != '"') {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        val.push_back(value[i++]);
      }
      if (i < value.size()) ++i;
    } else {
      size_t end = value.find(';', i);
      if (end == std::string_view::npos) end = value.size();
      val = std::string(Trim(value.substr(i, end - i)));
      i = end;
    }
    if (!name.empty()) params.emplace_back(std::move(name), std::move(val));
  }
  return params;
}

// Whether a Content-Type value names `type`, whatever its parameters: most
// requests carry neither of the types a form comes in, and their parameters
// need no parsing.
bool HasMediaType(std::string_view value, std::string_view type) {
  // Only the part before the first ';' is trimmed and compared, ignoring case.
  return EqualFold(Trim(value.substr(0, value.find(';'))), type);
}

bool HasFileName(std::string_view disposition) {
  size_t semi = disposition.find(';');
  if (semi == std::string_view::npos) return false;
  for (const auto& [k, v] : ParseParams(disposition.substr(semi + 1))) {
    if (k == "filename" || k == "filename*") return true;
  }
  return false;
}

}  // namespace

std::optional<MediaType> ParseMediaType(std::string_view value) {
  size_t semi = value.find(';');
  std::string_view type = Trim(value.substr(0, semi));
  size_t slash = type.find('/');
  // Requires a non-empty type and subtype, with no space, tab or second slash after the slash;
  // "text/" and "/x" are refused.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == type.size() ||
      type.find_first_of(" \t/", slash + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return MediaType{LowerAscii(type), semi == std::string_view::npos ? Values{} : ParseParams(value.substr(semi + 1))};
}

Error ParseQuery(std::string_view query, Values* out) {
  std::string key;
  std::string value;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // A ';' anywhere in a piece fails the whole query, even in a key; empty pieces such as the
    // middle of "a&&b" are skipped.
    if (part.find(';') != std::string_view::npos) return NewPlainError("invalid semicolon separator in query");
    if (part.empty()) continue;
    size_t eq = part.find('=');
    if (Error err = Unescape(part.substr(0, eq), &key); !err.ok()) return err;
    // A piece without '=' is a key with an empty value; with a null out the pairs are only
    // validated.
    if (Error err = Unescape(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1), &value);
        !err.ok()) {
      return err;
    }
    if (out != nullptr) out->emplace_back(key, value);
  }
  return OkError();
}

Error ParseMultipart(std::string_view body, std::string_view boundary, size_t max_memory) {
  const std::string delim = "--" + std::string(boundary);
  const auto delimiter = [&](std::string_view line) {
    return line.substr(0, delim.size()) == delim ? Classify(line.substr(delim.size())) : Delim::kNone;
  };
  Lines lines(body);
  std::string_view line;
  // Preamble: everything up to the first delimiter line.
  for (;;) {
    // A body with no delimiter line at all fails; a final delimiter before any part is accepted.
    if (!lines.Next(&line)) return NewPlainError("multipart: NextPart: EOF");
    Delim d = delimiter(line);
    if (d == Delim::kFinal) return OkError();
    if (d == Delim::kNext) break;
  }
  size_t in_memory = 0;
  for (;;) {
    bool file = false;
    for (;;) {
      // Each header line needs its line end; CRLF or a bare LF is stripped, and a blank line ends
      // the headers.
      if (!lines.Next(&line) || line.back() != '\n') return NewPlainError("multipart: NextPart: unexpected EOF");
      line.remove_suffix(line.size() >= 2 && line[line.size() - 2] == '\r' ? 2 : 1);
      if (line.empty()) break;
      if (line[0] == ' ' || line[0] == '\t') continue;  // folded continuation of the previous header
      size_t colon = line.find(':');
      // The name before ':' must be non-empty and hold no space or tab.
      if (colon == std::string_view::npos || colon == 0 ||
          line.substr(0, colon).find_first_of(kSpace) != std::string_view::npos) {
        return NewPlainError("multipart: NextPart: malformed MIME header line");
      }
      // A part whose Content-Disposition carries a filename or filename* parameter is a file; the
      // last such header decides.
      if (EqualFold(line.substr(0, colon), "content-disposition")) file = HasFileName(Trim(line.substr(colon + 1)));
    }
    const size_t start = lines.pos();
    size_t end;
    Delim d;
    for (;;) {
      // end is taken before each read, so when a delimiter is found it holds the start of the
      // delimiter line.
      end = lines.pos();
      if (!lines.Next(&line)) return NewPlainError("multipart: NextPart: unexpected EOF");
      d = delimiter(line);
      if (d != Delim::kNone) break;
    }
    // The line end before a delimiter belongs to the delimiter.
    size_t content_end = end;
    // One LF and then one CR are removed, so content "hi" followed by "\r\n--b" spans two bytes.
    // Only non-file parts count toward max_memory, summed over all parts.
    if (content_end > start && body[content_end - 1] == '\n') --content_end;
    if (content_end > start && body[content_end - 1] == '\r') --content_end;
    if (!file) {
      in_memory += content_end - start;
      if (in_memory > max_memory) return NewPlainError("multipart: message too large");
    }
    if (d == Delim::kFinal) return OkError();
  }
}

Error ParseForm(const http::Request& req, bool* read_body) {
  *read_body = false;
  const std::string_view ct = req.headers.Get("Content-Type").value_or("");
  Error err;
  if ((req.method == "POST" || req.method == "PUT" || req.method == "PATCH") &&
      HasMediaType(ct, "application/x-www-form-urlencoded")) {
    *read_body = true;
    // The urlencoded body is read only for POST, PUT and PATCH; above kMaxFormBody it fails
    // without being parsed.
    err = req.body.size() > kMaxFormBody ? NewPlainError("http: POST too large") : ParseQuery(req.body, nullptr);
  }
  // The query is always checked, but a body error found first is the one returned.
  if (Error q = ParseQuery(req.raw_query, nullptr); !q.ok() && err.ok()) err = q;
  if (!err.ok()) return err;
  if (HasMediaType(ct, "multipart/form-data")) {
    *read_body = true;
    const std::optional<MediaType> mt = ParseMediaType(ct);
    auto it = std::find_if(mt->params.begin(), mt->params.end(), [](const auto& p) { return p.first == "boundary"; });
    if (it == mt->params.end() || it->second.empty()) {
      return NewPlainError("no multipart boundary param in Content-Type");
    }
    return ParseMultipart(req.body, it->second, kMaxMultipartMemory);
  }
  return OkError();
}

}  // namespace platform::httpx
