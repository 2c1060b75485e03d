#include "platform/httpx/decoder.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include "platform/core/text.h"
#include "platform/httpx/form.h"

namespace platform::httpx {
namespace {

enum Kind : uint8_t { kAbsent, kString, kNumber, kBool, kNull, kObject, kArray };

// Collects the members of a top-level object whose keys name a field, without
// building a document: strings go straight into their fields, other values
// only leave their kind. Nested values are skipped by depth.
class FieldHandler {
 public:
  explicit FieldHandler(std::span<FieldSlot> fields) : fields_(fields) {}

  bool Null() { return Scalar(kNull); }
  bool Bool(bool) { return Scalar(kBool); }
  bool Int(int) { return Scalar(kNumber); }
  bool Uint(unsigned) { return Scalar(kNumber); }
  bool Int64(int64_t) { return Scalar(kNumber); }
  bool Uint64(uint64_t) { return Scalar(kNumber); }
  bool Double(double) { return Scalar(kNumber); }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return Scalar(kNumber); }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (depth_ == 1 && current_ != nullptr) {
      std::string_view text(s, n);
      if (ValidUtf8(text)) {
        current_->target->assign(text);
      } else {
        current_->target->clear();
        AppendValidUtf8(*current_->target, text);
      }
    }
    return Scalar(kString);
  }
  bool StartObject() { return Open(kObject); }
  bool StartArray() { return Open(kArray); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool EndArray(rapidjson::SizeType) { return Close(); }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (depth_ == 1) current_ = Find(std::string_view(s, n));
    return true;
  }

  Kind top() const { return top_; }
  bool too_deep() const { return too_deep_; }

 private:
  // Keys mostly come in the order of the fields: the search starts after the
  // field of the last key found.
  FieldSlot* Find(std::string_view key) {
    for (size_t n = 0; n < fields_.size(); ++n) {
      size_t i = (next_ + n) % fields_.size();
      FieldSlot& f = fields_[i];
      if (f.source == Source::kJson && f.key == key) {
        next_ = i + 1;
        return &f;
      }
    }
    return nullptr;
  }

  // Marks the field of the current key (if any) with the kind of its value.
  void Mark(Kind kind) {
    if (depth_ == 0) {
      top_ = kind;
    } else if (depth_ == 1 && current_ != nullptr) {
      current_->kind = kind;
      if (kind != kString) current_->target->clear();
      current_ = nullptr;
    }
  }

  bool Scalar(Kind kind) {
    Mark(kind);
    return true;
  }

  bool Open(Kind kind) {
    Mark(kind);
    if (++depth_ > kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    return true;
  }

  bool Close() {
    --depth_;
    return true;
  }

  std::span<FieldSlot> fields_;
  size_t next_ = 0;
  FieldSlot* current_ = nullptr;
  int depth_ = 0;
  Kind top_ = kAbsent;
  bool too_deep_ = false;
};

Error NotInOptions(std::string_view value, std::string_view key, std::span<const std::string_view> options) {
  std::string list = "[";
  for (size_t i = 0; i < options.size(); ++i) {
    if (i > 0) list.push_back(' ');
    list.append(options[i]);
  }
  list.push_back(']');
  return NewPlainError("value \"" + Clip(value) + "\" for field " + Quote(key) + " is not defined in options \"" +
                       list + "\"");
}

Error CheckOptions(const FieldSlot& f) {
  if (f.options.empty()) return OkError();
  for (std::string_view option : f.options) {
    if (*f.target == option) return OkError();
  }
  return NotInOptions(*f.target, f.key, f.options);
}

Error NotSet(std::string_view key) {
  return NewPlainError("field " + Quote(key) + " is not set");
}

Error FillPath(const http::Request& req, std::span<FieldSlot> fields) {
  for (FieldSlot& f : fields) {
    if (f.source != Source::kPath) continue;
    const std::pair<std::string, std::string>* param = nullptr;
    for (const auto& p : req.params) {
      if (p.first == f.key) param = &p;
    }
    if (param == nullptr) {
      if (f.required) return NotSet(f.key);
      continue;
    }
    f.target->assign(param->second);
    if (Error err = CheckOptions(f); !err.ok()) return err;
  }
  return OkError();
}

// A thread keeps the room of the bodies it parsed up to this size.
constexpr size_t kKeepCopyBytes = 64 << 10;

// Parses the first JSON value of `body` into the JSON fields' kinds and texts.
Error ReadJson(std::string_view body, std::span<FieldSlot> fields) {
  FieldHandler handler(fields);
  // Kept per thread with the room of its nesting stack, which a reader of its
  // own would allocate and free on every parse.
  thread_local rapidjson::Reader reader;
  // Parsed in place in a copy: texts are unescaped where they stand instead of
  // being gathered on the reader's stack first. The copy ends with a zero
  // byte, which the reader takes for the end as it does at the end of a
  // bounded stream.
  thread_local std::string copy;
  copy.assign(body);
  rapidjson::InsituStringStream stream(copy.data());
  constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag |
                              rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::ParseResult ok = reader.Parse<kFlags>(stream, handler);
  if (copy.capacity() > kKeepCopyBytes) std::string().swap(copy);
  if (!ok) {
    std::string cause = handler.too_deep() ? "exceeded max depth"
                                           : std::string(rapidjson::GetParseError_En(ok.Code())) + " (offset " +
                                                 std::to_string(ok.Offset()) + ")";
    // The body is quoted only in part: a small gzip body inflates to 8 MiB,
    // which would otherwise come back to the client whole.
    std::string message = "string: `";
    AppendClipped(message, body);
    message.append("`, error: `").append(cause).append("`");
    return NewPlainError(std::move(message));
  }
  if (handler.top() == kArray) return NewPlainError("type mismatch");
  if (handler.top() != kObject) return NewPlainError("unsupported type on setting field value");
  return OkError();
}

Error CheckJsonFields(std::span<FieldSlot> fields) {
  for (FieldSlot& f : fields) {
    if (f.source != Source::kJson) continue;
    switch (f.kind) {
      case kAbsent:
        if (f.required) return NotSet(f.key);
        break;
      case kNull:
        if (f.required) return NewPlainError("field " + Quote(f.key) + " mustn't be nil");
        break;
      case kNumber:
        return NewPlainError("type mismatch for field " + Quote(f.key) + ", expect \"string\", actual \"string\"");
      case kString:
        if (Error err = CheckOptions(f); !err.ok()) return err;
        break;
      default:
        return NewPlainError("type mismatch for field " + Quote(f.key));
    }
  }
  return OkError();
}

void NoteBody(http::Exchange& ex, std::string_view body) {
  ex.body_seen.assign(body.substr(0, kBodySeenBytes));
}

}  // namespace

Error Decode(http::Exchange& ex, std::span<FieldSlot> fields) {
  const http::Request& req = *ex.req;
  if (Error err = FillPath(req, fields); !err.ok()) return err;

  bool read_body = false;
  Error form_err = ParseForm(req, &read_body);
  if (read_body) NoteBody(ex, req.body);
  if (!form_err.ok()) return form_err;

  const std::string_view content_type = req.headers.Get("Content-Type").value_or("");
  if (req.content_length.value_or(0) > 0 && content_type.find("application/json") != std::string_view::npos) {
    const std::string_view body = std::string_view(req.body).substr(0, kMaxJsonBody);
    NoteBody(ex, body);
    if (Error err = ReadJson(body, fields); !err.ok()) return err;
  }
  return CheckJsonFields(fields);
}

void WriteError(http::Response& w, int status, std::string_view message) {
  w.headers.Del("Content-Length");
  w.headers.Set("Content-Type", "text/plain; charset=utf-8");
  w.headers.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(message);
  w.Write("\n");
}

}  // namespace platform::httpx
