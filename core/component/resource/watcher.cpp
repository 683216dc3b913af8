/*
 * Turns inotify events on a folder into one callback per quiet spell for a single file name in it.
 * New sets up the inotify descriptor, Start hands it to a stream on a new strand and spawns the
 * read loop there, and a read that concerns the file spawns a settling task on that strand. These
 * tasks share ownership of State, so it outlives the FileWatcher until they end; the closed flag,
 * guarded by the mutex, tells them to stop.
 */
#include "component/resource/watcher.hpp"

#include "common/async.hpp"
#include "common/log/log.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>

#include <array>
#include <cerrno>
#include <algorithm>
#include <cstring>
#include <mutex>

#include <sys/inotify.h>
#include <unistd.h>

namespace krav::component::resource {

struct FileWatcher::State {
  std::string path;
  std::string dir;
  std::string base;
  Callback onChange;
  std::chrono::milliseconds settle{};
  int fd = -1;
  Executor ex;

  std::mutex mu;
  bool started = false;
  bool closed = false;
  std::unique_ptr<asio::posix::stream_descriptor> stream;
  uint64_t gen = 0;  // on the strand only

  // Whichever side still owns the descriptor closes it: the stream after Start, the raw fd when
  // New failed or Start never ran.
  ~State() {
    stream.reset();
    if (fd >= 0) ::close(fd);
  }
};

namespace {

constexpr uint32_t kMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                           IN_ATTRIB;

// Whether the buffer holds an event about the watched file name.
bool AboutFile(const uint8_t* data, size_t n, const std::string& base) {
  size_t off = 0;
  while (off + sizeof(inotify_event) <= n) {
    // The buffer is bytes: copy each header out instead of reading it in place.
    inotify_event ev;
    std::memcpy(&ev, data + off, sizeof ev);
    const char* name = reinterpret_cast<const char*>(data + off + sizeof ev);
    // The kernel pads names with zero bytes, so len only bounds the search and strnlen finds the
    // real end.
    size_t len = std::min<size_t>(ev.len, n - off - sizeof ev);
    if (len > 0 && std::string_view(name, ::strnlen(name, len)) == base) return true;
    if (ev.mask & IN_Q_OVERFLOW) return true;  // events were lost: check anyway
    off += sizeof ev + ev.len;
  }
  return false;
}

// Reports the change once the file has been quiet for the settling delay:
// a newer event (a higher generation) takes over.
awaitable<void> Settle(std::shared_ptr<FileWatcher::State> s, uint64_t gen) {
  // With events at 0, 30 and 60 ms and a 100 ms delay, the first two tasks wake to a gen of 3 and
  // leave; the third reports at 160 ms.
  asio::steady_timer t(s->ex, s->settle);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  {
    std::lock_guard l(s->mu);
    if (s->closed) co_return;
  }
  if (s->gen != gen) co_return;
  // Called without the mutex held, so the callback may call Close.
  s->onChange();
}

awaitable<void> WatchLoop(std::shared_ptr<FileWatcher::State> s) {
  std::array<uint8_t, 4096> buf{};
  for (;;) {
    boost::system::error_code ec;
    size_t n = co_await s->stream->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    {
      std::lock_guard l(s->mu);
      if (s->closed) co_return;
    }
    if (ec) {
      if (ec != asio::error::operation_aborted) log::Warnln("file watcher of {}: {}", s->path, ec.message());
      co_return;
    }
    if (!AboutFile(buf.data(), n, s->base)) continue;
    SpawnOn(s->ex, Settle(s, ++s->gen), "file-watcher-settle");
  }
}

}  // namespace

Result<std::unique_ptr<FileWatcher>> FileWatcher::New(std::string path, Callback onChange,
                                                      std::chrono::milliseconds settle) {
  auto s = std::make_shared<State>();
  s->path = path;
  auto slash = path.rfind('/');
  // conf/a.yaml gives conf and a.yaml, /a.yaml gives / and a.yaml, and a bare a.yaml is watched in
  // the current folder.
  s->dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  s->base = slash == std::string::npos ? path : path.substr(slash + 1);
  s->onChange = std::move(onChange);
  s->settle = settle;
  s->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (s->fd < 0) return errorf("inotify: {}", std::strerror(errno));
  if (::inotify_add_watch(s->fd, s->dir.c_str(), kMask) < 0)
    return errorf("watch {}: {}", s->dir, std::strerror(errno));
  return std::unique_ptr<FileWatcher>(new FileWatcher(std::move(s)));
}

FileWatcher::~FileWatcher() { Close(); }

Status FileWatcher::Start() {
  std::lock_guard l(s_->mu);
  if (s_->closed) return errorf("file watcher closed");
  if (s_->started) return {};
  s_->ex = runtime::NewStrand();
  s_->stream = std::make_unique<asio::posix::stream_descriptor>(s_->ex, s_->fd);
  s_->fd = -1;  // owned by the stream now
  s_->started = true;
  SpawnOn(s_->ex, WatchLoop(s_), "file-watcher");
  return {};
}

void FileWatcher::Close() {
  std::lock_guard l(s_->mu);
  if (s_->closed) return;
  s_->closed = true;
  if (!s_->started) return;
  auto s = s_;
  // The cancel runs on the stream's strand, not beside the loop's read; the captured s keeps the
  // stream alive until then.
  asio::post(s->ex, [s] {
    boost::system::error_code ec;
    s->stream->cancel(ec);
  });
}

}  // namespace krav::component::resource
