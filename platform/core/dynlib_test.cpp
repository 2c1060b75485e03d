/*
 * Binds hypot from the C math library and calls it, then checks the messages for a missing symbol
 * and a missing library, and the failure of an unopened object.
 */
#include "platform/core/dynlib.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(DynamicLibraryTest, BindsFunctionsAndNamesWhatIsMissing) {
  auto libm = DynamicLibrary::Open("libm.so.6");
  ASSERT_TRUE(libm.ok()) << ErrorText(libm.error());
  double (*hypot_fn)(double, double) = nullptr;
  ASSERT_TRUE(libm.value().Bind("hypot", hypot_fn).ok());
  EXPECT_EQ(hypot_fn(3, 4), 5);

  double (*missing)(double) = nullptr;
  Error err = libm.value().Bind("no_such_function_here", missing);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(ErrorText(err).find("cannot resolve no_such_function_here in libm.so.6"), std::string::npos)
      << ErrorText(err);
  // Bind assigns the pointer only on success, so a failed lookup leaves it null.
  EXPECT_EQ(missing, nullptr);

  auto absent = DynamicLibrary::Open("libnot-installed-anywhere.so.7");
  ASSERT_FALSE(absent.ok());
  EXPECT_NE(ErrorText(absent.error()).find("cannot load libnot-installed-anywhere.so.7: "), std::string::npos)
      << ErrorText(absent.error());

  DynamicLibrary unopened;
  // A default-made object has no handle, so Symbol fails before any dlsym call.
  EXPECT_FALSE(unopened.Bind("hypot", hypot_fn).ok());
}

}  // namespace
}  // namespace platform
