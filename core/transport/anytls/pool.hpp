// The client's pool of AnyTLS sessions: each stream goes onto the newest
// idle session, or a new one; a session becomes idle again once its stream
// dies. Idle sessions past the time-out are closed by a periodic clean-up,
// except the newest min-idle ones.
#pragma once

#include "common/async.hpp"
#include "common/context.hpp"
#include "transport/anytls/session.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace krav::transport::anytls::session {

class Client final : public std::enable_shared_from_this<Client> {
 public:
  // One authenticated TLS connection to the server.
  using DialOut = std::function<awaitable<Result<StreamConnPtr>>(ContextPtr)>;
  using NowFunc = std::function<TimePoint()>;

  // A time-out or check interval of 5 s or less becomes 30 s. The clean-up
  // task starts with Start (NewClient does both).
  Client(ContextPtr ctx, DialOut dialOut, padding::HolderPtr padding, Clock::duration checkInterval,
         Clock::duration idleSessionTimeout, int minIdleSession);

  awaitable<Result<StreamPtr>> CreateStream(ContextPtr ctx);
  Error Close();

  // The idle clean-up, as the periodic task runs it.
  void IdleCleanup();
  // The clock of idle times (tests replace it before the first stream).
  NowFunc now = [] { return Clock::now(); };

  Clock::duration CheckInterval() const { return checkInterval_; }
  Clock::duration IdleSessionTimeout() const { return idleSessionTimeout_; }
  size_t IdleCount() const;
  size_t SessionCount() const;
  // The live sessions, oldest first (tests).
  std::vector<SessionPtr> Sessions() const;

 private:
  friend std::shared_ptr<Client> NewClient(ContextPtr, DialOut, padding::HolderPtr, Clock::duration, Clock::duration,
                                           int);
  void start();
  static awaitable<void> cleanupLoop(std::weak_ptr<Client> weak, ContextPtr die, Clock::duration every);
  SessionPtr getIdleSession();
  awaitable<Result<SessionPtr>> createSession(ContextPtr ctx);

  ContextPtr die_;
  CancelFunc dieCancel_;
  DialOut dialOut_;
  std::atomic<uint64_t> sessionCounter_{0};
  // Keyed by the complement of the sequence number: the newest first.
  std::map<uint64_t, SessionPtr> idleSession_;
  mutable std::mutex idleSessionLock_;
  std::map<uint64_t, SessionPtr> sessions_;
  mutable std::mutex sessionsLock_;
  padding::HolderPtr padding_;
  Clock::duration checkInterval_;
  Clock::duration idleSessionTimeout_;
  int minIdleSession_;
};
using ClientPtr = std::shared_ptr<Client>;

std::shared_ptr<Client> NewClient(ContextPtr ctx, Client::DialOut dialOut, padding::HolderPtr padding,
                                  Clock::duration checkInterval, Clock::duration idleSessionTimeout,
                                  int minIdleSession);

}  // namespace krav::transport::anytls::session
