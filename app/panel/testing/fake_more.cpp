// The fake panel's "More" page answers: "update" (whether a newer app
// exists, and where) and switches for the app configuration the page reads
// (website, chat link). Fixtures: update.json {"status", "msg", "link"};
// POST /control {"update": {...}}, {"appConfig": {...}} (the whole "config"
// answer; fake_store.cpp's "config" merges keys into it) or {"updateDelayMs": n}
// switches them.
#include "panel/testing/fake_panel.hpp"

#include <QFile>
#include <QJsonDocument>

namespace tarvix::panel::testing {

void installMore(FakePanelServer& server) {
  FakePanelServer* s = &server;
  // No update until a fixture or a switch offers one.
  s->shared()["update"] = QJsonObject{{"status", 0}, {"msg", "latest"}};
  s->setAction("update", [s](const QJsonObject& params, FakeAccount*, int* status) {
    QJsonObject answer = s->shared().value("update").toObject();
    // What the app said about itself, for the tests to read.
    s->shared()["lastUpdateAsk"] = params;
    *status = answer.value("status").toInt(0);
    answer.remove("status");
    return answer;
  });
  s->setControl("update", [s](const QJsonValue& v) { s->shared()["update"] = v.toObject(); });
  s->setControl("appConfig", [s](const QJsonValue& v) { s->setAppConfig(v.toObject()); });
  // A slow "update" answer (ms), for presses and leaving while it runs.
  s->setControl("updateDelayMs", [s](const QJsonValue& v) { s->setKnob("update", FakeKnob{.delayMs = v.toInt()}); });
  s->addFixtureLoader([s](const QDir& folder) {
    QFile f(folder.filePath("update.json"));
    if (!f.open(QIODevice::ReadOnly)) return;
    if (auto doc = QJsonDocument::fromJson(f.readAll()); doc.isObject()) s->shared()["update"] = doc.object();
  });
}

}  // namespace tarvix::panel::testing
