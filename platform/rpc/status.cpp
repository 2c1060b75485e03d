/*
 * Turns numeric gRPC status codes into names and formats StatusError messages from them.
 */
#include "platform/rpc/status.h"

namespace platform::rpc {

std::string CodeName(int code) {
  static const char* kNames[] = {"OK",        "Canceled",          "Unknown",         "InvalidArgument",
                                 "DeadlineExceeded", "NotFound",   "AlreadyExists",   "PermissionDenied",
                                 "ResourceExhausted", "FailedPrecondition", "Aborted", "OutOfRange",
                                 "Unimplemented", "Internal",      "Unavailable",     "DataLoss",
                                 "Unauthenticated"};
  // Codes 0 to 16 index the table; any other code, 20 for example, gives "Code(20)".
  if (code >= 0 && code <= 16) return kNames[code];
  return "Code(" + std::to_string(code) + ")";
}

std::string StatusError::Message() const { return "rpc error: code = " + CodeName(code_) + " desc = " + message_; }

}  // namespace platform::rpc
