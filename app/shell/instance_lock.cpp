/*
 * Settles which process owns a home folder and carries a later launch's arguments to the owner.
 * The holder of the flock runs ActivationServer; a later launch calls notifyRunningInstance, which
 * connects, writes the encoded message and disconnects. Both sides must derive the socket path
 * from the same home folder and the same XDG_RUNTIME_DIR, or they miss each other. The server
 * gathers bytes per connection and puts the decoded arguments in pending_, which a newer message
 * overwrites until the quiet timer fires.
 */
#include "shell/instance_lock.hpp"

#include "shell/activation_message.hpp"

#include <QtCore/QByteArray>
#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>
#include <QtCore/QVariant>
#include <QtNetwork/QLocalServer>
#include <QtNetwork/QLocalSocket>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvix::shell {

namespace fs = std::filesystem;

InstanceLock acquireInstanceLock(const std::string& homeDir, foundation::AppLogger& logger) {
  InstanceLock lock;
  lock.path = (fs::path(homeDir) / kLockFileName).string();
  // O_NOFOLLOW makes the open fail when the lock's name is a symbolic link, which ends in the
  // failed result.
  int fd = ::open(lock.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    lock.error = std::strerror(errno);
    logger.error("[lock] cannot create or open the instance lock file: " + lock.path + ": " + lock.error);
    lock.result = InstanceLockResult::failed;
    return lock;
  }
  // The lock belongs to the open file description, so it lasts as long as fd stays open. LOCK_NB
  // makes the call return at once instead of waiting for the holder.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    lock.error = std::strerror(errno);
    logger.warn("[lock] instance lock is held by another instance: " + lock.error);
    ::close(fd);
    lock.result = InstanceLockResult::heldByOther;
    return lock;
  }
  lock.fd = fd;
  lock.result = InstanceLockResult::acquired;
  return lock;
}

namespace {
// FNV-1a of the home folder: one socket name per home folder.
std::string homeTag(const std::string& home) {
  std::uint64_t h = 1469598103934665603ull;
  // unsigned char keeps bytes above 127 from being sign-extended into the upper bits of h.
  for (unsigned char c : home) {
    h ^= c;
    h *= 1099511628211ull;
  }
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Highest four bits first: i = 0 shifts by 60 and i = 15 by 0, so the tag always has 16 digits,
  // leading zeros included.
  for (int i = 0; i < 16; ++i) out += digits[(h >> (60 - 4 * i)) & 0xF];
  return out;
}

bool privateFolder(const char* path) {
  struct stat st {};
  if (!path || !*path || ::lstat(path, &st) != 0) return false;
  // Mode 0700 passes; 0750 & 077 is 050, so a folder open to its group is refused. Because of
  // lstat, a symbolic link to a folder is refused too.
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

QString qtext(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

std::string activationSocketPath(const std::string& homeDir) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // Several home folders can share the runtime folder, so the name there needs the tag; inside a
  // home folder a fixed name is enough.
  if (privateFolder(runtime)) return (fs::path(runtime) / ("Tessarvind-" + homeTag(homeDir) + ".sock")).string();
  return (fs::path(homeDir) / "activate.sock").string();
}

ActivationServer::ActivationServer(std::string socketPath, foundation::AppLogger& logger, Handler onActivated,
                                   ActivationOptions options)
    : path_(std::move(socketPath)), logger_(logger), onActivated_(std::move(onActivated)), options_(options) {
  quiet_.setSingleShot(true);
  quiet_.setInterval(options_.quietPeriod);
  // Each message restarts this timer. With the default 200 ms, messages at 0, 150 and 300 ms lead
  // to one call at about 500 ms, with the third one's arguments.
  connect(&quiet_, &QTimer::timeout, this, [this] {
    std::vector<std::string> args = std::move(pending_);
    pending_.clear();
    ++activations_;
    logger_.info("[lock] activated by another launch args=" + argumentsText(args));
    if (onActivated_) onActivated_(args);
  });
}

ActivationServer::~ActivationServer() {
  if (server_) server_->close();
}

bool ActivationServer::start() {
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  // We hold the lock: a socket left at the path is a dead instance's.
  QLocalServer::removeServer(qtext(path_));
  if (!server_->listen(qtext(path_))) {
    logger_.warn("[lock] activation watch unavailable: " + server_->errorString().toStdString());
    server_.reset();
    return false;
  }
  ::chmod(path_.c_str(), 0600);
  connect(server_.get(), &QLocalServer::newConnection, this, &ActivationServer::accept);
  return true;
}

void ActivationServer::accept() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    struct ucred peer {};
    socklen_t len = sizeof peer;
    int fd = static_cast<int>(socket->socketDescriptor());
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) {
      logger_.warn("[lock] activation from another user refused (uid " + std::to_string(peer.uid) + ")");
      socket->abort();
      socket->deleteLater();
      continue;
    }
    auto* buffer = new QByteArray();
    auto* deadline = new QTimer(socket);
    deadline->setSingleShot(true);
    auto done = [this, socket, buffer](bool complete) {
      // The deadline, the size check and the disconnect can each finish a connection, and abort()
      // below may itself emit disconnected. The property is set before the buffer is deleted, so
      // whichever comes second returns without touching it.
      if (socket->property("done").toBool()) return;
      socket->setProperty("done", true);
      std::string text = buffer->toStdString();
      delete buffer;
      socket->abort();
      socket->deleteLater();
      if (!complete) {
        logger_.warn("[lock] read activation failed: the message was cut off or too large");
        text.clear();
      }
      // A cut-off message gets here with an empty text and still starts the quiet period, so that
      // launch counts as an activation too.
      pending_ = decodeActivation(text);
      quiet_.start();
    };
    connect(deadline, &QTimer::timeout, this, [done] { done(false); });
    connect(socket, &QLocalSocket::readyRead, this, [socket, buffer, done] {
      if (socket->property("done").toBool()) return;
      buffer->append(socket->readAll());
      if (static_cast<std::size_t>(buffer->size()) > kMaxActivationBytes) done(false);
    });
    // The sender's disconnect marks the end of the message; readyRead only gathers bytes and
    // enforces the limit.
    connect(socket, &QLocalSocket::disconnected, this, [socket, buffer, done] {
      if (socket->property("done").toBool()) return;
      buffer->append(socket->readAll());
      done(static_cast<std::size_t>(buffer->size()) <= kMaxActivationBytes);
    });
    deadline->start(options_.readDeadline);
    // A quick sender may have written and left before the signals were connected. disconnected
    // would then not fire again, so the message is finished here.
    if (socket->state() != QLocalSocket::ConnectedState) {
      buffer->append(socket->readAll());
      done(static_cast<std::size_t>(buffer->size()) <= kMaxActivationBytes);
    }
  }
}

bool notifyRunningInstance(const std::string& socketPath, const std::vector<std::string>& args,
                           foundation::AppLogger& logger, NotifyOptions options) {
  QByteArray message = QByteArray::fromStdString(encodeActivation(args));
  QString error;
  for (int attempt = 0; attempt < options.attempts; ++attempt) {
    // No wait before the first try. With the defaults, 20 refused connections cost 19 pauses of
    // 100 ms, about 1.9 s, during which the calling thread is blocked.
    if (attempt) QThread::msleep(static_cast<unsigned long>(options.retryDelay.count()));
    QLocalSocket socket;
    socket.connectToServer(qtext(socketPath));
    if (!socket.waitForConnected(static_cast<int>(options.timeout.count()))) {
      error = socket.errorString();
      continue;
    }
    socket.write(message);
    // waitForBytesWritten also returns false when nothing is left to write, so an empty write
    // buffer counts as success.
    bool written = socket.waitForBytesWritten(static_cast<int>(options.timeout.count())) || socket.bytesToWrite() == 0;
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState)
      socket.waitForDisconnected(static_cast<int>(options.timeout.count()));
    if (written) return true;
    error = socket.errorString();
  }
  logger.warn("[lock] notify running instance failed: " + error.toStdString());
  return false;
}

}  // namespace tarvix::shell
