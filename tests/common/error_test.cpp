#include "common/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <utility>

namespace common {
namespace {

TEST(ErrorTest, BrokenPipeIsFoundAnywhereInTheChain) {
  const Error pipe = Error::System("write unix /tmp/s", EPIPE);
  EXPECT_EQ(pipe.text(), "write unix /tmp/s: Broken pipe");
  EXPECT_TRUE(pipe.IsBrokenPipe());

  const Error wrapped = Error::Wrap("get_property", Error::Wrap("send", pipe));
  EXPECT_EQ(wrapped.text(), "get_property: send: write unix /tmp/s: Broken pipe");
  EXPECT_TRUE(wrapped.IsBrokenPipe());
  EXPECT_EQ(wrapped.sys_errno(), EPIPE);

  EXPECT_FALSE(Error::System("connect", ECONNREFUSED).IsBrokenPipe());
  // A player's error text that merely says so is not the system condition.
  EXPECT_FALSE(Error::Message("Broken pipe").IsBrokenPipe());
  EXPECT_EQ(Error::Message("property unavailable").sys_errno(), 0);
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> good(7);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  Result<int> bad(Error::Message("nope"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "nope");
  Status fine;
  EXPECT_TRUE(fine.ok());
  Status failed(Error::Message("closed"));
  EXPECT_EQ(failed.error().text(), "closed");

  // A Result that goes gives up its whole error, the wrapped chain too.
  Result<int> gone(Error::Wrap("read", Error::System("recv", EPIPE)));
  const Error taken = std::move(gone).error();
  EXPECT_EQ(taken.text(), "read: recv: Broken pipe");
  EXPECT_TRUE(taken.IsBrokenPipe());
}

}  // namespace
}  // namespace common
