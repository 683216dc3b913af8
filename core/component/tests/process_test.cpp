// The process lookup: the Windows table search over synthetic tables, the
// /proc/net parser over a synthetic text, and the Linux lookup over real
// loopback sockets of this test process.
#include "component/process/process.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <vector>

namespace krav::component::process {
namespace {

using Table = std::vector<uint8_t>;

// Stores the low byte first, as the Windows tables hold their numbers: 13 becomes 0d 00 00 00. The
// caller must have made the table large enough.
void PutLE32(Table& t, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) t[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Rows of the searcher's layout: (state, address bytes, port, pid).
struct Row {
  // Used only where the searcher has a state column; MakeTable ignores it for the UDP layouts, so
  // those rows just pass 0.
  uint32_t state;
  std::vector<uint8_t> ip;
  // Held in host order here; MakeTable turns it into network order.
  uint16_t port;
  uint32_t pid;
};

// Builds a table as a 4-byte row count followed by rows of itemSize bytes, with each column at the
// offset the searcher names. The default count of ~0u means the real number of rows; any other
// value goes into the header as it is, so a test can claim more rows than there are.
Table MakeTable(const Searcher& s, const std::vector<Row>& rows, uint32_t count = ~0u) {
  Table t(4 + rows.size() * s.itemSize, 0);
  PutLE32(t, 0, count == ~0u ? static_cast<uint32_t>(rows.size()) : count);
  for (size_t i = 0; i < rows.size(); ++i) {
    size_t at = 4 + i * s.itemSize;
    if (s.tcpState >= 0) PutLE32(t, at + s.tcpState, rows[i].state);
    std::copy(rows[i].ip.begin(), rows[i].ip.end(), t.begin() + static_cast<ptrdiff_t>(at + s.ip));
    // The port goes in high byte first, unlike the other numbers: 50000 is 0xC350 and is stored as
    // C3 50.
    t[at + s.port] = static_cast<uint8_t>(rows[i].port >> 8);
    t[at + s.port + 1] = static_cast<uint8_t>(rows[i].port);
    PutLE32(t, at + s.pid, rows[i].pid);
  }
  return t;
}

const std::vector<uint8_t> kLo4{127, 0, 0, 1};
const std::vector<uint8_t> kAny4{0, 0, 0, 0};
// Builds the IPv4-mapped form ::ffff:a.b.c.d: ten zero bytes, two of 0xff, then the four address
// bytes.
std::vector<uint8_t> Mapped(std::vector<uint8_t> v4) {
  std::vector<uint8_t> v(16, 0);
  v[10] = v[11] = 0xff;
  std::copy(v4.begin(), v4.end(), v.begin() + 12);
  return v;
}

TEST(ProcessTables, SearchFindsTheOwningRow) {
  const IpAddr lo = IpAddr::V4(127, 0, 0, 1);
  // TCP: only established rows; the port must match.
  auto tcp = MakeTable(kTCP4Searcher, {{2, kLo4, 50000, 11}, {5, kLo4, 50001, 12}, {5, kLo4, 50000, 13}});
  EXPECT_EQ(*Search(kTCP4Searcher, tcp, lo, 50000), 13u);
  EXPECT_EQ(Search(kTCP4Searcher, tcp, lo, 50002).error().Message(), "process not found");
  EXPECT_FALSE(Search(kTCP4Searcher, tcp, IpAddr::V4(10, 0, 0, 1), 50001).ok());
  // UDP: a socket bound to every address matches any local address.
  auto udp = MakeTable(kUDP4Searcher, {{0, kAny4, 5353, 21}, {0, kLo4, 53, 22}});
  EXPECT_EQ(*Search(kUDP4Searcher, udp, IpAddr::V4(192, 168, 1, 9), 5353), 21u);
  EXPECT_EQ(*Search(kUDP4Searcher, udp, lo, 53), 22u);
  // IPv6 rows, an IPv4-mapped one among them.
  auto tcp6 = MakeTable(kTCP6Searcher, {{5, Mapped(kLo4), 443, 31}, {5, std::vector<uint8_t>(16, 0), 444, 32}});
  // The caller passes a plain IPv4 address, and the search has to see it as equal to the mapped
  // address in the IPv6 row.
  EXPECT_EQ(*Search(kTCP6Searcher, tcp6, lo, 443), 31u);
  auto udp6 = MakeTable(kUDP6Searcher, {{0, std::vector<uint8_t>(16, 0), 444, 41}});
  EXPECT_EQ(*Search(kUDP6Searcher, udp6, *IpAddr::Parse("::1"), 444), 41u);
  // A row count beyond the bytes, or no table at all, reads nothing more.
  auto lying = MakeTable(kTCP4Searcher, {{5, kLo4, 1, 51}}, 1000000);
  // The header claims a million rows and only one is there. Looking for a port that is absent
  // forces the scan past that row, where it has to stop at the end of the bytes; the next line
  // shows that the real row is still found.
  EXPECT_FALSE(Search(kTCP4Searcher, lying, lo, 2).ok());
  EXPECT_EQ(*Search(kTCP4Searcher, lying, lo, 1), 51u);
  // Two bytes cannot even hold the row count, which has to give an error and not a read beyond the
  // table.
  EXPECT_FALSE(Search(kTCP4Searcher, Table{1, 0}, lo, 1).ok());
}

TEST(ProcessTables, GrowingTablesAreAskedForABoundedNumberOfTimes) {
  // The table grows by a row between the size answer and the next request.
  uint32_t needed = 100;
  int calls = 0;
  // Each refusal raises the need first and then reports the old value: the first answer says 100
  // when 124 is already required, the next says 124 when it is 148. A caller that allocates just
  // what it was told never catches up.
  auto growing = [&](uint8_t*, uint32_t* size) -> uint32_t {
    ++calls;
    if (*size >= needed) return 0;
    needed += 24;
    *size = needed - 24;
    // 122 is the Windows code for a buffer that is too small, the answer that makes the caller try
    // again with the reported size.
    return 122;
  };
  auto r = GetTransportTable(growing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "syscall error: 122");
  // Without a limit this source would keep the caller looping for ever; the last error is what
  // comes back once the attempts are used up.
  EXPECT_EQ(calls, kTableAttempts);

  // One growth, then it fits.
  calls = 0;
  // The usual course: the first call learns the size, 28 bytes, and the second one fills a buffer
  // of that size.
  auto once = [&](uint8_t* buf, uint32_t* size) -> uint32_t {
    ++calls;
    if (*size < 28) {
      *size = 28;
      return 122;
    }
    std::memset(buf, 7, 28);
    return 0;
  };
  auto t = GetTransportTable(once);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(t->size(), 28u);
  EXPECT_EQ(GetTransportTable([](uint8_t*, uint32_t*) -> uint32_t { return 87; }).error().Message(),
            "syscall error: 87");
}

TEST(ProcessTables, ProcNetRows) {
  const std::string text =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:C350 0100007F:1F90 06 00000000:00000000 00:00000000 00000000  1000        0 0 1 0\n"
      "   1: 0100007F:C350 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1001        0 4242 1 0\n"
      "   2: 00000000:14E9 00000000:0000 07 00000000:00000000 00:00000000 00000000   104        0 777 2 0\n"
      "   3: garbage\n";
  // Row 0 has the same two ends but state 06 and inode 0, so the search has to go on to row 1.
  auto tcp = SearchProcNet(text, true, IpAddr::V4(127, 0, 0, 1), 50000);
  ASSERT_TRUE(tcp.has_value());
  EXPECT_EQ(tcp->Inode, 4242u);
  EXPECT_EQ(tcp->Uid, 1001u);
  // Another program's socket may share the local end: the remote end decides.
  const std::string shared = text +
      "   4: 0100007F:C350 0100007F:0050 01 00000000:00000000 00:00000000 00000000     0        0 5151 1 0\n";
  // The added row has remote port 0050, which is 80, and the same local end as row 1. Only the
  // peer can choose between inodes 5151 and 4242.
  EXPECT_EQ(SearchProcNet(shared, true, IpAddr::V4(127, 0, 0, 1), 50000, Peer{IpAddr::V4(127, 0, 0, 1), 80})->Inode,
            5151u);
  EXPECT_EQ(SearchProcNet(shared, true, IpAddr::V4(127, 0, 0, 1), 50000, Peer{IpAddr::V4(127, 0, 0, 1), 8080})->Inode,
            4242u);
  // No row goes to port 81. A given peer that matches nothing yields no result, and the search
  // does not fall back to the local end alone.
  EXPECT_FALSE(SearchProcNet(shared, true, IpAddr::V4(127, 0, 0, 1), 50000, Peer{IpAddr::V4(127, 0, 0, 1), 81}));
  // An unconnected UDP socket matches any peer.
  EXPECT_EQ(SearchProcNet(text, false, IpAddr::V4(10, 1, 2, 3), 5353, Peer{IpAddr::V4(127, 0, 0, 1), 7890})->Inode,
            777u);
  auto udp = SearchProcNet(text, false, IpAddr::V4(10, 1, 2, 3), 5353);
  ASSERT_TRUE(udp.has_value());
  EXPECT_EQ(udp->Inode, 777u);
  EXPECT_FALSE(SearchProcNet(text, true, IpAddr::V4(10, 1, 2, 3), 5353).has_value());
  // An IPv6 address is printed as four 32-bit words, each with its bytes swapped on a
  // little-endian machine. The final 1 of ::1 therefore shows up as 01000000 in the last word;
  // 01BB is port 443.
  const std::string six =
      "  sl  local_address                         remote_address                        st\n"
      "   0: 00000000000000000000000001000000:01BB 00000000000000000000000001000000:1F90 01 0:0 0:0 0 1000 0 99 1\n";
  auto v6 = SearchProcNet(six, true, *IpAddr::Parse("::1"), 443);
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->Inode, 99u);
}

// A loopback socket of this process.
struct Sock {
  int fd = -1;
  // Closing here also covers the early returns of the ASSERT macros. The sockets must stay open
  // until the lookups are done, as a closed one leaves the kernel's tables.
  ~Sock() {
    if (fd >= 0) ::close(fd);
  }
};

// Works for either family because sockaddr_storage is large enough for both; the family the kernel
// fills in decides how the port is read. The result is in host order.
uint16_t LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// A connected client socket of the family; listener and client both kept.
bool Connect(int family, Sock& listener, Sock& client, Sock& accepted) {
  listener.fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  // The port is left at 0, so the kernel picks one. The getsockname call below writes it into the
  // same structure, which then serves as the address to connect to.
  if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listener.fd, 4) != 0) return false;
  ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&ss), &len);
  client.fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The kernel completes the connection through the listen backlog, so connect returns before
  // accept is called and one thread can play both sides.
  if (::connect(client.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return false;
  accepted.fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  return accepted.fd >= 0;
}

std::string SelfExe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

TEST(ProcessLookup, FindsThisProcessBehindItsLoopbackSockets) {
  Sock l4, c4, a4;
  ASSERT_TRUE(Connect(AF_INET, l4, c4, a4));
  const IpAddr lo = IpAddr::V4(127, 0, 0, 1);
  for (Source source : {Source::SockDiag, Source::ProcNet}) {
    auto s = FindSocket(source, true, 4, lo, LocalPort(c4.fd));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ(s->Uid, ::getuid());
    EXPECT_NE(s->Inode, 0u);
  }
  // Two sockets share one local port towards two listeners; the listener
  // the client reached tells them apart.
  {
    Sock la, lb, ca, cb;
    // Starts at 0, so the first client gets a port from the kernel. Its number is stored here and
    // the second client binds to that same port.
    uint16_t shared = 0;
    std::array<uint16_t, 2> ports{};
    for (Sock* l : {&la, &lb}) {
      l->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::bind(l->fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ASSERT_EQ(::listen(l->fd, 4), 0);
    }
    ports = {LocalPort(la.fd), LocalPort(lb.fd)};
    Sock* clients[] = {&ca, &cb};
    for (int i = 0; i < 2; ++i) {
      // Both clients need SO_REUSEADDR before they bind; without it the second bind to the shared
      // port would fail as already in use.
      int one = 1;
      clients[i]->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ::setsockopt(clients[i]->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in self{};
      self.sin_family = AF_INET;
      self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      self.sin_port = htons(shared);
      ASSERT_EQ(::bind(clients[i]->fd, reinterpret_cast<sockaddr*>(&self), sizeof self), 0);
      shared = LocalPort(clients[i]->fd);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(ports[i]);
      // Two connections may share a local end only if their remote ends differ, which is why each
      // client goes to its own listener.
      ASSERT_EQ(::connect(clients[i]->fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    }
    for (Source source : {Source::SockDiag, Source::ProcNet}) {
      for (int i = 0; i < 2; ++i) {
        // fstat on a socket gives the inode number that the kernel also lists for it, so the
        // lookup can be checked against the exact socket and not just its port.
        struct stat st {};
        ::fstat(clients[i]->fd, &st);
        auto s = FindSocket(source, true, 4, lo, shared, Peer{lo, ports[i]});
        ASSERT_TRUE(s.ok()) << s.error().Message();
        EXPECT_EQ(s->Inode, st.st_ino);
      }
    }
  }
  // Goes the whole way from the address to the program: the socket must be found and then traced
  // to the process that holds it, which here is the test itself.
  auto owner = FindProcessName("tcp", lo, LocalPort(c4.fd), Peer{lo, LocalPort(l4.fd)});
  ASSERT_TRUE(owner.ok()) << owner.error().Message();
  EXPECT_EQ(owner->Path, SelfExe());
  EXPECT_EQ(owner->Uid, ::getuid());

  // A client on [::1] is found in the IPv6 table.
  Sock l6, c6, a6;
  ASSERT_TRUE(Connect(AF_INET6, l6, c6, a6));
  const IpAddr lo6 = *IpAddr::Parse("::1");
  for (Source source : {Source::SockDiag, Source::ProcNet})
    EXPECT_TRUE(FindSocket(source, true, 6, lo6, LocalPort(c6.fd)).ok());
  // The same address and port are asked for in the IPv4 table, where an IPv6 socket must not turn
  // up.
  EXPECT_FALSE(FindSocket(Source::ProcNet, true, 4, lo6, LocalPort(c6.fd)).ok());
  EXPECT_EQ(FindProcessName("tcp", lo6, LocalPort(c6.fd))->Path, SelfExe());

  // A UDP socket bound to 0.0.0.0 matches a packet from a loopback address.
  Sock u;
  u.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ASSERT_EQ(::bind(u.fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  for (Source source : {Source::SockDiag, Source::ProcNet})
    EXPECT_TRUE(FindSocket(source, false, 4, lo, LocalPort(u.fd)).ok());
  EXPECT_EQ(FindProcessName("udp", lo, LocalPort(u.fd))->Path, SelfExe());

  // Only the network name is wrong here, and it has to be refused as such and not reported as a
  // process that was not found.
  EXPECT_EQ(FindProcessName("sctp", lo, 1).error().Message(), "invalid network");
  EXPECT_EQ(FindPackageName(Metadata{}).error().Message(), "not support on this platform");
}

}  // namespace
}  // namespace krav::component::process
