// tarvix_fake_panel: the fake panel as a program over a fixture folder (see
// FakePanelServer::loadFixtures; "sources.json" lists the discovery sources,
// "{base}" standing for the server's address). It makes a test CA and a
// server certificate for 127.0.0.1, writes the CA and a panel environment
// file for the app (TARVIX_PANEL_ENV), binds 127.0.0.1 port 0 and prints
// "ready <port>". Stop it with SIGTERM.
#include "panel/testing/fake_panel.hpp"
#include "testing/certs.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A connected socket pair that carries a signal into the event loop: onSignal writes to end 1 and
// the notifier in main watches end 0. It is global because a signal handler takes no context
// argument.
int signalPipe[2];

// Runs in signal context, where Qt calls such as quit() are not allowed but write() is. The one
// byte makes signalPipe[0] readable, and the notifier in main then quits from ordinary code.
void onSignal(int) {
  char c = 1;
  [[maybe_unused]] auto n = ::write(signalPipe[1], &c, 1);
}

// Writes beside the target and renames at the end, so a reader never finds a half-written file
// under the final name. The old file is removed first because QFile::rename does not overwrite an
// existing one.
bool writeFile(const QString& path, const QByteArray& data) {
  QFile f(path + ".tmp");
  if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size()) return false;
  f.close();
  QFile::remove(path);
  return QFile::rename(path + ".tmp", path);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  // Yields the argument after the name, or an empty string when the name is absent or comes last,
  // so "--out" without a value ends in the usage message.
  auto option = [&](const QString& name) {
    const auto i = args.indexOf(name);
    return i >= 0 && i + 1 < args.size() ? args[i + 1] : QString();
  };
  const QString fixtures = option("--fixtures");
  const QString out = option("--out");
  if (fixtures.isEmpty() || out.isEmpty()) {
    std::fprintf(stderr, "usage: tarvix_fake_panel --fixtures DIR --out DIR\n");
    return 2;
  }
  QFile keyFile(QDir(fixtures).filePath("key"));
  if (!keyFile.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "no key file in the fixture folder\n");
    return 2;
  }
  // Trimming drops a final newline. The hex text is kept as well, because the environment file
  // hands the key on in that form.
  const QByteArray keyHex = keyFile.readAll().trimmed();
  const QByteArray key = QByteArray::fromHex(keyHex);
  // 64 hex digits decode to 32 bytes. fromHex skips characters that are not hex digits, so a
  // mistyped key shows up here as a wrong size.
  if (key.size() != 32) {
    std::fprintf(stderr, "the key is not 64 hex digits\n");
    return 2;
  }

  const auto ca = krav::testsupport::MakeCert("Tarvix fake panel CA", "", true, nullptr);
  const auto leaf = krav::testsupport::MakeCert("127.0.0.1", "IP:127.0.0.1,DNS:localhost", false, &ca);
  tarvix::panel::testing::FakePanelServer server(key);
  // The port is chosen here, and start returns 0 for failure. baseUrl(), used for the sources
  // further down, needs the server to be listening already.
  if (server.start(QByteArray::fromStdString(leaf.certPem), QByteArray::fromStdString(leaf.keyPem)) == 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
    return 1;
  }
  server.enableControl();
  // Calls are logged to stderr, which leaves stdout to the ready line.
  server.setCallObserver([](const tarvix::panel::testing::FakeCall& c) {
    std::fprintf(stderr, "call %s %s %s\n", qPrintable(c.path.isEmpty() ? QStringLiteral("/") : c.path),
                 qPrintable(c.action), qPrintable(c.method));
  });
  QString error;
  if (!server.loadFixtures(fixtures, &error)) {
    std::fprintf(stderr, "%s\n", qPrintable(error));
    return 1;
  }

  QDir().mkpath(out);
  const QString caPath = QDir(out).filePath("ca.pem");
  QJsonArray sources;
  QFile sourcesFile(QDir(fixtures).filePath("sources.json"));
  if (sourcesFile.open(QIODevice::ReadOnly))
    for (const auto& s : QJsonDocument::fromJson(sourcesFile.readAll()).array())
      sources.append(s.toString().replace("{base}", server.baseUrl()));
  // Built after the start because the sources and resolver URLs belong to the running server.
  const QJsonObject env{{"key", QString::fromLatin1(keyHex)},
                        {"sources", sources},
                        {"resolvers", QJsonArray::fromStringList(server.resolverUrls())},
                        {"ca", caPath}};
  if (!writeFile(caPath, QByteArray::fromStdString(ca.certPem)) ||
      !writeFile(QDir(out).filePath("panel_env.json"), QJsonDocument(env).toJson())) {
    std::fprintf(stderr, "cannot write into the output folder\n");
    return 1;
  }

  // The pair must exist before the handlers are installed, or an early signal would write to an
  // unset descriptor.
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) return 1;
  std::signal(SIGTERM, onSignal);
  std::signal(SIGINT, onSignal);
  QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] { app.quit(); });

  // Printed last: whoever waits for this line finds both files written and the signal handlers in
  // place. The flush matters because stdout is block-buffered when it goes to a pipe.
  std::printf("ready %u\n", server.port());
  std::fflush(stdout);
  return app.exec();
}
