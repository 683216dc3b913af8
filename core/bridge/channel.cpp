#include "bridge/channel.hpp"

#include "common/json.hpp"
#include "common/log/log.hpp"
#include "common/structure/text.hpp"
#include "component/cachefile/cachefile.hpp"

#include <boost/json.hpp>

#include <cctype>

#include <arpa/inet.h>
#include <execinfo.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

namespace krav::bridge {

namespace {

std::mutex g_shutdownMu;
std::function<void()> g_shutdown;

// Runs step on a thread of its own and waits for it at most wait; false when
// the wait ran out first (the step is left behind, as the process is ending).
bool RunBounded(const char* label, std::function<void()> step, std::chrono::milliseconds wait) {
  struct Completion {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto completion = std::make_shared<Completion>();
  std::thread([completion, label, step = std::move(step)] {
    try {
      if (step) step();
    } catch (const std::exception& e) {
      logPanic(label, e.what());
    } catch (...) {
      logPanic(label, "unknown failure");
    }
    std::lock_guard lock(completion->mu);
    completion->done = true;
    completion->cv.notify_all();
  }).detach();
  std::unique_lock lock(completion->mu);
  return completion->cv.wait_for(lock, wait, [&] { return completion->done; });
}

// The longest part of a bad line that a diagnostic shows: the line may carry
// profile data or secrets, and may be megabytes long.
constexpr size_t kBadLinePrefix = 64;

// The longest line the channel takes; larger ones are skipped. Far above
// any real action (a setupConfig carries a profile of a few megabytes).
constexpr size_t kMaxLineBytes = size_t(64) << 20;
// A line buffer above this size is given back once its line is served.
constexpr size_t kKeptLineCapacity = size_t(1) << 20;

std::string LocalTime() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("{}.{:03d}", buf, static_cast<int>(ms));
}

void WriteStderr(const std::string& text) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The channel's one writer. Callers (pool threads: replies, every new
// connection's "request" event, every log line) only queue their line; the
// writer thread writes them to the non-blocking socket. An app that stops
// reading therefore stops nothing but its own events: once the queue holds
// kMaxQueuedEvents of them, further events are dropped and counted, while
// replies are always queued.
constexpr size_t kMaxQueuedEvents = 4096;

struct Outbox {
  std::mutex mu;
  std::condition_variable cv;  // lines queued, stop asked, or the queue drained
  struct Line {
    std::string bytes;
    bool event = false;
  };
  std::deque<Line> lines;
  size_t events = 0;  // queued lines that are events
  int fd = -1;        // the connection while a writer runs
  bool stop = false;
  bool writing = false;  // the writer holds a line taken from the queue
  uint64_t dropped = 0;
  uint64_t droppedReported = 0;
  std::thread writer;
};

Outbox& outbox() {
  static Outbox& o = *new Outbox();
  return o;
}

// Waits until fd takes bytes; false when the writer should stop.
bool WaitWritable(Outbox& o, int fd) {
  for (;;) {
    {
      std::lock_guard lock(o.mu);
      if (o.stop) return false;
    }
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, 200);  // bounded, so a stop is seen
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

void WriterLoop(int fd) {
  Outbox& o = outbox();
  for (;;) {
    std::string line;
    uint64_t newlyDropped = 0;
    {
      std::unique_lock lock(o.mu);
      o.writing = false;
      o.cv.notify_all();
      o.cv.wait(lock, [&] { return o.stop || !o.lines.empty(); });
      if (o.stop) return;
      if (o.lines.front().event) --o.events;
      line = std::move(o.lines.front().bytes);
      o.lines.pop_front();
      o.writing = true;
      newlyDropped = o.dropped - o.droppedReported;
      o.droppedReported = o.dropped;
    }
    if (newlyDropped > 0) ipcLog("[E-IPC-02] app channel not read: {} events dropped", newlyDropped);
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (!WaitWritable(o, fd)) return;
          continue;
        }
        ipcLog("[E-IPC-02] server write error: {}", ErrnoText(errno));
        std::lock_guard lock(o.mu);
        o.lines.clear();
        o.events = 0;
        o.writing = false;
        o.fd = -1;  // nothing more is queued for a broken connection
        o.cv.notify_all();
        return;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
}

void StartWriter(int fd) {
  Outbox& o = outbox();
  std::lock_guard lock(o.mu);
  o.fd = fd;
  o.stop = false;
  o.writer = std::thread(WriterLoop, fd);
}

// Stops the writer; lines not yet written are dropped.
void StopWriter() {
  Outbox& o = outbox();
  std::thread writer;
  {
    std::lock_guard lock(o.mu);
    o.stop = true;
    o.fd = -1;
    o.lines.clear();
    o.events = 0;
    writer = std::move(o.writer);
    o.cv.notify_all();
  }
  if (writer.joinable()) writer.join();
}

// Waits (bounded) until the writer has written what is queued.
void Drain(std::chrono::milliseconds wait) {
  Outbox& o = outbox();
  std::unique_lock lock(o.mu);
  o.cv.wait_for(lock, wait, [&] { return o.fd < 0 || (o.lines.empty() && !o.writing); });
}

// An optional sign and digits that fit a 64-bit integer.
bool IsDecimal(std::string_view s, int64_t& value) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return false;
  if (magnitude > (negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX))) return false;
  value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

Result<int> Connect(const std::string& target) {
  int64_t port = 0;
  if (IsDecimal(target, port)) {
    std::string address = "127.0.0.1:" + target;
    if (port < 0 || port > 65535) return errorf("dial tcp {}: invalid port", address);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errorf("dial tcp {}: socket: {}", address, ErrnoText(errno));
    // Replies and events are small lines; with Nagle a reply waits behind an
    // unacknowledged event for the peer's delayed ACK (up to 40 ms).
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      int err = errno;
      ::close(fd);
      return errorf("dial tcp {}: connect: {}", address, ErrnoText(err));
    }
    return fd;
  }
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (target.empty() || target.size() >= sizeof sa.sun_path)
    return errorf("dial unix {}: connect: {}", target, ErrnoText(EINVAL));
  std::memcpy(sa.sun_path, target.data(), target.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errorf("dial unix {}: socket: {}", target, ErrnoText(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    ::close(fd);
    return errorf("dial unix {}: connect: {}", target, ErrnoText(err));
  }
  return fd;
}

// The prefix of a bad line with every run of eight or more hexadecimal
// digits masked: an initVorta line carries the device key in hexadecimal,
// and a malformed one must not leak even part of it.
std::string maskHexRuns(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = i;
    while (j < text.size() && std::isxdigit(static_cast<unsigned char>(text[j]))) ++j;
    if (j - i >= 8) {
      out += "<hex>";
      i = j;
    } else if (j > i) {
      out.append(text.substr(i, j - i));
      i = j;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Bad lines are reported at most kBadLineReports times per second; the
// next report after a quiet second counts the ones left out. Called by the
// reader thread alone.
constexpr int kBadLineReports = 10;

void ReportBadLine(const Error& err, std::string_view line) {
  static auto windowStart = std::chrono::steady_clock::now();
  static int shownInWindow = 0;
  static uint64_t suppressed = 0;
  auto now = std::chrono::steady_clock::now();
  if (now - windowStart >= std::chrono::seconds(1)) {
    windowStart = now;
    shownInWindow = 0;
  }
  if (shownInWindow >= kBadLineReports) {
    ++suppressed;
    return;
  }
  ++shownInWindow;
  std::string shown = structure::text::Quote(maskHexRuns(line.substr(0, kBadLinePrefix)));
  if (line.size() > kBadLinePrefix) shown += "...";
  std::string more = suppressed > 0 ? fmt::format("; {} bad lines not shown before it", suppressed) : "";
  suppressed = 0;
  ipcLog("[E-IPC-01] server unmarshal error: {} (data: {} bytes, begins {}){}", err.Message(), line.size(), shown,
         more);
}

awaitable<void> dispatchAction(ActionHandler handler, Action action, ActionResultPtr result) {
  if (action.method == "crash") {
    // Not guarded: the crash action is meant to end the process.
    co_await handler(std::move(action), result);
    co_return;
  }
  std::string label = "action " + action.method;
  OnFailure onFailure = [result](const std::string& text) { result->error(boost::json::value(text)); };
  auto body = handler(std::move(action), result);
  co_await recoverTo(std::move(label), std::move(body), std::move(onFailure));
}

void Dispatch(const ActionHandler& handler, Action action) {
  auto result = std::make_shared<ActionResult>();
  result->id = action.id;
  result->method = action.method;
  result->sent = std::make_shared<std::atomic<bool>>(false);
  std::string label = "action " + action.method;
  Spawn(dispatchAction(handler, std::move(action), std::move(result)), std::move(label));
}

}  // namespace

Result<Action> DecodeAction(std::string_view line) {
  auto parsed = json::Parse(line);
  if (!parsed.ok()) return parsed.error();
  auto* obj = parsed->if_object();
  if (obj == nullptr) return errorf("cannot unmarshal {} into Action", boost::json::to_string(parsed->kind()));
  Action action;
  for (auto& member : *obj) {
    if (member.key() == "id" || member.key() == "method") {
      if (member.value().is_null()) continue;
      auto* text = member.value().if_string();
      if (text == nullptr)
        return errorf("cannot unmarshal {} into Action.{} of type string",
                      boost::json::to_string(member.value().kind()), std::string_view(member.key()));
      (member.key() == "id" ? action.id : action.method) = std::string(*text);
    } else if (member.key() == "data") {
      action.data = std::move(member.value());
    }
  }
  return action;
}

std::string EncodeResult(const ActionResult& result) {
  // Field by field: the data (a few megabytes for a large profile) is
  // written where it is, not copied into an envelope object first.
  std::string out;
  out.reserve(64);
  out += "{\"id\":";
  json::WriteString(out, result.id);
  out += ",\"method\":";
  json::WriteString(out, result.method);
  out += ",\"data\":";
  json::WriteTo(out, result.data);
  out += ",\"code\":";
  out += std::to_string(result.code);
  out += '}';
  return out;
}

std::string EncodeResult(const ActionResult& result, std::string_view dataJson) {
  std::string out;
  out.reserve(dataJson.size() + 64);
  out += "{\"id\":";
  json::WriteString(out, result.id);
  out += ",\"method\":";
  json::WriteString(out, result.method);
  out += ",\"data\":";
  out += dataJson;
  out += ",\"code\":";
  out += std::to_string(result.code);
  out += '}';
  return out;
}

bool ActionResult::claim() {
  if (!sent) return true;
  bool expected = false;
  return sent->compare_exchange_strong(expected, true);
}

void ActionResult::success(boost::json::value value) {
  if (!claim()) return;
  data = std::move(value);
  code = 0;
  send();
}

void ActionResult::successText(std::string json) {
  if (!claim()) return;
  data = nullptr;
  code = 0;
  sendText(json);
}

void ActionResult::error(boost::json::value value) {
  if (!claim()) return;
  data = std::move(value);
  code = -1;
  send();
}

void ActionResult::send() const {
  std::string bytes;
  try {
    bytes = EncodeResult(*this);
  } catch (...) {
    return;  // not encodable: nothing is written, the app's time-out applies
  }
  ::krav::bridge::send(std::move(bytes), sent ? LineKind::Reply : LineKind::Event);
}

void ActionResult::sendText(std::string_view dataJson) const {
  ::krav::bridge::send(EncodeResult(*this, dataJson), sent ? LineKind::Reply : LineKind::Event);
}

void send(std::string bytes, LineKind kind) {
  bytes.push_back('\n');
  Outbox& o = outbox();
  std::lock_guard lock(o.mu);
  if (o.fd < 0 || o.stop) return;
  bool event = kind == LineKind::Event;
  if (event && o.events >= kMaxQueuedEvents) {
    ++o.dropped;
    return;
  }
  o.lines.push_back({std::move(bytes), event});
  if (event) ++o.events;
  o.cv.notify_all();
}

uint64_t DroppedEvents() {
  Outbox& o = outbox();
  std::lock_guard lock(o.mu);
  return o.dropped;
}

void PushMessage(std::string_view type, boost::json::value data) {
  boost::json::object message;
  message.emplace("type", type);
  message.emplace("data", std::move(data));
  ActionResult event;
  event.method = "message";
  event.data = std::move(message);
  event.send();
}

void ipcLogLine(std::string_view message) {
  WriteStderr(fmt::format("{} [ipc] {}\n", LocalTime(), message));
}

void logPanic(std::string_view label, std::string_view what) {
  std::string text = fmt::format("{} [panic] {}: {}\n", LocalTime(), label, what);
  void* frames[64];
  int n = ::backtrace(frames, 64);
  if (char** symbols = ::backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; ++i) fmt::format_to(std::back_inserter(text), "\t{}\n", symbols[i]);
    std::free(symbols);
  }
  text.push_back('\n');
  WriteStderr(text);
  log::Errorln("[panic] {}: {}", label, what);
}

awaitable<void> recoverTo(std::string label, awaitable<void> body, OnFailure onFailure) {
  std::string what;
  try {
    co_await std::move(body);
    co_return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown failure";
  }
  logPanic(label, what);
  if (!onFailure) co_return;
  try {
    onFailure("internal panic: " + what);
  } catch (const std::exception& e) {
    logPanic(label + " (onPanic)", e.what());
  } catch (...) {
    logPanic(label + " (onPanic)", "unknown failure");
  }
}

void safeGo(std::string label, awaitable<void> body, OnFailure onFailure) {
  std::string taskLabel = label;
  Spawn(recoverTo(std::move(label), std::move(body), std::move(onFailure)), std::move(taskLabel));
}

void SetShutdownHandler(std::function<void()> handler) {
  std::lock_guard lock(g_shutdownMu);
  g_shutdown = std::move(handler);
}

void releaseOnExit() {
  static std::once_flag exitOnce;
  std::call_once(exitOnce, [] {
    std::function<void()> handler;
    {
      std::lock_guard lock(g_shutdownMu);
      handler = g_shutdown;
    }
    // A thread of its own, so a hanging shutdown is simply left behind.
    if (!RunBounded("releaseOnExit", handler, std::chrono::seconds(3)))
      ipcLog("[E-IPC-03] core cleanup did not finish before exit");
  });
}

Status startServer(const std::string& target, ActionHandler handler) {
  auto fd = Connect(target);
  if (!fd.ok()) return fd.error();
  // Non-blocking: the writer must never sit in send() (the reader waits in
  // poll instead).
  ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) | O_NONBLOCK);
  StartWriter(*fd);
  std::string pending;
  bool discarding = false;  // inside a line over the cap, up to its line feed
  char buf[4096];
  std::string readError;
  for (;;) {
    ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n == 0) {
      readError = "EOF";
      break;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{*fd, POLLIN, 0};
        (void)::poll(&p, 1, -1);
        continue;
      }
      readError = ErrnoText(errno);
      break;
    }
    std::string_view chunk(buf, static_cast<size_t>(n));
    if (discarding) {
      auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) continue;
      chunk.remove_prefix(nl + 1);
      discarding = false;
    }
    size_t scanned = pending.size();
    pending.append(chunk);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', std::max(start, scanned))) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl + 1 - start);
      auto action = DecodeAction(line);
      if (!action.ok()) {
        ReportBadLine(action.error(), line);
        continue;
      }
      Dispatch(handler, std::move(*action));
    }
    pending.erase(0, start);
    if (pending.size() > kMaxLineBytes) {
      // No action is this large: the line is dropped up to its line feed,
      // reported once, and its memory given back.
      ReportBadLine(errorf("line longer than {} bytes, skipped up to its end", kMaxLineBytes), pending);
      discarding = true;
      std::string().swap(pending);
    } else if (pending.capacity() > kKeptLineCapacity && pending.size() < kKeptLineCapacity) {
      // A large line has been served: do not keep its buffer.
      pending.shrink_to_fit();
    }
  }
  ipcLog("[E-IPC-02] server read error (connection closed): {}", readError);
  releaseOnExit();
  StopWriter();
  ::close(*fd);
  return {};
}

void exitOnTermination() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    releaseOnExit();
    ExitProcess(0);
  }).detach();
}

void ExitProcess(int code) {
  // _exit runs no exit-time handler: the cache file's last batch (fake-IP
  // mappings, ETags, subscription information) is committed here, on every
  // way out. Bounded: a commit stuck behind a hung shutdown must not keep the
  // process alive, and an unfinished transaction leaves the file as it was.
  (void)RunBounded("cache commit", &component::cachefile::CommitSharedCache, std::chrono::seconds(2));
  // A reply written just before (the crash action's) still goes out.
  Drain(std::chrono::milliseconds(1000));
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace krav::bridge
