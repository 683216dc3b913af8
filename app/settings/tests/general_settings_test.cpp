// The "Basic configuration" rows over a real container: each row's fresh
// value, a write, and the records equal to the fresh ones but for that
// field; a dismissed dialog writes nothing; the keep-alive and URL checks.
#include "l10n/l10n_delegate.hpp"
#include "settings/general_settings_qml.hpp"
#include "state/settings_notifiers.hpp"

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtTest/QAbstractItemModelTester>

namespace tarvix::settings {
namespace {

namespace f = foundation;
using V = f::VortaConfig;

// Checks the basic settings page, whose rows write to three separate records: the config patch,
// the app settings and the network settings. The table test takes a snapshot of all three,
// performs one write through the model and compares all three again, so a value landing in the
// wrong record is caught as well as a wrong value. The second test covers the text checks and the
// values a row refuses. This function has to run first in each, because titles and messages are
// compared in English.
QCoreApplication& generalApp() {
  static int argc = 1;
  static char name[] = "general_settings_test";
  static char* argv[] = {name, nullptr};
  // Reuses a running application object, since Qt allows only one per process.
  static QCoreApplication* a = QCoreApplication::instance() ? QCoreApplication::instance()
                                                           : new QCoreApplication(argc, argv);
  static auto english = l10n::load(l10n::Locale{"en", std::nullopt, std::nullopt});
  return *a;
}

// The three records the rows can write to, held by value so that a snapshot does not move with
// later writes.
struct Records {
  V patch;
  f::AppSettingProps app;
  f::NetworkProps network;
};

TEST(GeneralSettings, EveryRowWritesItsFieldAlone) {
  generalApp();
  struct Case {
    int row;
    QString title;
    QVariant fresh;
    QVariant written;
    // Applied to a copy of the fresh records; an empty body means the write must leave all of them
    // equal.
    std::function<void(Records&)> expect;
  };
  // Row 4 is missing because the model refuses writes to it. The interval travels as text and is
  // stored as a number, so "45" becomes 45. Some switches stand for an enum: false on row 10
  // stores FindProcessMode::off, false on row 12 GeodataLoader::standard, and true on row 13
  // ExternalControllerStatus::open.
  const std::vector<Case> cases = {
      {0, "LogLevel", "error", "debug", [](Records& r) { r.patch = r.patch.with(&V::logLevel, f::LogLevel::debug); }},
      {1, "UA", "", "VortaDesk/0.19.23",
       [](Records& r) { r.patch = r.patch.with(&V::globalUa, std::optional<std::string>("VortaDesk/0.19.23")); }},
      // Default is none.
      {1, "UA", "", "", [](Records&) {}},
      {2, "Tcp keep alive interval", "30", "45", [](Records& r) { r.patch = r.patch.with(&V::keepAliveInterval, std::int64_t{45}); }},
      // 0 is the core's default, a negative value the system's.
      {2, "Tcp keep alive interval", "30", "0", [](Records& r) { r.patch = r.patch.with(&V::keepAliveInterval, std::int64_t{0}); }},
      {2, "Tcp keep alive interval", "30", "-5", [](Records& r) { r.patch = r.patch.with(&V::keepAliveInterval, std::int64_t{-5}); }},
      {2, "Tcp keep alive interval", "30", "32767",
       [](Records& r) { r.patch = r.patch.with(&V::keepAliveInterval, std::int64_t{32767}); }},
      {3, "Test url", "https://www.gstatic.com/generate_204", "http://127.0.0.1:8080/204",
       [](Records& r) { r.app = r.app.with(&f::AppSettingProps::testUrl, std::string("http://127.0.0.1:8080/204")); }},
      {5, "Hosts", QVariantList{}, QVariantList{QVariantList{"router.lan", "192.168.1.1"}},
       [](Records& r) { r.patch = r.patch.with(&V::hosts, f::OrderedMap<std::string, std::string>{{"router.lan", "192.168.1.1"}}); }},
      {6, "IPv6", false, true, [](Records& r) { r.patch = r.patch.with(&V::ipv6, true); }},
      {7, "AllowLan", false, true, [](Records& r) { r.patch = r.patch.with(&V::allowLan, true); }},
      {8, "Unified delay", true, false, [](Records& r) { r.patch = r.patch.with(&V::unifiedDelay, false); }},
      {9, "Append System DNS", false, true,
       [](Records& r) { r.network = r.network.with(&f::NetworkProps::appendSystemDns, true); }},
      {10, "Find process", true, false,
       [](Records& r) { r.patch = r.patch.with(&V::findProcessMode, f::FindProcessMode::off); }},
      {11, "TCP concurrent", true, false, [](Records& r) { r.patch = r.patch.with(&V::tcpConcurrent, false); }},
      {12, "Geo Low Memory Mode", true, false,
       [](Records& r) { r.patch = r.patch.with(&V::geodataLoader, f::GeodataLoader::standard); }},
      {13, "ExternalController", false, true,
       [](Records& r) { r.patch = r.patch.with(&V::externalController, f::ExternalControllerStatus::open); }},
  };
  for (const auto& c : cases) {
    // The written value is part of the trace because rows 1 and 2 appear more than once with the
    // same title.
    SCOPED_TRACE(c.title.toStdString() + " <- " + c.written.toString().toStdString());
    // A new container per case, as the fresh column holds only before the first write.
    state::Container container;
    GeneralSettingsModel model(container);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    ASSERT_EQ(model.rowCount(), 14);
    const auto at = model.index(c.row);
    EXPECT_EQ(model.data(at, GeneralSettingsModel::TitleRole).toString(), c.title);
    EXPECT_EQ(model.data(at, GeneralSettingsModel::ValueRole), c.fresh);
    const Records fresh{container.read(state::patchVortaConfigProvider), container.read(state::appSettingProvider),
                        container.read(state::networkSettingProvider)};
    // Reads the providers again on each call, unlike fresh, which stays as it was before the
    // write.
    const auto now = [&] {
      return Records{container.read(state::patchVortaConfigProvider), container.read(state::appSettingProvider),
                     container.read(state::networkSettingProvider)};
    };
    // All three records are compared every time. A test URL write, for instance, must change app
    // and leave patch and network equal.
    const auto same = [](const Records& a, const Records& b) {
      return f::deepEqual(a.patch, b.patch) && f::deepEqual(a.app, b.app) && f::deepEqual(a.network, b.network);
    };
    EXPECT_FALSE(model.write(c.row, QVariant()));  // dismissed
    EXPECT_TRUE(same(now(), fresh));
    // Asserted, since the comparison below would say little after a refused write.
    ASSERT_TRUE(model.write(c.row, c.written));
    Records expected = fresh;
    c.expect(expected);
    EXPECT_TRUE(same(now(), expected));
  }
}

TEST(GeneralSettings, ChecksAndRefusals) {
  generalApp();
  struct Case {
    int row;
    QString text;
    QString message;
  };
  const std::vector<Case> cases = {
      {2, "", "Interval cannot be empty"},
      {2, "abc", "Interval must be a number"},
      {2, "-5", ""},
      {2, "32767", ""},
      // Above the kernel's limit every dial of the core fails.
      {2, "32768", "Interval must be a number"},
      {3, "", "Test url cannot be empty"},
      {3, "www.example.com", "Test url must be a url"},
      {3, "HTTP://x", "Test url must be a url"},
      {3, "ftp://x", ""},
  };
  // One container serves all cases. They write rows 2 and 3 only, so the checks of rows 1 and 4
  // after the loop still see fresh values.
  state::Container c;
  GeneralSettingsModel model(c);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text.toStdString());
    EXPECT_EQ(model.check(k.row, k.text), k.message);
    // check and write have to agree: an empty message means the write goes through, any other
    // means it is refused. "-5" gives "" and true, "32768" a message and false.
    EXPECT_EQ(model.write(k.row, k.text), k.message.isEmpty());
  }
  EXPECT_EQ(model.data(model.index(4), GeneralSettingsModel::SubtitleRole).toString(), "26800");
  EXPECT_FALSE(model.write(4, 7890));  // the ports dialog's
  // A switch row takes a bool and does not convert text.
  EXPECT_FALSE(model.write(6, "on"));
  // With no user agent stored, the value is empty but the subtitle still names the default.
  EXPECT_EQ(model.data(model.index(1), GeneralSettingsModel::SubtitleRole).toString(), "Default");
}

}  // namespace
}  // namespace tarvix::settings
