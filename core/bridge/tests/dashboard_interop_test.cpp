// The dashboard at configuration apply through the real core: with
// external-ui naming an empty folder, setupConfig downloads the archive
// from a loopback nginx and installs it; a folder that holds files is left
// alone.
#include "bridge/tests/core_session.hpp"
#include "testing/archives.hpp"
#include "testing/files.hpp"
#include "testing/nginx.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace krav::bridge {
namespace {

using testsupport::ArchiveEntry;
using testsupport::ArchiveFormat;

class DashboardAtApply : public testing_session::CoreSession {
 protected:
  void SetUp() override {
    if (!testsupport::HaveProgram(testsupport::kNginx)) GTEST_SKIP() << "nginx is not installed";
    ASSERT_TRUE(nginx_.Start(web_.path()));
    CoreSession::SetUp();
  }
  std::string Apply(const std::string& archive) {
    return Setup(fmt::format("mixed-port: 0\nexternal-ui: dash\nexternal-ui-url: \"{}\"\n", nginx_.Url(archive)));
  }

  testsupport::TempDir web_{"krav-dash-web"};
  testsupport::Nginx nginx_;
};

TEST_F(DashboardAtApply, AnEmptyFolderGetsTheDashboard) {
  nginx_.Serve("ui.tgz", testsupport::MakeArchive(ArchiveFormat::TarGz, {{"dist/", "", ArchiveEntry::Kind::Dir},
                                                                        {"dist/index.html", "dashboard"}}));
  nginx_.Serve("other.zip", testsupport::MakeArchive(ArchiveFormat::Zip, {{"index.html", "other"}}));
  ASSERT_EQ(Apply("ui.tgz"), "");
  EXPECT_EQ(testsupport::ReadFile(home_ / "dash" / "index.html"), "dashboard");

  // Installed already: the next apply downloads nothing.
  ASSERT_EQ(Apply("other.zip"), "");
  EXPECT_EQ(testsupport::ReadFile(home_ / "dash" / "index.html"), "dashboard");
  EXPECT_EQ(nginx_.Hits("other.zip"), 0);
  EXPECT_EQ(nginx_.Hits("ui.tgz", 1), 1);
}

}  // namespace
}  // namespace krav::bridge
