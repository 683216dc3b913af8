// The DNS page's 21 rows over a real container: each row's fresh value,
// a write, and the patch equal to the fresh one but for that field; a
// dismissed dialog writes nothing; Reset's write puts back exactly the
// built-in block.
#include "l10n/l10n_delegate.hpp"
#include "settings/dns_settings_qml.hpp"
#include "state/settings_notifiers.hpp"

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtTest/QAbstractItemModelTester>

namespace tarvix::settings {
namespace {

namespace f = foundation;

// Drives the DNS page's model the way the page does, reading cells by role and writing by row, and
// then judges the result from the providers behind it rather than from the model. The first test
// gives every table case a container of its own, so no write can colour the next case's fresh
// value. The second runs one container through a sequence where each step builds on the state left
// before it. Both call this function first, since the titles and messages they compare come from
// the English table it loads.
QCoreApplication& dnsApp() {
  // Static because QCoreApplication keeps referring to argc and argv for as long as it lives.
  static int argc = 1;
  static char name[] = "dns_settings_test";
  static char* argv[] = {name, nullptr};
  // Qt allows one application object per process, so one that already exists is reused.
  static QCoreApplication* a = QCoreApplication::instance() ? QCoreApplication::instance()
                                                           : new QCoreApplication(argc, argv);
  // The titles are looked up by key in the English table.
  static auto english = l10n::load(l10n::Locale{"en", std::nullopt, std::nullopt});
  return *a;
}

QVariantList pairs(std::initializer_list<std::pair<const char*, const char*>> p) {
  QVariantList out;
  // push_back keeps the inner list as one element; append would splice its two strings into out.
  for (const auto& [k, v] : p) out.push_back(QVariantList{QString(k), QString(v)});
  return out;
}

TEST(DnsSettings, EveryRowWritesItsFieldAlone) {
  dnsApp();
  struct Case {
    int row;
    QString title;
    // An invalid QVariant means the fresh value is not checked, as for rows 12, 13, 15 and 20.
    QVariant fresh;
    QVariant written;
    // Gets a copy of the fresh block and changes just what the write should change.
    std::function<void(f::Dns&)> expect;  // the block after the write
  };
  // Row 0 is absent because it writes the override flag, not a field of the block; the next test
  // covers it.
  const std::vector<Case> cases = {
      {1, "Status", true, false, [](f::Dns& d) { d.enable = false; }},
      {2, "Listen", "0.0.0.0:26053", "127.0.0.1:5353", [](f::Dns& d) { d.listen = "127.0.0.1:5353"; }},
      // Blanks only are stored as typed.
      {2, "Listen", "0.0.0.0:26053", "  ", [](f::Dns& d) { d.listen = "  "; }},
      {3, "Use hosts", true, false, [](f::Dns& d) { d.useHosts = false; }},
      {4, "Use system hosts", true, false, [](f::Dns& d) { d.useSystemHosts = false; }},
      {5, "IPv6", false, true, [](f::Dns& d) { d.ipv6 = true; }},
      {6, "Respect rules", false, true, [](f::Dns& d) { d.respectRules = true; }},
      {7, "PreferH3", false, true, [](f::Dns& d) { d.preferH3 = true; }},
      {8, "DNS mode", "fakeIp", "redirHost", [](f::Dns& d) { d.enhancedMode = f::DnsMode::redirHost; }},
      // The mode already set: an equal record.
      {8, "DNS mode", "fakeIp", "fakeIp", [](f::Dns&) {}},
      {9, "Fakeip range", "198.18.0.1/16", "198.19.0.1/16", [](f::Dns& d) { d.fakeIpRange = "198.19.0.1/16"; }},
      {10, "Fakeip filter", QStringList{"*.lan", "localhost.ptlogin2.qq.com"}, QStringList{"*.lan"},
       [](f::Dns& d) { d.fakeIpFilter = {"*.lan"}; }},
      {11, "Default nameserver", QStringList{"223.5.5.5"}, QStringList{"119.29.29.29", "223.5.5.5"},
       [](f::Dns& d) { d.defaultNameserver = {"119.29.29.29", "223.5.5.5"}; }},
      {12, "Nameserver policy", QVariant(), pairs({{"+.lan", "192.168.1.1"}}),
       [](f::Dns& d) { d.nameserverPolicy = {{"+.lan", "192.168.1.1"}}; }},
      {13, "Nameserver", QVariant(), QStringList{"udp://127.0.0.1:53"},
       [](f::Dns& d) { d.nameserver = {"udp://127.0.0.1:53"}; }},
      {14, "Fallback", QStringList{"tls://8.8.4.4", "tls://1.1.1.1"}, QStringList{},
       [](f::Dns& d) { d.fallback = {}; }},
      {15, "Proxy nameserver", QVariant(), QStringList{"223.5.5.5"},
       [](f::Dns& d) { d.proxyServerNameserver = {"223.5.5.5"}; }},
      {16, "Geoip", true, false, [](f::Dns& d) { d.fallbackFilter.geoip = false; }},
      {17, "Geoip code", "CN", "US", [](f::Dns& d) { d.fallbackFilter.geoipCode = "US"; }},
      {18, "Geosite", QStringList{"gfw"}, QStringList{"gfw", "google"},
       [](f::Dns& d) { d.fallbackFilter.geosite = {"gfw", "google"}; }},
      {19, "Ipcidr", QStringList{"240.0.0.0/4"}, QStringList{}, [](f::Dns& d) { d.fallbackFilter.ipcidr = {}; }},
      {20, "Domain", QVariant(), QStringList{"+.example.org"},
       [](f::Dns& d) { d.fallbackFilter.domain = {"+.example.org"}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title.toStdString());
    state::Container container;
    DnsSettingsModel model(container);
    // Made before the first write so that it sees every signal the model sends; a breach of the
    // model contract ends the run.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    ASSERT_EQ(model.rowCount(), 21);
    const auto at = model.index(c.row);
    EXPECT_EQ(model.data(at, DnsSettingsModel::TitleRole).toString(), c.title);
    if (c.fresh.isValid()) EXPECT_EQ(model.data(at, DnsSettingsModel::ValueRole), c.fresh);
    // The expected patch is built from this copy, so it has to be taken before any write.
    const f::VortaConfig fresh = container.read(state::patchVortaConfigProvider);
    // A dismissed dialog first: nothing changes.
    EXPECT_FALSE(model.write(c.row, QVariant()));
    EXPECT_TRUE(f::deepEqual(container.read(state::patchVortaConfigProvider), fresh));
    ASSERT_TRUE(model.write(c.row, c.written));
    f::Dns expected = fresh.dns;
    c.expect(expected);
    EXPECT_TRUE(f::deepEqual(container.read(state::patchVortaConfigProvider), fresh.with(&f::VortaConfig::dns, expected)));
    // Editing the block must not turn the override on.
    EXPECT_FALSE(container.read(state::overrideDnsProvider));
  }
}

TEST(DnsSettings, OverrideSwitchTextChecksAndReset) {
  dnsApp();
  state::Container c;
  DnsSettingsModel model(c);
  EXPECT_EQ(model.data(model.index(0), DnsSettingsModel::TitleRole).toString(), "Override Dns");
  EXPECT_EQ(model.data(model.index(0), DnsSettingsModel::ValueRole), QVariant(false));
  ASSERT_TRUE(model.write(2, "127.0.0.1:1053"));
  // Taken after the listen edit, to show that switching the override on keeps earlier edits.
  const f::Dns edited = c.read(state::patchVortaConfigProvider).dns;
  ASSERT_TRUE(model.write(0, true));
  EXPECT_TRUE(c.read(state::overrideDnsProvider));
  EXPECT_TRUE(f::deepEqual(c.read(state::patchVortaConfigProvider).dns, edited));
  // The switch takes a bool; text is refused, not converted.
  EXPECT_FALSE(model.write(0, "yes"));
  EXPECT_EQ(model.check(2, ""), "Listen cannot be empty");
  EXPECT_EQ(model.check(17, ""), "Geoip code cannot be empty");
  // Only truly empty text is refused: a blank passes, in line with the blanks stored in the table
  // above.
  EXPECT_EQ(model.check(2, " "), "");
  EXPECT_FALSE(model.write(2, ""));
  // Not the name of a mode, so nothing is stored.
  EXPECT_FALSE(model.write(8, "fast"));

  // Reset: exactly the built-in block, the rest of the patch kept.
  c.notifier(state::patchVortaConfigProvider).updateState([](const f::VortaConfig& v) {
    // A value other than the fresh 26800, set outside the model, so that a reset reaching beyond
    // the DNS block would show.
    return v.with(&f::VortaConfig::mixedPort, std::int64_t{7890});
  });
  model.writeDefaults();
  const auto after = c.read(state::patchVortaConfigProvider);
  EXPECT_TRUE(f::deepEqual(after.dns, f::Dns{}));
  EXPECT_EQ(after.mixedPort, 7890);
  // Literals as well as f::Dns{}: a changed default would still equal itself in the comparison
  // above.
  EXPECT_EQ(after.dns.listen, "0.0.0.0:26053");
  EXPECT_EQ(after.dns.fallback, (std::vector<std::string>{"tls://8.8.4.4", "tls://1.1.1.1"}));
}

}  // namespace
}  // namespace tarvix::settings
