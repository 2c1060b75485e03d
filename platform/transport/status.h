#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

// An RPC status carried as an error value: code, message and the status
// details (google.protobuf.Any entries of the google.rpc.Status trailer).
namespace platform::rpc {

// Standard status codes used by the client host.
inline constexpr int kOk = 0;
inline constexpr int kCanceled = 1;
inline constexpr int kUnknown = 2;
inline constexpr int kInvalidArgument = 3;
inline constexpr int kDeadlineExceeded = 4;
inline constexpr int kNotFound = 5;
inline constexpr int kResourceExhausted = 8;
inline constexpr int kUnimplemented = 12;
inline constexpr int kInternal = 13;
inline constexpr int kUnavailable = 14;
inline constexpr int kDataLoss = 15;

struct StatusDetail {
  std::string type_url;  // "type.googleapis.com/<full message name>"
  std::string value;     // serialised message
};

class StatusError : public ErrorBase {
 public:
  StatusError(int code, std::string message, std::vector<StatusDetail> details = {})
      : code_(code), message_(std::move(message)), details_(std::move(details)) {}
  // "rpc error: code = <Name> desc = <message>"
  std::string Message() const override;
  int code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::vector<StatusDetail>& details() const { return details_; }

 private:
  int code_;
  std::string message_;
  std::vector<StatusDetail> details_;
};

// Name of a standard gRPC code ("OK", "Canceled", ..., "Unauthenticated"),
// or "Code(<n>)".
std::string CodeName(int code);

inline Error NewStatusError(int code, std::string message, std::vector<StatusDetail> details = {}) {
  return std::make_shared<StatusError>(code, std::move(message), std::move(details));
}

// The status in err's cause chain, or null when err is not a status.
inline std::shared_ptr<const StatusError> AsStatus(const Error& err) {
  return FindInChain<StatusError>(err);
}

// The code an error reads as: 0 for no error, the status code for a status,
// 2 (Unknown) for any other error.
int CodeOf(const Error& err);

// Decodes the details of a serialised google.rpc.Status (the binary status
// trailer). Malformed input yields the details decoded before the fault.
std::vector<StatusDetail> DecodeStatusDetails(std::string_view serialized);
// Serialises a google.rpc.Status; the inverse of DecodeStatusDetails.
std::string EncodeStatusDetails(int code, std::string_view message, const std::vector<StatusDetail>& details);

}  // namespace platform::rpc
