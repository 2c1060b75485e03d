/*
 * Checks the error-code table and the errors built from it. Messages are checked for known codes
 * and for unknown, negative and zero codes. Membership is checked by a scan across a wide range,
 * and the Error text format and every predefined error are checked too. The DsCode names are
 * covered last.
 */
#include "common/constants/errors.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "common/constants/types.h"

namespace constants {
namespace {

// The cases mix codes that are in the table with codes that are not, and those must come back as
// "未知[<code>]".
TEST(ErrorCodeTest, TextOfCodes) {
  struct Case {
    ErrorCode code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {500, "服务器开小差啦，稍后再来试一试"},
      {30400, "错误的请求参数"},
      {30405, "Client为空"},
      {10105, "组织不存在"},
      {20103, "存在关联数据，无法删除角色"},
      {10109, "无权限删除管理员"},
      {30603, "未知[30603]"},
      {201, "未知[201]"},
      {-1, "未知[-1]"},
      {0, "未知[0]"},
  };
  for (const auto& c : cases) {
    // Adds the code to any failure message, so a failing case can be told apart within the loop.
    SCOPED_TRACE(c.code);
    EXPECT_EQ(String(c.code), c.text);
  }
}

TEST(ErrorCodeTest, MembershipHoldsForExactlyTheTableCodes) {
  const std::set<int64_t> expected = {500,   30400, 30401, 30404, 30405, 30406, 30407, 30500, 30504, 30505,
                                      30509, 30600, 30601, 10101, 10105, 10102, 10103, 10104, 10106, 30101,
                                      30102, 30103, 30104, 20001, 20002, 30408, 30409, 20003, 10107, 10108,
                                      30604, 30602, 20101, 20102, 20103, 20004, 20104, 10109};
  // The 38 literals go into a set, so this size also shows the expected list has no duplicates.
  ASSERT_EQ(expected.size(), 38u);
  std::set<int64_t> found;
  // The range covers every table code (the largest is 30604) with room on both sides, so a code
  // added to or dropped from the table changes `found`.
  for (int64_t n = -100; n <= 100000; ++n) {
    if (IsErrorCode(n)) found.insert(n);
  }
  EXPECT_EQ(found, expected);
  // A value far beyond the scanned range must not match either.
  EXPECT_FALSE(IsErrorCode(int64_t{1} << 40));
}

TEST(ErrorTest, TextCodeAndMessage) {
  auto err = NewError(201, "abc");
  EXPECT_EQ(err->Message(), "201 - abc");
  EXPECT_EQ(err->GetErrCode(), 201);
  EXPECT_EQ(err->GetErrMsg(), "abc");
  // The same text must come through the platform's generic error interface as through Message().
  EXPECT_EQ(platform::ErrorText(err), "201 - abc");
}

TEST(ErrorTest, PredefinedErrorsCarryTheTableText) {
  struct Case {
    std::shared_ptr<const Error> err;
    ErrorCode code;
  };
  const std::vector<Case> cases = {
      {ErrInternalService, 30500},
      {ErrCannotConnect, 30509},
      {ErrUserNotExist, 10101},
      {ErrUserLoginFailed, 10102},
      {ErrGetTokenFailed, 10103},
      {ErrWrongPassword, 10104},
      {ErrOrgNotExist, 10105},
      {ErrChangePassword, 10106},
      {ErrUserDisabled, 10107},
      {ErrUserExists, 10108},
      {ErrDeleteAdmin, 10109},
      {ErrRedis, 30101},
      {ErrDatabase, 30102},
      {ErrLdap, 30103},
      {ErrKerberos, 30104},
      {ErrBadRequest, 30400},
      {ErrNoPermission, 30401},
      {ErrEmptyClient, 30405},
      {ErrUrlEscape, 30406},
      {ErrInvalidAuthCode, 30407},
      {ErrInvalidRefreshToken, 30408},
      {ErrCookieNotExist, 30409},
      {ErrAppNotExist, 20001},
      {ErrAppAuthFailed, 20002},
      {ErrGetAppInfoFailed, 20003},
      {ErrAppExists, 20004},
      {ErrPasswordDecrypt, 30602},
      {ErrPasswordRule, 30603},
      {ErrSamePassword, 30604},
      {ErrRoleNotExist, 20101},
      {ErrPermissionNotExist, 20102},
      {ErrRoleInUse, 20103},
      {ErrResourceNotExist, 20104},
  };
  std::set<ErrorCode> codes;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    ASSERT_NE(c.err, nullptr);
    EXPECT_EQ(c.err->GetErrCode(), c.code);
    // The predefined errors must use exactly the text String gives for their code, including
    // 30603's unknown text.
    EXPECT_EQ(c.err->GetErrMsg(), String(c.code));
    codes.insert(c.err->GetErrCode());
  }
  // Equal sizes mean no two predefined errors share a code.
  EXPECT_EQ(codes.size(), cases.size());
  EXPECT_EQ(ErrPasswordRule->Message(), "30603 - 未知[30603]");
  EXPECT_EQ(ErrBadRequest->Message(), "30400 - 错误的请求参数");
}

TEST(DsCodeTest, Names) {
  EXPECT_EQ(DsCodeString(kDsLocal), "local");
  EXPECT_EQ(DsCodeString(kDsLdap), "ldap");
  // Any code other than 0 and 1 uses the unknown format.
  EXPECT_EQ(DsCodeString(7), "未知[7]");
}

}  // namespace
}  // namespace constants
