// One app process per home folder. The first holds an exclusive lock on
// "Krav.lock" for its whole life; a second launch hands its arguments to it
// over a local socket of the user's own and ends. The running instance
// collapses hand-offs that come within 200 ms of each other into the last.
#pragma once

#include "foundation/logging.hpp"

#include <QtCore/QObject>
#include <QtCore/QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QLocalServer;
class QLocalSocket;

namespace tarvix::shell {

using namespace std::chrono_literals;

inline constexpr std::string_view kLockFileName = "Krav.lock";

enum class InstanceLockResult { acquired, heldByOther, failed };

// The lock of this process. The descriptor is close-on-exec (a core started
// later never holds it) and stays open until the process ends.
struct InstanceLock {
  InstanceLockResult result = InstanceLockResult::failed;
  std::string path;
  std::string error;
  int fd = -1;
};

// Creates the file when missing (never truncates it) and asks for the lock
// without waiting. Logs what the lock's steps log.
InstanceLock acquireInstanceLock(const std::string& homeDir, foundation::AppLogger& logger);

// The hand-off socket of a home folder: in XDG_RUNTIME_DIR when that is a
// folder of this user's only, else in the home folder.
std::string activationSocketPath(const std::string& homeDir);

struct ActivationOptions {
  std::chrono::milliseconds quietPeriod = 200ms;
  std::chrono::milliseconds readDeadline = 2s;
};

// Listens on the socket (a stale one is removed: call only under the lock)
// and calls `onActivated` with the arguments of the last message of a burst.
class ActivationServer : public QObject {
  Q_OBJECT
 public:
  using Handler = std::function<void(const std::vector<std::string>&)>;
  ActivationServer(std::string socketPath, foundation::AppLogger& logger, Handler onActivated,
                   ActivationOptions options = {});
  ~ActivationServer() override;

  // False (logged as "activation watch unavailable") when it cannot listen.
  bool start();
  std::size_t activations() const { return activations_; }

 private:
  void accept();
  void received(QLocalSocket* socket);

  std::string path_;
  foundation::AppLogger& logger_;
  Handler onActivated_;
  ActivationOptions options_;
  std::unique_ptr<QLocalServer> server_;
  QTimer quiet_;
  std::vector<std::string> pending_;
  std::size_t activations_ = 0;
};

struct NotifyOptions {
  int attempts = 20;  // the running instance may still be starting its server
  std::chrono::milliseconds retryDelay = 100ms;
  std::chrono::milliseconds timeout = 1s;
};

// Sends the arguments to the running instance; failures are logged, never
// raised. True when the message was written.
bool notifyRunningInstance(const std::string& socketPath, const std::vector<std::string>& args,
                           foundation::AppLogger& logger, NotifyOptions options = {});

}  // namespace tarvix::shell
