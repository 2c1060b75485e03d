/*
 * Maps the platform's numeric error codes to fixed messages and builds shared error values from
 * them. Every lookup goes through Find, a linear scan of the constant table. String and
 * IsErrorCode are built on Find, and NewCodeError pairs a code with String's text. The predefined
 * errors are built at start-up from that same table. kTable is constexpr, so it is filled before
 * those initialisers run.
 */
#include "common/constants/errors.h"

#include <array>
#include <utility>

#include "common/constants/types.h"

namespace constants {
namespace {

// One row of the table: a code and the message shown for it.
struct Entry {
  ErrorCode code;
  std::string_view message;
};

// Lookups are by code; the order is the platform's historical one.
constexpr std::array<Entry, 38> kTable{{
    {500, "服务器开小差啦，稍后再来试一试"},
    {30400, "错误的请求参数"},
    {30401, "用户无权限"},
    {30404, "找不到服务"},
    {30405, "Client为空"},
    {30406, "URL转义错误"},
    {30407, "授权码无效"},
    {30500, "服务内部错误"},
    {30504, "网关转发失败"},
    {30505, "无法转发到服务"},
    {30509, "无法连接"},
    {30600, "流量限制"},
    {30601, "服务熔断"},
    {10101, "用户不存在"},
    {10105, "组织不存在"},
    {10102, "用户登录失败"},
    {10103, "获取Token异常"},
    {10104, "密码错误"},
    {10106, "修改密码错误"},
    {30101, "redis操作异常"},
    {30102, "数据库操作异常"},
    {30103, "ldap操作异常"},
    {30104, "kerberos操作异常"},
    {20001, "应用不存在"},
    {20002, "应用认证失败"},
    {30408, "刷新令牌无效"},
    {30409, "Cookie不存在"},
    {20003, "获取应用信息失败"},
    {10107, "用户已禁用"},
    {10108, "用户已存在"},
    {30604, "新旧密码相同"},
    {30602, "密码解密失败"},
    {20101, "角色不存在"},
    {20102, "权限不存在"},
    {20103, "存在关联数据，无法删除角色"},
    {20004, "应用已存在"},
    {20104, "资源不存在"},
    {10109, "无权限删除管理员"},
}};

// Checks every row and returns the first match. Codes in the table are distinct, so row order
// never changes the result. Any int64 value may be passed; a code outside the table, such as
// 1<<40, gives nullptr.
const Entry* Find(int64_t code) {
  for (const Entry& e : kTable) {
    if (e.code == code) return &e;
  }
  return nullptr;
}

// Formats a code that has no text, for example -1 as "未知[-1]" and 30603 as "未知[30603]".
std::string Unknown(int64_t code) {
  return "未知[" + std::to_string(code) + "]";
}

}  // namespace

// A code not in the table gets Unknown's text, never an empty string.
std::string String(ErrorCode code) {
  const Entry* e = Find(code);
  return e != nullptr ? std::string(e->message) : Unknown(code);
}

bool IsErrorCode(int64_t code) {
  return Find(code) != nullptr;
}

// Code 201 with message "abc" gives "201 - abc"; the message is used as stored, even if it is
// empty.
std::string Error::Message() const {
  return std::to_string(code_) + " - " + message_;
}

// A shared pointer to a const Error lets one predefined error be handed out everywhere without
// being changed.
std::shared_ptr<const Error> NewError(ErrorCode code, std::string message) {
  return std::make_shared<const Error>(code, std::move(message));
}

std::shared_ptr<const Error> NewCodeError(ErrorCode code) {
  // The message is fixed when this is called, so a code absent from the table carries the
  // "未知[...]" text for good.
  return NewError(code, String(code));
}

// Only 0 and 1 have names; every other code falls through to Unknown, for example 7 becomes
// "未知[7]".
std::string DsCodeString(DsCode code) {
  switch (code) {
    case kDsLocal:
      return "local";
    case kDsLdap:
      return "ldap";
    default:
      return Unknown(code);
  }
}

// These run at program start. Each one takes its text from String, so each carries its table
// message.
const std::shared_ptr<const Error> ErrInternalService = NewCodeError(30500);
const std::shared_ptr<const Error> ErrCannotConnect = NewCodeError(30509);
const std::shared_ptr<const Error> ErrUserNotExist = NewCodeError(10101);
const std::shared_ptr<const Error> ErrUserLoginFailed = NewCodeError(10102);
const std::shared_ptr<const Error> ErrGetTokenFailed = NewCodeError(10103);
const std::shared_ptr<const Error> ErrWrongPassword = NewCodeError(10104);
const std::shared_ptr<const Error> ErrOrgNotExist = NewCodeError(10105);
const std::shared_ptr<const Error> ErrChangePassword = NewCodeError(10106);
const std::shared_ptr<const Error> ErrUserDisabled = NewCodeError(10107);
const std::shared_ptr<const Error> ErrUserExists = NewCodeError(10108);
const std::shared_ptr<const Error> ErrDeleteAdmin = NewCodeError(10109);
const std::shared_ptr<const Error> ErrRedis = NewCodeError(30101);
const std::shared_ptr<const Error> ErrDatabase = NewCodeError(30102);
const std::shared_ptr<const Error> ErrLdap = NewCodeError(30103);
const std::shared_ptr<const Error> ErrKerberos = NewCodeError(30104);
const std::shared_ptr<const Error> ErrBadRequest = NewCodeError(30400);
const std::shared_ptr<const Error> ErrNoPermission = NewCodeError(30401);
const std::shared_ptr<const Error> ErrEmptyClient = NewCodeError(30405);
const std::shared_ptr<const Error> ErrUrlEscape = NewCodeError(30406);
const std::shared_ptr<const Error> ErrInvalidAuthCode = NewCodeError(30407);
const std::shared_ptr<const Error> ErrInvalidRefreshToken = NewCodeError(30408);
const std::shared_ptr<const Error> ErrCookieNotExist = NewCodeError(30409);
const std::shared_ptr<const Error> ErrAppNotExist = NewCodeError(20001);
const std::shared_ptr<const Error> ErrAppAuthFailed = NewCodeError(20002);
const std::shared_ptr<const Error> ErrGetAppInfoFailed = NewCodeError(20003);
const std::shared_ptr<const Error> ErrAppExists = NewCodeError(20004);
const std::shared_ptr<const Error> ErrPasswordDecrypt = NewCodeError(30602);
// 30603 has no row in kTable, so this error's message is "未知[30603]" and its Message() is "30603 -
// 未知[30603]".
const std::shared_ptr<const Error> ErrPasswordRule = NewCodeError(30603);
const std::shared_ptr<const Error> ErrSamePassword = NewCodeError(30604);
const std::shared_ptr<const Error> ErrRoleNotExist = NewCodeError(20101);
const std::shared_ptr<const Error> ErrPermissionNotExist = NewCodeError(20102);
const std::shared_ptr<const Error> ErrRoleInUse = NewCodeError(20103);
const std::shared_ptr<const Error> ErrResourceNotExist = NewCodeError(20104);

}  // namespace constants
