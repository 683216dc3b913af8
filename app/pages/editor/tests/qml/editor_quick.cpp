// The runner of the editor page's Qt Quick Test cases: the modules from
// their static plugins, and Tarvix.Testing/EditorTesting for the imports: a
// loopback HTTP server the URL import downloads from (through a plain
// QNetworkAccessManager in place of the app's HTTP service) and files the
// open dialog picks.
#include "testing/quick_tests.hpp"
#include "pages/editor/editor_qml.hpp"
#include "state/state.hpp"
#include "widgets/global_state.hpp"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtQml/QQmlEngine>
#include <QtQml/qqml.h>
#include <QtQuickTest/quicktest.h>

namespace tarvix_quick_pages_editor {

namespace editor = tarvix::pages::editor;

class EditorTesting : public QObject {
  Q_OBJECT

 public:
  EditorTesting() {
    server_.listen(QHostAddress::LocalHost, 0);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        connect(s, &QTcpSocket::readyRead, s, [this, s] {
          const QByteArray path = s->readAll().split(' ').value(1);
          const bool known = bodies_.contains(path);
          const QByteArray body = bodies_.value(path, QByteArray("missing"));
          s->write("HTTP/1.1 " + QByteArray(known ? "200 OK" : "404 Not Found") + "\r\nContent-Length: " +
                   QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
          s->disconnectFromHost();
        });
      }
    });
    editor::EditorController::setTextFetcher([this](const std::string& url, auto done) {
      QNetworkReply* reply = manager_.get(QNetworkRequest(QUrl(QString::fromStdString(url))));
      connect(reply, &QNetworkReply::finished, reply, [reply, done] {
        reply->deleteLater();
        if (reply->error() != QNetworkReply::NoError) return done(krav::Error::New(reply->errorString().toStdString()));
        const QByteArray body = reply->readAll();
        done(body.isEmpty() ? std::optional<std::string>() : std::optional<std::string>(body.toStdString()));
      });
    });
    editor::EditorController::setOpenDialog([this]() -> std::optional<std::string> {
      if (chosen_.isEmpty()) return std::nullopt;
      return chosen_.toStdString();
    });
  }

  // The URL of a path the server answers with the body.
  Q_INVOKABLE QString serve(const QString& path, const QString& body) {
    bodies_.insert(path.toUtf8(), body.toUtf8());
    return QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path);
  }
  // A file of the bytes given in hex; the path.
  Q_INVOKABLE QString writeFile(const QString& name, const QString& hex) {
    const QString path = dir_.filePath(name);
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(QByteArray::fromHex(hex.toLatin1()));
    return path;
  }
  // Where the GUI test wants the page's picture ($TARVIX_EDITOR_SHOT).
  Q_INVOKABLE QString shotPath() const { return qEnvironmentVariable("TARVIX_EDITOR_SHOT"); }
  // What the open dialog picks next ("" for a cancelled dialog).
  Q_INVOKABLE void chooseFile(const QString& path) { chosen_ = path; }

 private:
  QTcpServer server_;
  QNetworkAccessManager manager_;
  QHash<QByteArray, QByteArray> bodies_;
  QTemporaryDir dir_;
  QString chosen_;
};

class EditorTestSetup : public QObject {
  Q_OBJECT

 public slots:
  void qmlEngineAvailable(QQmlEngine* engine) {
    static tarvix::state::ManualScheduler scheduler;
    tarvix::widgets::GlobalState::instance(&scheduler);
    static EditorTesting testing;
    qmlRegisterSingletonInstance("Tarvix.Testing", 1, 0, "EditorTesting", &testing);
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
  }
};

}  // namespace tarvix_quick_pages_editor

TARVIX_QUICK_TEST_SETUP(pages_editor, tarvix_quick_pages_editor::EditorTestSetup)

#include "editor_quick.moc"
