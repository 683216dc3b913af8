// The providers page's sections and card lines without a screen.
#include "pages/providers/providers_model.hpp"

#include "state/families.hpp"
#include "state/runtime.hpp"

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtTest/QAbstractItemModelTester>
#include <QtTest/QSignalSpy>

namespace tarvix::pages::providers {
namespace {

namespace f = foundation;

// QCoreApplication keeps references to argc and argv, so both are static and live as long as it
// does. An instance that already exists is used instead, since a process may have only one.
QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "providers_page_test";
  static char* argv[] = {name, nullptr};
  static auto* a = QCoreApplication::instance() ? QCoreApplication::instance() : new QCoreApplication(argc, argv);
  return *a;
}

f::ExternalProvider provider(std::string name, std::string type, std::int64_t count = 0) {
  f::ExternalProvider p;
  p.name = std::move(name);
  p.type = std::move(type);
  p.count = count;
  p.vehicleType = "HTTP";
  return p;
}

// Flattens the rows to strings, with a # before each title key so that a title can't pass for a
// provider of the same name.
std::vector<std::string> shape(const std::vector<ProviderRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.titleKey.empty() ? r.provider.name : "#" + r.titleKey);
  return out;
}

// The third case lists the rule before the proxies and still expects the proxy section first: the
// order of the sections is fixed, and the list decides only the order within each.
TEST(ProvidersPage, SectionsHoldExactlyTheProxyAndTheRuleProvidersInListOrder) {
  struct Case {
    std::string name;
    std::vector<f::ExternalProvider> list;
    std::vector<std::string> rows;
  } cases[] = {
      {"none", {}, {}},
      {"only rules", {provider("r1", "Rule"), provider("r2", "Rule")}, {"#ruleProviders", "r1", "r2"}},
      {"both, proxies first",
       {provider("r1", "Rule"), provider("p1", "Proxy"), provider("p2", "Proxy")},
       {"#proxyProviders", "p1", "p2", "#ruleProviders", "r1"}},
      {"another case is in neither", {provider("x", "proxy"), provider("y", "RULE")}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(shape(providerRows(c.list)), c.rows) << c.name;
}

TEST(ProvidersPage, TheTimeLineShowsTheAgeAndTheCountUnlessNeverUpdated) {
  app();
  // A fixed time keeps the ages exact: 5 * 60'000'000 micros before it is five minutes. With count
  // 0 the separator goes too, not only the number.
  const auto now = f::DateTime::fromMicros(10'000'000'000'000);
  struct Case {
    std::int64_t updatedMicros;
    std::int64_t count;
    std::string line;
  } cases[] = {
      {0, 5, ""},  // the epoch itself: never updated
      {-1'000'000, 5, ""},
      {now.micros() - 5 * 60'000'000LL, 0, "5 minutes ago"},
      {now.micros() - 5 * 60'000'000LL, 12, "5 minutes ago  ·  12 entries"},
  };
  for (const auto& c : cases) {
    auto p = provider("p", "Proxy", c.count);
    p.updateAt = f::DateTime::fromMicros(c.updatedMicros);
    EXPECT_EQ(providerTimeLine(p, now).toStdString(), c.line);
  }
}

TEST(ProvidersPage, TheModelFollowsTheProvidersAndTheirUpdatingFlags) {
  app();
  state::Container c;
  ProvidersModel model;
  // In Fatal mode the tester aborts the run as soon as the model breaks the item model contract,
  // so each change below is also checked for correct signals.
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  model.attach(&c);
  EXPECT_EQ(model.rowCount(), 0);
  c.notifier(state::providersProvider).setState({provider("p1", "Proxy", 1), provider("r1", "Rule", 2)});
  // Two providers make four rows: title, p1, title, r1. That puts r1 at row 3, which the checks
  // below rely on.
  ASSERT_EQ(model.rowCount(), 4);
  EXPECT_EQ(model.data(model.index(0), ProvidersModel::KindRole).toString(), QStringLiteral("title"));
  EXPECT_EQ(model.data(model.index(1), ProvidersModel::NameRole).toString(), QStringLiteral("p1"));
  // The spies start after the first list, so the reset it caused isn't counted.
  QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
  QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
  c.notifier(state::isUpdatingProvider("provider_r1")).setState(true);
  ASSERT_EQ(changes.count(), 1);
  EXPECT_EQ(changes[0][0].toModelIndex().row(), 3);
  EXPECT_TRUE(model.data(model.index(3), ProvidersModel::UpdatingRole).toBool());
  // Read back after its update: the card changes in place.
  c.notifier(state::providersProvider).replaceProvider(provider("r1", "Rule", 9));
  EXPECT_EQ(resets.count(), 0);
  EXPECT_EQ(model.data(model.index(3), ProvidersModel::CountRole).toLongLong(), 9);
  // An empty list has another shape than the four rows, so this is the one change here that resets
  // the model.
  c.notifier(state::providersProvider).setState({});
  EXPECT_EQ(resets.count(), 1);
  EXPECT_EQ(model.rowCount(), 0);
}

}  // namespace
}  // namespace tarvix::pages::providers
