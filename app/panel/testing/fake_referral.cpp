// The fake panel's referral programme: per account, kept in its state under
// "referral" (the "invite" answer's members: "code", "codes",
// "invite_users", "invite_commission_rate", the three balances in
// hundredths) and "commissionLogs" (the "inviteDetails" items, newest
// first). "transfer" moves commission to "balance", "withdraw" records a
// request under "withdrawals". The "config" answer carries "inviteUrl" and
// "withdraw_methods" unless the configuration sets its own. A fixture
// folder's referral.json ({email: {"referral", "commissionLogs"}}) seeds
// them; /control "referral" ({"email", "referral", "commissionLogs"}) too.
#include "panel/testing/fake_panel.hpp"

#include <QFile>
#include <QJsonDocument>

#include <cmath>

namespace tarvix::panel::testing {

namespace {

// newInviteCode refuses once an account holds this many codes, so the fifth is still made and the
// sixth is not.
constexpr int kCodeLimit = 5;

// Returns a copy with the missing members filled in: numbers with 0, "codes" with an empty array.
// Nothing is stored by reading, so an action that changes the result must put it back under
// a.state["referral"].
QJsonObject referralOf(const FakeAccount& a) {
  QJsonObject r = a.state.value("referral").toObject();
  for (const char* key : {"invite_users", "invite_commission_rate", "invite_uncheck_commission_balance",
                          "invite_get_amount", "invite_commission_balance"})
    if (!r.contains(key)) r[key] = 0;
  if (!r.contains("codes")) r["codes"] = QJsonArray{};
  return r;
}

}  // namespace

// The handlers keep a reference to the server, so it has to outlive them.
void installReferral(FakePanelServer& server) {
  server.setAction("config", [&server](const QJsonObject&, FakeAccount*, int*) {
    // Works on a copy, so the two defaults appear in the answer but are not written into the
    // server's configuration.
    QJsonObject config = server.appConfig();
    if (!config.contains("inviteUrl")) config["inviteUrl"] = "https://panel.example.com/";
    if (!config.contains("withdraw_methods")) config["withdraw_methods"] = QJsonArray{"alipay", "USDT"};
    return QJsonObject{{"data", config}, {"msg", "ok"}};
  });
  server.setAction("invite", [](const QJsonObject&, FakeAccount* a, int* status) {
    if (!a) return fakeRefuse(status, "未登录或登陆已过期");
    // This answer carries the members at its top level beside "msg", with no "data" wrapper. "msg"
    // is added to the copy and does not reach the account's state.
    QJsonObject r = referralOf(*a);
    r["msg"] = "ok";
    return r;
  });
  server.setAction("newInviteCode", [](const QJsonObject&, FakeAccount* a, int* status) {
    if (!a) return fakeRefuse(status, "未登录或登陆已过期");
    QJsonObject r = referralOf(*a);
    QJsonArray codes = r.value("codes").toArray();
    if (codes.size() >= kCodeLimit) return fakeRefuse(status, "邀请码创建数量已达上限");
    // The number is the new count padded to three digits: with two codes present the next one is
    // INV003.
    codes.append(QJsonObject{{"code", QStringLiteral("INV%1").arg(codes.size() + 1, 3, 10, QChar('0'))}});
    r["codes"] = codes;
    a->state["referral"] = r;
    return QJsonObject{{"msg", "ok"}};
  });
  server.setAction("inviteDetails", [](const QJsonObject& p, FakeAccount* a, int* status) {
    if (!a) return fakeRefuse(status, "未登录或登陆已过期");
    const QJsonArray logs = a->state.value("commissionLogs").toArray();
    // The parameters arrive as text. A missing or non-numeric one converts to 0 and is raised to
    // 1, so a call without parameters answers the first item alone.
    const int current = std::max(1, p.value("current").toString().toInt());
    const int size = std::max(1, p.value("page_size").toString().toInt());
    QJsonArray page;
    // Pages count from 1: current 2 with page_size 10 starts at index 10 and stops after index 19
    // or at the end of the logs. A page past the end is empty, while "total" still gives the full
    // count. The start is computed in qsizetype so that the product does not overflow int.
    for (qsizetype i = qsizetype(current - 1) * size; i < logs.size() && page.size() < size; ++i) page.append(logs[i]);
    return QJsonObject{{"data", page}, {"total", logs.size()}, {"msg", "ok"}};
  });
  server.setAction("transfer", [](const QJsonObject& p, FakeAccount* a, int* status) {
    if (!a) return fakeRefuse(status, "未登录或登陆已过期");
    bool ok = false;
    const double amount = p.value("transfer_amount").toString().toDouble(&ok);
    if (!ok || !std::isfinite(amount) || amount <= 0) return fakeRefuse(status, "金额错误");
    QJsonObject r = referralOf(*a);
    // Rounds instead of truncating, since a decimal amount is rarely exact in binary: 0.29 * 100
    // lies just below 29 and would otherwise become 28.
    const qint64 cents = std::llround(amount * 100);
    const qint64 available = r.value("invite_commission_balance").toInteger();
    if (cents > available) return fakeRefuse(status, "佣金余额不足");
    // The same number of cents leaves the commission and joins the balance, so their sum is
    // unchanged. With 5000 commission and 100 balance, transferring "12.5" leaves 3750 and 1350.
    r["invite_commission_balance"] = available - cents;
    a->state["referral"] = r;
    a->state["balance"] = a->state.value("balance").toInteger() + cents;
    return QJsonObject{{"msg", "ok"}};
  });
  server.setAction("withdraw", [&server](const QJsonObject& p, FakeAccount* a, int* status) {
    if (!a) return fakeRefuse(status, "未登录或登陆已过期");
    const QString method = p.value("withdraw_method").toString(), account = p.value("withdraw_account").toString();
    const QJsonValue configured = server.appConfig().value("withdraw_methods");
    // Falls back to the same two methods that the "config" answer offers by default, so what the
    // app is shown is also accepted here. A configured empty array is respected and refuses every
    // method.
    const QJsonArray methods = configured.isArray() ? configured.toArray() : QJsonArray{"alipay", "USDT"};
    if (account.isEmpty() || !methods.contains(method)) return fakeRefuse(status, "提现方式或账号错误");
    QJsonArray requests = a->state.value("withdrawals").toArray();
    // The request is just recorded; the commission balance stays as it was.
    requests.append(QJsonObject{{"method", method}, {"account", account}});
    a->state["withdrawals"] = requests;
    return QJsonObject{{"msg", "ok"}};
  });

  // Shared by the /control key and the fixture reader. A member that is present replaces the
  // stored one whole, an absent one leaves it alone, and an e-mail for which account() gives null
  // is skipped.
  auto seed = [&server](const QString& email, const QJsonObject& v) {
    FakeAccount* a = server.account(email);
    if (!a) return;
    if (v.contains("referral")) a->state["referral"] = v.value("referral");
    if (v.contains("commissionLogs")) a->state["commissionLogs"] = v.value("commissionLogs");
  };
  server.setControl("referral", [seed](const QJsonValue& v) { seed(v.toObject().value("email").toString(), v.toObject()); });
  // A missing file changes nothing, and neither does one that fails to parse, because it yields an
  // empty object and the loop has no entries.
  server.addFixtureLoader([seed](const QDir& folder) {
    QFile f(folder.filePath("referral.json"));
    if (!f.open(QIODevice::ReadOnly)) return;
    const QJsonObject all = QJsonDocument::fromJson(f.readAll()).object();
    for (auto it = all.begin(); it != all.end(); ++it) seed(it.key(), it.value().toObject());
  });
}

}  // namespace tarvix::panel::testing
