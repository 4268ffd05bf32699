/*
 * Checks that errors compare by identity rather than by text, that wrapping prefixes the text
 * while keeping the wrapped error findable through any depth of wrapping, and that Result can hold
 * a value and an error side by side.
 */
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/error.h"

namespace brimal {
namespace {

TEST(Error, IdentityAndWrapping) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.text(), "");

  Error a("设备响应超时");
  Error b("设备响应超时");
  EXPECT_TRUE(a.is(a));
  EXPECT_FALSE(a.is(b)) << "same text, different errors";

  Error wrapped = Error::wrap("设备锁续租失败: ", a);
  EXPECT_EQ(wrapped.text(), "设备锁续租失败: 设备响应超时");
  EXPECT_TRUE(wrapped.is(a));
  EXPECT_TRUE(wrapped.cause().same(a));
  Error twice = Error::wrap("outer: ", wrapped);
  EXPECT_TRUE(twice.is(a));
  EXPECT_FALSE(twice.is(b));

  // isContextError sees a context error through a wrap, so a wrapped deadline still counts as one.
  Error ctxWrapped = Error::wrap("工位截图失败: ", errDeadlineExceeded());
  EXPECT_TRUE(isContextError(ctxWrapped));
  EXPECT_FALSE(isContextError(a));
}

TEST(Result, CarriesValueAndError) {
  Result<int> r = 5;
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.value, 5);
  Result<int> e = Error("x");
  EXPECT_FALSE(e.ok());
  Result<int> both{7, Error("y")};
  EXPECT_EQ(both.value, 7);
  EXPECT_EQ(both.err.text(), "y");
}

}  // namespace
}  // namespace brimal
