/*
 * Runs a child process and talks to it over one loopback TCP connection, one JSON object per line.
 * Start comes first: it listens, spawns the child with the port as its argument, accepts, and then
 * launches a reader thread. That thread cuts the stream into lines and files each message as a
 * reply under its id or as an event, while callers sleep on a shared condition variable until
 * theirs arrives or the connection ends. One mutex guards this shared state and another serialises
 * writes, so a slow send does not hold up the reader.
 */
#include "caller/caller.hpp"

#include "common/json.hpp"

#include <boost/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace krav::caller {

namespace {

std::string SysError(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// The exit code of a reaped status; 128 + signal for a killed process.
int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

std::string Reply::Text() const {
  if (auto* s = data.if_string()) return std::string(*s);
  return {};
}

// An early return destroys c, so the destructor closes the sockets opened so far and ends a child
// that was already spawned.
Result<std::unique_ptr<Caller>> Caller::Start(const Options& options) {
  std::unique_ptr<Caller> c(new Caller());
  c->listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c->listen_ < 0) return errorf("{}", SysError("socket"));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // The port stays 0, so bind picks a free one and getsockname reads it back. Listening starts
  // before the spawn, so the child can connect at once.
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(c->listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return errorf("{}", SysError("bind"));
  socklen_t len = sizeof sa;
  ::getsockname(c->listen_, reinterpret_cast<sockaddr*>(&sa), &len);
  if (::listen(c->listen_, 1) != 0) return errorf("{}", SysError("listen"));
  std::string port = std::to_string(ntohs(sa.sin_port));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!options.outputFile.empty()) {
    posix_spawn_file_actions_addopen(&fa, 1, options.outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
  for (const auto& e : options.env) envText.push_back(e);
  std::vector<char*> envp;
  // Pointers are taken only once envText is complete, because a push_back that reallocates would
  // leave earlier ones dangling.
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = options.corePath;
  std::vector<char*> argv{path.data(), port.data(), nullptr};
  // The core gets a process group of its own, so a Ctrl-C at the terminal
  // reaches only the caller, which then shuts the core down over the
  // channel; and an empty signal mask, whatever the caller blocks.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  // Without these flags posix_spawn ignores the mask and the group set above.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  int spawned = posix_spawn(&c->pid_, path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (spawned != 0) {
    // posix_spawn returns its error instead of setting errno. Resetting pid_ keeps the destructor
    // from trying to stop a child that never started.
    c->pid_ = -1;
    return errorf("start {}: {}", path, std::strerror(spawned));
  }

  pollfd p{c->listen_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(options.connectWait.count())) != 1)
    return errorf("the core did not connect within {} ms", options.connectWait.count());
  c->conn_ = ::accept4(c->listen_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c->conn_ < 0) return errorf("{}", SysError("accept"));
  ::close(c->listen_);
  c->listen_ = -1;
  // Started last, when conn_ is already set. The raw pointer stays valid because the object lives
  // on the heap and its destructor joins the thread.
  c->reader_ = std::thread([raw = c.get()] { raw->ReadLoop(); });
  return c;
}

Caller::~Caller() {
  if (pid_ > 0) Stop(std::chrono::seconds(5));
  if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
  // The shutdown above wakes a blocked recv, so the join can finish. The descriptor is closed only
  // afterwards, as the reader may still be using it until then.
  if (reader_.joinable()) reader_.join();
  if (conn_ >= 0) ::close(conn_);
  if (listen_ >= 0) ::close(listen_);
}

void Caller::ReadLoop() {
  std::string buffered;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::recv(conn_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffered.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = buffered.find('\n', start)) != std::string::npos; start = nl + 1)
      HandleLine(std::string_view(buffered).substr(start, nl - start));
    // Keeps the unfinished tail for the next recv: after "a\nbc" the line "a" has been handled and
    // "bc" waits for its newline.
    buffered.erase(0, start);
  }
  // Reached at end of stream or on a receive error. Setting closed_ under mu_ means a waiter
  // cannot check it, miss the change and then sleep through the wake-up.
  std::lock_guard l(mu_);
  closed_ = true;
  cv_.notify_all();
}

void Caller::HandleLine(std::string_view line) {
  auto parsed = json::Parse(line);
  if (!parsed.ok() || !parsed->is_object()) return;
  auto& obj = parsed->as_object();
  Reply reply;
  if (auto* v = obj.if_contains("id"); v && v->is_string()) reply.id = v->as_string();
  if (auto* v = obj.if_contains("method"); v && v->is_string()) reply.method = v->as_string();
  if (auto* v = obj.if_contains("data")) reply.data = *v;
  if (auto* v = obj.if_contains("code"); v && v->is_int64()) reply.code = static_cast<int>(v->as_int64());

  // An empty id together with the method "message" marks a pushed event; other objects are stored
  // as replies.
  if (reply.id.empty() && reply.method == "message") {
    Event event;
    if (auto* m = reply.data.if_object()) {
      if (auto* t = m->if_contains("type"); t && t->is_string()) event.type = t->as_string();
      if (auto* d = m->if_contains("data")) event.data = *d;
    }
    // The listener is copied and called without mu_, so it may use methods that lock it. It must
    // not wait for a reply, since this very thread would have to deliver it.
    std::function<void(const Event&)> listener;
    {
      std::lock_guard l(mu_);
      listener = listener_;
    }
    if (listener) {
      listener(event);
      return;
    }
    std::lock_guard l(mu_);
    events_.push_back(std::move(event));
    // Bounded: a long session that nobody reads keeps the newest events.
    if (events_.size() > 100000) events_.pop_front();
    cv_.notify_all();
    return;
  }
  std::lock_guard l(mu_);
  // Copied first because the whole reply, id included, is moved into the map. A repeated id
  // replaces the earlier reply.
  std::string id = reply.id;
  replies_.insert_or_assign(std::move(id), std::move(reply));
  cv_.notify_all();
}

Result<std::string> Caller::Send(std::string_view method, const boost::json::value& data) {
  std::string id;
  {
    std::lock_guard l(mu_);
    id = fmt::format("c{}", ++nextId_);
  }
  boost::json::object action;
  action["id"] = id;
  action["method"] = method;
  action["data"] = data;
  std::string line = json::Write(action);
  line.push_back('\n');
  // Held until the whole line is out, so requests from several threads cannot mix their bytes when
  // send takes only part of one.
  std::lock_guard w(writeMu_);
  if (conn_ < 0) return errorf("not connected");
  size_t off = 0;
  while (off < line.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that could end the process.
    ssize_t n = ::send(conn_, line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return errorf("{}", SysError("send"));
    off += static_cast<size_t>(n);
  }
  return id;
}

Result<Reply> Caller::WaitReply(const std::string& id, std::chrono::milliseconds wait) {
  std::unique_lock l(mu_);
  bool got = cv_.wait_for(l, wait, [&] { return replies_.count(id) != 0 || closed_; });
  // Looked up even after a close, so a reply that came in before the end is still handed out. It
  // is removed once taken, so a second wait for the same id finds nothing.
  auto it = replies_.find(id);
  if (it == replies_.end()) {
    if (!got) return errorf("no reply to {} within {} ms", id, wait.count());
    return errorf("the connection ended before the reply to {}", id);
  }
  Reply r = std::move(it->second);
  replies_.erase(it);
  return r;
}

Result<Reply> Caller::Call(std::string_view method, const boost::json::value& data, std::chrono::milliseconds wait) {
  auto id = Send(method, data);
  if (!id.ok()) return id.error();
  return WaitReply(*id, wait);
}

std::optional<Event> Caller::WaitEvent(std::string_view type, std::chrono::milliseconds wait,
                                       const std::function<bool(const Event&)>& match) {
  // One fixed deadline for all rounds, so wake-ups for other events or replies do not lengthen the
  // wait.
  auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock l(mu_);
  for (;;) {
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      // match runs with mu_ held and must not call methods that lock it, such as Events or
      // Connected.
      if (it->type != type || (match && !match(*it))) continue;
      Event e = std::move(*it);
      events_.erase(it);
      return e;
    }
    if (closed_) return std::nullopt;
    if (cv_.wait_until(l, deadline) == std::cv_status::timeout) {
      // One more look at what came with the last wake-up.
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (it->type != type || (match && !match(*it))) continue;
        Event e = std::move(*it);
        events_.erase(it);
        return e;
      }
      return std::nullopt;
    }
  }
}

std::vector<Event> Caller::Events(std::string_view type) const {
  std::lock_guard l(mu_);
  std::vector<Event> out;
  for (const auto& e : events_)
    if (e.type == type) out.push_back(e);
  return out;
}

size_t Caller::EventCount(std::string_view type) const {
  std::lock_guard l(mu_);
  size_t n = 0;
  for (const auto& e : events_) n += e.type == type;
  return n;
}

void Caller::ClearEvents() {
  std::lock_guard l(mu_);
  events_.clear();
}

// A call already under way on the reader thread uses its own copy, so the old listener may still
// be running when this returns.
void Caller::SetEventListener(std::function<void(const Event&)> listener) {
  std::lock_guard l(mu_);
  listener_ = std::move(listener);
}

bool Caller::Connected() const {
  std::lock_guard l(mu_);
  return !closed_;
}

int Caller::WaitExit(std::chrono::milliseconds wait) {
  if (pid_ <= 0) return exitCode_;
  // A pidfd becomes readable when the process ends, which gives poll a bounded wait that waitpid
  // lacks.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
    ::close(pidfd);
    if (ready != 1) return -1;
  }
  int status = 0;
  if (::waitpid(pid_, &status, 0) != pid_) return -1;
  // Once reaped, the pid may be reused by the system, so it is forgotten; later calls return the
  // stored exit code.
  pid_ = -1;
  exitCode_ = ExitCode(status);
  return exitCode_;
}

int Caller::Stop(std::chrono::milliseconds wait) {
  if (pid_ <= 0) return exitCode_;
  if (Connected()) {
    // The reply gets half of wait and the exit then gets all of it: with 5 s, up to 2.5 s and then
    // up to 5 s.
    auto half = wait / 2;
    (void)Call("shutdown", nullptr, half);
  }
  {
    std::lock_guard w(writeMu_);
    // Shut down but not closed, because the reader may still be in recv on this descriptor; the
    // destructor closes it after the join.
    if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
  }
  int code = WaitExit(wait);
  if (code < 0 && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    exitCode_ = -1;
  }
  return code;
}

}  // namespace krav::caller
