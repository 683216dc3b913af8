// A fake provider panel for tests and for trying the app by hand: the
// encrypted action protocol under /newapi/, manifests, four DNS-over-HTTPS
// JSON resolvers, and knobs that make an action slow, hang or answer badly.
// Its cipher is its own (not the client's), so the two check each other.
#pragma once

#include <QAbstractHttpServer>
#include <QByteArray>
#include <QDir>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tarvix::panel::testing {

// The fake's cipher: IV + AES-256-CBC (PKCS#7), URL-safe base64 without "=".
QByteArray fakeEncrypt(const QByteArray& plain, const QByteArray& key, std::optional<QByteArray> iv = std::nullopt);
std::optional<QByteArray> fakeDecrypt(const QByteArray& text, const QByteArray& key);

// A fixture account. `state` is free for the feature actions (orders,
// tickets, balance ...), kept as long as the server.
struct FakeAccount {
  QString email;
  QString password;
  QJsonObject user;
  QString token;
  QJsonObject state;
};

struct FakeCall {
  QString action;  // the decrypted name's action
  QString method;
  QJsonObject params;  // the decrypted "data" field
  QString userAgent;
  QString path;  // the prefix the call came under ("" or "/decoy")
};

// How an action answers.
struct FakeKnob {
  enum class Body { normal, plain, short16, badPadding, oversized, notJson };
  int delayMs = 0;
  bool hang = false;
  int status = 200;       // a status other than 200 answers {"status":0,"msg":...}
  bool jsonError = true;  // with a non-200 status: JSON, or an HTML page
  Body body = Body::normal;
};

class FakePanelServer;

// A feature's action: its answer (the payload "msg", "data" ... ), with
// *status set to 0 for a refusal. `account` is the account whose "token"
// the call carries, or null.
using FakeAction = std::function<QJsonObject(const QJsonObject& params, FakeAccount* account, int* status)>;
// A feature's /control key: told the key's value.
using FakeControl = std::function<void(const QJsonValue& value)>;
// A refusal: *status = 0 and {"msg": msg}.
QJsonObject fakeRefuse(int* status, const QString& msg);

// Every feature's actions and fixtures (fake_panel_features.cpp): each
// feature file adds one install line there.
void installFakeFeatures(FakePanelServer& server);

class FakePanelServer final : public QAbstractHttpServer {
 public:
  explicit FakePanelServer(QByteArray key, QObject* parent = nullptr);
  ~FakePanelServer() override;

  // TLS with the given PEMs; 127.0.0.1 port 0; the port or 0.
  quint16 start(const QByteArray& certPem, const QByteArray& keyPem);
  quint16 port() const { return port_; }
  QString baseUrl(const QString& prefix = {}) const;
  // The panel key (feature answers that carry encrypted members).
  const QByteArray& key() const { return key_; }

  // Fixtures.
  void setAppConfig(QJsonObject config) { appConfig_ = std::move(config); }
  const QJsonObject& appConfig() const { return appConfig_; }
  void addAccount(const QString& email, const QString& password, QJsonObject userInfo = {});
  void setKnob(const QString& action, FakeKnob knob) { knobs_[action] = knob; }
  void clearKnobs() { knobs_.clear(); }
  // Every /newapi/ call refused with 503 while down.
  void setPanelDown(bool down) { panelDown_ = down; }
  // /manifest/<name>: the encrypted candidate list, or a raw body.
  void setManifest(const QString& name, const QStringList& candidates);
  void setManifestRaw(const QString& name, int status, QByteArray body);
  void removeManifest(const QString& name) { manifests_.remove(name); }
  // The TXT value of a name (encrypted candidate list), served split into
  // quoted strings with a type-5 answer before it.
  void setTxt(const QString& name, const QStringList& candidates);
  void removeTxt(const QString& name) { txt_.remove(name); }
  // Resolver i (0-3): answers normally, with an empty answer, or 500.
  enum class Resolver { normal, empty, down };
  void setResolver(int i, Resolver mode) { resolvers_[i] = mode; }
  // The four resolver URLs (two "/resolve", two "/dns-query").
  QStringList resolverUrls() const;

  // Feature actions and /control keys (installFakeFeatures adds them all;
  // a test may replace one). A fixture loader reads the fixture folder.
  void setAction(const QString& action, FakeAction handler) { actions_[action] = std::move(handler); }
  void setControl(const QString& key, FakeControl handler) { controls_[key] = std::move(handler); }
  void addFixtureLoader(std::function<void(const QDir& folder)> loader) { loaders_.push_back(std::move(loader)); }
  FakeAccount* account(const QString& email);
  FakeAccount* accountByToken(const QString& token);
  // Server-wide state for the feature actions.
  QJsonObject& shared() { return shared_; }

  const QList<FakeCall>& calls() const { return calls_; }
  int requestCount() const { return requests_; }
  QStringList actions() const;
  void clearCalls() { calls_.clear(); }
  QString emailCode(const QString& email) const { return codes_.value(email); }

  // A fixture folder: key (64 hex digits), config.json, accounts.json
  // ([{"email","password","user"}]), manifests.json ({name: [paths]}),
  // txt.json ({name: [paths]}); a path becomes base URL + path;
  // email_code.txt (the code every "sendEmailVerify" sends, else a random
  // one), new_user.json (the user record of an account that registers).
  bool loadFixtures(const QString& folder, QString* error);
  // POST /control {"panel":"up"|"down","manifests":"on"|"off","txt":"on"|"off"}
  // switches the fixtures' manifests and TXT records (the hand-run program).
  void enableControl() { control_ = true; }
  // Told of every call (the program prints them).
  void setCallObserver(std::function<void(const FakeCall&)> f) { observer_ = std::move(f); }

 protected:
  bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
  void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

 private:
  struct Reply {
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/json";
  };
  std::optional<Reply> answerAction(const QHttpServerRequest& request, const QString& prefix, const QString& name,
                                    FakeKnob* knob);
  Reply encryptedAnswer(int status, const QJsonObject& payload, const FakeKnob& knob) const;
  Reply doh(int resolver, const QHttpServerRequest& request) const;
  QJsonObject run(const QString& action, const QJsonObject& params, int* status);

  QByteArray key_;
  quint16 port_ = 0;
  QJsonObject appConfig_;
  QMap<QString, FakeAccount> accounts_;
  QHash<QString, FakeAction> actions_;
  QHash<QString, FakeControl> controls_;
  std::vector<std::function<void(const QDir&)>> loaders_;
  QJsonObject shared_;
  QMap<QString, QString> codes_;
  QString fixedCode_;
  QJsonObject newUser_;
  QHash<QString, FakeKnob> knobs_;
  bool panelDown_ = false;
  QMap<QString, std::pair<int, QByteArray>> manifests_;
  QMap<QString, QByteArray> txt_;
  Resolver resolvers_[4] = {Resolver::normal, Resolver::normal, Resolver::normal, Resolver::normal};
  QList<FakeCall> calls_;
  int requests_ = 0;
  bool control_ = false;
  std::function<void(const FakeCall&)> observer_;
  // Fixture lists kept for the control switches.
  QMap<QString, QStringList> fixtureManifests_, fixtureTxt_;
  // Answers held back (hang) live as long as the server.
  std::vector<std::shared_ptr<void>> held_;
};

}  // namespace tarvix::panel::testing
