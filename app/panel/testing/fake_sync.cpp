// "sync": the account's user info with the variant's plan state, node list
// and configuration; "User information error" and plain refusals. Fixture
// sync.json: {email: variant}; /control "sync": {"email", variant...}.
#include "panel/testing/fake_sync.hpp"

#include <QFile>
#include <QJsonDocument>

namespace tarvix::panel::testing {

namespace {

// Works in layers: count the call, refuse, copy the user, fill in defaults, then apply the mode.
// The order matters, since a later layer overwrites an earlier one.
QJsonObject answerFor(FakePanelServer& server, const QJsonObject& params, FakeAccount* account, int* status) {
  // Counted before any check, so refused calls are included. The counter lives in the server's
  // shared object, where syncCalls reads it.
  QJsonObject& counts = server.shared();
  counts["syncCalls"] = counts.value("syncCalls").toInt() + 1;
  if (!account || params.value("token").toString().isEmpty())
    return fakeRefuse(status, QStringLiteral("登录已过期"));
  const QJsonObject v = account->state.value("sync").toObject();
  // An account without a variant behaves as "active" but, lacking the "mode" key, gets none of the
  // plan defaults below.
  const QString mode = v.value("mode").toString("active");
  if (mode == "userInfoError") return fakeRefuse(status, QStringLiteral("User information error"));
  if (mode == "refused") return fakeRefuse(status, v.value("msg").toString());
  // A copy, so what the mode overrides appears in this answer and not in the account.
  QJsonObject o = account->user;
  o["token"] = account->token;
  o["email"] = account->email;
  o["msg"] = "ok";
  // A variant's plan starts active; the account's own members win.
  if (v.contains("mode")) {
    if (!o.contains("planName")) o["planName"] = "Pro";
    if (!o.contains("expired")) o["expired"] = "2099-12-31 23:59:59";
    if (!o.contains("tfPercentage")) o["tfPercentage"] = 42.5;
  }
  // These run after the defaults and replace even members the account set itself, so the mode
  // decides the plan state.
  if (mode == "expired") o["expired"] = "2020-01-01 00:00:00";
  if (mode == "noTraffic") o["tfPercentage"] = 0;
  if (mode == "noPlan") o["planName"] = QStringLiteral("无订阅");
  // The variant keeps the text in plain form; it is encrypted with the server's key each time an
  // answer is built.
  auto sealed = [&](const char* member) {
    return QString::fromLatin1(fakeEncrypt(v.value(member).toString().toUtf8(), server.key()));
  };
  if (v.contains("nodes")) o["configsNodes"] = sealed("nodes");
  if (v.contains("vorta")) o["vorta"] = sealed("vorta");
  return o;
}

}  // namespace

// Merges into the stored variant, so keys not named keep their values; to undo "expired", send
// "mode": "active". "token" changes the account itself, and "email" is skipped because the
// /control handler passes its whole object on.
void setSyncVariant(FakePanelServer& server, const QString& email, const QJsonObject& variant) {
  FakeAccount* account = server.account(email);
  if (!account) return;
  QJsonObject v = account->state.value("sync").toObject();
  for (auto it = variant.begin(); it != variant.end(); ++it) {
    if (it.key() == "token") account->token = it.value().toString();
    else if (it.key() != "email") v[it.key()] = it.value();
  }
  account->state["sync"] = v;
}

// One count for the whole server, across accounts; 0 before the first call.
int syncCalls(FakePanelServer& server) { return server.shared().value("syncCalls").toInt(); }

void installSync(FakePanelServer& server) {
  FakePanelServer* s = &server;
  server.setAction("sync", [s](const QJsonObject& params, FakeAccount* account, int* status) {
    return answerFor(*s, params, account, status);
  });
  server.setControl("sync", [s](const QJsonValue& value) {
    const QJsonObject o = value.toObject();
    setSyncVariant(*s, o.value("email").toString(), o);
  });
  server.addFixtureLoader([s](const QDir& folder) {
    QFile f(folder.filePath("sync.json"));
    if (!f.open(QIODevice::ReadOnly)) return;
    const QJsonObject all = QJsonDocument::fromJson(f.readAll()).object();
    // Each e-mail's entry goes through setSyncVariant, so a fixture may also fix the account's
    // token.
    for (auto it = all.begin(); it != all.end(); ++it) setSyncVariant(*s, it.key(), it.value().toObject());
  });
}

}  // namespace tarvix::panel::testing
