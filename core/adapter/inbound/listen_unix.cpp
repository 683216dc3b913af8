// Unix-domain stream sockets for the inbound side, and the named-pipe
// stand-in of this platform: an owner-only socket at one fixed path per
// pipe name.
#include "adapter/inbound/listen.hpp"

#include "common/runtime.hpp"
#include "net/socket/fd_guard.hpp"
#include "net/socket/socket_core.hpp"

#include <boost/asio/local/stream_protocol.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace krav::adapter::inbound {

namespace {

using local = boost::asio::local::stream_protocol;
using net::socket::Dir;
using net::socket::SysError;

class UnixAddr final : public Addr {
 public:
  explicit UnixAddr(std::string path) : path_(std::move(path)) {}
  std::string Network() const override { return "unix"; }
  std::string String() const override { return path_; }

 private:
  std::string path_;
};

// A stream over an accepted Unix socket. Read and Write try the system call first and suspend only
// when it would block. Each holds its own reference to the core, which keeps the core alive across
// a suspension even if this object is destroyed and closes it.
class UnixConn final : public StreamConn {
 public:
  UnixConn(local::socket s, AddrPtr addr) : core_(std::make_shared<Core>(std::move(s))), addr_(std::move(addr)) {}
  ~UnixConn() override { core_->Close(); }

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    auto core = core_;
    // Needed because recv with an empty buffer may return 0, which the code below takes for the
    // end of the stream.
    if (b.empty()) co_return size_t{0};
    for (;;) {
      ssize_t n = -1;
      int err = 0;
      if (Error e = core->Try(Dir::Read, [&](int fd) {
            n = ::recv(fd, b.data(), b.size(), 0);
            // errno is saved inside the callback, before later calls can overwrite it.
            err = n < 0 ? errno : 0;
          }))
        co_return Fail("read", e);
      if (n > 0) co_return static_cast<size_t>(n);
      if (n == 0) co_return ErrEof();
      if (err == EINTR) continue;
      if (!net::socket::WouldBlock(err)) co_return Fail("read", SysError(err));
      // Readiness is only a hint, so after the wait the loop calls recv again and may come back
      // here.
      if (Error e = co_await core->WaitReady(Dir::Read)) co_return Fail("read", e);
    }
  }

  // Sends the whole buffer or fails. If send takes 6 of 10 bytes, done becomes 6 and the next
  // round sends 4 from offset 6. On an error the count already sent is not reported.
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    auto core = core_;
    size_t done = 0;
    while (done < b.size()) {
      ssize_t n = -1;
      int err = 0;
      if (Error e = core->Try(Dir::Write, [&](int fd) {
            // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE
            // would by default end the process.
            n = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
            err = n < 0 ? errno : 0;
          }))
        co_return Fail("write", e);
      if (n >= 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (err == EINTR) continue;
      if (!net::socket::WouldBlock(err)) co_return Fail("write", SysError(err));
      if (Error e = co_await core->WaitReady(Dir::Write)) co_return Fail("write", e);
    }
    co_return done;
  }

  Error Close() override { return core_->Close(); }
  // Ends only the sending half: the peer reads the end of the stream while this side can still
  // receive.
  Error CloseWrite() override {
    return core_->Control([](local::socket& s) {
      boost::system::error_code ec;
      s.shutdown(local::socket::shutdown_send, ec);
      return ec ? SysError(ec) : Error();
    });
  }
  AddrPtr LocalAddr() const override { return addr_; }
  // Both ends report the listener's path, because Accept does not ask for the peer's address.
  AddrPtr RemoteAddr() const override { return addr_; }
  Error SetDeadline(TimePoint t) override {
    if (Error e = core_->SetDeadline(Dir::Read, t)) return e;
    return core_->SetDeadline(Dir::Write, t);
  }
  Error SetReadDeadline(TimePoint t) override { return core_->SetDeadline(Dir::Read, t); }
  Error SetWriteDeadline(TimePoint t) override { return core_->SetDeadline(Dir::Write, t); }

 private:
  using Core = net::socket::SocketCore<local::socket>;
  Error Fail(const char* op, const Error& cause) const {
    return wrapf(cause, "{} unix {}: {}", op, addr_->String(), cause);
  }
  std::shared_ptr<Core> core_;
  AddrPtr addr_;
};

// Accepts Unix connections and gives each of them the same shared address object. Nothing in this
// class removes the socket file, so it can outlive the listener and make a later bind to the path
// fail; RemoveStaleSocket clears it.
class UnixListener final : public StreamListener {
 public:
  UnixListener(local::acceptor a, std::string path)
      : core_(std::make_shared<Core>(std::move(a))), addr_(std::make_shared<UnixAddr>(std::move(path))) {}
  ~UnixListener() override { Close(); }

  awaitable<Result<StreamConnPtr>> Accept() override {
    auto core = core_;
    for (;;) {
      int fd = -1;
      int err = 0;
      if (Error e = core->Try(Dir::Read, [&](int lfd) {
            // The flags apply as the socket is created, so no child process can inherit it in
            // between, and it is non-blocking as the read and write loops require.
            fd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            err = fd < 0 ? errno : 0;
          }))
        co_return e;
      if (fd >= 0) {
        local::socket s(runtime::IoContext());
        boost::system::error_code ec;
        s.assign(local(), fd, ec);
        // A failed assign has not taken over fd, so it must be closed by hand.
        if (ec) {
          ::close(fd);
          co_return SysError(ec);
        }
        co_return StreamConnPtr(std::make_shared<UnixConn>(std::move(s), addr_));
      }
      // ECONNABORTED means that one client left before it was accepted; the listener itself still
      // works, so the loop goes on.
      if (err == EINTR || err == ECONNABORTED) continue;
      if (!net::socket::WouldBlock(err)) co_return wrapf(SysError(err), "accept unix {}: {}", addr_->String(), SysError(err));
      if (Error e = co_await core->WaitReady(Dir::Read)) co_return e;
    }
  }
  Error Close() override { return core_->Close(); }
  AddrPtr Addr() const override { return addr_; }

 private:
  using Core = net::socket::SocketCore<local::acceptor>;
  std::shared_ptr<Core> core_;
  AddrPtr addr_;
};

}  // namespace

// The path must be free: bind fails when any file exists there, even a socket left by an ended
// process. This function removes nothing itself; ListenNamedPipe calls RemoveStaleSocket first.
Result<StreamListenerPtr> ListenUnix(const std::string& path, unsigned mode) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Keeps one byte for the final zero, which the zeroed sa supplies. With the 108-byte sun_path of
  // Linux the longest path is 107 bytes.
  if (path.empty() || path.size() >= sizeof sa.sun_path) return errorf("listen unix {}: invalid address", path);
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    Error e = SysError(errno);
    return wrapf(e, "listen unix {}: socket: {}", path, e);
  }
  net::socket::FdGuard guard(fd);
  // The socket file is made with the final mode: no moment at which another
  // user could connect.
  (void)::fchmod(fd, mode);
  // For mode 0600 the mask is 0177, so bind creates the file without any group or other bits. The
  // mask belongs to the whole process, which is why the old one is put back right after bind.
  mode_t old = ::umask(static_cast<mode_t>(~mode & 0777));
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int bindErr = errno;
  ::umask(old);
  if (rc != 0) {
    Error e = SysError(bindErr);
    return wrapf(e, "listen unix {}: bind: {}", path, e);
  }
  (void)::chmod(path.c_str(), mode);
  if (::listen(fd, SOMAXCONN) != 0) {
    Error e = SysError(errno);
    return wrapf(e, "listen unix {}: listen: {}", path, e);
  }
  local::acceptor acceptor(runtime::IoContext());
  boost::system::error_code ec;
  acceptor.assign(local(), fd, ec);
  if (ec) return SysError(ec);
  // The acceptor owns the descriptor now; without the release it would be closed twice.
  guard.release();
  return StreamListenerPtr(std::make_shared<UnixListener>(std::move(acceptor), path));
}

// A path that lstat cannot read counts as nothing to remove. lstat does not follow links, so a
// symbolic link to a socket is reported and left in place.
Status RemoveStaleSocket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (!S_ISSOCK(st.st_mode)) return errorf("{} exists and is not a socket", path);
  if (::unlink(path.c_str()) != 0) return SysError(errno);
  return {};
}

// With TMPDIR unset and user id 1000, "\\.\pipe\my pipe" gives "/tmp/krav-pipes-1000/my_pipe".
// Replaced characters all become "_", so "my pipe" and "my_pipe" share one path.
std::string NamedPipePath(const std::string& name) {
  constexpr std::string_view prefix = "\\\\.\\pipe\\";
  std::string_view rest = name;
  if (rest.substr(0, prefix.size()) == prefix) rest.remove_prefix(prefix.size());
  std::string file;
  for (char c : rest) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '.';
    file.push_back(plain ? c : '_');
  }
  // "." and ".." would name the folder itself or its parent, and an empty name no file at all;
  // they become "_.", "_.." and "_".
  if (file.empty() || file == "." || file == "..") file = "_" + file;
  const char* tmp = ::getenv("TMPDIR");
  std::string dir = (tmp && *tmp ? std::string(tmp) : std::string("/tmp")) + "/krav-pipes-" + std::to_string(::getuid());
  return dir + "/" + file;
}

Result<StreamListenerPtr> ListenNamedPipe(const std::string& name) {
  std::string path = NamedPipePath(name);
  std::string dir = std::filesystem::path(path).parent_path().string();
  // An existing folder is normal after an earlier run; the check below decides whether it may be
  // used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    Error e = SysError(errno);
    return wrapf(e, "listen pipe {}: {}", name, e);
  }
  // The folder must be ours and closed to others: a folder someone else
  // made could hand our clients to their socket.
  struct stat st {};
  // lstat refuses a symbolic link even when it points to a good folder. Any group or other bit is
  // enough to fail: 0755 & 077 is 055.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return errorf("listen pipe {}: {} is not a private folder", name, dir);
  if (auto st2 = RemoveStaleSocket(path); !st2.ok()) return wrapf(st2.error(), "listen pipe {}: {}", name, st2.error());
  return ListenUnix(path, 0600);
}

}  // namespace krav::adapter::inbound
