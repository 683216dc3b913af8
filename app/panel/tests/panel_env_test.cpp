// Where the key and sources come from: this build has no settings file,
// so no key (and discovery would say so); a test build reads the file
// TARVIX_PANEL_ENV names; a broken file is an error, not a half-read env.
#include "panel/panel_env.hpp"

#include "panel/api_helper.hpp"
#include "panel/tests/panel_testing.hpp"

#include <QTemporaryDir>

#include <cstdlib>
#include <fstream>

namespace tarvix::panel {
namespace {

void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(PanelEnvTest, BuildWithoutSettingsHasNoKey) {
  const PanelEnv env = buildPanelEnv();
  EXPECT_FALSE(env.keyHex);
  EXPECT_TRUE(env.sources.empty());
  EXPECT_TRUE(testPanelEnvAllowed());
}

TEST(PanelEnvTest, TestFileGivesKeySourcesResolversAndCa) {
  testing::ensureApplication();
  QTemporaryDir dir;
  const std::string path = dir.filePath("env.json").toStdString();
  write(path, R"({"key": ")" + std::string(testing::kTestKeyHex) +
                  R"(", "sources": ["https://m.example/x", "dns://p.test", 5], "resolvers": ["https://r/resolve"],
                  "ca": "/nonexistent/ca.pem"})");
  auto env = readPanelEnvFile(path);
  ASSERT_TRUE(env) << env.error().Message();
  EXPECT_EQ(env->keyHex, std::string(testing::kTestKeyHex));
  EXPECT_EQ(env->sources, (std::vector<std::string>{"https://m.example/x", "dns://p.test"}));
  EXPECT_EQ(env->resolvers, (std::vector<std::string>{"https://r/resolve"}));

  ::setenv("TARVIX_PANEL_ENV", path.c_str(), 1);
  const PanelEnv loaded = loadPanelEnv();
  ::unsetenv("TARVIX_PANEL_ENV");
  EXPECT_EQ(loaded.sources.size(), 2u);
  const auto before = ApiHelper::instance().key();
  applyPanelEnv(loaded);  // a missing CA file is skipped
  EXPECT_TRUE(ApiHelper::instance().key());
  ApiHelper::instance().setKey(before);

  for (const std::string bad : {"", "[1]", "{\"key\": "}) {
    write(path, bad);
    EXPECT_FALSE(readPanelEnvFile(path)) << bad;
  }
  EXPECT_FALSE(readPanelEnvFile(dir.filePath("missing.json").toStdString()));
}

}  // namespace
}  // namespace tarvix::panel
