#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/error.h"

// The platform's numeric error codes with their fixed messages, and the error
// value that carries a code and a message up to the response envelope.
namespace constants {

using ErrorCode = int64_t;

// The table's message for `code`, or "未知[<code>]" when the table has none.
std::string String(ErrorCode code);
// Whether `code` is one of the table's codes.
bool IsErrorCode(int64_t code);

// A failure with a code and a message. Its text is "<code> - <message>".
class Error : public platform::ErrorBase {
 public:
  Error(ErrorCode code, std::string message) : code_(code), message_(std::move(message)) {}
  std::string Message() const override;
  ErrorCode GetErrCode() const { return code_; }
  const std::string& GetErrMsg() const { return message_; }

 private:
  ErrorCode code_;
  std::string message_;
};

std::shared_ptr<const Error> NewError(ErrorCode code, std::string message);
// An Error whose message is the table's text for `code`.
std::shared_ptr<const Error> NewCodeError(ErrorCode code);

// Predefined errors, one per code, each with the code's table text.
extern const std::shared_ptr<const Error> ErrInternalService;      // 30500
extern const std::shared_ptr<const Error> ErrCannotConnect;        // 30509
extern const std::shared_ptr<const Error> ErrUserNotExist;         // 10101
extern const std::shared_ptr<const Error> ErrUserLoginFailed;      // 10102
extern const std::shared_ptr<const Error> ErrGetTokenFailed;       // 10103
extern const std::shared_ptr<const Error> ErrWrongPassword;        // 10104
extern const std::shared_ptr<const Error> ErrOrgNotExist;          // 10105
extern const std::shared_ptr<const Error> ErrChangePassword;       // 10106
extern const std::shared_ptr<const Error> ErrUserDisabled;         // 10107
extern const std::shared_ptr<const Error> ErrUserExists;           // 10108
extern const std::shared_ptr<const Error> ErrDeleteAdmin;          // 10109
extern const std::shared_ptr<const Error> ErrRedis;                // 30101
extern const std::shared_ptr<const Error> ErrDatabase;             // 30102
extern const std::shared_ptr<const Error> ErrLdap;                 // 30103
extern const std::shared_ptr<const Error> ErrKerberos;             // 30104
extern const std::shared_ptr<const Error> ErrBadRequest;           // 30400
extern const std::shared_ptr<const Error> ErrNoPermission;         // 30401
extern const std::shared_ptr<const Error> ErrEmptyClient;          // 30405
extern const std::shared_ptr<const Error> ErrUrlEscape;            // 30406
extern const std::shared_ptr<const Error> ErrInvalidAuthCode;      // 30407
extern const std::shared_ptr<const Error> ErrInvalidRefreshToken;  // 30408
extern const std::shared_ptr<const Error> ErrCookieNotExist;       // 30409
extern const std::shared_ptr<const Error> ErrAppNotExist;          // 20001
extern const std::shared_ptr<const Error> ErrAppAuthFailed;        // 20002
extern const std::shared_ptr<const Error> ErrGetAppInfoFailed;     // 20003
extern const std::shared_ptr<const Error> ErrAppExists;            // 20004
extern const std::shared_ptr<const Error> ErrPasswordDecrypt;      // 30602
extern const std::shared_ptr<const Error> ErrPasswordRule;         // 30603 (no table text)
extern const std::shared_ptr<const Error> ErrSamePassword;         // 30604
extern const std::shared_ptr<const Error> ErrRoleNotExist;         // 20101
extern const std::shared_ptr<const Error> ErrPermissionNotExist;   // 20102
extern const std::shared_ptr<const Error> ErrRoleInUse;            // 20103
extern const std::shared_ptr<const Error> ErrResourceNotExist;     // 20104

}  // namespace constants
