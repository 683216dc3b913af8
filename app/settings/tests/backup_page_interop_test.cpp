// The backup page's model against nginx with its dav modules on loopback:
// the connectivity dot (OPTIONS 200 green; 401 or no server red), a new
// check on every rebuild, backup and restore both ways with the restore
// option, local backup and restore through stand-in dialogs, the file
// name and the restore strategy.
#include "l10n/l10n_delegate.hpp"
#include "profiles/tests/backup_testing.hpp"
#include "settings/backup_qml.hpp"
#include "settings/settings_qml.hpp"
#include "testing/nginx.hpp"

#include <fmt/format.h>

#include <QtNetwork/QTcpServer>

namespace tarvix::settings {
namespace {

using namespace profiles::backuptesting;
namespace ts = krav::testsupport;

class NginxDav {
 public:
  bool start() {
    return server.Start(dir.path(), R"(server {{
    listen 127.0.0.1:{port};
    root {root};
    client_max_body_size 64m;
    location / {{
      dav_methods PUT DELETE MKCOL COPY MOVE;
      dav_ext_methods PROPFIND OPTIONS;
    }}
    location /locked/ {{ return 401; }}
  }})",
                        "load_module /usr/lib/nginx/modules/ngx_http_dav_ext_module.so;\n");
  }
  std::string url(std::string_view tail = "") const { return fmt::format("http://127.0.0.1:{}{}", server.Port(), tail); }
  ts::TempDir dir{"tarvix-settings-dav"};
  ts::Nginx server;
};

class BackupPage : public ::testing::Test {
 protected:
  void SetUp() override {
    static auto english = l10n::load(l10n::Locale{"en", std::nullopt, std::nullopt});
    auto& hub = SettingsHub::instance();
    hub.container = &home.h.container;
    hub.backups = &backups;
    hub.notices = &home.h.notices;
    hub.davTimeouts = profiles::DavTimeouts{};
  }
  void TearDown() override {
    auto& hub = SettingsHub::instance();
    hub.container = nullptr;
    hub.backups = nullptr;
    hub.notices = nullptr;
    hub.saveDialog = {};
    hub.openDialog = {};
  }
  void bind(const std::string& uri) {
    home.h.container.notifier(state::davSettingProvider)
        .setState(std::optional<f::DAVProps>(f::DAVProps{.uri = uri, .user = "alice", .password = "pw", .fileName = "backup.zip"}));
  }
  QString settle(BackupPageModel& m) {
    home.h.pumpUntil([&] { return m.connectivity() != "checking"; }, 20s);
    return m.connectivity();
  }
  // Runs one operation to its `finished`; its success.
  std::optional<bool> operation(BackupPageModel& m, const std::function<void()>& start) {
    std::optional<bool> done;
    auto conn = QObject::connect(&m, &BackupPageModel::finished, [&](const QString&, bool ok) { done = ok; });
    start();
    home.h.pumpUntil([&] { return done.has_value(); }, 60s);
    QObject::disconnect(conn);
    return done;
  }

  Home home{7};
  profiles::Backups backups = home.backups();
};

TEST_F(BackupPage, ConnectivityDotFollowsTheServer) {
  NginxDav nginx;
  ASSERT_TRUE(nginx.start());
  BackupPageModel page(home.h.container);
  EXPECT_FALSE(page.bound());
  EXPECT_EQ(page.checks(), 0);
  bind(nginx.url());
  EXPECT_TRUE(page.bound());
  EXPECT_EQ(page.user(), "alice");
  EXPECT_EQ(settle(page), "ok");
  // 401 and no server: red.
  bind(nginx.url("/locked/"));
  EXPECT_EQ(settle(page), "failed");
  bind(fmt::format("http://127.0.0.1:{}/", ts::FreeLoopbackPort()));
  EXPECT_EQ(settle(page), "failed");
  // A rename is a rebuild too: a new check.
  bind(nginx.url());
  EXPECT_EQ(settle(page), "ok");
  const int before = page.checks();
  page.setFileName("other.zip");
  EXPECT_EQ(page.fileName(), "other.zip");
  EXPECT_EQ(home.h.container.read(state::davSettingProvider)->password.reveal(), "pw");  // other fields kept
  EXPECT_EQ(page.checks(), before + 1);
  EXPECT_EQ(settle(page), "ok");
}

// A server that takes the connection and never answers: red once the
// connect time-out (8 s in the app, shortened here) has passed.
TEST_F(BackupPage, NoAnswerTurnsTheDotRed) {
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
  SettingsHub::instance().davTimeouts = profiles::DavTimeouts{.connect = std::chrono::milliseconds(500)};
  BackupPageModel page(home.h.container);
  bind(fmt::format("http://127.0.0.1:{}/", silent.serverPort()));
  EXPECT_EQ(settle(page), "failed");
  EXPECT_TRUE(silent.hasPendingConnections() || silent.waitForNewConnection(0));
}

TEST_F(BackupPage, WebDavBackupAndRestoreBothWays) {
  NginxDav nginx;
  ASSERT_TRUE(nginx.start());
  home.addProfile(1, "", "proxies: []\n");
  ASSERT_TRUE(home.settled());
  BackupPageModel page(home.h.container);
  bind(nginx.url());
  home.h.container.notifier(state::themeSettingProvider).updateState([](const f::ThemeProps& p) {
    return p.with(&f::ThemeProps::themeMode, f::ThemeMode::dark);
  });
  EXPECT_EQ(operation(page, [&] { page.backupToDav(); }), std::optional<bool>(true));
  EXPECT_EQ(home.h.notices.dialogs.back(), "Backup|Backup success");
  EXPECT_TRUE(fs::is_regular_file(nginx.dir / "www" / "Tessarvind" / "backup.zip"));

  // Only the configuration files: the theme stays as it is now.
  home.h.container.notifier(state::themeSettingProvider).updateState([](const f::ThemeProps& p) {
    return p.with(&f::ThemeProps::themeMode, f::ThemeMode::light);
  });
  EXPECT_EQ(operation(page, [&] { page.restoreFromDav("onlyProfiles"); }), std::optional<bool>(true));
  EXPECT_EQ(home.h.notices.dialogs.back(), "Restore|Restore success");
  EXPECT_EQ(home.h.container.read(state::themeSettingProvider).themeMode, f::ThemeMode::light);
  // All data: the settings come back too.
  EXPECT_EQ(operation(page, [&] { page.restoreFromDav("all"); }), std::optional<bool>(true));
  EXPECT_EQ(home.h.container.read(state::themeSettingProvider).themeMode, f::ThemeMode::dark);
  // The account and its password stay bound.
  ASSERT_TRUE(home.h.container.read(state::davSettingProvider));
  EXPECT_EQ(home.h.container.read(state::davSettingProvider)->password.reveal(), "pw");

  // A missing remote file fails with the transfer's error, no success.
  page.setFileName("missing.zip");
  const auto shown = home.h.notices.dialogs.size();
  EXPECT_EQ(operation(page, [&] { page.restoreFromDav("all"); }), std::optional<bool>(false));
  ASSERT_EQ(home.h.notices.dialogs.size(), shown + 1);
  EXPECT_EQ(home.h.notices.dialogs.back().rfind("Restore|", 0), 0u) << home.h.notices.dialogs.back();
  EXPECT_EQ(home.h.notices.dialogs.back().find("success"), std::string::npos);
  // The busy flag goes after its second.
  EXPECT_TRUE(home.h.pumpUntil([&] { return !page.busy(); }, 5s));
}

TEST_F(BackupPage, LocalBackupAndRestoreThroughTheDialogs) {
  home.addProfile(1, "", "proxies: []\n");
  ASSERT_TRUE(home.settled());
  BackupPageModel page(home.h.container);
  const fs::path saved = home.h.dir / "saved.zip";
  std::string suggested;
  SettingsHub::instance().saveDialog = [&](std::string_view name) -> std::optional<std::string> {
    suggested = std::string(name);
    return saved.string();
  };
  EXPECT_EQ(operation(page, [&] { page.backupToFile(); }), std::optional<bool>(true));
  EXPECT_EQ(suggested.rfind("Tessarvind_backup_", 0), 0u) << suggested;
  EXPECT_TRUE(fs::is_regular_file(saved));
  // A cancelled save dialog: no message.
  SettingsHub::instance().saveDialog = [](std::string_view) { return std::optional<std::string>(); };
  const auto shown = home.h.notices.dialogs.size();
  EXPECT_EQ(operation(page, [&] { page.backupToFile(); }), std::optional<bool>(false));
  EXPECT_EQ(home.h.notices.dialogs.size(), shown);

  SettingsHub::instance().openDialog = [&] { return std::optional<std::string>(saved.string()); };
  EXPECT_EQ(operation(page, [&] { page.restoreFromFile("all"); }), std::optional<bool>(true));
  EXPECT_EQ(home.h.notices.dialogs.back(), "Restore|Restore success");
  EXPECT_TRUE(fs::is_regular_file(home.home() / "backup.zip"));
  // An unknown option starts nothing.
  EXPECT_EQ(operation(page, [&] { page.restoreFromFile("everything"); }), std::optional<bool>(false));
}

TEST_F(BackupPage, RestoreStrategy) {
  BackupPageModel page(home.h.container);
  EXPECT_EQ(page.restoreStrategy(), "compatible");
  EXPECT_EQ(page.restoreStrategyText(), "Compatible");
  EXPECT_EQ(page.restoreStrategies(), (QStringList{"compatible", "override"}));
  const auto before = home.h.container.read(state::appSettingProvider);
  ASSERT_TRUE(page.setRestoreStrategy("override"));
  EXPECT_EQ(page.restoreStrategyText(), "Override");
  EXPECT_TRUE(f::deepEqual(home.h.container.read(state::appSettingProvider),
                           before.with(&f::AppSettingProps::restoreStrategy, f::RestoreStrategy::override)));
  EXPECT_FALSE(page.setRestoreStrategy("merge"));
}

}  // namespace
}  // namespace tarvix::settings
