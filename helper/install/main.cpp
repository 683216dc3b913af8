// helper-install: puts the helper service in place on Linux. The app runs
// it elevated (pkexec) with one argument vector:
//
//   helper-install --source <folder> [--end-pid <pid>]...
//                  [--root <folder>] [--systemctl <program>]
//
// It copies `helper` and `KravCore` from the source folder into
// <root>/opt/tarvix (a folder only its owner may write), writes the unit
// <root>/etc/systemd/system/KravHelperService.service, reloads the service
// manager and enables and starts the service (restarts it when the unit
// was there before). A pid given with --end-pid is ended only when that
// process runs one of our helper programs; any other holder of the helper's
// port is left alone. --root and --systemctl let tests install into a
// temporary root with a stand-in service manager.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kUnitName = "KravHelperService.service";
constexpr const char* kFiles[] = {"helper", "KravCore"};

struct Options {
  fs::path source;
  fs::path root = "/";
  std::string systemctl;
  std::vector<long> endPids;
};

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "helper-install: %s\n", text.c_str());
  std::exit(1);
}

void say(const std::string& text) { std::printf("helper-install: %s\n", text.c_str()); }

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail("missing value of " + a);
      return argv[++i];
    };
    if (a == "--source") o.source = value();
    else if (a == "--root") o.root = value();
    else if (a == "--systemctl") o.systemctl = value();
    else if (a == "--end-pid") {
      std::string v = value();
      char* end = nullptr;
      long pid = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || pid <= 1) fail("not a process id: " + v);
      o.endPids.push_back(pid);
    } else {
      fail("unknown argument " + a);
    }
  }
  if (o.source.empty()) fail("--source is required");
  if (!o.root.is_absolute() || !o.source.is_absolute()) fail("--root and --source must be absolute");
  if (o.systemctl.empty()) o.systemctl = fs::exists("/bin/systemctl") ? "/bin/systemctl" : "/usr/bin/systemctl";
  return o;
}

// Owned by us (root when elevated) and writable by nobody else: whoever
// could write here could replace what the service runs.
void checkGuarded(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) fail("cannot inspect " + p.string() + ": " + std::strerror(errno));
  if (S_ISLNK(st.st_mode)) fail(p.string() + " is a symbolic link");
  if (st.st_uid != ::geteuid() && st.st_uid != 0) fail(p.string() + " is owned by another user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) fail(p.string() + " is writable by others");
}

void makeGuardedFolder(const fs::path& root, const fs::path& folder) {
  std::error_code ec;
  fs::path at = root;
  for (const auto& part : folder.lexically_relative(root)) {
    at /= part;
    if (!fs::exists(at, ec)) {
      if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) fail("cannot create " + at.string());
    }
    checkGuarded(at);
  }
}

// Through a temporary file in the target's folder and a rename, so the
// service never starts a half-written program.
void installFile(const fs::path& from, const fs::path& to, mode_t mode) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) fail("cannot read " + from.string());
  fs::path temp = to;
  temp += ".new." + std::to_string(::getpid());
  int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) fail("cannot create " + temp.string());
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) fail("read " + from.string());
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        ::unlink(temp.c_str());
        fail("write " + temp.string());
      }
      off += w;
    }
  }
  ::close(in);
  if (::geteuid() == 0 && ::fchown(out, 0, 0) != 0) fail("chown " + temp.string());
  if (::fchmod(out, mode) != 0 || ::fsync(out) != 0 || ::close(out) != 0) fail("finish " + temp.string());
  if (::rename(temp.c_str(), to.c_str()) != 0) {
    ::unlink(temp.c_str());
    fail("rename " + temp.string());
  }
}

void writeText(const fs::path& to, const std::string& text) {
  fs::path temp = to;
  temp += ".new." + std::to_string(::getpid());
  {
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) fail("cannot create " + temp.string());
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fchmod(fd, 0644) != 0 ||
        ::fsync(fd) != 0 || ::close(fd) != 0)
      fail("write " + temp.string());
  }
  if (::rename(temp.c_str(), to.c_str()) != 0) fail("rename " + temp.string());
}

std::string unitText(const fs::path& helper) {
  return "[Unit]\n"
         "Description=Tarvix helper service (KravHelperService)\n"
         "After=network.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" + helper.string() + "\n"
         "KillMode=mixed\n"
         "KillSignal=SIGTERM\n"
         "TimeoutStopSec=12\n"
         "Restart=on-failure\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

int run(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    std::_Exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::optional<fs::path> exeOf(long pid) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

bool alive(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

// Only a process running one of our helper programs is ended.
void endIfOurs(long pid, const std::vector<fs::path>& ours) {
  auto exe = exeOf(pid);
  bool match = false;
  for (const auto& p : ours) {
    std::error_code ec;
    if (exe && fs::equivalent(*exe, p, ec)) match = true;
  }
  if (!match) {
    say("pid " + std::to_string(pid) + " (" + (exe ? exe->string() : std::string("?")) +
        ") is not our helper; left alone");
    return;
  }
  ::kill(static_cast<pid_t>(pid), SIGTERM);
  for (int i = 0; i < 50 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (alive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  say("ended our helper pid " + std::to_string(pid));
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  const fs::path dest = o.root / "opt/tarvix";
  const fs::path unitDir = o.root / "etc/systemd/system";
  for (const char* name : kFiles)
    if (!fs::is_regular_file(o.source / name)) fail("missing " + (o.source / name).string());

  std::vector<fs::path> ours{dest / "helper", o.source / "helper"};
  for (long pid : o.endPids) endIfOurs(pid, ours);

  makeGuardedFolder(o.root, dest);
  for (const char* name : kFiles) installFile(o.source / name, dest / name, 0755);
  makeGuardedFolder(o.root, unitDir);
  const fs::path unit = unitDir / kUnitName;
  const bool present = fs::exists(unit);
  writeText(unit, unitText(dest / "helper"));
  say("installed " + dest.string() + " and " + unit.string());

  if (run({o.systemctl, "daemon-reload"}) != 0) fail("daemon-reload failed");
  if (run({o.systemctl, "enable", "--now", kUnitName}) != 0) fail("enable --now failed");
  if (present && run({o.systemctl, "restart", kUnitName}) != 0) fail("restart failed");
  return 0;
}
