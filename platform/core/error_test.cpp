/*
 * Tests the ok error, wrapped cause chains with type lookup and stack text, equality by payload
 * identity, Result, and the aborts from broken preconditions.
 */
#include "platform/core/error.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

// A payload with neither cause nor stack, used to show type lookup along the chain.
class CodedError : public ErrorBase {
 public:
  explicit CodedError(int code) : code_(code) {}
  std::string Message() const override { return "code " + std::to_string(code_); }
  int code() const { return code_; }

 private:
  int code_;
};

TEST(ErrorTest, OkIsTheDefaultAndHasNoText) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_TRUE(OkError().ok());
  // An empty pointer of a payload type converts to the ok error.
  EXPECT_TRUE(Error(std::shared_ptr<const CodedError>()).ok());
  EXPECT_EQ(ErrorText(ok), "<nil>");
  EXPECT_EQ(DetailedText(ok), "<nil>");
  EXPECT_TRUE(ok.Cause().ok());
  EXPECT_TRUE(RootCause(ok).ok());
  EXPECT_EQ(FindInChain<CodedError>(ok), nullptr);
}

TEST(ErrorTest, CauseChainKeepsTypesTextAndInnermostStack) {
  Error root = std::make_shared<CodedError>(7);
  Error inner = Wrap(root, "query");
  Error outer = Wrap(Wrap(inner, "store"), "handler");
  EXPECT_FALSE(outer.ok());
  EXPECT_EQ(outer.Message(), "handler: store: query: code 7");
  EXPECT_EQ(RootCause(outer), root);
  EXPECT_EQ(outer.Cause().Cause(), inner);
  ASSERT_NE(FindInChain<CodedError>(outer), nullptr);
  EXPECT_EQ(FindInChain<CodedError>(outer)->code(), 7);
  // As looks only at the outer payload, a WrappedError; FindInChain walks down to the CodedError.
  EXPECT_EQ(As<CodedError>(outer), nullptr);  // only the error itself
  EXPECT_NE(As<CodedError>(root), nullptr);

  Error made = Wrap(NewError("disk full"), "write");
  std::string detailed = DetailedText(made);
  // rfind with position 0 tests that the text starts with this prefix.
  EXPECT_EQ(detailed.rfind("write: disk full\n", 0), 0u) << detailed;
  // The stack comes from the inner NewError, made inside the test body, so the test runner's frame
  // appears in it.
  EXPECT_NE(detailed.find("testing::Test::Run()"), std::string::npos) << detailed;
  // A plain error has no stack, so its detailed text is just the message.
  EXPECT_EQ(DetailedText(NewPlainError("expected")), "expected");
}

TEST(ErrorTest, EqualityIsIdentityOfThePayload) {
  Error a = NewPlainError("same text");
  Error copy = a;
  EXPECT_EQ(a, copy);
  // The same text in two payloads is still two distinct errors.
  EXPECT_FALSE(a == NewPlainError("same text"));
  EXPECT_FALSE(a == OkError());
  EXPECT_EQ(OkError(), Error());
}

TEST(ResultTest, HoldsAValueOrAnError) {
  Result<std::string> good(std::string("v"));
  ASSERT_TRUE(good.ok());
  EXPECT_TRUE(good.error().ok());
  EXPECT_EQ(good.value(), "v");
  EXPECT_EQ(std::move(good).value(), "v");

  Error err = NewPlainError("no");
  Result<std::string> bad(err);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), err);
}

using ErrorDeathTest = ::testing::Test;

TEST_F(ErrorDeathTest, BrokenPreconditionsAbortWithTheCondition) {
  // The macro stringifies the condition, so the report names "ok()", the reason and the header
  // where value() checks.
  EXPECT_DEATH(
      {
        Result<int> bad(NewPlainError("no"));
        (void)bad.value();
      },
      "check failed: ok\\(\\) \\(value\\(\\) of a failed Result\\) at .*error\\.h:[0-9]+");
  EXPECT_DEATH({ Result<int> neither{OkError()}; }, "a failed Result needs an error");
  EXPECT_DEATH({ (void)OkError().Message(); }, "Message\\(\\) of an ok error");
  int loops = 0;
  EXPECT_DEATH(PLATFORM_CHECK(loops > 0), "check failed: loops > 0 at .*error_test\\.cpp");
  // A check that holds does nothing and continues.
  PLATFORM_CHECK_MSG(loops == 0, "not reached when it holds");
}

}  // namespace
}  // namespace platform
