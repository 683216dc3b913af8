// A StatusNotifier host for the GUI tests: owns
// org.kde.StatusNotifierWatcher on the session bus, says a host is there
// and writes each registered item's service to the file given, one a line.
// The tests read and drive the items with gdbus.
//   sni_host ITEMS-FILE
#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtDBus/QDBusAbstractAdaptor>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusConnectionInterface>
#include <QtDBus/QDBusMessage>

#include <cstdio>

class Watcher : public QObject {
  Q_OBJECT
 public:
  explicit Watcher(QString file) : file_(std::move(file)) {}
  QStringList items;
  void add(const QString& service) {
    items << service;
    QFile f(file_);
    if (f.open(QIODevice::Append)) f.write((service + "\n").toUtf8());
  }

 private:
  QString file_;
};

class WatcherAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registered)
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
  Q_PROPERTY(int ProtocolVersion READ protocolVersion)
 public:
  explicit WatcherAdaptor(Watcher* w) : QDBusAbstractAdaptor(w), w_(w) {}
  QStringList registered() const { return w_->items; }
  bool hostRegistered() const { return true; }
  int protocolVersion() const { return 0; }

 public slots:
  void RegisterStatusNotifierItem(const QString& service, const QDBusMessage& message) {
    // An object path alone means the caller's own service.
    QString name = service.startsWith('/') ? message.service() + service : service;
    w_->add(name);
    emit StatusNotifierItemRegistered(name);
  }
  void RegisterStatusNotifierHost(const QString&) {}

 signals:
  void StatusNotifierItemRegistered(const QString& service);
  void StatusNotifierItemUnregistered(const QString& service);
  void StatusNotifierHostRegistered();

 private:
  Watcher* w_;
};

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: sni_host ITEMS-FILE\n");
    return 2;
  }
  Watcher watcher(QString::fromLocal8Bit(argv[1]));
  new WatcherAdaptor(&watcher);
  auto bus = QDBusConnection::sessionBus();
  if (!bus.registerObject("/StatusNotifierWatcher", &watcher, QDBusConnection::ExportAdaptors) ||
      !bus.registerService("org.kde.StatusNotifierWatcher")) {
    std::fprintf(stderr, "sni_host: %s\n", qPrintable(bus.lastError().message()));
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  return app.exec();
}

#include "sni_host.moc"
