// The caller against the real core: replies by id, error replies, the stop.
#include "caller/caller.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <string>

namespace krav::caller {
namespace {

using namespace std::chrono_literals;

// Gives null after recording the failure, so each test has to assert on the pointer before using
// it.
std::unique_ptr<Caller> StartCore() {
  Options options;
  options.corePath = KRAV_CORE_PATH;
  auto c = Caller::Start(options);
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return c.ok() ? std::move(*c) : nullptr;
}

TEST(Caller, MatchesRepliesById) {
  auto core = StartCore();
  ASSERT_NE(core, nullptr);
  auto first = core->Send("getIsInit", nullptr);
  auto second = core->Send("noSuchMethod", nullptr);
  ASSERT_TRUE(first.ok() && second.ok());
  // Waits in the opposite order to the sends, so the reply to the first request has to be kept
  // under its id while the second is taken.
  auto b = core->WaitReply(*second, 10s);
  auto a = core->WaitReply(*first, 10s);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ(a->method, "getIsInit");
  EXPECT_EQ(a->code, 0);
  EXPECT_EQ(a->data, boost::json::value(false));
  EXPECT_EQ(b->code, -1);
  EXPECT_EQ(b->Text(), "not implemented: noSuchMethod");
  EXPECT_EQ(core->Stop(5s), 0);
  EXPECT_FALSE(core->Connected());
}

TEST(Caller, NoticesTheCoreGoingAway) {
  auto core = StartCore();
  ASSERT_NE(core, nullptr);
  auto crash = core->Call("crash", nullptr, 10s);
  ASSERT_TRUE(crash.ok()) << crash.error().Message();
  // Reaps the process, so the destructor has nothing left to stop.
  EXPECT_EQ(core->WaitExit(10s), 2);
  // Fails either in Send, on the broken connection, or in WaitReply, once the reader has seen the
  // end of the stream.
  auto after = core->Call("getIsInit", nullptr, 5s);
  EXPECT_FALSE(after.ok());
}

}  // namespace
}  // namespace krav::caller
