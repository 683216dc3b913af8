/*
 * Serves the helper's routes over HTTP on the loopback address from start to orderly stop.
 * service_main builds the threads, runs run_server as a coroutine and blocks until it ends.
 * run_server binds, reports Running, starts accept_loop and sleeps until the shutdown flag is set;
 * it then closes the listener, lets busy sessions finish within the grace period and has the core
 * killed. Each connection runs serve on its own strand, and blocking routes move to a separate
 * pool. The set of sessions and the stop flags are shared between strands, so a mutex guards them.
 */
#include "service/hub/server.hpp"

#include "service/hub/routes.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <thread>
#include <vector>

#include <fcntl.h>

namespace krav::helper {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::ip::tcp;
using asio::use_awaitable;
constexpr auto as_tuple_awaitable = asio::as_tuple(use_awaitable);

// Close-on-exec keeps a spawned program from inheriting the socket; an inherited listener would
// hold the port even after the helper has ended.
void set_cloexec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

// One accepted connection. busy is atomic because run_server's strand reads it while serve writes
// it.
struct Session {
  explicit Session(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  // Between the first byte of a request and the end of its reply; idle
  // sessions are closed at once when the service stops.
  std::atomic<bool> busy{false};

  void close() {
    // Posted, because the stream may only be touched on its own strand; keep holds the session
    // until the handler has run.
    asio::post(stream.get_executor(), [this, keep = keep_alive.lock()] {
      beast::error_code ec;
      stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      stream.socket().close(ec);
    });
  }
  // Weak, since a shared pointer to itself would keep the session alive for good.
  std::weak_ptr<Session> keep_alive;
};

struct Server {
  // strand: the executor of run_server, the acceptor and the drain timer.
  Server(asio::io_context& io, const asio::strand<asio::io_context::executor_type>& strand,
         asio::thread_pool& work, HelperParts parts, const ServerOptions& options)
      : io(io), work(work), parts(parts), options(options), acceptor(strand), drained(strand) {}

  asio::io_context& io;
  asio::thread_pool& work;
  HelperParts parts;
  ServerOptions options;
  tcp::acceptor acceptor;
  asio::steady_timer drained;  // cancelled when the last session ends while stopping

  std::mutex mu;
  std::set<std::shared_ptr<Session>> sessions;
  bool stopping = false;
  bool draining = false;  // run_server waits on `drained`

  void add(const std::shared_ptr<Session>& s) {
    std::lock_guard l(mu);
    sessions.insert(s);
  }
  void remove(const std::shared_ptr<Session>& s) {
    std::lock_guard l(mu);
    sessions.erase(s);
    // Sessions leave on their own strands, so the timer is cancelled through the strand it belongs
    // to.
    if (draining && sessions.empty()) asio::post(drained.get_executor(), [this] { drained.cancel(); });
  }
  bool is_stopping() {
    std::lock_guard l(mu);
    return stopping;
  }
  // Stops keep-alive and closes the idle sessions (all of them when
  // idle_only is false); true when none is left.
  bool close_sessions(bool idle_only) {
    std::lock_guard l(mu);
    // Set under the same lock that walks the set: a session added later finds stopping true and is
    // closed by accept_loop.
    stopping = true;
    for (auto& s : sessions)
      if (!idle_only || !s->busy) s->close();
    // Sessions just closed still count here, as each leaves the set only when its serve ends.
    return sessions.empty();
  }
};

// What escapes a connection's task is logged like a panic; the server goes on.
struct LogPanic {
  HelperLog* log;
  void operator()(std::exception_ptr ep) const {
    if (!ep) return;
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      log->log_file(fmt::format("[helper] panic: {}", e.what()));
    } catch (...) {
      log->log_file("[helper] panic: unknown exception");
    }
  }
};

awaitable<HelperReply> run_route(CoreSupervisor* supervisor, HelperRequest request) {
  co_return route_request(*supervisor, request);
}

awaitable<void> kill_core_task(CoreSupervisor* supervisor) {
  supervisor->kill_core();
  co_return;
}

awaitable<void> serve(std::shared_ptr<Server> server, std::shared_ptr<Session> session) {
  // Takes the session out of the set however serve ends: by break, by exception or when its
  // suspended frame is destroyed.
  struct Leave {
    std::shared_ptr<Server> server;
    std::shared_ptr<Session> session;
    ~Leave() { server->remove(session); }
  } leave{server, session};

  auto& stream = session->stream;
  beast::flat_buffer buffer;
  for (;;) {
    // Catches a stop that came while the session was busy and after its last reply had promised
    // keep-alive; close_sessions left it open then.
    if (server->is_stopping()) break;
    // One deadline covers the idle wait, the header and the body.
    stream.expires_after(server->options.request_timeout);
    // Bytes of a next request may already be buffered from the last read. Waiting for more would
    // leave that request unanswered.
    if (buffer.size() == 0) {
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), as_tuple_awaitable);
      if (ec) break;
      buffer.commit(n);
    }
    session->busy = true;

    http::request_parser<http::string_body> parser;
    parser.body_limit(server->options.body_limit);
    // A Content-Length above the limit fails here already, a chunked body
    // while it is read.
    beast::error_code ec;
    std::tie(ec, std::ignore) = co_await http::async_read_header(stream, buffer, parser, as_tuple_awaitable);
    if (!ec && !parser.is_done()) {
      // Such a client holds its body back until it gets this interim reply. A body refused by its
      // Content-Length never gets one.
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> go_on{http::status::continue_, 11};
        auto [cec, cn] = co_await http::async_write(stream, go_on, as_tuple_awaitable);
        if (cec) break;
      }
      std::tie(ec, std::ignore) = co_await http::async_read(stream, buffer, parser, as_tuple_awaitable);
    }
    if (ec == http::error::body_limit) {
      http::response<http::string_body> res{http::status::payload_too_large, 11};
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "request body too large";
      // The rest of the body is unread, so the connection can't carry another request.
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(stream, res, as_tuple_awaitable);
      break;
    }
    // Malformed requests, timeouts and a peer that hangs up end the session without a reply.
    if (ec) break;
    auto& req = parser.get();

    HelperRequest request;
    request.target = std::string(req.target());
    if (auto it = req.find(http::field::content_type); it != req.end())
      request.content_type = std::string(it->value());
    request.body = std::move(req.body());
    // The route has no deadline; the write gets a fresh one.
    stream.expires_never();
    HelperReply reply;
    if (route_blocks(request.target)) {
      // Hashing, spawning and killing block: they run on the work pool.
      auto route = run_route(&server->parts.supervisor, std::move(request));
      reply = co_await asio::co_spawn(server->work, std::move(route), use_awaitable);
    } else {
      // `ping` and refusals answer at once, however busy the core's routes are.
      reply = route_request(server->parts.supervisor, request);
    }

    http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
    if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
    res.body() = std::move(reply.body);
    // Judged after the route, so a stop during a long start already turns keep-alive off in that
    // reply.
    bool keep_alive = req.keep_alive() && !server->is_stopping();
    res.keep_alive(keep_alive);
    res.prepare_payload();
    stream.expires_after(server->options.request_timeout);
    auto [wec, wn] = co_await http::async_write(stream, res, as_tuple_awaitable);
    session->busy = false;
    if (wec || !keep_alive) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

awaitable<void> accept_loop(std::shared_ptr<Server> server) {
  for (;;) {
    auto strand = asio::make_strand(server->io);
    auto [ec, socket] = co_await server->acceptor.async_accept(strand, as_tuple_awaitable);
    if (ec) {
      if (ec == asio::error::operation_aborted || server->is_stopping() || !server->acceptor.is_open()) co_return;
      // Out of descriptors and the like: pause instead of spinning.
      asio::steady_timer pause(server->io, std::chrono::milliseconds(50));
      co_await pause.async_wait(as_tuple_awaitable);
      continue;
    }
    set_cloexec(socket.native_handle());
    auto session = std::make_shared<Session>(std::move(socket));
    session->keep_alive = session;
    server->add(session);
    if (server->is_stopping()) session->close();
    asio::co_spawn(strand, serve(server, session), LogPanic{&server->parts.log});
  }
}

Status open_listener(tcp::acceptor& acceptor, uint16_t port) {
  beast::error_code ec;
  tcp::endpoint at(asio::ip::address_v4::loopback(), port);
  acceptor.open(at.protocol(), ec);
  if (!ec) {
    set_cloexec(acceptor.native_handle());
    // Lets a restarted helper bind while connections of its predecessor linger in TIME_WAIT.
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  }
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(128, ec);
  if (!ec) return {};
  beast::error_code ignored;
  // Leaves the acceptor closed, since the next attempt opens it again.
  acceptor.close(ignored);
  return Error::New(fmt::format("error creating server listener: {} (os error {})", ec.message(), ec.value()));
}

// Completes when the shutdown flag is set.
awaitable<void> wait_shutdown(platform::ShutdownFlag& flag) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  // The flag may be set from another thread, so the cancel goes through the timer's strand. There
  // it can't slip in between the test and the wait and be lost. The callback shares the timer
  // because it may outlive this coroutine.
  auto id = flag.watch([timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); });
  while (!flag.is_set()) co_await timer->async_wait(as_tuple_awaitable);
  flag.unwatch(id);
}

awaitable<Status> run_server(std::shared_ptr<Server> server) {
  auto& parts = server->parts;
  const auto& options = server->options;
  Error last;
  for (int attempt = 1;; ++attempt) {
    // No request has been served yet, so none has started a core that would need killing on this
    // way out.
    if (parts.shutdown_flag.is_set()) co_return Status();
    auto bound = open_listener(server->acceptor, options.port);
    if (bound.ok()) break;
    last = bound.error();
    parts.log.log_file(fmt::format("[helper] bind 127.0.0.1:{} failed (attempt {}/{}): {}", options.port, attempt,
                                   options.bind_attempts, last));
    if (attempt >= options.bind_attempts)
      co_return Error::New(fmt::format("bind helper server 127.0.0.1:{}: {}", options.port, last));
    asio::steady_timer pause(server->io, options.bind_pause);
    co_await pause.async_wait(as_tuple_awaitable);
  }

  // Reported only once the port is listening; a failed report gives the port up again.
  if (auto s = parts.host.report(platform::status_report(platform::ServiceState::Running)); !s.ok()) {
    beast::error_code ignored;
    server->acceptor.close(ignored);
    co_return wrapf(s.error(), "report helper service running: {}", s.error());
  }

  asio::co_spawn(server->acceptor.get_executor(), accept_loop(server), LogPanic{&parts.log});
  co_await wait_shutdown(parts.shutdown_flag);

  (void)parts.host.report(platform::status_report(platform::ServiceState::StopPending));
  {
    auto close_acceptor = [server] {
      beast::error_code ignored;
      server->acceptor.close(ignored);
    };
    asio::post(server->acceptor.get_executor(), close_acceptor);
  }
  // Set before the wait begins, because changing the expiry cancels waits in progress.
  server->drained.expires_after(options.grace_period);
  if (!server->close_sessions(true)) {
    bool wait;
    {
      // The set is tested again under the lock: if the last session left meanwhile, nobody would
      // cancel the timer and the full grace period would pass. Once draining is true, a posted
      // cancel can't run before this coroutine suspends in the wait, as both use one strand.
      std::lock_guard l(server->mu);
      wait = server->draining = !server->sessions.empty();
    }
    if (wait) co_await server->drained.async_wait(as_tuple_awaitable);
    bool empty;
    {
      std::lock_guard l(server->mu);
      server->draining = false;
      empty = server->sessions.empty();
    }
    if (!empty) {
      parts.log.log_file("[helper] connections still open after the grace period, closing them");
      server->close_sessions(false);
    }
  }
  // Comes after the drain, so a core started by a request answered in the grace period is killed
  // too. It may block and therefore runs on the pool.
  auto kill = kill_core_task(&parts.supervisor);
  co_await asio::co_spawn(server->work, std::move(kill), use_awaitable);
  co_return Status();
}

}  // namespace

int service_main(HelperParts parts, const ServerOptions& options) {
  auto& log = parts.log;
  auto started = parts.host.report(platform::status_report(platform::ServiceState::StartPending));
  if (!started.ok()) {
    log.log_file(fmt::format("[helper] service stopped with error: report helper service startup: {}",
                             started.error()));
    return 1;
  }

  unsigned threads = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  std::unique_ptr<asio::io_context> io;
  std::unique_ptr<asio::thread_pool> work;
  std::vector<std::thread> workers;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  try {
    io = std::make_unique<asio::io_context>(static_cast<int>(threads));
    // Without the guard, run would return as soon as there is no work, ending the threads.
    guard.emplace(io->get_executor());
    // Up to four blocking routes run at once; further ones queue.
    work = std::make_unique<asio::thread_pool>(4);
    for (unsigned i = 0; i < threads; ++i) workers.emplace_back([ctx = io.get()] { ctx->run(); });
  } catch (const std::exception& e) {
    // The guard would keep threads already started running, so io is stopped before the joins.
    if (io) io->stop();
    for (auto& t : workers) t.join();
    (void)parts.host.report(platform::status_report(platform::ServiceState::Stopped, 1));
    log.log_file(fmt::format("[helper] service stopped with error: create helper runtime: {}", e.what()));
    return 1;
  }

  Status ran;
  {
    auto strand = asio::make_strand(*io);
    auto server = std::make_shared<Server>(*io, strand, *work, parts, options);
    auto done = asio::co_spawn(strand, run_server(server), asio::use_future);
    try {
      ran = done.get();
    } catch (const std::exception& e) {
      ran = Error::New(fmt::format("internal panic: {}", e.what()));
    }
  }
  Error failure;
  // Reported before the joins below, so a route that still blocks can't hold it up.
  auto stopped = parts.host.report(
      platform::status_report(platform::ServiceState::Stopped, ran.ok() ? 0 : 1));
  if (!ran.ok())
    failure = wrapf(ran.error(), "run helper service: {}", ran.error());
  else if (!stopped.ok())
    failure = wrapf(stopped.error(), "report helper service stopped: {}", stopped.error());

  // Connections left open past the grace period are dropped here.
  guard.reset();
  io->stop();
  for (auto& t : workers) t.join();
  // Drops queued tasks; join then waits for a route that is still running.
  work->stop();
  work->join();
  // Destroys suspended coroutines, whose Leave still uses the Server they share. The pool is
  // joined first because its finished routes post back to io.
  io.reset();

  if (failure) log.log_file(fmt::format("[helper] service stopped with error: {}", failure));
  // A failed Stopped report is logged but does not change the exit code.
  return ran.ok() ? 0 : 1;
}

}  // namespace krav::helper
