// The panel home's fake answers: the store's "homepage" link, the
// announcements ("notice"), the notice dialog's "alert" and the plan
// variants of an account (active, expired, none).
#include "panel/testing/fake_panel.hpp"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>

namespace tarvix::panel::testing {

namespace {

// The account's plan fields for a variant; false for an unknown variant.
bool applyPlanVariant(QJsonObject& user, const QString& variant) {
  // The variants write into the account's user record, which login and sync copy into their
  // answers, so a switch shows at the next of either. An active plan ends 30 days after the moment
  // the variant is applied, in local time, so it doesn't go stale as a fixed date would.
  const QString format = QStringLiteral("yyyy-MM-dd HH:mm:ss");
  if (variant == "active") {
    user["planName"] = "Pro";
    user["expired"] = QDateTime::currentDateTime().addDays(30).toString(format);
    user["days"] = 12;
    user["tfPercentage"] = 60;
    // Traffic amounts are decimal text, while days and tfPercentage are numbers. tfPercentage is
    // the share left, not the share used: 6000000000 of 10000000000 is 60 here, and 2000000000 of
    // 10000000000 is 20 for the expired plan.
    user["useTf"] = "4000000000";
    user["transfer_enable"] = "10000000000";
    user["residue"] = "6000000000";
    return true;
  }
  if (variant == "expired") {
    user["planName"] = "Pro";
    user["expired"] = "2020-01-01 00:00:00";
    user["days"] = 0;
    user["tfPercentage"] = 20;
    user["useTf"] = "8000000000";
    user["transfer_enable"] = "10000000000";
    user["residue"] = "2000000000";
    return true;
  }
  if (variant == "none") {
    // Removes the keys rather than blanking them, so the client meets an account whose plan fields
    // are absent.
    for (const char* key : {"planName", "expired", "days", "tfPercentage", "useTf", "transfer_enable", "residue"})
      user.remove(QLatin1String(key));
    return true;
  }
  // An unknown variant leaves the record as it was.
  return false;
}

QJsonObject defaultNotices() {
  // The two entries differ on purpose-relevant points: plain text with a link against HTML, and a
  // time in Unix seconds under created_at against a formatted text under updated_at.
  return QJsonObject{{"notices", QJsonArray{QJsonObject{{"id", 1},
                                                        {"title", "Maintenance"},
                                                        {"content", "Nodes restart at 02:00. See https://example.com/status"},
                                                        {"created_at", 1714557600}},
                                            QJsonObject{{"id", 2},
                                                        {"title", "Welcome"},
                                                        {"content", "<p>Thanks for <b>joining</b>.</p>"},
                                                        {"updated_at", "2024-05-01 10:00:00"}}}}};
}

}  // namespace

// All home state sits in shared()["home"]. The handlers read it at each call, so a /control switch
// or a fixture takes effect on the next request without reinstalling anything.
void installHome(FakePanelServer& server) {
  server.shared()["home"] = defaultNotices();
  auto home = [&server]() -> QJsonObject { return server.shared().value("home").toObject(); };
  auto setHome = [&server](const QString& key, const QJsonValue& value) {
    // The nested object is a copy, so it must be written back after the change.
    QJsonObject h = server.shared().value("home").toObject();
    // Null removes the key, which brings back the default behaviour: no announcements, no alert,
    // or the /shop link.
    if (value.isUndefined() || value.isNull()) h.remove(key);
    else h[key] = value;
    server.shared()["home"] = h;
  };

  // Announcements: {"data": [...]} ; "notices" null in the fixture answers
  // {"data": null}.
  server.setAction("notice", [home](const QJsonObject&, FakeAccount*, int*) {
    const QJsonObject h = home();
    return QJsonObject{{"data", h.contains("notices") ? h.value("notices") : QJsonValue(QJsonValue::Null)},
                       {"msg", "ok"}};
  });
  // The notice dialog's alert: status 0 while none is set.
  server.setAction("alert", [home](const QJsonObject&, FakeAccount*, int* status) {
    const QJsonObject alert = home().value("alert").toObject();
    if (alert.isEmpty()) return fakeRefuse(status, "no alert");
    return alert;
  });
  // The store's web page: the fixture's link, else the panel's own /shop.
  server.setAction("homepage", [home, &server](const QJsonObject& p, FakeAccount* account, int* status) {
    // The account is null when the call's token matches no login.
    if (!account) return fakeRefuse(status, QString::fromUtf8("请先登录"));
    const QJsonObject h = home();
    // The base URL is built per request because the port isn't known yet when the handlers are
    // installed.
    const QJsonValue link = h.contains("homepage") ? h.value("homepage") : QJsonValue(server.baseUrl() + "/shop");
    (void)p;
    return QJsonObject{{"data", link}, {"msg", "ok"}};
  });

  server.setControl("notices", [setHome](const QJsonValue& v) { setHome("notices", v); });
  server.setControl("alert", [setHome](const QJsonValue& v) { setHome("alert", v); });
  server.setControl("homepage", [setHome](const QJsonValue& v) { setHome("homepage", v); });
  // {"email": ..., "variant": "active" | "expired" | "none"}
  server.setControl("plan", [&server](const QJsonValue& v) {
    const QJsonObject o = v.toObject();
    if (FakeAccount* a = server.account(o.value("email").toString()))
      applyPlanVariant(a->user, o.value("variant").toString());
  });
  // home.json: {"notices": [...], "alert": {...}, "homepage": "...",
  // "plans": {email: variant}}.
  server.addFixtureLoader([setHome, &server](const QDir& folder) {
    QFile file(folder.filePath("home.json"));
    if (!file.open(QIODevice::ReadOnly)) return;
    const QJsonObject o = QJsonDocument::fromJson(file.readAll()).object();
    // A key missing from the file keeps its current value, such as the default notices, while an
    // explicit null clears it.
    for (const char* key : {"notices", "alert", "homepage"})
      if (o.contains(QLatin1String(key))) setHome(QLatin1String(key), o.value(QLatin1String(key)));
    // Plans need their accounts to exist already; loadFixtures adds the accounts before it runs
    // the loaders. Unknown emails are skipped.
    const QJsonObject plans = o.value("plans").toObject();
    for (auto it = plans.begin(); it != plans.end(); ++it)
      if (FakeAccount* a = server.account(it.key())) applyPlanVariant(a->user, it.value().toString());
  });
}

}  // namespace tarvix::panel::testing
