// A tiny HTTP/1.1 server on 127.0.0.1 for the image cache's tests: each
// path answers with its canned reply, is silent, or stops after the head;
// PNG bytes to serve and an event-loop wait.
#pragma once

#include <QtCore/QBuffer>
#include <QtCore/QByteArray>
#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QtCore/QHash>
#include <QtGui/QImage>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <functional>

namespace tarvix::widgets::testing {

struct CannedReply {
  enum Mode { answer, silent, headOnly };
  Mode mode = answer;
  int status = 200;
  QByteArray body;
  bool withLength = true;  // else the body ends with the connection
};

class ImageServer : public QObject {
 public:
  ImageServer() {
    server_.listen(QHostAddress::LocalHost);
    QObject::connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (auto* socket = server_.nextPendingConnection()) {
        socket->setParent(this);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { serve(socket); });
      }
    });
  }
  QString url(const QString& path) const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path);
  }
  void set(const QByteArray& path, CannedReply reply) { replies_[path] = std::move(reply); }
  int requests() const { return requests_; }

 private:
  void serve(QTcpSocket* socket) {
    QByteArray& head = heads_[socket];
    head += socket->readAll();
    const auto end = head.indexOf("\r\n\r\n");
    if (end < 0) return;
    ++requests_;
    const QByteArray path = head.split(' ').value(1);
    const auto it = replies_.constFind(path);
    const CannedReply reply = it == replies_.cend() ? CannedReply{CannedReply::answer, 404, "missing"} : *it;
    heads_.remove(socket);
    if (reply.mode == CannedReply::silent) return;
    QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + " X\r\nConnection: close\r\n";
    if (reply.withLength) out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    out += "\r\n";
    if (reply.mode == CannedReply::headOnly) {
      socket->write(out);
      return;
    }
    socket->write(out + reply.body);
    socket->disconnectFromHost();
  }

  QTcpServer server_;
  QHash<QByteArray, CannedReply> replies_;
  QHash<QTcpSocket*, QByteArray> heads_;
  int requests_ = 0;
};

// A w x h PNG of one colour.
inline QByteArray pngBytes(int w = 4, int h = 4, Qt::GlobalColor colour = Qt::red) {
  QImage image(w, h, QImage::Format_ARGB32);
  image.fill(colour);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// Runs the event loop until done() holds or the time is up.
inline bool eventually(const std::function<bool()>& done, int ms = 5000) {
  QDeadlineTimer deadline(ms);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QEventLoop loop;
    QTimer::singleShot(10, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

}  // namespace tarvix::widgets::testing
