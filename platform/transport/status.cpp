/*
 * Writes and reads google.rpc.Status messages directly in the protobuf wire format, carrying the
 * code, the message and Any details, and formats status errors with gRPC code names.
 * DecodeStatusDetails walks the top-level fields, bounds each details entry by its length and
 * hands it to ReadAny. EncodeStatusDetails writes the code and message, then each detail through
 * WriteAny. WriteAny serialises the Any into its own buffer first, because the Any's length has to
 * be written before its bytes. CodeOf reduces any error to a status code.
 */
#include "platform/transport/status.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>

namespace platform::rpc {
namespace {

using google::protobuf::io::CodedInputStream;
using google::protobuf::io::CodedOutputStream;
using google::protobuf::io::StringOutputStream;
using WireFormatLite = google::protobuf::internal::WireFormatLite;

// google.rpc.Status: 1 code, 2 message, 3 repeated Any details.
// google.protobuf.Any: 1 type_url, 2 value.
constexpr int kStatusCodeField = 1;
constexpr int kStatusMessageField = 2;
constexpr int kStatusDetailsField = 3;
constexpr int kAnyTypeUrlField = 1;
constexpr int kAnyValueField = 2;

bool ReadAny(CodedInputStream& in, StatusDetail* out) {
  // ReadTag returns 0 at the pushed limit or at the end of input, which ends the loop. Fields
  // other than type_url and value are skipped rather than treated as errors.
  while (uint32_t tag = in.ReadTag()) {
    int field = WireFormatLite::GetTagFieldNumber(tag);
    bool delimited = WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
    if (delimited && field == kAnyTypeUrlField) {
      if (!WireFormatLite::ReadString(&in, &out->type_url)) {
        return false;
      }
    } else if (delimited && field == kAnyValueField) {
      if (!WireFormatLite::ReadBytes(&in, &out->value)) {
        return false;
      }
    } else if (!WireFormatLite::SkipField(&in, tag)) {
      return false;
    }
  }
  // True only when the loop stopped at the entry's end rather than on an unreadable tag, so a
  // malformed entry is reported as a failure.
  return in.ConsumedEntireMessage();
}

void WriteAny(CodedOutputStream& out, const StatusDetail& d) {
  std::string body;
  {
    StringOutputStream s(&body);
    CodedOutputStream o(&s);
    // Empty fields are left out, as proto3 does for default values; the decoder then leaves them
    // empty.
    if (!d.type_url.empty()) {
      WireFormatLite::WriteString(kAnyTypeUrlField, d.type_url, &o);
    }
    if (!d.value.empty()) {
      WireFormatLite::WriteBytes(kAnyValueField, d.value, &o);
    }
  }
  WireFormatLite::WriteBytes(kStatusDetailsField, body, &out);
}

}  // namespace

std::string CodeName(int code) {
  static const char* kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  // 16 is the last index of the 17 names, so codes 0 to 16 get their name and any other code is
  // printed as a number, for example "Code(99)".
  if (code >= 0 && code <= 16) {
    return kNames[code];
  }
  return "Code(" + std::to_string(code) + ")";
}

std::string StatusError::Message() const {
  return "rpc error: code = " + CodeName(code_) + " desc = " + message_;
}

int CodeOf(const Error& err) {
  if (err.ok()) {
    return kOk;
  }
  // Searches the whole cause chain, so a wrapped status still reports its own code.
  if (auto st = AsStatus(err)) {
    return st->code();
  }
  return kUnknown;
}

std::vector<StatusDetail> DecodeStatusDetails(std::string_view serialized) {
  std::vector<StatusDetail> details;
  CodedInputStream in(reinterpret_cast<const uint8_t*>(serialized.data()), static_cast<int>(serialized.size()));
  while (uint32_t tag = in.ReadTag()) {
    if (WireFormatLite::GetTagFieldNumber(tag) == kStatusDetailsField &&
        WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      uint32_t length = 0;
      if (!in.ReadVarint32(&length)) {
        break;
      }
      // The limit stops ReadAny at the end of this entry. PopLimit restores the outer bound
      // whether or not the entry decoded.
      auto limit = in.PushLimit(static_cast<int>(length));
      StatusDetail d;
      bool ok = ReadAny(in, &d);
      in.PopLimit(limit);
      // Stops at the first malformed entry and returns the details decoded before it.
      if (!ok) {
        break;
      }
      details.push_back(std::move(d));
    } else if (!WireFormatLite::SkipField(&in, tag)) {
      break;
    }
  }
  return details;
}

std::string EncodeStatusDetails(int code, std::string_view message, const std::vector<StatusDetail>& details) {
  std::string out;
  {
    StringOutputStream s(&out);
    CodedOutputStream o(&s);
    // Code 0 and an empty message are omitted, as proto3 does for default values.
    if (code != 0) {
      WireFormatLite::WriteInt32(kStatusCodeField, code, &o);
    }
    if (!message.empty()) {
      WireFormatLite::WriteString(kStatusMessageField, std::string(message), &o);
    }
    for (const auto& d : details) {
      WriteAny(o, d);
    }
  }
  return out;
}

}  // namespace platform::rpc
