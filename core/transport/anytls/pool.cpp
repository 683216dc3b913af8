/*
 * Hands out streams over a pool of sessions and reuses a session once its stream has ended.
 * CreateStream takes an idle session or dials a new one, and the stream's die hook puts the
 * session back among the idle. sessions_ holds sessions until they die or the pool closes,
 * idleSession_ just those waiting for reuse; each map has its own lock, and the two are not held
 * together. A background loop closes sessions left idle too long, and Close cancels die_ first so
 * that later CreateStream calls fail.
 */
#include "transport/anytls/pool.hpp"

#include "common/log/log.hpp"
#include "net/deadline/pipe.hpp"

#include <exception>

namespace krav::transport::anytls::session {

using net::deadline::ErrClosedPipe;

Client::Client(ContextPtr ctx, DialOut dialOut, padding::HolderPtr padding, Clock::duration checkInterval,
               Clock::duration idleSessionTimeout, int minIdleSession)
    : dialOut_(std::move(dialOut)), padding_(std::move(padding)), checkInterval_(checkInterval),
      idleSessionTimeout_(idleSessionTimeout), minIdleSession_(minIdleSession) {
  // Five seconds or less, zero and negative values included, becomes 30 seconds.
  if (idleSessionTimeout_ <= std::chrono::seconds(5)) idleSessionTimeout_ = std::chrono::seconds(30);
  if (checkInterval_ <= std::chrono::seconds(5)) checkInterval_ = std::chrono::seconds(30);
  auto [c, cancel] = Context::WithCancel(ctx ? ctx : Context::Background());
  die_ = c;
  dieCancel_ = cancel;
}

std::shared_ptr<Client> NewClient(ContextPtr ctx, Client::DialOut dialOut, padding::HolderPtr padding,
                                  Clock::duration checkInterval, Clock::duration idleSessionTimeout,
                                  int minIdleSession) {
  auto c = std::make_shared<Client>(std::move(ctx), std::move(dialOut), std::move(padding), checkInterval,
                                    idleSessionTimeout, minIdleSession);
  c->start();
  return c;
}

void Client::start() { Spawn(cleanupLoop(weak_from_this(), die_, checkInterval_), "anytls idle cleanup"); }

// Takes a strong pointer just for each sweep, so the sleeping loop does not keep the client alive.
// After a close it ends at its next wake-up, up to one interval later.
awaitable<void> Client::cleanupLoop(std::weak_ptr<Client> weak, ContextPtr die, Clock::duration every) {
  try {
    for (;;) {
      co_await Sleep(every);
      auto self = weak.lock();
      if (!self) co_return;
      self->IdleCleanup();
      if (die->Done()) co_return;
    }
  } catch (const std::exception& e) {
    log::Errorln("[BUG] {} {}", e.what(), "anytls idle cleanup");
  }
}

size_t Client::IdleCount() const {
  std::lock_guard g(idleSessionLock_);
  return idleSession_.size();
}

size_t Client::SessionCount() const {
  std::lock_guard g(sessionsLock_);
  return sessions_.size();
}

std::vector<SessionPtr> Client::Sessions() const {
  std::lock_guard g(sessionsLock_);
  std::vector<SessionPtr> out;
  for (const auto& [seq, s] : sessions_) out.push_back(s);
  return out;
}

SessionPtr Client::getIdleSession() {
  std::vector<SessionPtr> dead;  // released after the lock
  std::lock_guard g(idleSessionLock_);
  while (!idleSession_.empty()) {
    // Keys are ~seq, so a later session has a smaller key: seq 1 gives 2^64 - 2, seq 3 gives 2^64
    // - 4. In ascending order begin() is therefore the newest session. Erasing it keeps a second
    // caller from getting it while it is in use.
    auto it = idleSession_.begin();
    auto s = it->second;
    idleSession_.erase(it);
    // A session that closed while its stream's hook put it back is skipped.
    if (!s->IsClosed()) return s;
    dead.push_back(std::move(s));
  }
  return nullptr;
}

awaitable<Result<SessionPtr>> Client::createSession(ContextPtr ctx) {
  auto c = co_await dialOut_(ctx);
  if (!c.ok()) co_return c.error();
  auto s = Session::NewClientSession(*c, padding_);
  s->seq = sessionCounter_.fetch_add(1) + 1;
  std::weak_ptr<Client> weak = weak_from_this();
  std::weak_ptr<Session> ws = s;
  uint64_t seq = s->seq;
  // The client owns the session and the session its hook, so a strong client pointer here would
  // form a cycle.
  s->SetDieHook([weak, seq] {
    auto self = weak.lock();
    if (!self) return;
    SessionPtr idle, live;  // released after the locks
    {
      std::lock_guard g(self->idleSessionLock_);
      auto it = self->idleSession_.find(~seq);
      if (it != self->idleSession_.end()) {
        idle = it->second;
        self->idleSession_.erase(it);
      }
    }
    {
      std::lock_guard g(self->sessionsLock_);
      auto it = self->sessions_.find(seq);
      if (it != self->sessions_.end()) {
        live = it->second;
        self->sessions_.erase(it);
      }
    }
  });
  {
    // Registered before Run, so the die hook and Close can find the session while it is still
    // starting.
    std::lock_guard g(sessionsLock_);
    sessions_[s->seq] = s;
  }
  co_await s->Run();
  co_return s;
}

awaitable<Result<StreamPtr>> Client::CreateStream(ContextPtr ctx) {
  if (die_->Done()) co_return ErrClosedPipe();
  SessionPtr s = getIdleSession();
  if (!s) {
    auto made = co_await createSession(ctx);
    if (!made.ok()) co_return wrapf(made.error(), "failed to create session: {}", made.error());
    s = *made;
  }
  auto stream = co_await s->OpenStream();
  if (!stream.ok()) {
    (void)s->Close();
    co_return wrapf(stream.error(), "failed to create stream: {}", stream.error());
  }
  std::weak_ptr<Client> weak = weak_from_this();
  std::weak_ptr<Session> ws = s;
  (*stream)->SetDieHook([weak, ws] {
    auto self = weak.lock();
    auto session = ws.lock();
    if (!session || session->IsClosed()) return;
    // The coroutine below gets the session as a parameter, which its frame keeps; a capture would
    // be lost with the temporary lambda.
    if (!self || self->die_->Done()) {
      // A closed pool closes its sessions as their streams die.
      Spawn([](SessionPtr s) -> awaitable<void> {
        (void)s->Close();
        co_return;
      }(session), "anytls close session");
      return;
    }
    std::lock_guard g(self->idleSessionLock_);
    session->idleSince = self->now();
    self->idleSession_[~session->seq] = session;
  });
  co_return *stream;
}

void Client::IdleCleanup() {
  std::vector<SessionPtr> toClose;
  {
    std::lock_guard g(idleSessionLock_);
    TimePoint now = this->now();
    TimePoint expiry = now - idleSessionTimeout_;
    int kept = 0;
    for (auto it = idleSession_.begin(); it != idleSession_.end();) {
      auto& s = it->second;
      if (s->idleSince < expiry) {
        // The walk meets newer sessions first, so the minimum is filled from them. With a minimum
        // of 1, a 30 s timeout and idle times of 40, 50 and 60 s, the first is kept with its idle
        // time restarted and the other two are closed.
        if (kept >= minIdleSession_) {
          toClose.push_back(s);
          it = idleSession_.erase(it);
          continue;
        }
        s->idleSince = now;
      }
      ++kept;
      ++it;
    }
  }
  // Closed outside the lock, because the session's die hook takes idleSessionLock_ itself.
  for (auto& s : toClose) (void)s->Close();
}

Error Client::Close() {
  dieCancel_(Error());
  std::map<uint64_t, SessionPtr> all;
  {
    std::lock_guard g(sessionsLock_);
    // Swapped out so that the loop below walks a map no die hook erases from, with the lock free
    // for those hooks.
    all.swap(sessions_);
  }
  for (auto& [seq, s] : all) (void)s->Close();
  return Error();
}

}  // namespace krav::transport::anytls::session
