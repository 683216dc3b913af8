/*
 * Serves a provider panel over local HTTPS from memory. A request is routed by path to an
 * encrypted action, a manifest, a DNS resolver or the control switch, and its reply is then sent
 * at once, delayed or held. For an action, the endpoint name and form data are decrypted, the call
 * is recorded, and feature handlers or the built-in account actions produce a payload that is
 * encrypted again. Accounts, codes, knobs and feature state are shared by all requests. Call start
 * before loadFixtures, since fixture paths become URLs with the chosen port.
 */
#include "panel/testing/fake_panel.hpp"

#include <QDir>
#include <QFile>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace tarvix::panel::testing {

namespace {

constexpr auto kB64 = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

// Runs AES-256-CBC in either direction and gives nullopt on any failure. Without padding the input
// must be a multiple of 16 bytes.
std::optional<QByteArray> cbc(bool encrypt, const QByteArray& key, const QByteArray& iv, const QByteArray& in,
                              bool padding = true) {
  // OpenSSL reads the key and IV through bare pointers, so their sizes must be checked here.
  if (key.size() != 32 || iv.size() != 16) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Padding adds up to one 16-byte block (16 bytes in give 32 out), so 32 spare bytes are enough;
  // the buffer is cut to the real length at the end.
  QByteArray out(in.size() + 32, '\0');
  int n = 0, m = 0;
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                              reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0) == 1;
  if (ok) EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0);
  ok = ok && EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                              reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) == 1;
  // The final step writes after the first n bytes. When decrypting it also checks the padding,
  // which is where a wrong key usually shows.
  ok = ok && EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  out.resize(n + m);
  return out;
}

QByteArray randomBytes(int n) {
  QByteArray b(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), n);
  return b;
}

QByteArray json(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }
QByteArray listText(const QStringList& list) {
  return QJsonDocument(QJsonArray::fromStringList(list)).toJson(QJsonDocument::Compact);
}

// The field "data" of a multipart form.
std::optional<QByteArray> formField(const QHttpServerRequest& request, const QByteArray& field) {
  const QByteArray type = request.value("Content-Type");
  const auto at = type.indexOf("boundary=");
  if (at < 0) return std::nullopt;
  QByteArray boundary = type.mid(at + 9);
  // The header may quote the boundary: "abc" in quotes becomes abc.
  if (boundary.startsWith('"')) boundary = boundary.mid(1, boundary.indexOf('"', 1) - 1);
  const QByteArray body = request.body();
  const QByteArray marker = "--" + boundary;
  qsizetype pos = body.indexOf(marker);
  while (pos >= 0) {
    const qsizetype start = pos + marker.size();
    const qsizetype next = body.indexOf(marker, start);
    // A part counts only when another marker follows it. The closing delimiter starts with the
    // same marker, so the last part is found too.
    if (next < 0) break;
    const QByteArray part = body.mid(start, next - start);
    const qsizetype split = part.indexOf("\r\n\r\n");
    // Only the part's headers are searched, so a value that happens to contain the same text
    // doesn't match.
    if (split >= 0 && part.left(split).contains("name=\"" + field + "\"")) {
      QByteArray value = part.mid(split + 4);
      // The line break before the next marker belongs to the delimiter, not to the value.
      if (value.endsWith("\r\n")) value.chop(2);
      return value;
    }
    pos = next;
  }
  return std::nullopt;
}

}  // namespace

QByteArray fakeEncrypt(const QByteArray& plain, const QByteArray& key, std::optional<QByteArray> iv) {
  // A fresh IV makes equal plaintexts encrypt differently; pass one for a repeatable result. A key
  // that isn't 32 bytes yields an empty array.
  const QByteArray v = iv.value_or(randomBytes(16));
  auto cipher = cbc(true, key, v, plain);
  return cipher ? (v + *cipher).toBase64(kB64) : QByteArray();
}

std::optional<QByteArray> fakeDecrypt(const QByteArray& text, const QByteArray& key) {
  auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::Base64UrlEncoding);
  // The first 16 bytes are the IV, so anything under 17 holds no ciphertext.
  if (!decoded || decoded.decoded.size() < 17) {
    decoded = QByteArray::fromBase64Encoding(text, QByteArray::Base64Encoding);
    if (!decoded || decoded.decoded.size() < 17) return std::nullopt;
  }
  return cbc(false, key, decoded.decoded.left(16), decoded.decoded.mid(16));
}

FakePanelServer::FakePanelServer(QByteArray key, QObject* parent) : QAbstractHttpServer(parent), key_(std::move(key)) {
  appConfig_ = QJsonObject{{"appName", "Fake Panel"}, {"isEmailVerify", 0}, {"isInviteForce", 0},
                           {"currency_symbol", "¥"}, {"panelType", "v2board"}};
  // Comes after the default configuration is set, so that a feature can read or replace it.
  installFakeFeatures(*this);
}

FakePanelServer::~FakePanelServer() = default;

// Returns 0 if either PEM can't be parsed; the key must be an elliptic-curve one. The system picks
// a free port, which baseUrl uses from then on.
quint16 FakePanelServer::start(const QByteArray& certPem, const QByteArray& keyPem) {
  QSslCertificate cert(certPem, QSsl::Pem);
  QSslKey key(keyPem, QSsl::Ec, QSsl::Pem);
  if (cert.isNull() || key.isNull()) return 0;
  sslSetup(cert, key);
  port_ = listen(QHostAddress::LocalHost, 0);
  return port_;
}

QString FakePanelServer::baseUrl(const QString& prefix) const {
  return QString("https://127.0.0.1:%1%2").arg(port_).arg(prefix);
}

QStringList FakePanelServer::resolverUrls() const {
  // The order follows the resolver index: /doh1 is resolver 0 and /doh4 is resolver 3.
  return {baseUrl("/doh1/resolve"), baseUrl("/doh2/resolve"), baseUrl("/doh3/dns-query"), baseUrl("/doh4/dns-query")};
}

QStringList FakePanelServer::actions() const {
  QStringList out;
  for (const auto& c : calls_) out << c.action;
  return out;
}

void FakePanelServer::addAccount(const QString& email, const QString& password, QJsonObject userInfo) {
  // Adding an email again replaces the whole account, including its token and feature state.
  accounts_[email] = FakeAccount{email, password, std::move(userInfo), {}, {}};
}

FakeAccount* FakePanelServer::account(const QString& email) {
  auto it = accounts_.find(email);
  return it == accounts_.end() ? nullptr : &*it;
}

FakeAccount* FakePanelServer::accountByToken(const QString& token) {
  // Accounts that haven't logged in hold an empty token, so an empty one must not be looked up.
  if (token.isEmpty()) return nullptr;
  for (auto it = accounts_.begin(); it != accounts_.end(); ++it)
    if (it->token == token) return &*it;
  return nullptr;
}

QJsonObject fakeRefuse(int* status, const QString& msg) {
  *status = 0;
  return QJsonObject{{"msg", msg}};
}

void FakePanelServer::setManifest(const QString& name, const QStringList& candidates) {
  manifests_[name] = {200, fakeEncrypt(listText(candidates), key_)};
}

void FakePanelServer::setManifestRaw(const QString& name, int status, QByteArray body) {
  manifests_[name] = {status, std::move(body)};
}

void FakePanelServer::setTxt(const QString& name, const QStringList& candidates) {
  txt_[name] = fakeEncrypt(listText(candidates), key_);
}

// Claims every request by returning true, including those it answers with 404. The reply is worked
// out in full before any delay, so it reflects the state at arrival, and a delayed or held action
// has already had its effect.
bool FakePanelServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
  ++requests_;
  const QString path = request.url().path();
  Reply reply{404, json({{"status", 0}, {"msg", "not found"}})};
  FakeKnob knob;

  // The action name is URL-safe base64, hence this character set. The optional /decoy prefix is
  // captured and passed on.
  static const QRegularExpression action(QStringLiteral("^(/decoy)?/newapi/([A-Za-z0-9_\\-]+)$"));
  static const QRegularExpression manifest(QStringLiteral("^/manifest/([A-Za-z0-9_.\\-]+)$"));
  static const QRegularExpression doh(QStringLiteral("^/doh([1-4])/(resolve|dns-query)$"));
  if (auto m = action.match(path); m.hasMatch()) {
    auto answer = answerAction(request, m.captured(1), m.captured(2), &knob);
    if (answer) reply = *answer;
  } else if (auto mm = manifest.match(path); mm.hasMatch()) {
    if (manifests_.contains(mm.captured(1))) {
      const auto& [status, body] = manifests_[mm.captured(1)];
      reply = Reply{status, body, "text/plain"};
    }
  } else if (auto d = doh.match(path); d.hasMatch()) {
    reply = this->doh(d.captured(1).toInt() - 1, request);
  } else if (path == "/control" && control_) {
    const auto o = QJsonDocument::fromJson(request.body()).object();
    if (o.contains("panel")) panelDown_ = o.value("panel").toString() == "down";
    if (o.contains("manifests")) {
      // Cleared first, so "off" leaves none, and "on" restores just the fixture lists, dropping
      // entries set directly.
      manifests_.clear();
      if (o.value("manifests").toString() == "on")
        for (auto it = fixtureManifests_.begin(); it != fixtureManifests_.end(); ++it) {
          QStringList urls;
          for (const auto& p : it.value()) urls << baseUrl(p);
          setManifest(it.key(), urls);
        }
    }
    if (o.contains("txt")) {
      txt_.clear();
      if (o.value("txt").toString() == "on")
        for (auto it = fixtureTxt_.begin(); it != fixtureTxt_.end(); ++it) {
          QStringList urls;
          for (const auto& p : it.value()) urls << baseUrl(p);
          setTxt(it.key(), urls);
        }
    }
    // Feature switches run after the built-in ones, and a single request may carry several keys.
    for (auto it = o.begin(); it != o.end(); ++it)
      if (auto c = controls_.find(it.key()); c != controls_.end()) (*c)(it.value());
    reply = Reply{200, json({{"status", 1}})};
  }

  // A responder can be moved but not copied; the shared pointer lets the send callback and the
  // held list keep it alive.
  auto responder = std::make_shared<QHttpServerResponder>(makeResponder(request, socket));
  if (knob.hang) {
    held_.push_back(responder);
    return true;
  }
  auto send = [responder, reply] {
    responder->write(reply.body, reply.contentType, static_cast<QHttpServerResponder::StatusCode>(reply.status));
  };
  // With the server as context, a pending answer is dropped if the server is destroyed first.
  if (knob.delayMs > 0) QTimer::singleShot(knob.delayMs, this, send);
  else send();
  return true;
}

// Nothing to do here, because handleRequest accepts every request.
void FakePanelServer::missingHandler(const QHttpServerRequest&, QTcpSocket*) {}

std::optional<FakePanelServer::Reply> FakePanelServer::answerAction(const QHttpServerRequest& request,
                                                                    const QString& prefix, const QString& name,
                                                                    FakeKnob* knob) {
  auto plain = fakeDecrypt(name.toLatin1(), key_);
  // The decrypted name is the action, a bar and 32 lowercase hex digits: "login|" followed by 32
  // digits gives "login".
  static const QRegularExpression tail(QStringLiteral("^(.+)\\|[0-9a-f]{32}$"));
  const auto m = plain ? tail.match(QString::fromUtf8(*plain)) : QRegularExpressionMatch();
  if (!m.hasMatch()) return Reply{400, json({{"status", 0}, {"msg", "bad endpoint"}})};
  FakeCall call{.action = m.captured(1),
                .method = QString::fromLatin1(request.method() == QHttpServerRequest::Method::Post ? "POST" : "GET"),
                .userAgent = QString::fromUtf8(request.value("User-Agent")),
                .path = prefix};
  // A call without the field goes on with empty parameters; one whose field can't be decrypted is
  // answered 400 and isn't recorded.
  if (auto data = formField(request, "data")) {
    auto params = fakeDecrypt(data->trimmed(), key_);
    if (!params) return Reply{400, json({{"status", 0}, {"msg", "bad body"}})};
    call.params = QJsonDocument::fromJson(*params).object();
  }
  // Recorded before the decoy, outage and knob checks, so tests also see calls that end in an
  // error.
  calls_.push_back(call);
  if (observer_) observer_(call);
  // The decoy under /decoy is not the panel: it answers in the clear.
  if (prefix == "/decoy") return Reply{200, json({{"status", 1}, {"data", "welcome"}})};
  if (panelDown_) return Reply{503, "<html>down</html>", "text/html"};
  *knob = knobs_.value(call.action);
  // An error status returns before run, so the action changes no account.
  if (knob->status != 200)
    return knob->jsonError ? Reply{knob->status, json({{"status", 0}, {"msg", "server error"}})}
                           : Reply{knob->status, "<html>error</html>", "text/html"};
  // Success is the default; a handler writes the status only to refuse.
  int status = 1;
  const QJsonObject payload = run(call.action, call.params, &status);
  return encryptedAnswer(status, payload, *knob);
}

FakePanelServer::Reply FakePanelServer::encryptedAnswer(int status, const QJsonObject& payload,
                                                        const FakeKnob& knob) const {
  using Body = FakeKnob::Body;
  switch (knob.body) {
    case Body::plain: {
      QJsonObject o = payload;
      o["status"] = status;
      return Reply{200, json(o)};
    }
    // Sixteen bytes are just an IV with no ciphertext after it.
    case Body::short16:
      return Reply{200, json({{"status", status}, {"data", QString::fromLatin1(randomBytes(16).toBase64(kB64))}})};
    case Body::badPadding: {
      // One block of zeros encrypted without padding: it decrypts to a last
      // byte 0, never a valid padding.
      const QByteArray iv = randomBytes(16);
      auto block = cbc(true, key_, iv, QByteArray(16, '\0'), false);
      return Reply{200, json({{"status", status}, {"data", QString::fromLatin1((iv + *block).toBase64(kB64))}})};
    }
    case Body::oversized:
      // 9 << 20 is 9437184 characters, all valid base64 letters, so only the size is unusual.
      return Reply{200, json({{"status", status}, {"data", QString((9 << 20), 'A')}})};
    case Body::notJson:
      return Reply{200, "<html>not json</html>", "text/html"};
    case Body::normal:
      break;
  }
  // The normal answer sends its status as text, "1" rather than 1, outside the encrypted data; the
  // other JSON bodies use a number.
  return Reply{200, json({{"status", QString::number(status)}, {"data", QString::fromLatin1(fakeEncrypt(json(payload), key_))}})};
}

QJsonObject FakePanelServer::run(const QString& action, const QJsonObject& p, int* status) {
  auto refuse = [&](const char* msg) {
    *status = 0;
    return QJsonObject{{"msg", QString::fromUtf8(msg)}};
  };
  // A feature's action comes first: it may replace a built-in one.
  if (auto it = actions_.find(action); it != actions_.end())
    return (*it)(p, accountByToken(p.value("token").toString()), status);
  const QString email = p.value("email").toString();
  if (action == "config") return QJsonObject{{"data", appConfig_}, {"msg", "ok"}};
  if (action == "login") {
    auto it = accounts_.find(email);
    if (it == accounts_.end() || it->password != p.value("password").toString()) return refuse("账号或密码错误");
    // Sixteen random bytes give a 32-digit token. A new login replaces it, so the account's
    // earlier token stops matching.
    it->token = QString::fromLatin1(randomBytes(16).toHex());
    // The user fields go in first, so the token, email and msg set below win over fields of the
    // same name.
    QJsonObject o = it->user;
    o["token"] = it->token;
    o["email"] = email;
    o["msg"] = "ok";
    return o;
  }
  if (action == "sendEmailVerify") {
    if (email.isEmpty()) return refuse("邮箱不能为空");
    // bounded gives 0 to 899999, so a random code runs from 100000 to 999999 and has six digits. A
    // later request for the same email replaces the code.
    codes_[email] = fixedCode_.isEmpty() ? QString::number(100000 + QRandomGenerator::global()->bounded(900000))
                                         : fixedCode_;
    return QJsonObject{{"msg", "sent"}};
  }
  if (action == "register") {
    if (email.isEmpty() || p.value("password").toString().isEmpty()) return refuse("参数错误");
    if (accounts_.contains(email)) return refuse("邮箱已被注册");
    if (appConfig_.value("isEmailVerify").toInt() == 1 && p.value("email_code").toString() != codes_.value(email))
      return refuse("验证码错误");
    if (appConfig_.value("isInviteForce").toInt() == 1 && p.value("invite_code").toString().isEmpty())
      return refuse("邀请码不能为空");
    // Registering doesn't log in: the token stays empty until a login follows.
    accounts_[email] = FakeAccount{email, p.value("password").toString(), newUser_, {}, {}};
    return QJsonObject{{"msg", "ok"}};
  }
  if (action == "forgetPassword") {
    auto it = accounts_.find(email);
    if (it == accounts_.end()) return refuse("账号不存在");
    if (p.value("email_code").toString() != codes_.value(email)) return refuse("验证码错误");
    if (p.value("password") != p.value("password_confirmation")) return refuse("两次密码不一致");
    it->password = p.value("password").toString();
    return QJsonObject{{"msg", "ok"}};
  }
  if (action == "sync") {
    const QString token = p.value("token").toString();
    for (auto it = accounts_.begin(); it != accounts_.end(); ++it) {
      // Finds the account by token alone and answers with the same fields as login.
      if (!token.isEmpty() && it->token == token) {
        QJsonObject o = it->user;
        o["token"] = token;
        o["email"] = it.key();
        o["msg"] = "ok";
        return o;
      }
    }
    return refuse("登录已过期");
  }
  return refuse("unknown action");
}

FakePanelServer::Reply FakePanelServer::doh(int resolver, const QHttpServerRequest& request) const {
  if (resolvers_[resolver] == Resolver::down) return Reply{500, "{}"};
  if (resolvers_[resolver] == Resolver::empty) return Reply{200, json({{"Status", 0}, {"Answer", QJsonArray{}}})};
  const QUrlQuery q(request.url());
  const QString name = q.queryItemValue("name");
  // Status 3 is the DNS code for a name that doesn't exist; it also answers queries for types
  // other than TXT.
  if (q.queryItemValue("type") != "TXT" || !txt_.contains(name)) return Reply{200, json({{"Status", 3}})};
  // Split into quoted strings of at most 200 characters, as DNS TXT is; a
  // CNAME answer first; the last record's type as the text "16".
  const QByteArray value = txt_.value(name);
  // The value spans two records, so a client must join them in order. 500 characters become two
  // halves of 250, each quoted as strings of 200 and 50.
  const qsizetype half = value.size() / 2;
  auto quoted = [](const QByteArray& v) {
    QString out;
    for (qsizetype i = 0; i < v.size(); i += 200) out += (out.isEmpty() ? "\"" : " \"") + QString::fromLatin1(v.mid(i, 200)) + "\"";
    return out;
  };
  QJsonArray answer{QJsonObject{{"name", name}, {"type", 5}, {"data", "alias.example."}},
                    QJsonObject{{"name", name}, {"type", 16}, {"data", quoted(value.left(half))}},
                    QJsonObject{{"name", name}, {"type", "16"}, {"data", quoted(value.mid(half))}}};
  return Reply{200, json({{"Status", 0}, {"Answer", answer}})};
}

bool FakePanelServer::loadFixtures(const QString& folder, QString* error) {
  QDir dir(folder);
  auto read = [&](const QString& name) -> QByteArray {
    // A missing file reads as empty, which parses to an empty document, so each fixture file is
    // optional.
    QFile f(dir.filePath(name));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  };
  // Without a valid object the current configuration stays.
  if (auto config = QJsonDocument::fromJson(read("config.json")); config.isObject()) appConfig_ = config.object();
  fixedCode_ = QString::fromUtf8(read("email_code.txt")).trimmed();
  newUser_ = QJsonDocument::fromJson(read("new_user.json")).object();
  for (const auto& a : QJsonDocument::fromJson(read("accounts.json")).array()) {
    const auto o = a.toObject();
    addAccount(o.value("email").toString(), o.value("password").toString(), o.value("user").toObject());
  }
  auto lists = [](const QByteArray& text) {
    QMap<QString, QStringList> out;
    const auto o = QJsonDocument::fromJson(text).object();
    for (auto it = o.begin(); it != o.end(); ++it) {
      QStringList paths;
      for (const auto& p : it.value().toArray()) paths << p.toString();
      out[it.key()] = paths;
    }
    return out;
  };
  // Loaders run after the accounts are added because some of them look accounts up by email.
  for (const auto& load : loaders_) load(dir);
  fixtureManifests_ = lists(read("manifests.json"));
  fixtureTxt_ = lists(read("txt.json"));
  // The lists hold paths that need the port to become URLs. Accounts, configuration and feature
  // fixtures are already in place when this returns false.
  if (port_ == 0) {
    if (error) *error = "start the server before loading fixtures";
    return false;
  }
  // Manifests and TXT records start switched on; /control later rebuilds them from the same stored
  // lists.
  for (auto it = fixtureManifests_.begin(); it != fixtureManifests_.end(); ++it) {
    QStringList urls;
    for (const auto& p : it.value()) urls << baseUrl(p);
    setManifest(it.key(), urls);
  }
  for (auto it = fixtureTxt_.begin(); it != fixtureTxt_.end(); ++it) {
    QStringList urls;
    for (const auto& p : it.value()) urls << baseUrl(p);
    setTxt(it.key(), urls);
  }
  return true;
}

}  // namespace tarvix::panel::testing
