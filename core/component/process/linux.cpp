// The Linux process lookup: sockets from sock_diag or /proc/net, owners from
// /proc.
#include "component/process/process.hpp"
#include "common/hex.hpp"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

namespace krav::component::process {

namespace {

Error Fixed(const char* text) { return Error::New(text); }

// Closes the descriptor on every way out of the scope that holds it. Use it in place: a copy would
// close the same descriptor a second time.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool Matches(bool tcp, const IpAddr& local, const IpAddr& want) {
  IpAddr a = local.Unmap();
  return a == want || (!tcp && a.IsUnspecified());
}

// Whether the row's remote end is the peer (UDP rows may be unconnected).
bool PeerMatches(bool tcp, const IpAddr& remote, uint16_t remotePort, const std::optional<Peer>& peer) {
  if (!peer) return true;
  IpAddr r = remote.Unmap();
  // Has to come before the port test, which would turn down an unconnected UDP row for its remote
  // port 0.
  if (!tcp && r.IsUnspecified() && remotePort == 0) return true;
  if (remotePort != peer->Port) return false;
  // The ports are equal by now, so an unspecified peer address waives the address test only.
  return peer->IP.Unmap().IsUnspecified() || r == peer->IP.Unmap();
}

// sock_diag: a dump of the family's sockets with that local port, filtered
// by the kernel.
Result<Socket> FindBySockDiag(bool tcp, int family, const IpAddr& want, uint16_t port,
                              const std::optional<Peer>& peer) {
  // A failure here, as with the other sock_diag errors, is not ErrNotFound, and that difference is
  // what sends FindProcessName on to /proc/net.
  Fd s{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (s.fd < 0) return errorf("sock_diag: {}", std::strerror(errno));

  // The kernel reads one contiguous message, so header, request, attribute and filter must stay in
  // this order with no padding between them.
  struct Request {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
    nlattr attr;
    inet_diag_bc_op ops[4];
  } r{};
  // Four ops of 4 bytes make 16. The test at offset 0 moves on by 8 when it passes and by 20 when
  // it fails; the one at offset 8 moves by 8 to 16, the exact end, which accepts, or by 12 to 20.
  // Landing 4 bytes past the end is what rejects a socket, so the jumps must change with the
  // number of ops.
  constexpr uint16_t kBcLen = sizeof r.ops;
  r.nlh.nlmsg_len = sizeof r;
  r.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  r.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  r.nlh.nlmsg_seq = 1;
  r.req.sdiag_family = static_cast<uint8_t>(family == 6 ? AF_INET6 : AF_INET);
  r.req.sdiag_protocol = static_cast<uint8_t>(tcp ? IPPROTO_TCP : IPPROTO_UDP);
  // A mask with one bit per state. UDP asks for all of them, since its sockets may be connected or
  // not.
  r.req.idiag_states = tcp ? (1u << TCP_ESTABLISHED) : ~0u;
  r.attr.nla_len = sizeof r.attr + kBcLen;
  r.attr.nla_type = INET_DIAG_REQ_BYTECODE;
  // sport >= port and sport <= port; a failed test jumps past the end.
  r.ops[0] = {INET_DIAG_BC_S_GE, 8, static_cast<unsigned short>(kBcLen + 4)};
  // Holds the operand of the test before it: the port is read from the third field, in host byte
  // order.
  r.ops[1] = {0, 0, port};
  r.ops[2] = {INET_DIAG_BC_S_LE, 8, static_cast<unsigned short>(kBcLen - 8 + 4)};
  r.ops[3] = {0, 0, port};

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(s.fd, &r, sizeof r, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return errorf("sock_diag: {}", std::strerror(errno));

  // Static storage keeps 32 KiB off the stack, one buffer per thread lets lookups run in parallel,
  // and the alignment allows the cast to nlmsghdr below.
  alignas(nlmsghdr) static thread_local std::array<uint8_t, 32768> buf;
  std::optional<Socket> found;
  for (;;) {
    ssize_t n = ::recv(s.fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errorf("sock_diag: {}", std::strerror(errno));
    }
    if (n == 0) break;
    int left = static_cast<int>(n);
    // One read can carry several messages; NLMSG_NEXT steps to the next and lowers left by what it
    // passed.
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        if (found) return *found;
        return ErrNotFound();
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        // Netlink reports errors as negative errno values, hence the sign change.
        return errorf("sock_diag: {}", std::strerror(-e->error));
      }
      // The first match wins. The length test comes before the cast, so a message too short for an
      // inet_diag_msg is not read as one.
      if (found || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      if (ntohs(m->id.idiag_sport) != port) continue;
      // The address field has room for 16 bytes in network order; an IPv4 address fills the first
      // 4.
      IpAddr local = IpAddr::FromBytes(reinterpret_cast<const uint8_t*>(m->id.idiag_src), family == 6 ? 16 : 4);
      if (!Matches(tcp, local, want)) continue;
      IpAddr remote = IpAddr::FromBytes(reinterpret_cast<const uint8_t*>(m->id.idiag_dst), family == 6 ? 16 : 4);
      if (!PeerMatches(tcp, remote, ntohs(m->id.idiag_dport), peer)) continue;
      found = Socket{local, port, m->idiag_uid, m->idiag_inode};
      // Keep reading to the end of the dump so the socket is drained.
    }
  }
  if (found) return *found;
  return ErrNotFound();
}

Result<std::string> ReadProcFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errorf("open {}: {}", path, std::strerror(errno));
  // Copied through the stream to its end, because /proc files report a size of 0 and cannot be
  // read by size.
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "0100007F:1F90": the address as the kernel prints it (32-bit words in
// host order, which is little-endian here) and the port.
bool ParseEndpoint(std::string_view field, IpAddr& ip, uint16_t& port) {
  auto colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view addr = field.substr(0, colon), p = field.substr(colon + 1);
  if (addr.size() != 8 && addr.size() != 32) return false;
  std::array<uint8_t, 16> bytes{};
  // For "0100007F", b = 0 takes the digits at 6 and 7, "7F", and b = 3 those at 0 and 1, "01",
  // which gives 127.0.0.1. An IPv6 address is four such words, each reversed on its own.
  for (size_t word = 0; word < addr.size() / 8; ++word) {
    for (size_t b = 0; b < 4; ++b) {
      // Byte b of the word in memory is printed as the word's hex digits
      // from the right.
      int hi = HexDigitValue(addr[word * 8 + (3 - b) * 2]), lo = HexDigitValue(addr[word * 8 + (3 - b) * 2 + 1]);
      if (hi < 0 || lo < 0) return false;
      bytes[word * 4 + b] = static_cast<uint8_t>(hi << 4 | lo);
    }
  }
  ip = IpAddr::FromBytes(bytes.data(), addr.size() / 2);
  unsigned v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v, 16);
  // The port must use up the whole field and fit 16 bits: "1F90" gives 8080, while an empty or
  // longer-valued field fails.
  if (ec != std::errc() || end != p.data() + p.size() || v > 0xffff) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

// Succeeds only if the whole text is a number that fits T, so "12a" and "" fail. FindPidOfInode
// relies on this to skip names such as "self".
template <class T>
bool ParseNumber(std::string_view s, T& out, int base = 10) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

// The three errors are allocated once and never freed, so the references stay valid even while
// static objects are destroyed at exit.
const Error& ErrInvalidNetwork() {
  static const Error& e = *new Error(Fixed("invalid network"));
  return e;
}
const Error& ErrNotFound() {
  // The NotFound kind marks a lookup that worked but had no match; FindProcessName tests for this
  // error to choose its next step.
  static const Error& e = *new Error(Error::New("process not found", ErrorKind::NotFound));
  return e;
}
const Error& ErrNotSupported() {
  static const Error& e = *new Error(Fixed("not support on this platform"));
  return e;
}

std::optional<Socket> SearchProcNet(std::string_view table, bool tcp, const IpAddr& ip, uint16_t port,
                                    std::optional<Peer> peer) {
  // Unmapped once here, as Matches expects it.
  const IpAddr want = ip.Unmap();
  size_t pos = table.find('\n');  // the heading line
  while (pos != std::string_view::npos && pos + 1 < table.size()) {
    size_t next = table.find('\n', pos + 1);
    std::string_view line = table.substr(pos + 1, next == std::string_view::npos ? next : next - pos - 1);
    pos = next;
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    std::array<std::string_view, 10> f{};
    size_t count = 0, i = 0;
    while (count < f.size() && i < line.size()) {
      while (i < line.size() && line[i] == ' ') ++i;
      size_t start = i;
      while (i < line.size() && line[i] != ' ') ++i;
      if (i > start) f[count++] = line.substr(start, i - start);
    }
    // Drops blank and cut-off lines, so the fixed indexes below always name filled fields.
    if (count < f.size()) continue;
    IpAddr local;
    uint16_t localPort = 0;
    if (!ParseEndpoint(f[1], local, localPort) || localPort != port) continue;
    // The state is printed in hex, unlike the uid and inode below: "01" is established and "0A"
    // listening.
    unsigned state = 0;
    if (!ParseNumber(f[3], state, 16)) continue;
    if (tcp && state != TCP_ESTABLISHED) continue;
    if (!Matches(tcp, local, want)) continue;
    IpAddr remote;
    uint16_t remotePort = 0;
    if (!ParseEndpoint(f[2], remote, remotePort) || !PeerMatches(tcp, remote, remotePort, peer)) continue;
    Socket s{local, localPort};
    if (!ParseNumber(f[7], s.Uid) || !ParseNumber(f[9], s.Inode)) continue;
    return s;
  }
  return std::nullopt;
}

Result<Socket> FindSocket(Source source, bool tcp, int family, const IpAddr& ip, uint16_t port,
                          std::optional<Peer> peer) {
  // This path needs the address unmapped beforehand; SearchProcNet does that for itself.
  if (source == Source::SockDiag) return FindBySockDiag(tcp, family, ip.Unmap(), port, peer);
  std::string path = std::string("/proc/net/") + (tcp ? "tcp" : "udp") + (family == 6 ? "6" : "");
  auto text = ReadProcFile(path);
  if (!text.ok()) return text.error();
  auto s = SearchProcNet(*text, tcp, ip, port, peer);
  if (!s) return ErrNotFound();
  return *s;
}

// Walks the numeric entries of /proc and compares each descriptor's link with "socket:[inode]".
// When several processes share the socket, the first one listed is returned.
Result<int> FindPidOfInode(uint64_t inode) {
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return errorf("open /proc: {}", std::strerror(errno));
  char link[64];
  while (dirent* e = ::readdir(proc.get())) {
    int pid = 0;
    if (!ParseNumber(std::string_view(e->d_name), pid) || pid <= 0) continue;
    std::string fdDir = "/proc/" + std::string(e->d_name) + "/fd";
    std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir(fdDir.c_str()), ::closedir);
    if (!fds) continue;  // gone, or another user's process
    // Owned by fds and closed with it, so it must not be closed separately.
    int dfd = ::dirfd(fds.get());
    while (dirent* f = ::readdir(fds.get())) {
      if (f->d_name[0] == '.') continue;
      ssize_t n = ::readlinkat(dfd, f->d_name, link, sizeof link);
      // readlinkat adds no terminating zero, so length and bytes are compared. The wanted text is
      // at most 29 characters; a longer link cut at 64 bytes cannot equal it.
      if (n > 0 && static_cast<size_t>(n) == want.size() && std::memcmp(link, want.data(), want.size()) == 0)
        return pid;
    }
  }
  return ErrNotFound();
}

Result<std::string> ExecPathOfPid(int pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/exe";
  std::string out(4096, '\0');
  ssize_t n = ::readlink(path.c_str(), out.data(), out.size());
  if (n < 0) return errorf("readlink {}: {}", path, std::strerror(errno));
  // The link's length replaces the zero fill, as readlink does not terminate the text.
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<Owner> FindProcessName(std::string_view network, const IpAddr& ip, uint16_t port, std::optional<Peer> peer) {
  bool tcp;
  if (network == "tcp") {
    tcp = true;
  } else if (network == "udp") {
    tcp = false;
  } else {
    return ErrInvalidNetwork();
  }
  const IpAddr src = ip.Unmap();
  // An invalid address is looked up as IPv4 first.
  const bool v4 = src.Is4() || !src.IsValid();
  auto find = [&](Source source) {
    auto s = FindSocket(source, tcp, v4 ? 4 : 6, src, port, peer);
    // An IPv4 client may hold a dual-stack socket: its row is an IPv6 one.
    if (!s.ok() && v4 && s.error().Is(ErrNotFound())) s = FindSocket(source, tcp, 6, src, port, peer);
    return s;
  };
  auto s = find(Source::SockDiag);
  // ErrNotFound from sock_diag is final; only a failed query is repeated on the /proc/net tables.
  if (!s.ok() && !s.error().Is(ErrNotFound())) s = find(Source::ProcNet);  // no sock_diag here
  if (!s.ok()) return s.error();
  // The inode is the link between the steps: the socket row gives it, and the process is found by
  // it.
  auto pid = FindPidOfInode(s->Inode);
  if (!pid.ok()) return pid.error();
  auto path = ExecPathOfPid(*pid);
  if (!path.ok()) return path.error();
  return Owner{s->Uid, std::move(*path)};
}

Result<std::string> FindPackageName(const Metadata&) { return ErrNotSupported(); }

}  // namespace krav::component::process
