// The store: plan descriptions, periods, fees, coupons, the order sheet's
// figures, order answers and rows as case tables; then the purchase, the
// order history and the re-sync against the fake panel, with the manual
// clock for the saveOrder repeats and the 1.5 s before the first screen.
#include "l10n/l10n_delegate.hpp"
#include "panel/api_helper.hpp"
#include "panel/session.hpp"
#include "panel/store.hpp"
#include "panel/tests/panel_testing.hpp"
#include "state/secret_store.hpp"
#include "state/settings_notifiers.hpp"
#include "state/state.hpp"

#include <QtCore/QPromise>
#include <QtTest/QAbstractItemModelTester>
#include <boost/json.hpp>

#include <gmock/gmock.h>

namespace tarvix::panel {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Parses a JSON object literal; as_object() throws if the text holds another kind of value.
json::object storeAnswer(std::string_view text) { return json::parse(text).as_object(); }

// A task run to its end.
void run(QCoro::Task<void> t) {
  // runTask's result must tell a finished task from one that timed out, so the void task is
  // wrapped in one that returns true. The task goes in as a parameter and not as a capture:
  // parameters are kept in the coroutine's frame, while captures would die with the temporary
  // lambda.
  ASSERT_TRUE(testing::runTask([](QCoro::Task<void> t) -> QCoro::Task<bool> {
    co_await std::move(t);
    co_return true;
  }(std::move(t))));
}

TEST(PlanContentLinesTest, Cases) {
  struct Case {
    const char* html;
    std::vector<std::string> lines;
  };
  // With closed list items only their text counts, so "tail" and the paragraph in the last row are
  // dropped; otherwise breaks and closing tags split the text. Tags go before entities are
  // decoded, which is why &lt;b&gt; survives as visible <b>. &amp; is decoded ahead of &lt;, so
  // &amp;lt;x ends as <x. Script tags are removed but the text between them stays, and runs of
  // blanks shrink to one.
  const Case cases[] = {
      {"<ul><li>100 GB</li><li>  </li><li>&lt;b&gt;Fast&lt;/b&gt;</li></ul>", {"100 GB", "<b>Fast</b>"}},
      {"<p>A</p><p>B<br/>C</p>", {"A", "B", "C"}},
      {"<UL><LI class=\"x\">One\nTwo</LI></UL>", {"One Two"}},
      {"", {}},
      {"&amp;lt;x", {"<x"}},
      {"a<br>b<BR />c</div>d</h3>e", {"a", "b", "c", "d", "e"}},
      {"<li>unclosed", {"unclosed"}},
      {"<script>alert(1)</script><img src=\"http://x/y.png\">Text", {"alert(1)Text"}},
      {"x &nbsp;&nbsp; y", {"x y"}},
      {"<li>a</li>tail<p>b</p>", {"a"}},
  };
  for (const Case& c : cases) EXPECT_EQ(planContentLines(c.html), c.lines) << c.html;
  EXPECT_EQ(planCardLine("\xE2\x80\xA2 Unlimited devices"), "Unlimited devices");
  // One leading mark is taken off and no more, so of two dashes the second stays.
  EXPECT_EQ(planCardLine("-- Note"), "- Note");
  EXPECT_EQ(planCardLine("Plain"), "Plain");
}

TEST(StoreNumbersTest, StrictAndBounded) {
  // The whole text has to be a plain decimal number: a leading blank, trailing letters, hex and
  // inf are refused. So is 1e13, which is finite but beyond the accepted range, while -5 passes. A
  // boolean is not read as 0 or 1.
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"12", 12.0},          {"\"12.5\"", 12.5},   {"\"12abc\"", std::nullopt}, {"\" 12\"", std::nullopt},
      {"\"0x10\"", std::nullopt}, {"\"inf\"", std::nullopt}, {"1e13", std::nullopt}, {"-5", -5.0},
      {"true", std::nullopt}, {"null", std::nullopt}, {"\"\"", std::nullopt},
  };
  for (auto [text, want] : cases) EXPECT_EQ(panelNumber(json::parse(text)), want) << text;
}

TEST(PeriodOptionsTest, Layouts) {
  // Price keys carry hundredths; no panel type: decided by the plan's keys.
  auto plan = storeAnswer(R"({"id": 1, "month_price": 1000, "year_price": "9600", "reset_price": null})");
  EXPECT_FALSE(usesPeriodKeyLayout(std::nullopt, plan));
  auto o = periodOptions(plan, false);
  // Two offers come out of three keys because a null price is no offer. The prices are divided by
  // 100, and text works like a number: 1000 gives 10, "9600" gives 96.
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[0].key, "month_price");
  EXPECT_EQ(o[0].labelKey, "panelPeriodMonthly");
  EXPECT_DOUBLE_EQ(o[0].price, 10);
  EXPECT_DOUBLE_EQ(o[1].price, 96);
  // XBoard (any case): period keys in units; a price 0 is offered.
  PanelAppConfig xboard;
  xboard.panelType = "XBoard";
  auto keys = storeAnswer(R"({"monthly": 10, "onetime": 0, "month_price": 5})");
  EXPECT_TRUE(usesPeriodKeyLayout(xboard, keys));
  o = periodOptions(keys, true);
  // In this layout month_price is not looked at, so the three keys give two offers, and the prices
  // are taken undivided.
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[0].key, "monthly");
  EXPECT_DOUBLE_EQ(o[0].price, 10);
  EXPECT_EQ(o[1].key, "onetime");
  EXPECT_DOUBLE_EQ(o[1].price, 0);
  // Another panel type follows the type, not the keys.
  PanelAppConfig v2;
  v2.panelType = "v2board";
  EXPECT_FALSE(usesPeriodKeyLayout(v2, keys));
  // Without a panel type the plan's period keys decide, even though this plan has month_price as
  // well.
  EXPECT_TRUE(usesPeriodKeyLayout(std::nullopt, keys));
  EXPECT_THAT(periodOptions(storeAnswer(R"({"id": 1})"), false), IsEmpty());
  // Unreadable is 0, out of range is no offer.
  o = periodOptions(storeAnswer(R"({"month_price": "abc", "year_price": 1e15})"), false);
  // The offer left is month_price at 0; the year's 1e15 is dropped and not cut down to a limit.
  ASSERT_EQ(o.size(), 1u);
  EXPECT_DOUBLE_EQ(o[0].price, 0);
  EXPECT_EQ(periodLabelKey("reset_price"), "panelPeriodResetShort");
  EXPECT_EQ(periodLabelKey("quarterly"), "panelPeriodQuarterly");
  // An unknown key yields an empty label key, not the key itself.
  EXPECT_EQ(periodLabelKey("weekly"), "");
}

TEST(PaymentMethodsTest, FeeTexts) {
  // The fixed fee is in hundredths, like every amount.
  struct Case {
    const char* method;
    std::optional<std::string> fee;
  };
  // The fixed part is divided by 100 (100 gives 1.00, "250" gives 2.50) and the percentage is
  // shown as it is. A part that is unreadable, zero, negative or out of range, such as 500
  // percent, is left out, and when neither part remains there is no fee text.
  const Case cases[] = {
      {R"({"id": 1, "name": "A", "handling_fee_fixed": 100, "handling_fee_percent": "2.5"})",
       "\xE6\x89\x8B\xE7\xBB\xAD\xE8\xB4\xB9: ¥1.00 + 2.5%"},
      {R"({"id": 2, "name": "B"})", std::nullopt},
      {R"({"id": 3, "handling_fee_fixed": "x", "handling_fee_percent": 3})", "\xE6\x89\x8B\xE7\xBB\xAD\xE8\xB4\xB9: 3.0%"},
      {R"({"id": 4, "handling_fee_fixed": "250"})", "\xE6\x89\x8B\xE7\xBB\xAD\xE8\xB4\xB9: ¥2.50"},
      {R"({"id": 5, "handling_fee_fixed": -100, "handling_fee_percent": 0})", std::nullopt},
      {R"({"id": 6, "handling_fee_percent": 500})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto methods = paymentMethodsFrom(json::array{json::parse(c.method)});
    ASSERT_EQ(methods.size(), 1u) << c.method;
    EXPECT_EQ(feeText(methods[0], "¥"), c.fee) << c.method;
  }
  auto m = paymentMethodsFrom(json::parse(R"([{"id": 7}, 3, "x"])"));
  // Elements that are not objects are skipped without failing the list. The number id becomes the
  // text "7", and the missing name is empty.
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].id, "7");
  EXPECT_EQ(m[0].name, "");
  EXPECT_THAT(paymentMethodsFrom(json::parse("{}")), IsEmpty());
  // A whole number keeps one decimal, so the percentages read 3.0% and not 3%.
  EXPECT_EQ(shortestReal(2), "2.0");
  EXPECT_EQ(shortestReal(1.5), "1.5");
}

TEST(CouponDiscountTest, Types) {
  struct Case {
    const char* data;
    std::optional<double> price;
    std::optional<double> discount;
  };
  // Type 2 takes a percentage of the price: 20 of 30 gives 6. Type 1 is a fixed amount in
  // hundredths: 500 gives 5. Without a price, with an unknown type or with data that is not an
  // object there is no discount at all, whereas a missing value counts as a discount of 0. Text is
  // accepted for both members: "50" percent of 10 gives 5.
  const Case cases[] = {
      {R"({"type": 2, "value": 20})", 30, 6},   {R"({"type": 1, "value": 500})", 30, 5},
      {R"({"type": 3, "value": 5})", 30, std::nullopt}, {R"({"type": 1, "value": 500})", std::nullopt, std::nullopt},
      {R"({"type": 1})", 30, 0},                {R"({"type": "2", "value": "50"})", 10, 5},
      {R"([1])", 30, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(couponDiscount(json::parse(c.data), c.price), c.discount) << c.data;
}

TEST(OrderAmountsTest, SheetRows) {
  struct Case {
    const char* name;
    const char* detail;
    PaymentMethod method;
    double fee, payable, original, discount, deduction;
    bool deducted;
  };
  // In the first row the fee is 100 hundredths plus 2 percent of 10, so 1 + 0.2 = 1.2, and the
  // payable amount is 10 + 1.2 = 11.2. The original price adds back what the total already lacks:
  // 8 + 2 discount + 1 balance = 11, or 5 + 0.5 surplus = 5.5. A negative fixed fee lowers the
  // payable amount: 10 - 2 = 8.
  const Case cases[] = {
      {"fee", R"({"total_amount": 1000})", {"1", "A", 100, 2}, 1.2, 11.2, 10, 0, 0, false},
      {"discount and balance", R"({"total_amount": 800, "discount_amount": 200, "balance_amount": 100})", {}, 0, 8,
       11, 2, 1, true},
      {"negative fee", R"({"total_amount": 1000})", {"1", "A", -200, 0}, -2, 8, 10, 0, 0, false},
      {"surplus", R"({"total_amount": "500", "surplus_amount": 50})", {}, 0, 5, 5.5, 0, 0.5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = orderAmounts(storeAnswer(c.detail), c.method);
    ASSERT_TRUE(a);
    // Sums such as 1 + 0.2 are not exact in binary, so the figures are compared with a small
    // tolerance.
    EXPECT_NEAR(a->fee, c.fee, 1e-9);
    EXPECT_NEAR(a->payable, c.payable, 1e-9);
    EXPECT_NEAR(a->original, c.original, 1e-9);
    EXPECT_NEAR(a->discount, c.discount, 1e-9);
    EXPECT_NEAR(a->deduction, c.deduction, 1e-9);
    EXPECT_EQ(a->deducted, c.deducted);
  }
  // A total that is unreadable or out of range gives no figures at all; it must not turn into 0,
  // which would look like a free order.
  EXPECT_FALSE(orderAmounts(storeAnswer(R"({"total_amount": "ten"})"), {}));
  EXPECT_FALSE(orderAmounts(storeAnswer(R"({"total_amount": 1e20})"), {}));
  // A fee of -1 on a total of 1 leaves 0 to pay, so an order can become free through its payment
  // method as well.
  auto free = orderAmounts(storeAnswer(R"({"total_amount": 100})"), PaymentMethod{"1", "A", -100, 0});
  ASSERT_TRUE(free);
  EXPECT_TRUE(free->free());
}

TEST(NormalizeOrderResponseTest, Cases) {
  const PanelKey key = *parseHexKey32(testing::kTestKeyHex);
  // Encrypts a payload under the key that the test also passes to normalizeOrderResponse, so the
  // envelopes built with it do open.
  auto sealed = [&](std::string_view payload) { return *encryptText(payload, key); };
  struct Case {
    const char* name;
    json::object answer;
    std::int64_t status;
    std::string msg;
    bool parseFailed;
  };
  // In the plain rows "success" and true become 1, while "fail" and 2 become 0, and a null message
  // gives way to msg. In the envelope rows that open, the outer status is kept, with the text "-1"
  // read as -1, and the message comes from the decrypted data. An envelope that does not open
  // loses its status 1 and reports 0 with parseFailed, so it cannot pass for a success.
  const Case cases[] = {
      {"plain success with message", storeAnswer(R"({"status": "success", "message": "done"})"), 1, "done", false},
      {"plain other text", storeAnswer(R"({"status": "fail"})"), 0, "", false},
      {"plain true with msg", storeAnswer(R"({"status": true, "message": null, "msg": "m"})"), 1, "m", false},
      {"plain 2 with message", storeAnswer(R"({"status": 2, "message": "x"})"), 0, "x", false},
      {"envelope, number status", json::object{{"status", 1}, {"data", sealed(R"({"msg": "ok", "data": "T1"})")}}, 1,
       "ok", false},
      {"envelope, text status", json::object{{"status", "-1"}, {"data", sealed(R"({"msg": ""})")}}, -1, "", false},
      {"envelope that does not open", json::object{{"status", 1}, {"data", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}},
       0, "", true},
      {"envelope without payload", storeAnswer(R"({"status": 0, "msg": "no"})"), 0, "no", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrderAnswer a = normalizeOrderResponse(c.answer, key);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.msg, c.msg);
    EXPECT_EQ(a.parseFailed, c.parseFailed);
  }
  // Index 4 is the first envelope row; a row inserted ahead of it has to move this index. The
  // order's value is the data inside the decrypted payload, not the outer one.
  OrderAnswer opened = normalizeOrderResponse(cases[4].answer, key);
  EXPECT_EQ(opened.data, json::value("T1"));
  // A success status with no data and no key counts as a failed parse, unlike the table's last
  // row, where a status 0 without data is an ordinary refusal with its message.
  EXPECT_TRUE(normalizeOrderResponse(storeAnswer(R"({"status": 1})"), std::nullopt).parseFailed);
}

TEST(OrderSummaryTest, Rows) {
  auto s = orderSummaryFrom(storeAnswer(R"({"trade_no": 2024123, "plan": {"name": "Pro"}, "period": "monthly",
                                    "total_amount": 25, "status": 3, "created_at": 1700000000})"),
                            100);
  ASSERT_TRUE(s);
  // The panel may send the trade number as a number; it is kept as text. The amount is 25 / 100 =
  // 0.25.
  EXPECT_EQ(s->tradeNo, "2024123");
  EXPECT_EQ(s->planName, "Pro");
  EXPECT_DOUBLE_EQ(s->amount, 0.25);
  EXPECT_EQ(s->status, OrderStatus::completed);
  EXPECT_EQ(s->createdSeconds, 1700000000);
  // Missing or mistyped names become "-" and the row stays. The status must be a number: 3 is
  // completed, but "3" is unknown.
  auto bare = orderSummaryFrom(storeAnswer(R"({"status": "3", "plan": "x"})"), 1);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->tradeNo, "-");
  EXPECT_EQ(bare->planName, "-");
  EXPECT_EQ(bare->status, OrderStatus::unknown);
  // An unreadable amount refuses the whole row instead of showing a wrong sum.
  EXPECT_FALSE(orderSummaryFrom(storeAnswer(R"({"total_amount": "lots"})"), 100));
  // sspanel in any case: amounts as sent; xboard or none: hundredths.
  PanelAppConfig c;
  // The type is matched at its start and without regard to case, so "SSPanel-Uim" counts while
  // "my-sspanel" falls back to hundredths.
  for (auto [type, divisor] : {std::pair{"SSPanel-Uim", 1.0}, {"sspanel", 1.0}, {"xboard", 100.0}, {"my-sspanel", 100.0}}) {
    c.panelType = type;
    EXPECT_EQ(orderAmountDivisor(c), divisor) << type;
  }
  EXPECT_EQ(orderAmountDivisor(std::nullopt), 100);
  // Two layers again: a value that is not an array gives nothing at all, while an array with an
  // unreadable row gives an outer value that holds no list.
  EXPECT_FALSE(ordersFrom(json::parse("{}"), 100));
  auto bad = ordersFrom(json::parse("[1]"), 100);
  ASSERT_TRUE(bad);
  EXPECT_FALSE(*bad);
  // Ten orders to a page, rounded up: 11 need 2 pages and 25 need 3. No orders still make one
  // page, and 200000, which would need 20000 pages, stops at 9999.
  for (auto [n, pages] : {std::pair{0u, 1}, {5u, 1}, {10u, 1}, {11u, 2}, {25u, 3}, {200000u, 9999}})
    EXPECT_EQ(orderPageCount(n), pages) << n;
}

class StoreTest : public ::testing::Test {
 protected:
  // The static local loads the English texts on the first pass and keeps the result alive until
  // the program ends, so the tests may compare English wording.
  static void SetUpTestSuite() { static auto english = l10n::load(l10n::Locale{"en", std::nullopt, std::nullopt}); }
  void SetUp() override {
    panel = testing::startFakePanel();
    ASSERT_TRUE(panel);
    api.installDiscoveryKey(testing::kTestKeyHex);
    api.setBaseUrl(panel->baseUrl().toStdString(), true);
    panel->addAccount("buyer@example.com", "pw", QJsonObject{{"planName", "Basic"}});
    // The store entry is the fake panel's script. Prices and the fixed fee are in hundredths, and
    // HALF is a type 2 coupon, so it takes 50 percent off.
    panel->shared()["store"] = QJsonObject{
        {"plans", QJsonArray{QJsonObject{{"id", 1}, {"name", "Basic"}, {"month_price", 1000}, {"year_price", 9600},
                                         {"content", "<ul><li>100 GB</li></ul>"}},
                             QJsonObject{{"id", 2}, {"name", "Pro"}, {"month_price", 3000}, {"reset_price", 500}},
                             QJsonObject{{"id", 3}, {"name", "Free"}, {"month_price", 0}}}},
        {"methods", QJsonArray{QJsonObject{{"id", 7}, {"name", "Alipay"}, {"handling_fee_fixed", 100},
                                           {"handling_fee_percent", 2}}}},
        {"coupons", QJsonObject{{"HALF", QJsonObject{{"type", 2}, {"value", 50}}}}}};
    // A login gives the account its token.
    PanelCall login;
    login.action = "login";
    login.params = json::object{{"email", "buyer@example.com"}, {"password", "pw"}};
    auto answer = testing::runTask(callPanel(client, api, login));
    ASSERT_TRUE(answer && *answer);
    // The store's services carry prefs and secrets and no token, so the login has to be cached
    // here before a page can make its calls.
    ASSERT_TRUE(cacheUserInfo(prefs, secrets, **answer));
  }
  // The pointers and callbacks refer to the fixture's members, so a page must not outlive it. As
  // the scheduler is the manual clock, a pause taken through it ends when a test advances the
  // clock and not by waiting.
  StoreServices services() {
    return StoreServices{.prefs = &prefs,
                         .secrets = &secrets,
                         .scheduler = &clock,
                         .api = &api,
                         .client = &client,
                         .launch =
                             [this](const QString& url) {
                               launched.push_back(url.toStdString());
                               // The promise is finished before its future is handed out, so the
                               // caller gets launchOk without depending on a real browser.
                               QPromise<bool> p;
                               p.start();
                               p.addResult(launchOk);
                               p.finish();
                               return p.future();
                             },
                         .copyText = [this](const QString& t) { copied.push_back(t.toStdString()); }};
  }
  // Opens a purchase page on the plan at a row counted from 0 and returns it once its payment
  // methods have loaded. The signals are connected before start(), so toasts from the loading are
  // recorded too.
  std::unique_ptr<PlanPurchase> purchase(int planRow) {
    auto p = std::make_unique<PlanPurchase>();
    p->setServices(services());
    QObject::connect(p.get(), &PlanPurchase::toast, [this](const QString& m, const QString& type) {
      toasts.push_back(type.toStdString() + ": " + m.toStdString());
    });
    QObject::connect(p.get(), &PlanPurchase::finished, [this] { ++finished; });
    // The plan is read from the panel's own script, so the page and the panel work from the same
    // prices.
    const QJsonObject plan = panel->shared()["store"].toObject()["plans"].toArray()[planRow].toObject();
    p->setPlan(plan.toVariantMap());
    p->start();
    EXPECT_TRUE(testing::pumpUntil([&] { return !p->loadingMethods(); }));
    return p;
  }
  // Counts the calls of one action the panel has on record; a test that calls clearCalls starts
  // again from 0.
  int callsOf(const QString& action) {
    int n = 0;
    for (const auto& c : panel->calls()) n += c.action == action;
    return n;
  }
  std::string lastToast() { return toasts.empty() ? "" : toasts.back(); }
  void control(const QJsonObject& o) {
    for (auto it = o.begin(); it != o.end(); ++it) {
      // toObject() returns a copy, so the change is made on the copy and written back. The keys
      // not named in o keep their values.
      QJsonObject st = panel->shared()["store"].toObject();
      st[it.key()] = it.value();
      panel->shared()["store"] = st;
    }
  }

  std::unique_ptr<testing::FakePanelServer> panel;
  ApiHelper api;
  state::MemoryPreferences prefs;
  state::MemorySecretStore secrets;
  state::ManualScheduler clock;
  core::HttpClient client{core::HttpClientOptions{.bodyKind = core::HttpBodyKind::json}, {}};
  std::vector<std::string> toasts, launched, copied;
  bool launchOk = true;
  int finished = 0;
};

TEST_F(StoreTest, PlansPageListsThePlansAndMarksTheCurrentOne) {
  PlanStore store;
  store.setServices(services());
  // The tester follows the model's signals and indexes during the fetch and aborts the run if the
  // model breaks the item model rules.
  QAbstractItemModelTester tester(store.plans(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  run(store.fetchShopPlans());
  EXPECT_FALSE(store.loading());
  ASSERT_EQ(store.plans()->rowCount(), 3);
  auto at = [&](int row, int role) { return store.plans()->data(store.plans()->index(row), role); };
  // The account was given planName "Basic", which is the name of the plan in row 0.
  EXPECT_EQ(at(0, PlanListModel::CurrentRole).toBool(), true);
  EXPECT_EQ(at(1, PlanListModel::CurrentRole).toBool(), false);
  EXPECT_EQ(at(0, PlanListModel::LinesRole).toStringList(), QStringList{"100 GB"});
  EXPECT_EQ(at(1, PlanListModel::KeyRole).toString(), "2");
  // A failed refresh keeps the plans.
  panel->setKnob("shop", testing::FakeKnob{.status = 500});
  run(store.fetchShopPlans());
  EXPECT_EQ(store.plans()->rowCount(), 3);
}

TEST_F(StoreTest, PurchaseRepeatsSaveOrderThenShowsTheSheetAndPays) {
  auto p = purchase(1);  // Pro, over the current Basic
  QAbstractItemModelTester t1(p->periods(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  QAbstractItemModelTester t2(p->methods(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  // Pro has a month price and a reset price, so two periods are offered and the first is
  // preselected.
  ASSERT_EQ(p->periods()->rowCount(), 2);
  EXPECT_EQ(p->selectedPeriod(), "month_price");
  EXPECT_EQ(p->methods()->data(p->methods()->index(0), PaymentMethodListModel::FeeTextRole).toString(),
            QString::fromUtf8("手续费: ¥1.00 + 2.0%"));
  // The coupon: type 2 of 50 on 30.
  p->setCouponInput(" HALF ");
  run(p->checkCoupon());
  // 50 percent of 30.00 is 15.00. The blanks around the input are not part of the code, as the
  // saved order's coupon_code shows further down.
  EXPECT_EQ(lastToast(), "success: 优惠券可用  -¥15.00");
  EXPECT_EQ(p->discountText(), "¥15.00");
  p->choosePayment(0);
  // The question appears because Pro replaces another current plan; for the plan the user already
  // has it is empty. The reset period has its own wording.
  EXPECT_EQ(p->purchaseQuestion().toStdString(), "Continuing will overwrite and void your current plan. Confirm purchase?");
  p->selectPeriod("reset_price");
  EXPECT_THAT(p->purchaseQuestion().toStdString(), ::testing::HasSubstr("traffic reset pack"));
  p->selectPeriod("month_price");

  // The first two saveOrder calls are answered with -1, which makes the page try again; the third
  // gets a normal answer.
  control({{"saveOrder", QJsonArray{-1, -1}}});
  // Clearing the record makes the first entry the first saveOrder, on which the checks of
  // coupon_code and period below rely.
  panel->clearCalls();
  p->placeOrder();
  const auto t0 = clock.now();
  std::vector<std::chrono::microseconds> sent;
  // The clock moves only inside this loop, one pause at a time and only while a timer is waiting.
  // Each call is stamped before the clock moves on, so the gaps between stamps come out as exactly
  // one pause. After the third call the clock stands still.
  ASSERT_TRUE(testing::pumpUntil([&] {
    if (static_cast<int>(sent.size()) < callsOf("saveOrder")) sent.push_back(clock.now() - t0);
    if (callsOf("saveOrder") < 3 && clock.pendingTimers() > 0) clock.advance(kSaveOrderPause);
    return !p->placingOrder();
  }));
  EXPECT_EQ(callsOf("saveOrder"), 3);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1] - sent[0], std::chrono::microseconds(kSaveOrderPause));
  EXPECT_EQ(sent[2] - sent[1], std::chrono::microseconds(kSaveOrderPause));
  EXPECT_EQ(panel->calls().front().params.value("coupon_code").toString(), "HALF");
  EXPECT_EQ(panel->calls().front().params.value("period").toString(), "month_price");
  ASSERT_TRUE(p->sheetShown());
  // 3000 - 1500 = 1500 hundredths; fee 2 % + 1.00.
  const QVariantMap sheet = p->sheet();
  // The fee is 2 percent of 15.00 plus 1.00, so 1.30, and 15.00 + 1.30 = 16.30. The original adds
  // the discount back: 15.00 + 15.00 = 30.00.
  EXPECT_EQ(sheet["payable"].toString(), "¥16.30");
  EXPECT_EQ(sheet["payLabel"].toString(), "Proceed to pay ¥16.30");
  EXPECT_EQ(sheet["fee"].toString(), "+¥1.30");
  EXPECT_EQ(sheet["discount"].toString(), "-¥15.00");
  EXPECT_EQ(sheet["original"].toString(), "¥30.00");

  run(p->checkoutOrder());
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0], "https://pay.example.test/pay?trade=" + p->tradeNo().toStdString());
  // Opening the link proves no payment, so the sheet stays up until a trade check reports one.
  EXPECT_TRUE(p->sheetShown());

  for (int st : {1, 2}) {
    control({{"checkTrade", st}});
    run(p->checkTradeStatus());
    EXPECT_EQ(lastToast(), "error: Payment not detected yet, please try again later");
  }
  control({{"checkTrade", 3}});
  // Syncs are counted from here, so that the check below sees the one that the successful payment
  // sets off.
  const int syncs = callsOf("sync");
  p->checkTrade();
  ASSERT_TRUE(testing::pumpUntil([&] { return lastToast() == "success: Payment successful!"; }));
  EXPECT_EQ(callsOf("sync"), syncs + 1);
  // The sync after the payment has rewritten the cached user info: the login left Basic there, and
  // now it names the bought plan.
  EXPECT_EQ(readCachedUserInfo(prefs, secrets)->value().planName, "Pro");
  // The page reports that it is finished only after kDoneDelay on the manual clock, so the count
  // must still be 0 here.
  EXPECT_EQ(finished, 0);
  clock.advance(kDoneDelay);
  EXPECT_TRUE(testing::pumpUntil([&] { return finished == 1; }));
}

TEST_F(StoreTest, CheckoutLinksAndOutcomes) {
  auto p = purchase(0);
  p->choosePayment(0);
  EXPECT_EQ(p->purchaseQuestion(), "");
  run(p->placeOrderTask());
  ASSERT_TRUE(p->sheetShown());
  struct Case {
    const char* name;
    QString link;
    bool launchOk;
    std::string toast;
    std::size_t launches;
  };
  // In the first row the launcher is called and reports failure. The other two have launchOk set
  // and still expect no launch: their scheme is refused before the launcher is reached, and the
  // user sees the same message.
  const Case cases[] = {
      {"no handler", "https://pay.example.test/x", false, "error: Failed to open payment link", 1},
      {"another scheme", "javascript:alert(1)", true, "error: Failed to open payment link", 0},
      {"file scheme", "file:///etc/passwd", true, "error: Failed to open payment link", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both lists are emptied so that the launch count and the last toast belong to this row alone.
    launched.clear();
    toasts.clear();
    launchOk = c.launchOk;
    control({{"checkoutLink", c.link}});
    run(p->checkoutOrder());
    EXPECT_EQ(lastToast(), c.toast);
    EXPECT_EQ(launched.size(), c.launches);
  }
  // An empty link is told apart from one that cannot be opened and gets a message of its own.
  control({{"checkoutLink", ""}});
  run(p->checkoutOrder());
  EXPECT_EQ(lastToast(), "error: Payment link is empty, please contact support");
  p->payLater();
  EXPECT_FALSE(p->sheetShown());
  // Paying later hides the sheet but keeps the trade number of the order already made.
  EXPECT_FALSE(p->tradeNo().isEmpty());
}

TEST_F(StoreTest, FreeOrderNeverOpensTheBrowser) {
  // Row 2 is the plan whose month price is 0.
  auto p = purchase(2);
  p->choosePayment(0);
  p->placeOrder();
  ASSERT_TRUE(testing::pumpUntil([&] { return lastToast() == "success: Plan purchased successfully (Free)"; }));
  EXPECT_TRUE(launched.empty());
  EXPECT_FALSE(p->sheetShown());
  // A free order is still checked out with the panel, exactly once; only the browser and the sheet
  // are skipped.
  EXPECT_EQ(callsOf("checkout"), 1);
  clock.advance(kDoneDelay);
  EXPECT_TRUE(testing::pumpUntil([&] { return finished == 1; }));
}

TEST_F(StoreTest, SaveOrderRepeatsAreBounded) {
  auto p = purchase(0);
  p->choosePayment(0);
  // The list needs at least kSaveOrderRepeats + 1 entries, so that it is the page's own limit that
  // ends the loop and not a good answer from the panel.
  control({{"saveOrder", QJsonArray{-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}}});
  p->placeOrder();
  ASSERT_TRUE(testing::pumpUntil([&] {
    if (clock.pendingTimers() > 0) clock.advance(kSaveOrderPause);
    return !p->placingOrder();
  }));
  // One first call plus the permitted repeats.
  EXPECT_EQ(callsOf("saveOrder"), kSaveOrderRepeats + 1);
  EXPECT_EQ(lastToast(), "error: Failed to create order, please try again");
  EXPECT_FALSE(p->sheetShown());
}

TEST_F(StoreTest, GuardsAndRefusals) {
  auto p = purchase(0);
  // No method yet: nothing is placed.
  run(p->placeOrderTask());
  EXPECT_EQ(callsOf("saveOrder"), 0);
  p->applyCoupon();
  // The empty input is refused inside applyCoupon itself, so the toast is there without running
  // the event loop.
  EXPECT_EQ(lastToast(), "error: Please enter coupon first");
  p->setCouponInput("NOPE");
  run(p->checkCoupon());
  EXPECT_EQ(lastToast(), "error: 优惠券无效");
  EXPECT_FALSE(p->hasDiscount());
  p->choosePayment(0);
  // A 0 is a refusal and is not repeated the way -1 is; the count at the end of the test relies on
  // that.
  control({{"saveOrder", QJsonArray{0}}});
  run(p->placeOrderTask());
  EXPECT_EQ(lastToast(), "error: 下单失败");
  // The next two knobs separate two failures: an envelope that does not decrypt is a failed parse,
  // while a body that is not JSON at all is reported as a network error.
  panel->setKnob("saveOrder", testing::FakeKnob{.body = testing::FakeKnob::Body::badPadding});
  run(p->placeOrderTask());
  EXPECT_EQ(lastToast(), "error: Response parse failed");
  panel->setKnob("saveOrder", testing::FakeKnob{.body = testing::FakeKnob::Body::notJson});
  run(p->placeOrderTask());
  EXPECT_EQ(lastToast(), "error: Network error, please try again later");
  // A plan without periods places nothing.
  auto none = purchase(0);
  // purchase() has already loaded the periods of row 0, so they must be loaded again after the
  // plan is replaced. A plan with just an id offers none.
  none->setPlanJson(json::object{{"id", 9}});
  none->loadPlanPeriods();
  none->choosePayment(0);
  run(none->placeOrderTask());
  // One call each for the refusal, the bad padding and the broken body; neither the page without a
  // method nor the one without periods adds any.
  EXPECT_EQ(callsOf("saveOrder"), 3);
}

TEST_F(StoreTest, ClosedPageIgnoresLateAnswers) {
  auto p = purchase(0);
  p->choosePayment(0);
  // The delay keeps the request open long enough for the page to be destroyed while it is waiting.
  panel->setKnob("saveOrder", testing::FakeKnob{.delayMs = 200});
  p->placeOrder();
  ASSERT_TRUE(testing::pumpUntil([&] { return callsOf("saveOrder") == 1; }));
  // The counter has to be taken before the page goes, because it is read afterwards to learn when
  // the request has ended.
  auto inFlight = p->inFlightCounter();
  p.reset();  // the page closes mid-request
  // The answer arrives and changes nothing: no detail asked, no toast.
  ASSERT_TRUE(testing::pumpUntil([&] { return *inFlight == 0; }));
  EXPECT_EQ(callsOf("orderDetail"), 0);
  EXPECT_TRUE(toasts.empty());

  auto* history = new OrderHistory;
  history->setServices(services());
  panel->setKnob("orderList", testing::FakeKnob{.delayMs = 200});
  history->refresh();
  auto loads = history->inFlightCounter();
  // Deleted with its load still running; the counter taken above lives on and shows when the load
  // is over.
  delete history;
  ASSERT_TRUE(testing::pumpUntil([&] { return *loads == 0; }));
  EXPECT_EQ(callsOf("orderList"), 1);
}

TEST_F(StoreTest, OrderHistoryPagesSearchesAndCopies) {
  OrderHistory h;
  h.setServices(services());
  QObject::connect(&h, &OrderHistory::toast, [this](const QString& m, const QString&) { toasts.push_back(m.toStdString()); });
  QAbstractItemModelTester tester(h.orders(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  QJsonArray orders;
  // The rows are laid out for the searches below: the first three are Gold, and i % 5 gives each
  // of the five statuses five orders. Order 0 costs nothing, the others 2500.
  for (int i = 0; i < 25; ++i)
    orders.append(QJsonObject{{"trade_no", QString("2024%1ABCDEFGHIJKLMNOP").arg(i, 2, 10, QChar('0'))},
                              {"plan", QJsonObject{{"name", i < 3 ? "Gold" : "Basic"}}},
                              {"period", "month_price"},
                              {"total_amount", i == 0 ? 0 : 2500},
                              {"status", i % 5},
                              {"created_at", 1700000000}});
  panel->account("buyer@example.com")->state["orders"] = orders;
  run(h.fetchOrderList());
  EXPECT_EQ(h.error(), "");
  EXPECT_EQ(h.totalCount(), 25);
  EXPECT_EQ(h.pageCount(), 3);
  EXPECT_EQ(h.footerText(), "Total 25 records");
  EXPECT_EQ(h.orders()->rowCount(), 10);
  auto at = [&](int row, int role) { return h.orders()->data(h.orders()->index(row), role).toString(); };
  // A zero amount is shown without decimals; 2500 hundredths become ¥25.00.
  EXPECT_EQ(at(0, OrderListModel::AmountTextRole), "¥0");
  EXPECT_EQ(at(1, OrderListModel::AmountTextRole), "¥25.00");
  // The short form keeps the first eight and the last four characters of the trade number.
  EXPECT_EQ(at(1, OrderListModel::ShortTradeNoRole), QString::fromUtf8("202401AB…MNOP"));
  EXPECT_EQ(at(1, OrderListModel::PeriodLabelRole), "Monthly");
  h.nextPage();
  h.nextPage();
  // The third page holds the rest: 25 - 20 = 5.
  EXPECT_EQ(h.orders()->rowCount(), 5);
  h.nextPage();
  // Asking for another page on the last one changes nothing; the index counts from 0.
  EXPECT_EQ(h.pageIndex(), 2);
  // The search also covers the status label and ignores case. Status 3 is completed, which fits
  // orders 3, 8, 13, 18 and 23, so five are found. A new query goes back to the first page, as the
  // old index might lie past the end of the shorter list.
  h.setQuery("COMPLETED");
  EXPECT_EQ(h.pageIndex(), 0);
  EXPECT_EQ(h.filteredCount(), 5);
  EXPECT_EQ(h.footerText(), "Found 5 / 25 records");
  h.setQuery("gold");
  EXPECT_EQ(h.filteredCount(), 3);
  h.setQuery("zzz");
  EXPECT_EQ(h.orders()->rowCount(), 0);
  EXPECT_EQ(h.emptyText(), "No matching orders");
  h.setQuery("gold");
  // The row counts within the filtered list. The full number goes to the clipboard, while the
  // toast shows the short form.
  h.copy(0);
  EXPECT_THAT(copied, ElementsAre("202400ABCDEFGHIJKLMNOP"));
  EXPECT_EQ(toasts.back(), "Copied order number 202400AB…MNOP");

  // sspanel: amounts as sent.
  ASSERT_TRUE(writeApiCache(prefs, kAppConfigKey, json::object{{"panelType", "SSPanel"}, {"currency_symbol", "$"}}));
  // The cached panel type takes effect with the next fetch: the same 2500 now reads $2500.00,
  // undivided.
  run(h.fetchOrderList());
  EXPECT_EQ(at(0, OrderListModel::AmountTextRole), "$0");
  EXPECT_EQ(at(1, OrderListModel::AmountTextRole), "$2500.00");
  // A refusal and an unreadable amount become the error text.
  orders[4] = QJsonObject{{"total_amount", "many"}};
  panel->account("buyer@example.com")->state["orders"] = orders;
  run(h.fetchOrderList());
  EXPECT_EQ(h.error(), "Network error, please try again later");
  panel->setKnob("orderList", testing::FakeKnob{.status = 500});
  run(h.fetchOrderList());
  // When the panel itself refuses, its own message is shown instead of the general network text.
  EXPECT_EQ(h.error(), "server error");
}

TEST_F(StoreTest, ResyncRunsOneSilentSync) {
  // The services belong to the whole program and would go on pointing into this fixture, so the
  // earlier ones are saved here and put back at the end.
  StoreServices before = storeServices();
  StoreServices s = services();
  setStoreServices(s);
  const int syncs = callsOf("sync");
  PanelStore::instance().requestResync();
  // The request is taken up inside requestResync, so the flag is already down while the sync
  // itself is still to come.
  EXPECT_FALSE(PanelStore::instance().resyncRequested());
  ASSERT_TRUE(testing::pumpUntil([&] { return callsOf("sync") == syncs + 1; }));
  // The wired panel sync takes its place.
  int ran = 0;
  s.panelSync = [&ran]() -> QCoro::Task<void> {
    ++ran;
    co_return;
  };
  setStoreServices(s);
  PanelStore::instance().requestResync();
  // No pumping is needed: the wired callback runs within requestResync, and it runs once.
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(PanelStore::instance().storeKind(), "app");
  ASSERT_TRUE(writeApiCache(prefs, kAppConfigKey, json::object{{"panelType", "sspanel-uim"}}));
  // With an sspanel type in the cached configuration the store kind changes from the app's own
  // pages to the web shop.
  EXPECT_EQ(PanelStore::instance().storeKind(), "web");
  setStoreServices(before);
}

TEST_F(StoreTest, WebStoreOpensThePanelsShopAndArmsTheReturn) {
  StoreServices before = storeServices();
  StoreServices s = services();
  int armed = 0;
  // Counts how often the return from the web shop is armed, which may happen only after a browser
  // has opened.
  s.armStoreReturn = [&armed] { ++armed; };
  setStoreServices(s);
  std::vector<std::string> said;
  // The lambda writes into a local vector while the PanelStore instance outlives the test, so the
  // connection is kept in c and cut at the end.
  auto c = QObject::connect(&PanelStore::instance(), &PanelStore::toast,
                            [&](const QString& m, const QString&) { said.push_back(m.toStdString()); });
  run(PanelStore::instance().openPanelHomepage());
  ASSERT_EQ(launched.size(), 1u);
  // The shop's address is the panel's base address with "/shop" added.
  EXPECT_EQ(launched[0], panel->baseUrl().toStdString() + "/shop");
  EXPECT_EQ(armed, 1);
  EXPECT_TRUE(said.empty());
  // A browser that does not open arms nothing.
  launchOk = false;
  run(PanelStore::instance().openPanelHomepage());
  // Still 1 from the first, successful opening.
  EXPECT_EQ(armed, 1);
  EXPECT_THAT(said, ElementsAre("Cannot open browser"));
  // A refusal shows the panel's message.
  panel->setKnob("homepage", testing::FakeKnob{.status = 500});
  run(PanelStore::instance().openPanelHomepage());
  EXPECT_EQ(said.back(), "server error");
  QObject::disconnect(c);
  setStoreServices(before);
}

}  // namespace
}  // namespace tarvix::panel
