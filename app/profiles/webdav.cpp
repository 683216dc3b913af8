/*
 * Talks to a WebDAV server over Qt's network classes and moves backup archives to and from it. The
 * DavClient methods all go through request(), which sends one HTTP request, answers authentication
 * challenges and follows 302 redirects. The scheme and nonce it learns stay in auth_ and serve the
 * client's later requests, so requests on one client share that state. The free functions at the
 * end join the client to Backups, which builds and restores the archive, and report success in a
 * dialog.
 */
#include "profiles/webdav.hpp"

#include "core/services.hpp"
#include "l10n/l10n.hpp"
#include "l10n/l10n_delegate.hpp"
#include "profiles/backup.hpp"
#include "profiles/reply_finished.hpp"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <coroutine>
#include <fstream>

namespace tarvix::profiles {

namespace {

std::string qs(const QString& s) { return s.toStdString(); }

// For objects that may still be inside one of their own signals when their owner lets go. Qt
// forbids deleting a reply in a handler of its finished signal, so the event loop does it later.
struct LaterDelete {
  void operator()(QObject* o) const { o->deleteLater(); }
};

// Two digits for each byte, high half first: 0x3f gives "3f", and 16 bytes give 32 characters.
std::string randomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Reads in blocks, so a large archive is not held in memory. The last, short read sets the
// stream's fail state but still has bytes, which is why gcount() is tested too: 70000 bytes arrive
// as 65536 and then 4464.
krav::Result<std::string> fileMd5(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return krav::Error::New("open " + path);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) EVP_DigestUpdate(ctx, buf, static_cast<std::size_t>(in.gcount()));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += d[md[i] >> 4];
    out += d[md[i] & 15];
  }
  return out;
}

bool sameOrigin(const QUrl& a, const QUrl& b) {
  return a.scheme() == b.scheme() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
         a.port(a.scheme() == "https" ? 443 : 80) == b.port(b.scheme() == "https" ? 443 : 80);
}

krav::Error badResponse(const std::string& method, const std::string& path, int status) {
  return krav::Error::New("WebDAV " + method + " " + path + ": bad response, status code " + std::to_string(status));
}

// MKCOL names a collection, whose address ends in a slash. "Tessarvind" becomes "/Tessarvind/",
// and an empty path becomes "/".
std::string withSlashes(std::string path) {
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  if (path.back() != '/') path += '/';
  return path;
}

}  // namespace

// The scheme the server chose, kept for the client's life.
struct DavClient::Auth {
  AuthScheme scheme = AuthScheme::none;
  DigestChallenge digest;
  // Counts the requests signed with the current nonce. It is raised before use and goes back to 0
  // with a new challenge, so the first request on a nonce carries 1.
  unsigned nonceCount = 0;
};

DavClient::DavClient(foundation::DAVProps props, DavTimeouts timeouts)
    : props_(std::move(props)), timeouts_(timeouts), auth_(std::make_unique<Auth>()) {
  base_ = props_.uri;
  // From here on base_ ends in exactly the slash that request() cuts off again. An empty address
  // becomes "/", which request() refuses for want of a scheme.
  if (base_.empty() || base_.back() != '/') base_ += '/';
}

DavClient::~DavClient() = default;

std::string DavClient::webDavBackupPath() const { return std::string(kDavFolder) + "/" + props_.fileName; }

// Sends the request in rounds until there is an answer for the caller. A 401 or a 302 may start
// another round; other statuses are returned as a Response, so callers must check the status
// themselves. An error means that no usable answer came: a bad address, a file that can't be
// opened, a timeout or a failed connection. The strings are taken by value because the coroutine
// outlives the call that starts it.
QCoro::Task<krav::Result<DavClient::Response>> DavClient::request(std::string method, std::string path,
                                                                  std::optional<std::string> upload,
                                                                  std::optional<std::string> download) {
  std::string trimmed = base_.substr(0, base_.size() - 1);
  std::string rel = path;
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  const QUrl base(QString::fromStdString(base_));
  QUrl url(QString::fromStdString(trimmed + "/" + rel));
  if (!url.isValid() || (url.scheme() != "http" && url.scheme() != "https"))
    co_return krav::Error::New("WebDAV: not an http(s) address: " + props_.uri);
  std::string bodyMd5;
  // The body hash matters only to Digest, so the file is not read for it until that scheme is
  // known. Without an upload the hash of the empty body stands.
  if (upload && auth_->scheme == AuthScheme::digest) {
    auto md5 = fileMd5(*upload);
    if (!md5) co_return md5.error();
    bodyMd5 = *md5;
  } else {
    bodyMd5 = md5Hex("");
  }

  std::unique_ptr<QNetworkAccessManager, LaterDelete> manager(new QNetworkAccessManager);
  manager->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
  // Redirects and authentication answers share these eight rounds, which ends a redirect loop.
  for (int round = 0; round < 8; ++round) {
    const bool foreign = !sameOrigin(url, base);
    QNetworkRequest req(url);
    // Qt must not follow redirects itself: the loop has to compare origins before it decides about
    // credentials.
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    req.setRawHeader("accept-charset", "utf-8");
    req.setRawHeader("Content-Type", "text/xml");
    if (method == "OPTIONS") req.setRawHeader("depth", "0");
    req.setTransferTimeout(static_cast<int>(std::max(timeouts_.send, timeouts_.receive).count()));
    // Credentials only for the bound server's own origin.
    if (!foreign) {
      if (auth_->scheme == AuthScheme::basic) {
        req.setRawHeader("Authorization", QByteArray::fromStdString(basicAuthorization(props_.user, props_.password.reveal())));
      } else if (auth_->scheme == AuthScheme::digest) {
        // The hash of the empty body marks a hash not yet taken. This happens when the first round
        // went out without a scheme and its 401 has just chosen Digest.
        if (upload && bodyMd5 == md5Hex("")) {
          auto md5 = fileMd5(*upload);
          if (!md5) co_return md5.error();
          bodyMd5 = *md5;
        }
        // Digest signs the path and query as they stand in the request line, in encoded form, and
        // not the full address.
        QByteArray target = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
        if (target.isEmpty()) target = "/";
        DigestRequest dr{.method = method, .uri = target.toStdString(), .bodyMd5Hex = bodyMd5,
                         .nonceCount = ++auth_->nonceCount, .cnonce = randomHex(16)};
        req.setRawHeader("Authorization",
                         QByteArray::fromStdString(digestAuthorization(auth_->digest, props_.user, props_.password.reveal(), dr)));
      }
    }
    // Opened anew in each round, because the previous attempt may have read the file to its end.
    std::unique_ptr<QFile> file;
    if (upload) {
      file = std::make_unique<QFile>(QString::fromStdString(*upload));
      if (!file->open(QIODevice::ReadOnly)) co_return krav::Error::New("open " + *upload + ": " + qs(file->errorString()));
      req.setHeader(QNetworkRequest::ContentLengthHeader, QVariant::fromValue<qint64>(file->size()));
    }
    std::unique_ptr<QNetworkReply, LaterDelete> reply(
        file ? manager->sendCustomRequest(req, QByteArray::fromStdString(method), file.get())
             : manager->sendCustomRequest(req, QByteArray::fromStdString(method)));

    std::unique_ptr<QFile> sink;
    bool receiving = false, receiveTimedOut = false, connectTimedOut = false, sinkFailed = false;
    QTimer connectTimer, receiveTimer;
    connectTimer.setSingleShot(true);
    receiveTimer.setSingleShot(true);
    QObject::connect(&connectTimer, &QTimer::timeout, reply.get(), [&] {
      connectTimedOut = true;
      reply->abort();
    });
    QObject::connect(&receiveTimer, &QTimer::timeout, reply.get(), [&] {
      receiveTimedOut = true;
      reply->abort();
    });
    // Sent body bytes or received headers are taken as proof of a connection. From then on the
    // connect limit no longer applies, so a long upload is not cut off by it.
    auto started = [&] { connectTimer.stop(); };
    QObject::connect(reply.get(), &QNetworkReply::uploadProgress, reply.get(), [&](qint64 sent, qint64) {
      if (sent > 0) started();
    });
    QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, reply.get(), [&] {
      started();
      // The signal can come more than once for a reply. The guard starts the receive limit once,
      // so it bounds the whole body from the first headers on, and it keeps the target file from
      // being truncated again.
      if (receiving) return;
      receiving = true;
      receiveTimer.start(timeouts_.receive);
      const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
      // Only a 200 may write to the target, so the body of a 401 or a redirect never lands in the
      // downloaded file.
      if (download && status == 200) {
        sink = std::make_unique<QFile>(QString::fromStdString(*download));
        if (!sink->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
          sinkFailed = true;
          reply->abort();
        }
      }
    });
    QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(), [&] {
      QByteArray chunk = reply->readAll();
      // Without a sink the chunk has been read and is dropped.
      if (sink && sink->write(chunk) != chunk.size()) {
        sinkFailed = true;
        reply->abort();
      }
    });
    connectTimer.start(timeouts_.connect);
    co_await ReplyFinished{reply.get()};
    connectTimer.stop();
    receiveTimer.stop();
    if (sink && reply->isOpen()) sink->write(reply->readAll());
    if (sink) sink->close();

    // The flags come before the status. An aborted reply still has the status of its headers, so a
    // body that timed out would otherwise pass as a 200.
    if (receiveTimedOut)
      co_return krav::Error::New("Receiving data timeout[" + std::to_string(timeouts_.receive.count()) + "ms]");
    if (connectTimedOut)
      co_return krav::Error::New("Connecting timeout[" + std::to_string(timeouts_.connect.count()) + "ms]");
    if (sinkFailed) co_return krav::Error::New("write " + download.value_or("") + ": " + (sink ? qs(sink->errorString()) : ""));
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // 0 means that no HTTP answer came, for example when the connection was refused.
    if (status == 0) co_return krav::Error::New("WebDAV " + method + " " + path + ": " + qs(reply->errorString()));
    Response r;
    r.status = status;
    r.wwwAuthenticate = reply->rawHeader("www-authenticate").toStdString();
    r.location = reply->rawHeader("location").toStdString();

    if (status == 401) {
      if (foreign)
        co_return krav::Error::New("WebDAV " + method + " " + path +
                                   ": the server redirected to another origin, which gets no credentials");
      // The first 401 picks the scheme for the client's life; once Digest
      // is in use only a stale nonce is answered again.
      const auto scheme = challengedScheme(r.wwwAuthenticate);
      if (scheme == AuthScheme::digest) {
        auto c = parseDigestChallenge(r.wwwAuthenticate);
        // A second Digest 401 that is not stale means the login was refused. It falls through to
        // the caller, as repeating the same password would only use up the rounds.
        if (c && (auth_->scheme == AuthScheme::none || (auth_->scheme == AuthScheme::digest && c->stale))) {
          auth_->scheme = AuthScheme::digest;
          auth_->digest = *c;
          auth_->nonceCount = 0;
          continue;
        }
      } else if (scheme == AuthScheme::basic && auth_->scheme == AuthScheme::none) {
        auth_->scheme = AuthScheme::basic;
        continue;
      }
      co_return r;
    }
    if (status == 302 && !r.location.empty()) {
      // Resolved against the current address, so a relative location works as well. The next round
      // repeats the method and upload there and compares the origin again.
      url = url.resolved(QUrl(QString::fromStdString(r.location)));
      continue;
    }
    co_return r;
  }
  co_return krav::Error::New("WebDAV " + method + " " + path + ": too many redirects or authentication rounds");
}

QCoro::Task<bool> DavClient::ping() {
  auto task = request("OPTIONS", "/");
  auto r = co_await std::move(task);
  // Errors and all statuses but 200 give false, a refused login included.
  co_return r && r->status == 200;
}

QCoro::Task<krav::Status> DavClient::createFolder(std::string path) {
  path = withSlashes(std::move(path));
  auto task = request("MKCOL", path);
  auto r = co_await std::move(task);
  if (!r) co_return r.error();
  // 201 means the folder was made, 405 that something is already there.
  if (r->status != 201 && r->status != 405) co_return badResponse("MKCOL", path, r->status);
  co_return krav::Status{};
}

QCoro::Task<krav::Status> DavClient::uploadFile(std::string localPath, std::string remotePath) {
  // The probe lets a server raise its challenge before the archive is sent. The scheme is then
  // known when the PUT goes out, which saves sending the body twice.
  auto probe = request("OPTIONS", remotePath);
  auto p = co_await std::move(probe);
  if (!p) co_return p.error();
  if (p->status != 200) co_return badResponse("OPTIONS", remotePath, p->status);
  // The parent folder; on 409 every level from the top down.
  std::string parent = remotePath;
  while (!parent.empty() && parent.back() == '/') parent.pop_back();
  // Keeps the closing slash: "/deep/er/file.bin" gives "/deep/er/". A name directly below the root
  // gives "/", which needs no MKCOL.
  parent = parent.substr(0, parent.find_last_of('/') + 1);
  if (parent.empty()) parent = "/";
  if (parent != "/") {
    auto mk = request("MKCOL", withSlashes(parent));
    auto m = co_await std::move(mk);
    if (!m) co_return m.error();
    if (m->status == 409) {
      std::string level = "/";
      std::size_t from = 1;
      // Walks the parent one name at a time, starting behind its leading slash. "/deep/er/" asks
      // for "/deep/" and then "/deep/er/"; levels that already exist answer 405 and are passed
      // over.
      while (from < parent.size()) {
        auto next = parent.find('/', from);
        if (next == std::string::npos) next = parent.size();
        level += parent.substr(from, next - from) + "/";
        from = next + 1;
        auto step = request("MKCOL", level);
        auto s = co_await std::move(step);
        if (!s) co_return s.error();
        if (s->status != 201 && s->status != 405) co_return badResponse("MKCOL", level, s->status);
      }
    } else if (m->status != 201 && m->status != 405) {
      co_return badResponse("MKCOL", parent, m->status);
    }
  }
  auto put = request("PUT", remotePath, localPath);
  auto r = co_await std::move(put);
  if (!r) co_return r.error();
  // 201 stands for a new file, 200 and 204 for one that was replaced.
  if (r->status != 200 && r->status != 201 && r->status != 204) co_return badResponse("PUT", remotePath, r->status);
  co_return krav::Status{};
}

QCoro::Task<krav::Status> DavClient::downloadFile(std::string remotePath, std::string localPath) {
  // Asked before the local file is touched, so an unreachable server or a refused login leaves its
  // old content in place.
  auto probe = request("OPTIONS", remotePath);
  auto p = co_await std::move(probe);
  if (!p) co_return p.error();
  if (p->status != 200) co_return badResponse("OPTIONS", remotePath, p->status);
  {
    // Created or emptied first, the owner's only.
    QFile touch(QString::fromStdString(localPath));
    // The permissions are set while the file is still empty, before backup data reaches it.
    // request() opens it again with Truncate, which keeps them.
    if (!touch.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        !touch.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
      co_return krav::Error::New("create " + localPath + ": " + qs(touch.errorString()));
  }
  auto get = request("GET", remotePath, std::nullopt, localPath);
  auto r = co_await std::move(get);
  if (!r) co_return r.error();
  if (r->status != 200) co_return badResponse("GET", remotePath, r->status);
  co_return krav::Status{};
}

QCoro::Task<krav::Status> uploadBackup(DavClient& client, std::string archivePath) {
  // The folder comes first, and a failure here ends the upload with its own error.
  auto mk = client.createFolder(std::string(kDavFolder));
  auto st = co_await std::move(mk);
  if (!st) co_return st;
  auto up = client.uploadFile(archivePath, client.webDavBackupPath());
  auto done = co_await std::move(up);
  co_return done;
}

QCoro::Task<krav::Status> downloadBackup(DavClient& client, Backups& backups) {
  auto zip = backups.backupZipPath();
  if (!zip) co_return zip.error();
  // Also made before a download, so on a new server the folder exists and the missing archive is
  // what gets reported.
  auto mk = client.createFolder(std::string(kDavFolder));
  auto st = co_await std::move(mk);
  if (!st) co_return st;
  auto down = client.downloadFile(client.webDavBackupPath(), *zip);
  auto done = co_await std::move(down);
  co_return done;
}

QCoro::Task<bool> backupToDav(DavClient& client, Backups& backups, core::Notices& notices) {
  const std::string title = qs(l10n::appL10n().backup());
  // A lambda coroutine reads its captures from the function object and not from its own frame.
  // That object must live until the task ends, so it is moved into guarded(). client and backups
  // are held by reference and must live as long.
  std::function<QCoro::Task<krav::Result<bool>>()> body = [&client, &backups]() -> QCoro::Task<krav::Result<bool>> {
    auto built = backups.buildBackupArchive();
    auto path = co_await std::move(built);
    if (!path) co_return path.error();
    // An empty path is no error, but there is nothing to upload: the result is false and no
    // success dialog appears.
    if (path->empty()) co_return false;
    auto up = uploadBackup(client, *path);
    auto st = co_await std::move(up);
    if (!st) co_return st.error();
    co_return true;
  };
  auto run = backups.guarded(notices, title, std::move(body));
  auto ok = co_await std::move(run);
  if (!ok || !*ok) co_return false;
  notices.showMessageDialog(title, qs(l10n::appL10n().backupSuccess()));
  co_return true;
}

QCoro::Task<bool> restoreFromDav(DavClient& client, Backups& backups, core::Notices& notices,
                                 std::function<std::optional<RestoreOption>()> chooseOption) {
  // Asked before the download. No callback or no choice ends the call without contacting the
  // server or showing a dialog.
  auto option = chooseOption ? chooseOption() : std::optional<RestoreOption>();
  if (!option) co_return false;
  const std::string title = qs(l10n::appL10n().restore());
  std::function<QCoro::Task<krav::Result<bool>>()> body = [&client, &backups,
                                                           opt = *option]() -> QCoro::Task<krav::Result<bool>> {
    // The restore starts only after a successful download, so a failed transfer leaves the present
    // data alone.
    auto down = downloadBackup(client, backups);
    auto st = co_await std::move(down);
    if (!st) co_return st.error();
    auto restored = backups.restoreBackup(opt);
    auto rs = co_await std::move(restored);
    if (!rs) co_return rs.error();
    co_return true;
  };
  auto run = backups.guarded(notices, title, std::move(body));
  auto ok = co_await std::move(run);
  if (!ok || !*ok) co_return false;
  notices.showMessageDialog(title, qs(l10n::appL10n().restoreSuccess()));
  co_return true;
}

}  // namespace tarvix::profiles
