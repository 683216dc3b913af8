/*
 * Runs a user's override script over a configuration in a separate runner process, and keeps the
 * script files on disk. runOverrideScript turns the configuration into JSON text, passes it with
 * the script to runScriptProcess, and parses what comes back into an object. runScriptProcess
 * feeds the runner's stdin and drains its stdout in one poll loop, so that neither side blocks the
 * other on a full pipe, then reads the outcome from the exit signal and the first output byte. The
 * guard types release descriptors, child and signal mask on early returns too.
 */
#include "profiles/override_script.hpp"

#include "foundation/json.hpp"
#include "foundation/paths.hpp"
#include "profiles/profiles.hpp"

#include <boost/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace tarvix::profiles {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

using Clock = std::chrono::steady_clock;

// Reads errno, so it has to be called before anything else can overwrite the failed call's value.
krav::Error sysError(const std::string& what) {
  return krav::Error::New("override script: " + what + ": " + std::strerror(errno));
}

// Sole owner of a descriptor: declaring the move constructor rules out copies, so no number is
// closed twice. -1 means empty.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The child, reaped on every path; killed when still running.
struct Child {
  // Stays -1 until a spawn succeeds. The destructor tests for a positive pid because kill with -1
  // would signal every process we are allowed to signal.
  pid_t pid = -1;
  int status = 0;
  bool reaped = false;
  ~Child() {
    if (pid > 0 && !reaped) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  }
};

// A runner that dies before reading all its input makes our writes fail
// with EPIPE; the SIGPIPE that comes with them must not end the app. It is
// blocked on this thread for the run and a pending one is taken away.
class PipeSignalGuard {
 public:
  PipeSignalGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~PipeSignalGuard() {
    timespec none{0, 0};
    // A zero timeout makes this a poll: it takes a pending SIGPIPE and stops at once when there is
    // none. It must come before the old mask is restored, or the signal would be delivered then.
    while (sigtimedwait(&set_, nullptr, &none) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t set_, old_;
};

}  // namespace

std::string defaultScriptRunnerPath() {
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "tarvix-script-runner";
  return (self.parent_path() / "tarvix-script-runner").string();
}

krav::Result<std::string> runScriptProcess(const std::string& script, const std::string& configJson,
                                           const ScriptRunnerOptions& o) {
  const std::string runner = o.runnerPath.empty() ? defaultScriptRunnerPath() : o.runnerPath;
  int in[2], out[2];
  // O_CLOEXEC keeps the runner from inheriting our ends; the dup2 actions below give it copies
  // without that flag as stdin and stdout.
  if (::pipe2(in, O_CLOEXEC) != 0) return sysError("pipe");
  Fd inRead(in[0]), inWrite(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return sysError("pipe");
  Fd outRead(out[0]), outWrite(out[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inRead.fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outWrite.fd, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const std::string memory = std::to_string(o.memoryBytes), stack = std::to_string(o.stackBytes),
                    time = std::to_string(o.timeLimit.count());
  // The array only borrows its text, so the strings it points to must live until posix_spawn
  // returns.
  std::vector<char*> argv{const_cast<char*>(runner.c_str()), const_cast<char*>("--memory"),
                          const_cast<char*>(memory.c_str()),  const_cast<char*>("--stack"),
                          const_cast<char*>(stack.c_str()),   const_cast<char*>("--time-ms"),
                          const_cast<char*>(time.c_str()),    nullptr};
  // An empty environment: the script has no use for ours.
  char* env[] = {nullptr};
  Child child;
  int rc = ::posix_spawn(&child.pid, runner.c_str(), &actions, nullptr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // After a failed spawn the pid's value is unspecified; -1 keeps the destructor from killing a
    // stranger.
    child.pid = -1;
    // posix_spawn returns its error code instead of setting errno, which is where sysError looks.
    errno = rc;
    return sysError("start " + runner);
  }
  // Our copies of the child's ends must go: with outWrite still open here, the read below would
  // never see the end of the output, and with inRead open a dead runner would not give EPIPE.
  inRead.reset();
  outWrite.reset();
  ::fcntl(inWrite.fd, F_SETFL, O_NONBLOCK);
  ::fcntl(outRead.fd, F_SETFL, O_NONBLOCK);

  // Made after the spawn, since a child inherits the signal mask and would otherwise start with
  // SIGPIPE blocked.
  PipeSignalGuard quietPipe;
  // The script's length in bytes comes first, so the reader can tell where the script stops and
  // the JSON starts: a 12-byte script is sent as "12", a newline, the script, then the
  // configuration. Closing the pipe marks the end of the JSON.
  const std::string head = std::to_string(script.size()) + "\n";
  const std::string_view parts[] = {head, script, configJson};
  std::size_t part = 0, offset = 0;
  std::string output;
  bool capped = false, killed = false;
  const auto killAt = Clock::now() + o.killAfter;
  char buf[65536];
  while (outRead.fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(killAt - Clock::now()).count();
    if (left <= 0) {
      killed = true;
      break;
    }
    pollfd fds[2];
    int n = 0;
    fds[n++] = {outRead.fd, POLLIN, 0};
    if (inWrite.fd >= 0) fds[n++] = {inWrite.fd, POLLOUT, 0};
    int ready = ::poll(fds, n, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno != EINTR) return sysError("poll");
    // A timeout or an interrupted poll goes back to the deadline check; the wait is at most a
    // second.
    if (ready <= 0) continue;
    // POLLERR and POLLHUP count as well: the write then fails and the input side is closed, where
    // ignoring them would make poll return at once on each pass.
    if (n == 2 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      while (part < 3) {
        auto rest = parts[part].substr(offset);
        if (rest.empty()) {
          ++part;
          offset = 0;
          continue;
        }
        ssize_t w = ::write(inWrite.fd, rest.data(), rest.size());
        if (w < 0) break;
        offset += static_cast<std::size_t>(w);
      }
      // Done, or the runner stopped reading (EPIPE): either way no more input.
      if (part == 3 || (errno != EAGAIN && errno != EINTR)) inWrite.reset();
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t r = ::read(outRead.fd, buf, sizeof buf);
      if (r == 0) outRead.reset();
      else if (r > 0) {
        output.append(buf, static_cast<std::size_t>(r));
        // The extra byte is the leading marker, which is not part of the result. The check follows
        // each read, so the buffer passes the cap by less than one 64 KiB read.
        if (output.size() > o.outputCap + 1) {
          capped = true;
          break;
        }
      } else if (errno != EAGAIN && errno != EINTR) {
        return sysError("read");
      }
    }
  }
  if (killed || capped) {
    ::kill(child.pid, SIGKILL);
  }
  ::waitpid(child.pid, &child.status, 0);
  // Keeps the destructor from signalling a pid the system may already have given to another
  // process.
  child.reaped = true;
  if (killed)
    return krav::Error::New("the override script ran past its time limit of " +
                            std::to_string(o.timeLimit.count()) + " ms");
  if (capped)
    return krav::Error::New("the override script's result is larger than " + std::to_string(o.outputCap) +
                            " bytes");
  if (WIFSIGNALED(child.status)) {
    int sig = WTERMSIG(child.status);
    // Our own kills have returned above, so a SIGKILL seen here came from outside this function;
    // SIGXCPU is the system's signal for used-up processor time.
    if (sig == SIGXCPU || sig == SIGKILL)
      return krav::Error::New("the override script ran past its time limit of " +
                              std::to_string(o.timeLimit.count()) + " ms");
    return krav::Error::New("the override script's process ended by signal " + std::to_string(sig) +
                            " (out of memory or stack)");
  }
  if (output.empty()) return krav::Error::New("the override script's process gave no result");
  // The first byte tells the kind of answer: 'E' is followed by an error message, 'O' by the JSON
  // text. So "O{}" gives "{}".
  if (output[0] == 'E') return krav::Error::New(output.substr(1));
  if (output[0] != 'O') return krav::Error::New("the override script's process gave an unreadable result");
  output.erase(0, 1);
  return output;
}

krav::Result<bj::object> runOverrideScript(const std::string& script, bj::object config,
                                           const ScriptRunnerOptions& options) {
  // A null value counts as missing and is replaced too.
  if (auto it = config.find("proxy-providers"); it == config.end() || it->value().is_null())
    config["proxy-providers"] = bj::object();
  auto text = runScriptProcess(script, foundation::jsonText(config), options);
  if (!text) return text.error();
  auto value = foundation::parseJson(*text);
  if (!value) return value.error();
  if (!value->is_object()) return krav::Error::New("main returned a value that is not an object");
  return std::move(value->get_object());
}

krav::Result<std::string> scriptFilePath(foundation::AppPaths& paths, const foundation::Script& script) {
  return paths.scriptPath(script.id);
}

// An unusable path also gives none, while an existing empty file gives an empty string.
std::optional<std::string> readScriptContent(foundation::AppPaths& paths, const foundation::Script& script) {
  auto path = scriptFilePath(paths, script);
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::function<std::optional<std::string>(const foundation::Script&)> scriptReader(foundation::AppPaths& paths) {
  // Holds a reference, so `paths` must outlive the returned function.
  return [&paths](const foundation::Script& script) { return readScriptContent(paths, script); };
}

krav::Result<foundation::Script> saveScript(foundation::AppPaths& paths, const foundation::Script& script,
                                            const std::string& text) {
  auto path = scriptFilePath(paths, script);
  if (!path) return path.error();
  if (auto st = writeFileAtomically(*path, text); !st) return st.error();
  // The given script is unchanged; the caller has to store the returned copy for the new time to
  // last.
  return script.with(&foundation::Script::lastUpdateTime, foundation::DateTime::now());
}

krav::Status deleteScriptFile(foundation::AppPaths& paths, std::int64_t id) {
  auto path = paths.scriptPath(id);
  if (!path) return path.error();
  std::error_code ec;
  // Removing a file that is not there sets no error, so a repeated delete succeeds.
  fs::remove(*path, ec);
  if (ec) return krav::Error::New("delete " + *path + ": " + ec.message());
  return {};
}

}  // namespace tarvix::profiles
