/*
 * Starts a program from an open descriptor and follows it until it has been reaped. Spawn forks,
 * arranges the child's descriptors and learns through a close-on-exec status pipe whether the exec
 * succeeded. From then on exit_code_ decides what a ChildProcess may do: while it is empty the pid
 * is still this object's to signal and wait for, and once set, by try_wait or release_to_reaper,
 * the pid is not touched again.
 */
#include "service/platform/process.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace krav::helper::platform {

namespace {

// Follows the shell's convention for signals: a core ended by SIGKILL (9) gives 128 + 9 = 137.
int32_t exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// A descriptor at 10 or above, so the child's dup2 onto 1, 2 and 3 never
// hits one of its sources (a service may run with 0-2 closed).
int high_fd(int fd) {
  // Takes over fd: the original is closed and the caller must use the returned duplicate.
  int h = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return h;
}

}  // namespace

std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", std::strerror(code), code);
}

std::filesystem::path self_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::Spawn(int exec_fd, const std::vector<std::string>& argv,
                                                          int& out_fd, int& err_fd) {
  int out[2], err[2], status[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Error::New(os_error_text(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out[0]), ::close(out[1]);
    return Error::New(os_error_text(e));
  }
  if (::pipe2(status, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out[0]), ::close(out[1]), ::close(err[0]), ::close(err[1]);
    return Error::New(os_error_text(e));
  }
  int child_out = high_fd(out[1]);
  int child_err = high_fd(err[1]);
  // Duplicated without closing the source, since exec_fd still belongs to the caller.
  int child_exe = ::fcntl(exec_fd, F_DUPFD_CLOEXEC, 10);
  int child_status = high_fd(status[1]);

  // Everything the child needs is built before fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<char*> args;
  // The pointers borrow argv's strings, which must stay unchanged until the fork.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    // The helper's blocked stop signals are not the core's.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(child_out, 1);
    ::dup2(child_err, 2);
    ::dup2(child_exe, 3);  // without close-on-exec: a script's interpreter reads it
    ::dup2(child_status, 4);
    ::fcntl(4, F_SETFD, FD_CLOEXEC);
    // Nothing else of the helper (its listener, client sockets) reaches the core.
    ::syscall(SYS_close_range, 5u, ~0u, 0u);
    ::syscall(SYS_execveat, 3, "", args.data(), environ, AT_EMPTY_PATH);
    // Saved at once, because the write that reports it may change errno itself.
    int e = errno;
    (void)!::write(4, &e, sizeof e);
    ::_exit(127);
  }
  // Saved before the closes, which may overwrite it. The parent must also give up its child_status
  // copy, or the read below would never see the end of the pipe.
  int fork_errno = errno;
  ::close(child_out);
  ::close(child_err);
  ::close(child_exe);
  ::close(child_status);
  if (pid < 0) {
    ::close(out[0]), ::close(err[0]), ::close(status[0]);
    return Error::New(os_error_text(fork_errno));
  }
  // The status pipe closes on a successful exec; an errno arrives otherwise.
  int exec_errno = 0;
  ssize_t n;
  do {
    n = ::read(status[0], &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  ::close(status[0]);
  // End of file gives n == 0 and means the exec went through. A full int means it failed, so the
  // child, which exits with 127, is reaped here and both read ends are closed.
  if (n == sizeof exec_errno) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    ::close(out[0]), ::close(err[0]);
    return Error::New(os_error_text(exec_errno));
  }
  out_fd = out[0];
  err_fd = err[0];
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid));
}

ChildProcess::~ChildProcess() {
  if (!exit_code_) release_to_reaper();
}

Result<std::optional<int32_t>> ChildProcess::try_wait() {
  if (exit_code_) return std::optional<int32_t>(*exit_code_);
  int status = 0;
  // WNOHANG makes waitpid return 0 while the child still runs, which becomes an empty optional
  // rather than an error.
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return std::optional<int32_t>();
  if (r < 0) return Error::New(os_error_text(errno));
  exit_code_ = exit_code_of(status);
  return std::optional<int32_t>(*exit_code_);
}

void ChildProcess::terminate(int signal) {
  // A reaped pid may be reused by the system, so a signal sent after that could hit an unrelated
  // process.
  if (!exit_code_ && signal != 0) ::kill(pid_, signal);
}

bool ChildProcess::wait_for(std::chrono::milliseconds limit) {
  if (exit_code_) return true;
  auto end = std::chrono::steady_clock::now() + limit;
  // A pidfd becomes readable when the process ends, so poll wakes right away; where it cannot be
  // opened, the loop checks about every 10 ms.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  for (;;) {
    // Checked before the deadline, so a child that has already ended is collected even with a
    // limit of zero.
    auto r = try_wait();
    if (!r.ok() || r->has_value()) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return exit_code_.has_value();
}

void ChildProcess::release_to_reaper() {
  if (exit_code_ || pid_ <= 0) return;
  pid_t pid = pid_;
  // Marks the pid as given away: try_wait, terminate and the destructor then leave it to the
  // waiter thread.
  exit_code_ = -1;
  // Captures the pid by value because this object may be destroyed before the process ends.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace krav::helper::platform
