/*
 * Watches directories through inotify and calls one function when a file of interest in them
 * changes. NewFileWatcher opens the descriptors and hands them to an InotifyWatcher, whose thread
 * polls, lets Drain filter the events by name, waits for a quiet moment and then calls back. Close
 * wakes that thread through the pipe and joins it, unless it is called on the thread itself.
 */
#include "component/ca/watcher.hpp"

#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace krav::component::ca {
namespace {

// One thread per watcher, blocked in poll(2) on the inotify descriptor and a
// stop pipe; it never runs on the io_context.
class InotifyWatcher final : public FileWatcher {
 public:
  InotifyWatcher(int fd, int stopRead, int stopWrite, std::set<std::string> names,
                 std::function<void()> onChange)
      : fd_(fd), stopRead_(stopRead), stopWrite_(stopWrite), names_(std::move(names)),
        onChange_(std::move(onChange)) {
    // Started last, when the fields that Run reads are all set.
    thread_ = std::thread([this] { Run(); });
  }
  ~InotifyWatcher() override {
    Close();
    ::close(fd_);
    ::close(stopRead_);
    ::close(stopWrite_);
  }

  void Close() override {
    std::lock_guard lock(closeMu_);
    if (closed_) return;
    closed_ = true;
    // The byte is never read back, so the pipe stays readable and either poll in Run sees the
    // stop.
    char b = 1;
    (void)!::write(stopWrite_, &b, 1);
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // closed from its own callback: it ends by itself
    } else if (thread_.joinable()) {
      thread_.join();
    }
  }

 private:
  // Whether the pending events name one of the files; false on a stop.
  bool Drain() {
    alignas(inotify_event) char buf[8192];
    bool hit = false;
    for (;;) {
      // The descriptor is non-blocking: read fails with EAGAIN once the queue is empty, which ends
      // the loop.
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (ev->len > 0 && names_.count(ev->name)) hit = true;
        // On an overflow the kernel has dropped events, perhaps one for these files, so it counts
        // as a change.
        if (ev->mask & IN_Q_OVERFLOW) hit = true;
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return hit;
  }

  void Run() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stopRead_, POLLIN, 0}};
      int rc = ::poll(fds, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0 || (fds[1].revents & POLLIN)) return;
      if (!(fds[0].revents & POLLIN) || !Drain()) continue;
      // A writer usually needs several steps: report the burst once.
      for (;;) {
        pollfd more[2] = {{fd_, POLLIN, 0}, {stopRead_, POLLIN, 0}};
        // Each further event restarts the 50 ms: events at 0, 30 and 60 ms give one call at about
        // 110 ms.
        rc = ::poll(more, 2, 50);
        if (rc > 0 && (more[1].revents & POLLIN)) return;
        if (rc <= 0) break;
        Drain();
      }
      onChange_();
    }
  }

  int fd_;
  int stopRead_;
  int stopWrite_;
  std::set<std::string> names_;
  std::function<void()> onChange_;
  std::mutex closeMu_;
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace

Result<FileWatcherPtr> NewFileWatcher(std::vector<std::string> paths, std::function<void()> onChange) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return errorf("inotify: {}", std::strerror(errno));
  std::set<std::string> names;
  std::set<std::string> dirs;
  for (const auto& p : paths) {
    std::filesystem::path fp(p);
    // Only the last part of a path is compared: with /a/cert.pem and /b/key.pem, a change of
    // /b/cert.pem also counts.
    names.insert(fp.filename().string());
    dirs.insert(fp.parent_path().empty() ? "." : fp.parent_path().string());
  }
  for (const auto& d : dirs) {
    // IN_CLOSE_WRITE reports a file once its writer has closed it, IN_MOVED_TO one that was
    // renamed into place.
    uint32_t mask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_ATTRIB;
    if (::inotify_add_watch(fd, d.c_str(), mask) < 0) {
      // Built before the close, which may change errno.
      Error err = errorf("inotify watch {}: {}", d, std::strerror(errno));
      ::close(fd);
      return err;
    }
  }
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    Error err = errorf("pipe: {}", std::strerror(errno));
    ::close(fd);
    return err;
  }
  return FileWatcherPtr(std::make_shared<InotifyWatcher>(fd, pipeFds[0], pipeFds[1], std::move(names),
                                                         std::move(onChange)));
}

}  // namespace krav::component::ca
