// openLinkText through the real launcher and xdg-open into the link
// recorder: "www." links get https, only http and https reach the browser,
// and a refusal leaves a redacted log line and opens nothing.
#include "foundation/logging.hpp"
#include "foundation/tests/link_recorder.hpp"
#include "widgets/view_helpers.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace tarvix::widgets {
namespace {

// Bounded: the launch ends within foundation::kLaunchLimit.
bool answer(QFuture<bool> f) {
  f.waitForFinished();
  return f.result();
}

class OpenLinkText : public ::testing::Test {
 protected:
  void SetUp() override {
    foundation::attachAppLog([this](const foundation::Log& l) {
      std::lock_guard lock(mu);
      logs.push_back(l.payload);
    });
  }
  void TearDown() override { foundation::detachAppLog(); }
  std::vector<std::string> logLines() {
    std::lock_guard lock(mu);
    return logs;
  }

  std::mutex mu;
  std::vector<std::string> logs;
};

TEST_F(OpenLinkText, OnlyHttpAndHttpsReachTheBrowser) {
  foundation::testing::LinkRecorder recorder;
  ASSERT_EQ(recorder.failure(), "");
  EXPECT_TRUE(answer(openLinkText(QStringLiteral("  www.x  "))));
  EXPECT_TRUE(answer(openLinkText(QStringLiteral("http://127.0.0.1:9/p"))));
  // Each of these would open without the filter: the recorder takes tg,
  // and xdg-open hands file: and the app's own scheme to whatever handles
  // them.
  const char* refused[] = {"file:///etc/passwd", "vorta://install-config?url=https://h.example/sub?token=SECRET1",
                           "tg://resolve?domain=x", "vortayuld://install-config?url=x"};
  for (const char* r : refused) EXPECT_FALSE(answer(openLinkText(QString::fromUtf8(r)))) << r;
  EXPECT_EQ(recorder.links(), (std::vector<std::string>{"https://www.x", "http://127.0.0.1:9/p"}));

  const auto lines = logLines();
  std::size_t refusals = 0;
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("SECRET1"), std::string::npos) << l;
    if (l.find("open link refused") != std::string::npos) ++refusals;
  }
  EXPECT_EQ(refusals, std::size(refused));
}

TEST_F(OpenLinkText, WithoutAHandlerTheLauncherAnswersFalse) {
  foundation::testing::LinkRecorder recorder(false);
  ASSERT_EQ(recorder.failure(), "");
  EXPECT_FALSE(answer(openLinkText(QStringLiteral("www.x"))));
  EXPECT_TRUE(recorder.links().empty());
}

}  // namespace
}  // namespace tarvix::widgets
