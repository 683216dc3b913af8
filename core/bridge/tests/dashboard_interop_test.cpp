// The dashboard at configuration apply through the real core: with
// external-ui naming an empty folder, setupConfig downloads the archive
// from a loopback nginx and installs it; a folder that holds files is left
// alone.
#include "caller/caller.hpp"
#include "testing/archives.hpp"
#include "testing/files.hpp"
#include "testing/nginx.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <filesystem>

namespace krav::bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using caller::Caller;
using testsupport::ArchiveEntry;
using testsupport::ArchiveFormat;
using testsupport::TempDir;
using testsupport::WriteFile;

boost::json::value Json(const boost::json::value& v) { return boost::json::value(boost::json::serialize(v)); }

class DashboardAtApply : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::HaveProgram(testsupport::kNginx)) GTEST_SKIP() << "nginx is not installed";
    ASSERT_TRUE(nginx_.Start(web_.path()));
    caller::Options options;
    options.corePath = KRAV_CORE_PATH;
    options.outputFile = (out_ / "core.log").string();
    auto started = Caller::Start(options);
    ASSERT_TRUE(started.ok()) << started.error().Message();
    core_ = std::move(*started);
    boost::json::object init{{"home-dir", home_.path().string()}, {"version", 1}, {"key", ""}};
    auto r = core_->Call("initVorta", Json(init), 60s);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->data, boost::json::value(true));
  }
  void TearDown() override {
    if (core_) EXPECT_EQ(core_->Stop(10s), 0);
    if (HasFailure()) std::fprintf(stderr, "core output:\n%s\n", testsupport::ReadFile(out_ / "core.log").c_str());
  }

  std::string Apply(const std::string& archive) {
    WriteFile(home_ / "config.yaml", fmt::format("mixed-port: 0\nexternal-ui: dash\nexternal-ui-url: \"{}\"\n",
                                                 nginx_.Url(archive)));
    auto r = core_->Call("setupConfig", Json(boost::json::object{}), 120s);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->Text() : "no reply";
  }

  TempDir web_{"krav-dash-web"};
  TempDir out_{"krav-dash-out"};
  TempDir home_{"krav-dash-home"};
  testsupport::Nginx nginx_;
  std::unique_ptr<Caller> core_;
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
