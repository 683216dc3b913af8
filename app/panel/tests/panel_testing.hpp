// Test support of the panel: an application object, a task run to its end
// with a bounded event loop, a fixed test key, and the fake panel on
// loopback TLS under a test CA.
#pragma once

#include "panel/testing/fake_panel.hpp"
#include "testing/certs.hpp"

#include <QCoreApplication>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarvix::panel::testing {

using namespace std::chrono_literals;

inline void ensureApplication() {
  static int argc = 1;
  static char name[] = "tarvix_panel_tests";
  static char* argv[] = {name, nullptr};
  if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);
}

inline bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = 20s,
                      const std::function<void()>& each = {}) {
  const auto end = std::chrono::steady_clock::now() + bound;
  // The loop sleeps between events (processEvents with a time limit never
  // waits: it would spin); the tick wakes it for what changes without an
  // event of this thread, and runs `each` that often.
  QTimer tick;
  tick.start(5);
  for (;;) {
    if (each) each();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
}

template <class T>
std::optional<T> runTask(QCoro::Task<T> task, std::chrono::milliseconds bound = 20s,
                         const std::function<void()>& each = {}) {
  auto out = std::make_shared<std::optional<T>>();
  [](QCoro::Task<T> t, std::shared_ptr<std::optional<T>> o) -> QCoro::Task<void> {
    *o = co_await std::move(t);
  }(std::move(task), out);
  pumpUntil([&] { return out->has_value(); }, bound, each);
  return std::move(*out);
}

inline constexpr std::string_view kTestKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

inline QByteArray testKeyBytes() { return QByteArray::fromHex(QByteArray(kTestKeyHex.data(), kTestKeyHex.size())); }

// One test CA for the process, trusted by Qt's default TLS configuration
// (what the app's test panel environment does with its CA file).
struct TestCa {
  krav::testsupport::MadeCert ca = krav::testsupport::MakeCert("panel test CA", "", true, nullptr);
  krav::testsupport::MadeCert leaf =
      krav::testsupport::MakeCert("127.0.0.1", "IP:127.0.0.1,DNS:localhost", false, &ca);
  TestCa() {
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.addCaCertificates(QSslCertificate::fromData(QByteArray::fromStdString(ca.certPem), QSsl::Pem));
    QSslConfiguration::setDefaultConfiguration(conf);
  }
  static TestCa& instance() {
    static TestCa* ca = new TestCa;
    return *ca;
  }
};

// The fake panel under the test CA on 127.0.0.1.
inline std::unique_ptr<FakePanelServer> startFakePanel() {
  ensureApplication();
  auto& ca = TestCa::instance();
  auto server = std::make_unique<FakePanelServer>(testKeyBytes());
  if (server->start(QByteArray::fromStdString(ca.leaf.certPem), QByteArray::fromStdString(ca.leaf.keyPem)) == 0)
    return nullptr;
  return server;
}

}  // namespace tarvix::panel::testing
