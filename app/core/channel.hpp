// The app's end of the core channel: the loopback server that the core
// connects back to, the one live connection, requests matched to replies by
// id with their time-outs, and the pushed events with their delivery.
#pragma once

#include "core/coro.hpp"
#include "core/services.hpp"
#include "core/wire.hpp"
#include "foundation/channel.hpp"

#include <QThreadPool>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

class QTcpServer;
class QTcpSocket;

namespace tarvix::core {

using namespace std::chrono_literals;

// A reply as the channel hands it on: its data whatever the code says, and
// the code (getConfig turns the two into a Result).
struct CoreReply {
  foundation::Json data;
  foundation::ResultType code = foundation::ResultType::success;
};

// A request sent, for the crash report.
struct LastAction {
  std::string method;
  std::chrono::microseconds sentAt{0};  // scheduler time
};

// The receiver of pushed events: one operation per kind.
class CoreEventListener {
 public:
  virtual ~CoreEventListener() = default;
  virtual krav::Status onLog(const foundation::Log& log) = 0;
  virtual krav::Status onDelay(const foundation::Delay& delay) = 0;
  virtual krav::Status onRequest(const foundation::TrackerInfo& info) = 0;
  virtual krav::Status onLoaded(const std::string& providerName) = 0;
  virtual krav::Status onCrash(const std::string& message) = 0;
};

// The queue of pushed events: delivered one at a time, in arrival order,
// after the call that emitted them has returned.
class CoreEventBus {
 public:
  explicit CoreEventBus(CoreServices& services) : services_(services) {}
  ~CoreEventBus() { alive_.reset(); }
  CoreEventBus(const CoreEventBus&) = delete;
  CoreEventBus& operator=(const CoreEventBus&) = delete;

  void publish(foundation::CoreEvent event);
  void addListener(CoreEventListener* listener);
  void removeListener(CoreEventListener* listener);

 private:
  void drain();
  void dispatch(const foundation::CoreEvent& event);

  CoreServices& services_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::deque<foundation::CoreEvent> queue_;
  bool drainPosted_ = false;
  std::vector<CoreEventListener*> listeners_;
};

// One accepted connection from the core.
struct ChannelConnection {
  std::uint64_t id = 0;
  QTcpSocket* socket = nullptr;
  LineSplitter splitter;
};
using ConnectionRef = std::shared_ptr<ChannelConnection>;

// The bound loopback server, or why binding failed.
struct ServerOutcome {
  QTcpServer* server = nullptr;
  std::string error;  // "[E-IPC-03] ipc listener bind failed: <error>"
  bool ok() const { return server != nullptr; }
};

class CoreConnector {
 public:
  static constexpr auto kConnectionWait = 10s;
  static constexpr auto kDefaultTimeout = 180s;
  static constexpr auto kCleanupSlack = 300ms;
  static constexpr std::size_t kLastActions = 20;

  // Starts binding the loopback server at once.
  explicit CoreConnector(CoreServices& services);
  ~CoreConnector();
  CoreConnector(const CoreConnector&) = delete;
  CoreConnector& operator=(const CoreConnector&) = delete;

  // The only way to send an action: the reply, or none when no connection
  // came within 10 s, no reply within the time-out, or the connection ended.
  QCoro::Task<std::optional<CoreReply>> invokeCore(foundation::ActionMethod method, foundation::Json data = {},
                                                   std::chrono::microseconds timeout = kDefaultTimeout);

  // Binds with up to 3 attempts 200 ms apart and completes `server`.
  QCoro::Task<void> startCoreServer();
  // A fresh binding after a failed one; gives the failure's text.
  std::string rearmCoreServer(const std::string& error);
  // Closes the current connection at the app's own request (no crash).
  void retireConnection();
  // Completes every waiting request with none.
  void failPendingRequests();

  bool isConnected() const { return connection_.isCompleted(); }
  Completion<ServerOutcome> server() const { return server_; }
  Completion<ConnectionRef> connection() const { return connection_; }
  // Replaced at the start of every stop; completed when a connection ends.
  Completion<bool> stopSignal() const { return stopSignal_; }
  void renewStopSignal() { stopSignal_ = Completion<bool>(); }
  // The server's port; 0 while none is bound.
  int port() const;

  CoreEventBus& bus() { return bus_; }
  const std::deque<LastAction>& lastActions() const { return lastActions_; }
  std::size_t pendingCount() const { return pending_.size(); }
  // Connections the app closed whose end has not been seen yet.
  std::size_t retiredCount() const { return retired_.size(); }

  // What an unexpected end of the connection starts. The crash report
  // installs itself here; until then every waiting request gets none and
  // the "crash" event is emitted.
  void setUnexpectedEndHandler(std::function<void()> handler) { unexpectedEnd_ = std::move(handler); }

  struct Stats {
    std::uint64_t backgroundParses = 0;
    std::uint64_t droppedLines = 0;
    std::uint64_t refusedPeers = 0;
    std::map<std::string, std::uint64_t> sentByMethod;  // requests written, per method
  };
  const Stats& stats() const { return stats_; }

 private:
  std::optional<QTcpServer*> bindCoreServer();
  void onCoreConnected(QTcpSocket* socket);
  void onCoreLine(std::string line);
  void onDecoded(std::string_view line, krav::Result<foundation::ActionResult> decoded);
  void handleCoreMessage(const foundation::ActionResult& result);
  void onCoreConnectionDone(const ConnectionRef& conn);
  void write(const foundation::Action& action);
  void dropLine(std::string_view line, const krav::Error& error);
  void reportUnexpectedEnd();

  CoreServices& services_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  CoreEventBus bus_;
  Completion<ServerOutcome> server_;
  std::unique_ptr<QTcpServer> serverSocket_;
  std::string lastBindError_;
  Completion<ConnectionRef> connection_;
  Completion<bool> stopSignal_;
  std::unordered_map<std::string, Completion<std::optional<CoreReply>>> pending_;
  std::set<std::uint64_t> retired_;
  std::deque<LastAction> lastActions_;
  std::function<void()> unexpectedEnd_;
  std::uint64_t nextConnectionId_ = 1;
  QThreadPool parsers_;
  Stats stats_;
};

}  // namespace tarvix::core
