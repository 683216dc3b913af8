// The shared machinery of the plain socket connections: readiness waits,
// per-direction deadlines and a Close that may come from any thread.
//
// I/O is done with non-blocking system calls on the native handle; when one
// would block, the caller waits for readiness with async_wait and tries
// again. Every use of the handle (a system call, the start of a wait,
// cancel, close) happens under one short mutex, never held across a
// co_await, so a Close from another thread can neither race with an Asio
// call on the socket nor let a recycled descriptor be used. A wake-up (by
// Close, by a deadline timer, or by a cancelled task) cancels every pending
// wait of the socket; waiters then re-check their conditions, so waking the
// other direction too is harmless.
#pragma once

#include "common/alarm.hpp"
#include "common/async.hpp"
#include "common/error.hpp"
#include "common/netip.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <sys/socket.h>
#include <unistd.h>

namespace krav::net::socket {

enum class Dir : int { Read = 0, Write = 1 };

// The cause of every error made from ECONNRESET or EPIPE: the peer broke the
// connection off. The visible text stays the system's.
const Error& ErrConnectionReset();

// The text of a system error number, as an Error.
Error SysError(int err);
Error SysError(const boost::system::error_code& ec);

// "read tcp 127.0.0.1:1->127.0.0.1:2: i/o timeout", cause kept.
Error OpError(const char* op, const std::string& network, const AddrPtr& local, const AddrPtr& remote,
              const Error& cause);

inline bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

template <class Socket>
class SocketCore : public std::enable_shared_from_this<SocketCore<Socket>> {
 public:
  explicit SocketCore(Socket s) : sock_(std::move(s)) {
    boost::system::error_code ec;
    // A socket Asio connected is non-blocking and Asio knows it
    // (native_non_blocking reads its flag): no second ioctl.
    if (sock_.is_open() && !sock_.native_non_blocking()) sock_.non_blocking(true, ec);
    if (!sock_.is_open() || ec) closed_ = true;
  }
  ~SocketCore() {
    for (auto id : alarms_) runtime::CancelAlarm(id);
    if (quietFd_ >= 0) ::close(quietFd_);
  }
  SocketCore(const SocketCore&) = delete;
  SocketCore& operator=(const SocketCore&) = delete;

  // Runs f(handle) unless the socket is closed or the direction's deadline
  // has passed, which give ErrClosed() and ErrTimeout(). f must not block.
  template <class F>
  Error Try(Dir d, F&& f) {
    std::lock_guard g(mu_);
    if (closed_) return ErrClosed();
    if (Passed(d)) return ErrTimeout();
    std::forward<F>(f)(quietFd_ >= 0 ? quietFd_ : sock_.native_handle());
    return Error();
  }

  // Runs f(socket) unless closed, for options and shutdown.
  template <class F>
  Error Control(F&& f) {
    std::lock_guard g(mu_);
    if (closed_) return ErrClosed();
    if (Error e = loud()) return e;
    return std::forward<F>(f)(sock_);
  }

  // Takes the socket out of its reactor until it next waits (or an option
  // or a move needs it): a reader that lets datagrams gather and then reads
  // them without waiting is then not woken by the arrival of each one.
  // Reads and writes go on as before; a wait in either direction puts the
  // socket back first, and a wait pending now ends as a wake-up.
  Error Quiet() {
    std::lock_guard g(mu_);
    if (closed_) return ErrClosed();
    if (quietFd_ >= 0) return Error();
    boost::system::error_code ec;
    auto protocol = sock_.local_endpoint(ec).protocol();
    if (ec) return SysError(ec);
    const int fd = sock_.release(ec);
    if (ec) return SysError(ec);
    quietFd_ = fd;
    quietProtocol_ = protocol;
    return Error();
  }

  // Waits until the socket may be ready for the direction, or until a wake-up.
  // No error means "try again"; a cancelled task gives ErrCanceled().
  // The caller keeps the core alive (it holds a shared_ptr) until this returns.
  awaitable<Error> WaitReady(Dir d) {
    constexpr auto token = asio::as_tuple(asio::use_awaitable);
    // The initiation captures only trivial values: g++ 12 may destroy
    // temporaries of a co_await expression twice.
    auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [core = this, d](auto handler) { core->StartWait(d, std::move(handler)); }, token);
    if (!ec) co_return Error();
    if (ec == asio::error::operation_aborted) {
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return ErrCanceled();
      co_return Error();
    }
    co_return SysError(ec);
  }

  // Idempotent; wakes pending waits, which then see the close.
  Error Close() {
    std::lock_guard g(mu_);
    if (closed_) return Error();
    closed_ = true;
    for (auto& id : alarms_) runtime::CancelAlarm(std::exchange(id, 0));
    if (quietFd_ >= 0) return ::close(std::exchange(quietFd_, -1)) == 0 ? Error() : SysError(errno);
    boost::system::error_code ec;
    sock_.close(ec);
    return ec ? SysError(ec) : Error();
  }

  bool Closed() const {
    std::lock_guard g(mu_);
    return closed_;
  }

  // TimePoint{} clears the deadline; a passed one wakes pending waits now.
  Error SetDeadline(Dir d, TimePoint t) {
    std::lock_guard g(mu_);
    if (closed_) return ErrClosed();
    auto i = static_cast<int>(d);
    deadlines_[i] = t;
    uint64_t gen = ++gens_[i];
    runtime::CancelAlarm(std::exchange(alarms_[i], 0));
    if (t == TimePoint{}) return Error();
    if (Clock::now() >= t) {
      Wake();
      return Error();
    }
    alarms_[i] = runtime::SetAlarm(t, [w = this->weak_from_this(), d, gen] {
      if (auto c = w.lock()) c->Expire(d, gen);
    });
    return Error();
  }

  // Readiness waits begun in a direction so far: tests wait for it to grow
  // to know that an operation is pending, instead of sleeping.
  uint64_t WaitsBegun(Dir d) const {
    std::lock_guard g(mu_);
    return waitsBegun_[static_cast<int>(d)];
  }

  // Moves the socket's readiness waits to ctx (another lane's reactor), so
  // they complete on the thread that runs its reader. Waits pending on the
  // old one end as a wake-up and, trying again, wait on ctx.
  Error MoveTo(boost::asio::io_context& ctx) {
    std::lock_guard g(mu_);
    if (closed_) return ErrClosed();
    if (Error e = loud()) return e;
    if (&sock_.get_executor().context() == &ctx) return Error();
    boost::system::error_code ec;
    auto protocol = sock_.local_endpoint(ec).protocol();
    if (ec) return SysError(ec);
    auto fd = sock_.release(ec);
    if (ec) return SysError(ec);
    Socket moved(ctx);
    moved.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      closed_ = true;
      for (auto& id : alarms_) runtime::CancelAlarm(std::exchange(id, 0));
      return SysError(ec);
    }
    sock_ = std::move(moved);
    return Error();
  }

  // The executor of the io_context the socket waits on.
  boost::asio::any_io_executor Executor() const { return sock_.get_executor(); }

  // -1 once closed.
  int NativeHandle() const {
    std::lock_guard g(mu_);
    if (closed_) return -1;
    return quietFd_ >= 0 ? quietFd_ : static_cast<int>(sock_.native_handle());
  }

 private:
  bool Passed(Dir d) const {
    TimePoint t = deadlines_[static_cast<int>(d)];
    return t != TimePoint{} && Clock::now() >= t;
  }

  // Under mu_: back in the reactor after Quiet (a socket that cannot be
  // is closed, with the error).
  Error loud() {
    if (quietFd_ < 0) return Error();
    boost::system::error_code ec;
    sock_.assign(*quietProtocol_, quietFd_, ec);
    if (ec) {
      ::close(std::exchange(quietFd_, -1));
      closed_ = true;
      for (auto& id : alarms_) runtime::CancelAlarm(std::exchange(id, 0));
      return SysError(ec);
    }
    quietFd_ = -1;
    return Error();
  }

  // Under mu_.
  void Wake() {
    boost::system::error_code ec;
    sock_.cancel(ec);
  }

  void Expire(Dir d, uint64_t gen) {
    std::lock_guard g(mu_);
    if (!closed_ && gens_[static_cast<int>(d)] == gen) Wake();
  }

  void Interrupt() {
    std::lock_guard g(mu_);
    if (!closed_) Wake();
  }

  template <class Handler>
  void StartWait(Dir d, Handler handler) {
    std::lock_guard g(mu_);
    if (closed_ || Passed(d)) {
      // Completes at once; the caller's re-check reports why.
      auto ex = asio::get_associated_executor(handler, sock_.get_executor());
      asio::post(ex, asio::append(std::move(handler),
                                  boost::system::error_code(asio::error::operation_aborted)));
      return;
    }
    // The task's cancellation goes through Interrupt, under the lock, rather
    // than straight into the reactor, which would read the socket's state
    // beside a Close on another thread.
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([w = this->weak_from_this()](asio::cancellation_type_t) {
        if (auto c = w.lock()) c->Interrupt();
      });
    }
    if (Error e = loud()) {
      auto ex = asio::get_associated_executor(handler, sock_.get_executor());
      asio::post(ex, asio::append(std::move(handler),
                                  boost::system::error_code(asio::error::operation_aborted)));
      return;
    }
    ++waitsBegun_[static_cast<int>(d)];
    sock_.async_wait(d == Dir::Read ? Socket::wait_read : Socket::wait_write,
                     asio::bind_cancellation_slot(asio::cancellation_slot(), std::move(handler)));
  }

  mutable std::mutex mu_;
  mutable Socket sock_;  // native_handle() is not const
  bool closed_ = false;
  std::array<TimePoint, 2> deadlines_{};
  std::array<uint64_t, 2> gens_{};
  // The deadlines' alarms: setting and clearing a deadline wakes no thread.
  std::array<runtime::AlarmId, 2> alarms_{};
  std::array<uint64_t, 2> waitsBegun_{};
  // While Quiet: the handle, out of the reactor, and its protocol.
  int quietFd_ = -1;
  std::optional<typename Socket::protocol_type> quietProtocol_;
};

}  // namespace krav::net::socket
