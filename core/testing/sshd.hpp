// Test support: Debian's OpenSSH server started by the test on a free
// loopback port, with its own sshd_config (OpenSSH's default algorithms),
// host keys and authorized keys in a temporary folder, and a throwaway
// system account that it logs in.
#pragma once

#include "testing/files.hpp"
#include "testing/peer.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace krav::testsupport {

inline constexpr const char* kSshd = "/usr/sbin/sshd";
inline constexpr const char* kSshKeygen = "/usr/bin/ssh-keygen";
inline constexpr const char* kSsh = "/usr/bin/ssh";

// An account made for the test and removed again, one a process (tests
// running side by side would otherwise lock each other's account). An
// account of that name that the test did not make (no test comment) is
// never touched.
class SshTestUser {
 public:
  static std::string Name() { return "kravssh" + std::to_string(::getpid()); }
  static constexpr const char* kComment = "krav ssh test account";
  explicit SshTestUser(const std::string& password) {
    const std::string name = Name();
    if (const passwd* pw = ::getpwnam(name.c_str())) {
      if (pw->pw_gecos == nullptr || std::string(pw->pw_gecos) != kComment) return;
    } else {
      std::string cmd = std::string("useradd -M -N -d /nonexistent -s /bin/sh -c '") + kComment + "' " + name +
                        " >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) return;
    }
    ours_ = true;
    std::string cmd = std::string("echo '") + name + ":" + password + "' | chpasswd >/dev/null 2>&1";
    ok_ = std::system(cmd.c_str()) == 0;
  }
  ~SshTestUser() {
    if (ours_) (void)std::system((std::string("userdel ") + Name() + " >/dev/null 2>&1").c_str());
  }
  SshTestUser(const SshTestUser&) = delete;
  SshTestUser& operator=(const SshTestUser&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ours_ = false, ok_ = false;
};

// The n-th key of a type a test process asks for: made once by ssh-keygen
// for every test process (an RSA 3072 key costs up to a second and a half
// of CPU) and kept in a folder of the temporary directory. Keys differ
// within a process, which is all a test needs (a stranger's key, another
// host key); "" when ssh-keygen fails.
inline std::filesystem::path SharedSshKey(const std::string& type) {
  namespace fs = std::filesystem;
  static std::mutex mu;
  static std::map<std::string, int> taken;
  int n = 0;
  {
    std::lock_guard lock(mu);
    n = taken[type]++;
  }
  std::error_code ec;
  const fs::path store = fs::temp_directory_path() / "krav-test-ssh-keys";
  fs::create_directory(store, ec);
  fs::permissions(store, fs::perms::owner_all, ec);
  const fs::path slot = store / (type + "-" + std::to_string(n));
  if (fs::exists(slot / "key.pub", ec)) return slot / "key";
  // Made in a folder of its own and renamed into place whole: a process
  // beside this one never sees half a pair (when two make the same slot,
  // the second rename fails and that copy goes).
  std::string tmpl = (store / ("new-" + type + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  const fs::path made = tmpl;
  std::string bits = type == "rsa" ? " -b 3072" : type == "ecdsa" ? " -b 256" : "";
  std::string cmd = std::string(kSshKeygen) + " -q -t " + type + bits + " -N '' -f " + (made / "key").string() +
                    " </dev/null >/dev/null 2>&1";
  const bool ok = std::system(cmd.c_str()) == 0;
  if (!ok || ::rename(made.c_str(), slot.c_str()) != 0) fs::remove_all(made, ec);
  return ok && fs::exists(slot / "key.pub", ec) ? slot / "key" : fs::path();
}

// A key pair as ssh-keygen makes it: path and path.pub. type: "ed25519",
// "rsa" (3072 bits) or "ecdsa" (P-256). extra: more arguments ("-m PEM").
// The pair is a shared one (SharedSshKey); the form and passphrase asked
// for are written by ssh-keygen -p, the writer it generates with.
inline bool MakeSshKey(const std::string& path, const std::string& type, const std::string& passphrase = "",
                       const std::string& extra = "") {
  namespace fs = std::filesystem;
  const fs::path shared = SharedSshKey(type);
  if (shared.empty()) return false;
  std::error_code ec;
  fs::copy_file(shared, path, fs::copy_options::overwrite_existing, ec);
  if (ec) return false;
  fs::copy_file(fs::path(shared) += ".pub", path + ".pub", fs::copy_options::overwrite_existing, ec);
  if (ec) return false;
  // ssh-keygen and sshd refuse a private key others may read.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, ec);
  if (ec) return false;
  if (passphrase.empty() && extra.empty()) return true;
  std::string cmd = std::string(kSshKeygen) + " -q -p -P '' -N '" + passphrase + "' " + extra + " -f " + path +
                    " </dev/null >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

class SshServer {
 public:
  TempDir dir{"krav-sshd"};
  PeerProcess process;
  uint16_t port = FreeLoopbackPort();

  SshServer() {
    // sshd reads the authorized keys as the test account.
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    ok_ = MakeSshKey(Path("host_ed25519"), "ed25519") && MakeSshKey(Path("host_rsa"), "rsa");
  }
  ~SshServer() { Stop(); }

  std::string Path(const std::string& name) const { return (dir / name).string(); }
  std::string HostPublicKey(const std::string& name) const { return ReadFile(Path(name + ".pub")); }
  void Authorize(const std::string& publicKeyFile) {
    authorized_ += ReadFile(publicKeyFile);
    WriteFile(Path("authorized_keys"), authorized_);
  }

  // Starts sshd with the host keys named (files in the folder) and more
  // configuration lines.
  bool Run(const std::vector<std::string>& hostKeys = {"host_ed25519", "host_rsa"}, const std::string& extra = "") {
    if (!ok_) return false;
    // The privilege-separation directory sshd insists on.
    (void)std::system("mkdir -p -m 0755 /run/sshd");
    std::string conf = "ListenAddress 127.0.0.1:" + std::to_string(port) + "\n"
                       "PidFile " + Path("sshd.pid") + "\n"
                       "AuthorizedKeysFile " + Path("authorized_keys") + "\n"
                       "StrictModes no\n"
                       "UsePAM no\n"
                       "PasswordAuthentication yes\n"
                       "KbdInteractiveAuthentication no\n"
                       "PubkeyAuthentication yes\n"
                       "PermitRootLogin no\n"
                       "AllowUsers " + SshTestUser::Name() + "\n"
                       "LogLevel DEBUG1\n" + extra;
    for (const auto& k : hostKeys) conf += "HostKey " + Path(k) + "\n";
    WriteFile(Path("sshd_config"), conf);
    return process.Start({kSshd, "-D", "-e", "-f", Path("sshd_config")}, Path("sshd.log")) &&
           process.WaitForPort(port);
  }

  // Stops the server and every session process it forked (they leave its
  // process group, so they are found by their parent).
  void Stop() {
    if (process.Pid() > 0) {
      std::vector<pid_t> sessions = Descendants(process.Pid());
      process.Stop();
      for (pid_t p : sessions) ::kill(p, SIGTERM);
    }
  }

  std::string Log() const { return ReadFile(Path("sshd.log")); }
  // Logins the server accepted so far (one a connection).
  size_t Logins() const {
    std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find("Accepted "); at != std::string::npos; at = log.find("Accepted ", at + 1)) ++n;
    return n;
  }

 private:
  // A process's stat line, or "" once it has gone: a process that ends
  // while its file is read fails the read (a stream would throw).
  static std::string ProcStat(const std::filesystem::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char b[4096];
    ssize_t n = ::read(fd, b, sizeof b);
    ::close(fd);
    return n > 0 ? std::string(b, size_t(n)) : std::string();
  }

  static std::vector<pid_t> Descendants(pid_t root) {
    std::vector<pid_t> out{root};
    for (size_t i = 0; i < out.size(); ++i) {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = ProcStat(e.path() / "stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == out[i])
          out.push_back(pid_t(std::stoi(name)));
      }
    }
    out.erase(out.begin());
    return out;
  }

  bool ok_ = false;
  std::string authorized_;
};

inline bool HaveSshd() { return HaveProgram(kSshd) && HaveProgram(kSshKeygen); }

}  // namespace krav::testsupport
