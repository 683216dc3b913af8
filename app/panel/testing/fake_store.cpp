// The fake panel's store: plans, payment methods, coupons, orders with
// their detail, checkout and payment check, the order list and the store's
// home page link. Per account: its orders, plan name and balance.
//
// Fixture store.json (all optional): {"plans": [...], "methods": [...],
// "coupons": {code: {"type", "value"}}, "saveOrder": [-1, -1] (statuses
// answered before an order is made), "checkTrade": 1 (status of a
// payment check; 3 pays), "checkoutLink": "https://…{trade}",
// "balance": hundredths}. POST /control {"store": {...}} merges the same
// keys, and "config": {...} merges keys into the "config" answer.
#include "panel/testing/fake_panel.hpp"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QRandomGenerator>

#include <algorithm>

namespace tarvix::panel::testing {

namespace {

// A copy: changes go back through saveStore.
QJsonObject store(FakePanelServer& s) { return s.shared().value("store").toObject(); }
// Replaces the whole stored object, so callers start from store() and change that copy. A copy
// that is never passed here is lost.
void saveStore(FakePanelServer& s, const QJsonObject& o) { s.shared()["store"] = o; }

// Merges at the top level only: each key in part replaces the stored value whole. Sending
// "coupons" with one code therefore drops the coupons that were there, while "plans" stays
// untouched.
void merge(FakePanelServer& s, const QJsonObject& part) {
  QJsonObject o = store(s);
  for (auto it = part.begin(); it != part.end(); ++it) o[it.key()] = it.value();
  saveStore(s, o);
}

// Returns the first plan whose id matches, or an empty object, which saveOrder tests with
// isEmpty().
QJsonObject planById(const QJsonObject& st, const QJsonValue& id) {
  for (const auto& p : st.value("plans").toArray())
    if (p.toObject().value("id").toVariant() == id.toVariant()) return p.toObject();
  return {};
}

// The order's price in hundredths: the price keys carry hundredths, the
// period keys units.
double priceOf(const QJsonObject& plan, const QString& period) {
  // A key "month_price" of 1999 gives 1999, and a key "month" of 20 gives 2000. A period the plan
  // does not have reads as 0, which makes a free order that checkout completes at once.
  const QJsonValue v = plan.value(period);
  const double n = v.isString() ? v.toString().toDouble() : v.toDouble();
  return period.endsWith("_price") ? n : n * 100;
}

// A null account gives an empty list. orderDetail, checkout and checkTrade rely on this: findOrder
// then returns -1 and they refuse before touching the account pointer.
QJsonArray ordersOf(FakeAccount* a) { return a ? a->state.value("orders").toArray() : QJsonArray{}; }

// The index is returned instead of the order because callers write the changed order back into the
// array at that place.
int findOrder(const QJsonArray& orders, const QString& trade) {
  for (qsizetype i = 0; i < orders.size(); ++i)
    if (orders[i].toObject().value("trade_no").toString() == trade) return static_cast<int>(i);
  return -1;
}

}  // namespace

void installStore(FakePanelServer& server) {
  // The handlers capture this pointer by value. They run after installStore has returned, so the
  // server must outlive them.
  FakePanelServer* s = &server;
  server.addFixtureLoader([s](const QDir& folder) {
    QFile f(folder.filePath("store.json"));
    if (f.open(QIODevice::ReadOnly)) merge(*s, QJsonDocument::fromJson(f.readAll()).object());
  });
  server.setControl("store", [s](const QJsonValue& v) { merge(*s, v.toObject()); });
  // Like merge, but into the server's app configuration: keys not named in the request keep their
  // values.
  server.setControl("config", [s](const QJsonValue& v) {
    QJsonObject c = s->appConfig();
    const QJsonObject part = v.toObject();
    for (auto it = part.begin(); it != part.end(); ++it) c[it.key()] = it.value();
    s->setAppConfig(c);
  });

  server.setAction("shop", [s](const QJsonObject&, FakeAccount* a, int* status) {
    if (!a) return fakeRefuse(status, "登录已过期");
    return QJsonObject{{"data", store(*s).value("plans").toArray()}, {"msg", "ok"}};
  });
  server.setAction("paymentMethod", [s](const QJsonObject&, FakeAccount* a, int* status) {
    if (!a) return fakeRefuse(status, "登录已过期");
    return QJsonObject{{"data", store(*s).value("methods").toArray()}, {"msg", "ok"}};
  });
  server.setAction("couponCheck", [s](const QJsonObject& p, FakeAccount* a, int* status) {
    if (!a) return fakeRefuse(status, "登录已过期");
    // An unknown code falls through the chain of lookups to an empty object, which is refused, as
    // is a coupon entry without members.
    const QJsonObject coupon = store(*s).value("coupons").toObject().value(p.value("code").toString()).toObject();
    if (coupon.isEmpty()) return fakeRefuse(status, "优惠券无效");
    return QJsonObject{{"data", coupon}, {"msg", "优惠券可用"}};
  });
  server.setAction("saveOrder", [s](const QJsonObject& p, FakeAccount* a, int* status) {
    if (!a) return fakeRefuse(status, "登录已过期");
    QJsonObject st = store(*s);
    // Scripted statuses are used up one per call, before an order is made. With [-1, -1] the first
    // two calls answer -1 with an empty message and the third creates the order.
    QJsonArray script = st.value("saveOrder").toArray();
    if (!script.isEmpty()) {
      *status = script.first().toInt();
      script.removeFirst();
      // The shortened script is saved before any return, otherwise the next call would meet the
      // same status again.
      st["saveOrder"] = script;
      saveStore(*s, st);
      // A scripted 1 does not end the call: it is consumed and the order is made as usual.
      if (*status != 1) return QJsonObject{{"msg", *status == -1 ? "" : "下单失败"}};
    }
    // An unknown plan is refused after the script step, so a scripted status comes first even for
    // a bad plan id.
    const QJsonObject plan = planById(st, p.value("plan_id"));
    if (plan.isEmpty()) return fakeRefuse(status, "套餐不存在");
    const QString period = p.value("period").toString();
    double total = priceOf(plan, period);
    double discount = 0;
    // Type 1 takes its value off directly in hundredths, and type 2 takes a percentage: 15 on a
    // total of 2000 gives a discount of 300. An unknown code or another type leaves the discount
    // at 0 without refusing the order.
    if (p.contains("coupon_code")) {
      const QJsonObject c = st.value("coupons").toObject().value(p.value("coupon_code").toString()).toObject();
      if (c.value("type").toInt() == 1) discount = c.value("value").toDouble();
      if (c.value("type").toInt() == 2) discount = total * c.value("value").toDouble() / 100;
    }
    // A discount above the price makes the total 0 and not negative; "discount_amount" still
    // records the full discount.
    total = std::max(0.0, total - discount);
    // The account's own balance comes first, with the fixture's "balance" as the default when it
    // has none. No more than the total is used: a total of 1700 with a balance of 500 uses 500 and
    // leaves 1200 to pay.
    const double balance = std::min(total, a->state.value("balance").toDouble(st.value("balance").toDouble()));
    total -= balance;
    // Seconds since the epoch followed by nine random digits, so that orders made within the same
    // second get different numbers.
    const QString trade = QString::number(QDateTime::currentSecsSinceEpoch()) +
                          QString::number(QRandomGenerator::global()->bounded(100000000, 999999999));
    QJsonArray orders = ordersOf(a);
    // "total_amount" is what remains to pay after discount and balance, and checkout decides by
    // it. Status 0 is the starting state; checkout or checkTrade sets it to 3.
    orders.append(QJsonObject{{"trade_no", trade},
                              {"plan", QJsonObject{{"id", plan.value("id")}, {"name", plan.value("name")}}},
                              {"period", period},
                              {"total_amount", total},
                              {"discount_amount", discount},
                              {"balance_amount", balance},
                              {"surplus_amount", 0},
                              {"status", 0},
                              {"created_at", QDateTime::currentSecsSinceEpoch()}});
    a->state["orders"] = orders;
    return QJsonObject{{"data", trade}, {"msg", "ok"}};
  });
  server.setAction("orderDetail", [](const QJsonObject& p, FakeAccount* a, int* status) {
    const QJsonArray orders = ordersOf(a);
    const int i = findOrder(orders, p.value("trade_no").toString());
    if (i < 0) return fakeRefuse(status, "订单不存在");
    return QJsonObject{{"data", orders[i]}, {"msg", "ok"}};
  });
  server.setAction("checkout", [s](const QJsonObject& p, FakeAccount* a, int* status) {
    QJsonArray orders = ordersOf(a);
    const QString trade = p.value("trade_no").toString();
    const int i = findOrder(orders, trade);
    if (i < 0) return fakeRefuse(status, "订单不存在");
    QJsonObject order = orders[i].toObject();
    if (order.value("total_amount").toDouble() <= 0) {
      // Nothing to pay: the order is done at once.
      order["status"] = 3;
      orders[i] = order;
      a->state["orders"] = orders;
      // The plan name goes into the account's user object, the same one the "sync" action copies
      // into its answer, so the purchase shows there too.
      a->user["planName"] = order.value("plan").toObject().value("name");
      *status = -1;
      return QJsonObject{};
    }
    // The default link applies when the fixture gives no string. Replacing "{trade}" ties the link
    // to this order; the order itself is not changed on this path.
    QString link = store(*s).value("checkoutLink").toString("https://pay.example.test/pay?trade={trade}");
    link.replace("{trade}", trade);
    return QJsonObject{{"data", link}, {"msg", "ok"}};
  });
  server.setAction("checkTrade", [s](const QJsonObject& p, FakeAccount* a, int* status) {
    QJsonArray orders = ordersOf(a);
    const int i = findOrder(orders, p.value("trade_no").toString());
    if (i < 0) return fakeRefuse(status, "订单不存在");
    *status = store(*s).value("checkTrade").toInt(1);
    // The configured status is answered for any order found, and 3 also marks that order paid. To
    // play a payment that completes later, keep "checkTrade" at 1 and then set it to 3 through
    // /control.
    if (*status == 3) {
      QJsonObject order = orders[i].toObject();
      order["status"] = 3;
      orders[i] = order;
      // The array and the order are both copies, so the order goes back into the array and the
      // array into the state.
      a->state["orders"] = orders;
      a->user["planName"] = order.value("plan").toObject().value("name");
    }
    return QJsonObject{};
  });
  server.setAction("orderList", [](const QJsonObject&, FakeAccount* a, int* status) {
    if (!a) return fakeRefuse(status, "登录已过期");
    return QJsonObject{{"data", ordersOf(a)}, {"msg", "ok"}};
  });
  server.setAction("homepage", [s](const QJsonObject& p, FakeAccount* a, int* status) {
    if (!a) return fakeRefuse(status, "登录已过期");
    // The requested redirect is appended to the server's own address: "orders" gives the base URL
    // followed by "/orders".
    return QJsonObject{{"data", s->baseUrl() + "/" + p.value("redirect").toString()}, {"msg", "ok"}};
  });
}

}  // namespace tarvix::panel::testing
