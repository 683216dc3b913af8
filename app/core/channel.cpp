/*
 * Carries requests and events between the app and the core over a loopback TCP socket. The
 * connector listens, accepts a peer by its user id and splits the incoming bytes into lines. A
 * decoded line either completes the request waiting under its id or, with an empty id, goes to the
 * event bus, which hands it to the listeners in a later turn. One connection is current at a time,
 * and a newcomer retires the one before. Callbacks hold a weak alive token, as they may run after
 * their owner is gone.
 */
#include "core/channel.hpp"

#include "core/port_owners.hpp"
#include "foundation/json.hpp"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <fmt/format.h>
#include <unistd.h>

namespace tarvix::core {

namespace f = foundation;

// ---- Events ----

void CoreEventBus::publish(f::CoreEvent event) {
  // Queues the event and posts one drain for however many events arrive before it runs. Listeners
  // are therefore not called from inside publish, and a publisher may finish its own work first.
  queue_.push_back(std::move(event));
  if (drainPosted_) return;
  drainPosted_ = true;
  std::weak_ptr<bool> alive = alive_;
  services_.scheduler().post([this, alive] {
    if (alive.expired()) return;
    drain();
  });
}

void CoreEventBus::addListener(CoreEventListener* listener) { listeners_.push_back(listener); }

void CoreEventBus::removeListener(CoreEventListener* listener) { std::erase(listeners_, listener); }

void CoreEventBus::drain() {
  // Cleared before the loop, so an event published by a listener can post a new drain. This loop
  // may already take that event, in which case the later drain finds the queue empty and does
  // nothing.
  drainPosted_ = false;
  while (!queue_.empty()) {
    f::CoreEvent e = std::move(queue_.front());
    queue_.pop_front();
    dispatch(e);
  }
}

namespace {

// Checks the shape of the data before decoding it and calls the listener method for the type. A
// mismatch comes back as an error for dispatch to log, and the listener is not called.
krav::Status deliver(CoreEventListener& l, const f::CoreEvent& e) {
  const auto& v = e.data.value();
  auto needObject = [&]() -> krav::Status {
    if (!v.is_object()) return krav::errorf("the {} event's data is not an object", f::wireName(e.type));
    return {};
  };
  auto needText = [&]() -> krav::Status {
    if (!v.is_string()) return krav::errorf("the {} event's data is not text", f::wireName(e.type));
    return {};
  };
  switch (e.type) {
    case f::CoreEventType::log: {
      if (auto st = needObject(); !st) return st;
      auto log = f::fromJson<f::Log>(v);
      if (!log) return log.error();
      return l.onLog(*log);
    }
    case f::CoreEventType::delay: {
      if (auto st = needObject(); !st) return st;
      auto delay = f::fromJson<f::Delay>(v);
      if (!delay) return delay.error();
      return l.onDelay(*delay);
    }
    case f::CoreEventType::request: {
      if (auto st = needObject(); !st) return st;
      auto info = f::fromJson<f::TrackerInfo>(v);
      if (!info) return info.error();
      return l.onRequest(*info);
    }
    case f::CoreEventType::loaded:
      if (auto st = needText(); !st) return st;
      return l.onLoaded(std::string(v.get_string()));
    case f::CoreEventType::crash:
      if (auto st = needText(); !st) return st;
      return l.onCrash(std::string(v.get_string()));
  }
  return {};
}

}  // namespace

void CoreEventBus::dispatch(const f::CoreEvent& event) {
  auto listeners = listeners_;  // those registered at this moment
  for (auto* l : listeners) {
    krav::Status st;
    // Exceptions become an error status like any other failure, so one failing listener does not
    // keep the event from the rest.
    try {
      st = deliver(*l, event);
    } catch (const std::exception& ex) {
      st = krav::Error::New(ex.what());
    }
    if (!st)
      services_.logger.error(fmt::format("[core] dispatch {} event failed", f::wireName(event.type)),
                             st.error().Message());
  }
}

// ---- The connector ----

CoreConnector::CoreConnector(CoreServices& services)
    : services_(services), bus_(services), unexpectedEnd_([this] { reportUnexpectedEnd(); }) {
  // A single parser thread keeps long lines in their order of arrival among themselves.
  parsers_.setMaxThreadCount(1);
  detach(startCoreServer());
}

// The token goes first, so callbacks already posted find it expired. Then running parser jobs are
// waited for, as they still use the scheduler.
CoreConnector::~CoreConnector() {
  alive_.reset();
  parsers_.waitForDone();
  // Signals are cut before the abort; otherwise closing the socket would run the disconnected
  // handler and report a crash during destruction.
  if (const ConnectionRef* c = connection_.value()) {
    (*c)->socket->disconnect();
    (*c)->socket->abort();
    delete (*c)->socket;
  }
}

// Returns 0 while nothing is listening, which is no usable port.
int CoreConnector::port() const {
  return serverSocket_ && serverSocket_->isListening() ? serverSocket_->serverPort() : 0;
}

std::optional<QTcpServer*> CoreConnector::bindCoreServer() {
  auto server = std::make_unique<QTcpServer>();
  // Port 0 lets the system choose a free port, which port() reports afterwards.
  if (!server->listen(QHostAddress::LocalHost, 0)) {
    lastBindError_ = server->errorString().toStdString();
    return std::nullopt;
  }
  QObject::connect(server.get(), &QTcpServer::newConnection, server.get(), [this, s = server.get()] {
    while (s->hasPendingConnections()) onCoreConnected(s->nextPendingConnection());
  });
  serverSocket_ = std::move(server);
  return serverSocket_.get();
}

// Tries to bind three times, 200 ms apart. The last failure completes the outcome with a null
// server and the error text, so those waiting are released either way.
QCoro::Task<void> CoreConnector::startCoreServer() {
  std::weak_ptr<bool> alive = alive_;
  // A copy of the handle taken at the start, so this run completes the outcome it was started for
  // even if server_ is replaced later.
  Completion<ServerOutcome> target = server_;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (auto s = bindCoreServer()) {
      target.complete(ServerOutcome{*s, {}});
      co_return;
    }
    if (attempt == 3) break;
    co_await sleepFor(services_.scheduler(), 200ms);
    if (alive.expired()) co_return;
  }
  std::string text = "[E-IPC-03] ipc listener bind failed: " + lastBindError_;
  services_.logger.error(text);
  target.complete(ServerOutcome{nullptr, text});
}

// Starts a new bind only when the last outcome is settled; one still trying is left to finish. The
// error is returned unchanged, so a caller can rearm and report in one step.
std::string CoreConnector::rearmCoreServer(const std::string& error) {
  if (server_.isCompleted()) {
    server_ = Completion<ServerOutcome>();
    detach(startCoreServer());
  }
  return error;
}

void CoreConnector::onCoreConnected(QTcpSocket* socket) {
  // Only a process of our own user (or root) may speak for the core: the
  // port is open to every local user.
  const int peerPort = socket->peerPort();
  // The two port numbers together single out this connection when its owner is looked up. An owner
  // that cannot be found is refused as well.
  const int serverPort = socket->localPort();
  auto uid = loopbackPeerUid(peerPort, serverPort);
  if (!uid || (*uid != static_cast<std::int64_t>(::geteuid()) && *uid != 0)) {
    ++stats_.refusedPeers;
    services_.logger.warn(fmt::format("[core] refused a channel connection from 127.0.0.1:{} (uid={})", peerPort,
                                      uid ? std::to_string(*uid) : std::string("unknown")));
    socket->abort();
    socket->deleteLater();
    return;
  }

  // The old connection is retired before the new one is stored, so its end is not taken for a
  // crash.
  retireConnection();
  // Small request lines must not wait behind unacknowledged ones.
  socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
  auto conn = std::make_shared<ChannelConnection>();
  conn->id = nextConnectionId_++;
  conn->socket = socket;
  socket->setParent(nullptr);
  std::weak_ptr<ChannelConnection> weak = conn;
  std::weak_ptr<bool> alive = alive_;
  QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, alive, weak] {
    auto c = weak.lock();
    if (!c || alive.expired()) return;
    // Lines are split first and handled after: a handler may close this
    // very socket.
    std::vector<std::string> lines;
    QByteArray bytes = c->socket->readAll();
    c->splitter.feed(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())),
                     [&lines](std::string line) { lines.push_back(std::move(line)); });
    for (auto& line : lines) onCoreLine(std::move(line));
  });
  // Keeps the connection record alive until its end has been handled.
  QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, alive, conn] {
    if (alive.expired()) return;
    std::vector<std::string> lines;
    auto keep = [&lines](std::string line) { lines.push_back(std::move(line)); };
    // Bytes still buffered are read and the splitter is finished before the end is reported, so
    // replies sent just before the close reach their requests instead of failing with them.
    QByteArray bytes = conn->socket->readAll();
    conn->splitter.feed(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())), keep);
    conn->splitter.finish(keep);
    conn->socket->disconnect();
    conn->socket->deleteLater();
    for (auto& line : lines) onCoreLine(std::move(line));
    onCoreConnectionDone(conn);
  });
  // Releases the requests waiting in invokeCore and the writes put off until a connection exists.
  connection_.complete(conn);
}

// The id must be in retired_ before the socket is closed: disconnectFromHost can emit disconnected
// at once, and the handler would then report a crash.
void CoreConnector::retireConnection() {
  if (!connection_.isCompleted()) return;
  ConnectionRef old = *connection_.value();
  connection_ = Completion<ConnectionRef>();
  retired_.insert(old->id);
  old->socket->disconnectFromHost();
}

// Completes each waiting request with nothing. The entries stay in pending_ until their cleanup
// timers remove them.
void CoreConnector::failPendingRequests() {
  auto pending = pending_;  // completing may start new requests
  for (auto& [id, slot] : pending) slot.complete(std::nullopt);
}

void CoreConnector::onCoreConnectionDone(const ConnectionRef& conn) {
  // Erasing 0 ids means the connection was not retired, so its end was unexpected. A retired one
  // skips that path, and connection_ is left alone, as it may already hold the successor.
  if (retired_.erase(conn->id) == 0) {
    if (connection_.isCompleted()) connection_ = Completion<ConnectionRef>();
    unexpectedEnd_();
  }
  stopSignal_.complete(true);
}

// Installed by the constructor as unexpectedEnd_. Requests are released first, then the crash
// event is queued.
void CoreConnector::reportUnexpectedEnd() {
  failPendingRequests();
  f::CoreEvent crash;
  crash.type = f::CoreEventType::crash;
  crash.data = f::Json(boost::json::value("socket done"));
  bus_.publish(std::move(crash));
}

void CoreConnector::dropLine(std::string_view line, const krav::Error& error) {
  ++stats_.droppedLines;
  // The line may carry anything the core logs: only its length and shape.
  services_.errors.report("core", krav::Error::New(fmt::format("dropped a line from the core (length={}, starts={}): {}",
                                                               line.size(), maskedPrefix(line), error.Message())));
}

// Decodes short lines here and long ones on the parser thread. A short line that follows a long
// one may therefore be handled before it.
void CoreConnector::onCoreLine(std::string line) {
  // A line's UTF-16 length lies between a third of its bytes and all of
  // them: one of megabytes (a large profile's proxies) goes to the parser
  // unread, its UTF-8 checked there with the rest.
  const bool surelyLong = line.size() / 3 >= kBackgroundParseUnits;
  if (!surelyLong) {
    if (!isValidUtf8(line)) {
      dropLine(line, krav::Error::New("malformed UTF-8"));
      return;
    }
    // The byte count settles most of the question cheaply. With a limit of 300 units, 299 bytes
    // are surely short and 900 surely long, while 600 bytes must be counted.
    if (line.size() < kBackgroundParseUnits || utf16Length(line) < kBackgroundParseUnits) {
      auto decoded = decodeCoreLine(line);
      onDecoded(line, std::move(decoded));
      return;
    }
  }
  ++stats_.backgroundParses;
  std::weak_ptr<bool> alive = alive_;
  state::Scheduler* scheduler = &services_.scheduler();
  // The worker only decodes. The result is posted back to the scheduler, so pending_, the
  // statistics and the bus are not touched from the parser thread.
  parsers_.start([this, alive, scheduler, line = std::move(line)]() mutable {
    auto decoded = std::make_shared<krav::Result<f::ActionResult>>(decodeCoreLine(line));
    scheduler->post([this, alive, decoded, line = std::move(line)] {
      if (alive.expired()) return;
      onDecoded(line, std::move(*decoded));
    });
  });
}

void CoreConnector::onDecoded(std::string_view line, krav::Result<f::ActionResult> decoded) {
  if (!decoded) {
    dropLine(line, decoded.error());
    return;
  }
  handleCoreMessage(*decoded);
}

// Sorts by id: an empty one marks a pushed event, a missing one is ignored, and another value is
// looked up among the waiting requests.
void CoreConnector::handleCoreMessage(const f::ActionResult& result) {
  if (result.id && result.id->empty()) {
    auto event = decodeCoreEvent(result.data);
    if (!event) {
      services_.errors.report("core", krav::Error::New("a pushed event does not decode: " + event.error().Message()));
      return;
    }
    bus_.publish(std::move(*event));
    return;
  }
  if (!result.id) return;
  auto it = pending_.find(*result.id);
  if (it == pending_.end()) return;  // late, or never ours
  // The slot is copied out first, because completing it may resume invokeCore, which erases this
  // entry.
  auto slot = it->second;
  slot.complete(CoreReply{result.data, result.code});
}

// Sends the action as one line of JSON; the newline marks its end for the reader.
void CoreConnector::write(const f::Action& action) {
  std::string line = f::toJsonText(action, f::kWithSecrets);
  line.push_back('\n');
  QByteArray bytes(line.data(), static_cast<qsizetype>(line.size()));
  if (const ConnectionRef* c = connection_.value()) {
    (*c)->socket->write(bytes);
    return;
  }
  // Replaced meanwhile: the next connection takes it.
  std::weak_ptr<bool> alive = alive_;
  // The bytes are kept in the callback and sent once a connection arrives, provided the connector
  // still exists.
  connection_.onDone([this, alive, bytes] {
    if (alive.expired()) return;
    if (const ConnectionRef* c = connection_.value()) (*c)->socket->write(bytes);
  });
}

// Sends a request and waits for its reply. Nothing is returned when no connection comes in time,
// the reply is late or the requests are failed. The wait for a connection has its own limit, so a
// call can last kConnectionWait plus the timeout.
QCoro::Task<std::optional<CoreReply>> CoreConnector::invokeCore(f::ActionMethod method, f::Json data,
                                                                std::chrono::microseconds timeout) {
  auto& scheduler = services_.scheduler();
  auto conn = co_await waitFor(connection_, scheduler, kConnectionWait);
  if (!conn) {
    f::appLog(fmt::format("Invoke pre {} timeout TimeoutException after 0:00:10.000000: Future not completed",
                          f::wireName(method)),
              f::LogLevel::error);
    co_return std::nullopt;
  }
  f::Action action = f::Action::make(method, std::move(data));
  lastActions_.push_back({std::string(f::wireName(method)), scheduler.now()});
  ++stats_.sentByMethod[std::string(f::wireName(method))];
  while (lastActions_.size() > kLastActions) lastActions_.pop_front();

  Completion<std::optional<CoreReply>> slot;
  // Entered before the line is written, so that a reply finds its slot however soon it comes.
  pending_[action.id] = slot;
  write(action);

  std::weak_ptr<bool> alive = alive_;
  // Removes entries whose request got no reply. It fires kCleanupSlack after the caller's own
  // timeout, so a reply in between still finds the entry, though nobody waits for it any more.
  auto cleanup = scheduler.startTimer(timeout + kCleanupSlack, [this, alive, slot, id = action.id]() mutable {
    if (alive.expired()) return;
    slot.complete(std::nullopt);
    pending_.erase(id);
  });
  // The outer optional is empty on a timeout, the inner one when the request was failed. Only a
  // real reply removes the entry at once; the other cases leave it to the timer.
  auto reply = co_await waitFor(slot, scheduler, timeout);
  if (!reply) co_return std::nullopt;
  if (*reply && !alive.expired()) {
    // Answered: later replies of this id are ignored all the same, so the
    // entry and its timer can go now (thousands of idle timers would slow
    // every turn of the event loop).
    scheduler.cancelTimer(cleanup);
    pending_.erase(action.id);
  }
  co_return *reply;
}

}  // namespace tarvix::core
