#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/error.h"

// An RPC status carried as an error value: code, message and the status
// details (google.protobuf.Any entries of the google.rpc.Status trailer).
namespace platform::rpc {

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

}  // namespace platform::rpc
