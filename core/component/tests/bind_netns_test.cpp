#include "component/dialer/bind.hpp"

#include "component/iface/iface.hpp"

#include <gtest/gtest.h>

#include "testing/netns.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef SO_BINDTOIFINDEX
#define SO_BINDTOIFINDEX 62
#endif

namespace krav::component::dialer {
namespace {

IpAddr Ip(std::string_view text) { return *IpAddr::Parse(text); }

using krav::testsupport::AddLink;
using krav::testsupport::RunInNewNetns;
using krav::testsupport::Sh;

// Two dummy interfaces: d0 with 10.0.0.2/24 and 2001:db8::2/64, d1 with
// 10.1.0.2/24.
void SetUpInterfaces() {
  ASSERT_TRUE(Sh("ip link set lo up"));
  ASSERT_TRUE(AddLink("d0"));
  ASSERT_TRUE(Sh("ip addr add 10.0.0.2/24 dev d0"));
  ASSERT_TRUE(Sh("ip addr add 2001:db8::2/64 dev d0 nodad"));
  ASSERT_TRUE(Sh("ip link set d0 up"));
  ASSERT_TRUE(AddLink("d1"));
  ASSERT_TRUE(Sh("ip addr add 10.1.0.2/24 dev d1"));
  ASSERT_TRUE(Sh("ip link set d1 up"));
  iface::FlushCache();
}

int BoundIndex(int fd) {
  int idx = -1;
  socklen_t len = sizeof idx;
  EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &idx, &len), 0) << std::strerror(errno);
  return idx;
}

std::string LocalOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

struct Fd {
  int fd;
  explicit Fd(int family, int type) : fd(::socket(family, type | SOCK_CLOEXEC, 0)) {}
  ~Fd() { if (fd >= 0) ::close(fd); }
};

TEST(Bind, ByIndexForDialsAndListens) {
  KRAV_SKIP_WITHOUT_NETNS();
  std::string why = RunInNewNetns([] {
    SetUpInterfaces();
    const int d0 = static_cast<int>(::if_nametoindex("d0"));
    ASSERT_GT(d0, 0);

    struct DialCase {
      int family, type;
      const char* network;     // as given to the dialer
      const char* sockNetwork; // as the socket layer announces the socket
      const char* destination;
      int want;  // bound index; 0: left unbound
    };
    const DialCase dials[] = {
        {AF_INET, SOCK_STREAM, "tcp", "tcp4", "10.1.0.9", d0},
        {AF_INET6, SOCK_STREAM, "tcp6", "tcp6", "2001:db8:1::9", d0},
        {AF_INET, SOCK_DGRAM, "udp4", "udp4", "8.8.8.8", d0},
        {AF_INET, SOCK_STREAM, "tcp", "tcp4", "127.0.0.1", 0},  // local peers stay reachable
        {AF_INET6, SOCK_STREAM, "tcp6", "tcp6", "fe80::1", 0},
    };
    for (const DialCase& c : dials) {
      net::sockopt::DialerConfig config;
      ASSERT_FALSE(bindIfaceToDialer("d0", config, c.network, Ip(c.destination)));
      Fd s(c.family, c.type);
      std::string address = JoinHostPort(c.destination, "80");
      EXPECT_FALSE(net::sockopt::RunControl(config, Context::Background(), c.sockNetwork, address, s.fd))
          << address;
      EXPECT_EQ(BoundIndex(s.fd), c.want) << address;
    }

    struct ListenCase {
      int family;
      const char* sockNetwork;
      const char* address;
      const char* remote;
      int want;
    };
    const ListenCase listens[] = {
        {AF_INET6, "udp6", ":0", "10.1.0.9:53", d0},  // dual-stack towards IPv4
        {AF_INET, "udp4", "", "10.1.0.9:53", d0},
        {AF_INET, "udp4", "0.0.0.0:0", "10.1.0.9:53", d0},  // bound like ":0"
        {AF_INET6, "udp6", "[::]:0", "[2001:db8:1::9]:53", d0},
        {AF_INET, "udp4", "127.0.0.1:0", "10.1.0.9:53", 0},
    };
    for (const ListenCase& c : listens) {
      net::sockopt::ListenConfig lc;
      auto remote = SocksAddr::Parse(c.remote);
      ASSERT_TRUE(remote.ok());
      auto address = bindIfaceToListenConfig("d0", lc, "udp", c.address, *remote->GetAddrPort());
      ASSERT_TRUE(address.ok());
      EXPECT_EQ(*address, c.address);
      Fd s(c.family, SOCK_DGRAM);
      EXPECT_FALSE(net::sockopt::RunControl(lc, c.sockNetwork, c.address, s.fd)) << c.address;
      EXPECT_EQ(BoundIndex(s.fd), c.want) << "listen on \"" << c.address << "\"";
    }

    // The binding steers traffic: a UDP socket bound to d1 leaves from d1's
    // address even towards d0's network.
    for (auto [name, want] : {std::pair{"", "10.0.0.2"}, std::pair{"d1", "10.1.0.2"}}) {
      Fd s(AF_INET, SOCK_DGRAM);
      if (*name) {
        net::sockopt::DialerConfig config;
        ASSERT_FALSE(bindIfaceToDialer(name, config, "udp", Ip("10.0.0.9")));
        ASSERT_FALSE(net::sockopt::RunControl(config, Context::Background(), "udp4", "10.0.0.9:53", s.fd));
      }
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(53);
      ::inet_pton(AF_INET, "10.0.0.9", &to.sin_addr);
      ASSERT_EQ(::connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
      std::string local = LocalOf(s.fd);
      EXPECT_EQ(local.substr(0, local.find(':')), want) << "bound to \"" << name << "\"";
    }
  });
  EXPECT_EQ(why, "");
  iface::FlushCache();
}

TEST(Bind, ByAddressOfTheInterface) {
  KRAV_SKIP_WITHOUT_NETNS();
  std::string why = RunInNewNetns([] {
    SetUpInterfaces();

    // Dial: the local address becomes d0's address of the family.
    net::sockopt::DialerConfig config;
    ASSERT_FALSE(fallbackBindIfaceToDialer("d0", config, "tcp", Ip("10.1.0.9")));
    ASSERT_TRUE(config.LocalAddr.has_value());
    EXPECT_EQ(config.LocalAddr->String(), "10.0.0.2:0");
    net::sockopt::DialerConfig config6;
    ASSERT_FALSE(fallbackBindIfaceToDialer("d0", config6, "tcp6", Ip("2001:db8:1::9")));
    ASSERT_TRUE(config6.LocalAddr.has_value());
    EXPECT_EQ(config6.LocalAddr->String(), "[2001:db8::2]:0");
    // Local peers: nothing to do.
    net::sockopt::DialerConfig local;
    ASSERT_FALSE(fallbackBindIfaceToDialer("d0", local, "tcp", Ip("127.0.0.1")));
    EXPECT_FALSE(local.LocalAddr.has_value());

    // Listen: the DHCP client's "0.0.0.0:68" becomes d0's address, port 68,
    // and a socket binds there.
    net::sockopt::ListenConfig lc;
    auto address = fallbackBindIfaceToListenConfig("d0", lc, "udp4", "0.0.0.0:68", AddrPort{Ip("255.255.255.255"), 67});
    ASSERT_TRUE(address.ok()) << address.error().Message();
    EXPECT_EQ(*address, "10.0.0.2:68");
    Fd s(AF_INET, SOCK_DGRAM);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(68);
    ::inet_pton(AF_INET, "10.0.0.2", &at.sin_addr);
    ASSERT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
    EXPECT_EQ(LocalOf(s.fd), "10.0.0.2:68");

    // Networks that are neither TCP nor UDP have no socket address.
    auto ip4 = LookupLocalAddrFromIfaceName("d0", "ip4", IpAddr(), 0);
    ASSERT_FALSE(ip4.ok());
    EXPECT_EQ(ip4.error().Message(), "addr not found");
    // d1 has no IPv6 address.
    auto none6 = LookupLocalAddrFromIfaceName("d1", "udp6", IpAddr(), 0);
    ASSERT_FALSE(none6.ok());
    EXPECT_EQ(none6.error().Message(), "addr not found");
  });
  EXPECT_EQ(why, "");
  iface::FlushCache();
}

TEST(Bind, UnknownInterface) {
  const std::string name = "krav-no-such-if";
  net::sockopt::DialerConfig config;
  net::sockopt::ListenConfig lc;
  std::vector<Error> errors = {
      bindIfaceToDialer(name, config, "tcp", Ip("8.8.8.8")),
      fallbackBindIfaceToDialer(name, config, "tcp", Ip("8.8.8.8")),
      bindIfaceToListenConfig(name, lc, "udp", ":0", AddrPort{Ip("8.8.8.8"), 53}).error(),
      fallbackBindIfaceToListenConfig(name, lc, "udp", ":0", AddrPort{Ip("8.8.8.8"), 53}).error(),
  };
  for (const Error& e : errors) {
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message(), "interface not found");
    EXPECT_TRUE(e.Is(iface::ErrIfaceNotFound()));
  }
  EXPECT_FALSE(config.Control || config.ControlContext || config.LocalAddr);
  EXPECT_FALSE(lc.Control);
}

TEST(Bind, OptionErrorsNameTheFamily) {
  Error e4 = bind4(-1, 1);
  Error e6 = bind6(-1, 1);
  ASSERT_TRUE(e4);
  ASSERT_TRUE(e6);
  EXPECT_TRUE(e4.Message().starts_with("bind4: ")) << e4.Message();
  EXPECT_TRUE(e6.Message().starts_with("bind6: ")) << e6.Message();
}

// On a descriptor that is no socket both bindings fail, which shows which
// error each network reports, and that local peers are not bound at all.
TEST(Bind, ErrorChosenByNetwork) {
  const std::string bad4 = "bind4: Bad file descriptor";
  const std::string bad6 = "bind6: Bad file descriptor";
  struct Case {
    bool listen;
    const char* sockNetwork;
    const char* address;  // destination (dial) or local address (listen)
    const char* remote;   // listen only
    std::string want;     // "" for success
  };
  const Case cases[] = {
      {false, "tcp4", "8.8.8.8:80", "", bad4},
      {false, "tcp6", "[2001:db8::1]:80", "", bad6},
      {false, "udp4", "8.8.8.8:53", "", bad4},
      {false, "udp6", "[2001:db8::1]:53", "", bad6},
      {false, "tcp4", "127.0.0.1:80", "", ""},  // no option is set for local peers
      {false, "tcp6", "[fe80::1]:80", "", ""},
      {true, "udp6", ":0", "8.8.8.8:53", bad6 + " (" + bad4 + ")"},
      {true, "udp6", ":0", "[2001:db8::1]:53", bad6},
      {true, "udp4", "0.0.0.0:0", "8.8.8.8:53", bad4},
      {true, "udp4", "127.0.0.1:0", "8.8.8.8:53", ""},
      {true, "unix", "", "8.8.8.8:53", ""},
  };
  for (const Case& c : cases) {
    Error e;
    if (c.listen) {
      net::sockopt::ListenConfig lc;
      auto remote = SocksAddr::Parse(c.remote);
      ASSERT_TRUE(remote.ok());
      ASSERT_TRUE(bindIfaceToListenConfig("lo", lc, "udp", c.address, *remote->GetAddrPort()).ok());
      e = net::sockopt::RunControl(lc, c.sockNetwork, c.address, -1);
    } else {
      net::sockopt::DialerConfig config;
      auto hp = SplitHostPort(c.address);
      ASSERT_FALSE(bindIfaceToDialer("lo", config, c.sockNetwork, Ip(hp->first)));
      e = net::sockopt::RunControl(config, Context::Background(), c.sockNetwork, c.address, -1);
    }
    EXPECT_EQ(e.Message(), c.want) << c.sockNetwork << " " << c.address << " " << c.remote;
  }
}

TEST(Bind, ControlStepsRunInOrderAndStopAtAFailure) {
  std::string trace;
  net::sockopt::DialerConfig d;
  d.Control = [&trace](const std::string&, const std::string&, int) {
    trace += "first ";
    return Error();
  };
  addControlToDialer(d, [&trace](const std::string&, const std::string&, int) {
    trace += "second ";
    return Error::New("second failed");
  });
  addControlToDialer(d, [&trace](const std::string&, const std::string&, int) {
    trace += "third ";
    return Error();
  });
  Error e = net::sockopt::RunControl(d, Context::Background(), "tcp4", "1.2.3.4:80", -1);
  EXPECT_EQ(e.Message(), "second failed");
  EXPECT_EQ(trace, "first second ");

  trace.clear();
  net::sockopt::ListenConfig lc;
  addControlToListenConfig(lc, [&trace](const std::string&, const std::string&, int) {
    trace += "a ";
    return Error();
  });
  addControlToListenConfig(lc, [&trace](const std::string&, const std::string&, int) {
    trace += "b ";
    return Error();
  });
  EXPECT_FALSE(net::sockopt::RunControl(lc, "udp4", ":0", -1));
  EXPECT_EQ(trace, "a b ");
}

}  // namespace
}  // namespace krav::component::dialer
