// launchExternal through the real xdg-open into the link recorder: the
// handler gets the URL as one argument, the answer is xdg-open's exit
// status, and without a handler it is false.
#include "foundation/launcher.hpp"
#include "foundation/tests/link_recorder.hpp"

#include <gtest/gtest.h>

namespace tarvix::foundation {
namespace {

// The launch itself is bounded (kLaunchLimit), so waiting for its answer is.
bool answer(QFuture<bool> f) {
  f.waitForFinished();
  return f.result();
}

TEST(LaunchExternal, OpensThroughTheDefaultHandler) {
  testing::LinkRecorder recorder;
  ASSERT_EQ(recorder.failure(), "");
  // Blanks, quotes and shell characters reach the handler untouched: an
  // argument vector, no shell line.
  const std::vector<std::string> urls = {"https://example.com/a?b=1&c=$(id)", "http://127.0.0.1:1/x y'z",
                                         "tg://resolve?domain=x"};
  for (const auto& u : urls) EXPECT_TRUE(answer(launchExternal(QString::fromStdString(u)))) << u;
  EXPECT_EQ(recorder.links(), urls);
}

TEST(LaunchExternal, WithoutAHandlerAnswersFalse) {
  testing::LinkRecorder recorder(false);
  ASSERT_EQ(recorder.failure(), "");
  EXPECT_FALSE(answer(launchExternal(QStringLiteral("https://www.x"))));
  EXPECT_FALSE(answer(launchExternal(QString())));
  EXPECT_TRUE(recorder.links().empty());
}

}  // namespace
}  // namespace tarvix::foundation
