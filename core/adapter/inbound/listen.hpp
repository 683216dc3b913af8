// Opening the sockets of the inbound side with the process-wide settings:
// TCP Fast Open, multipath TCP and keep-alive for accepted connections.
// Listen functions log nothing; their errors go back to the caller.
#pragma once

#include "common/conn.hpp"
#include "common/context.hpp"
#include "common/result.hpp"

#include <string>
#include <string_view>

namespace krav::adapter::inbound {

// Fast Open starts off; multipath starts unset (plain TCP).
void SetTfo(bool open);
bool Tfo();
void SetMPTCP(bool open);
bool MPTCP();

// "localhost" becomes the loopback address of the family, any other host
// that is not an IP literal fails with "invalid network address: <address>";
// other networks, an empty host or a text without a port pass unchanged.
Result<std::string> NormalizeListenAddress(std::string_view network, std::string_view address);

// network "tcp", "tcp4", "tcp6" or "unix". "tcp" with an empty host listens
// on every IPv6 and IPv4 address; "unix" takes a socket path and makes the
// socket file owner-only (0600).
Result<StreamListenerPtr> ListenContext(ContextPtr ctx, const std::string& network, const std::string& address);
Result<StreamListenerPtr> Listen(const std::string& network, const std::string& address);
// The same for "tcp*" with one socket per connection lane on the one port
// (SO_REUSEPORT): an accept loop (net/socket/accept_loop.hpp) accepts each
// lane's connections on that lane. Only for listeners served by that loop.
Result<StreamListenerPtr> ListenLanes(ContextPtr ctx, const std::string& network, const std::string& address);

// network "udp", "udp4", "udp6"; the socket offers the pooled zero-copy read.
Result<DatagramConnPtr> ListenPacketContext(ContextPtr ctx, const std::string& network, const std::string& address);
Result<DatagramConnPtr> ListenPacket(const std::string& network, const std::string& address);

// A Unix-domain stream socket at path whose file gets mode (bound with that
// mode already, so it is never open to others).
Result<StreamListenerPtr> ListenUnix(const std::string& path, unsigned mode);
// Removes the file at path when it is a socket; any other file is left and
// reported.
Status RemoveStaleSocket(const std::string& path);

// Windows named pipes. This platform has none: a pipe name becomes an
// owner-only Unix socket at one fixed path per name (NamedPipePath), inside
// a private folder of the user under TMPDIR (or /tmp).
Result<StreamListenerPtr> ListenNamedPipe(const std::string& name);
std::string NamedPipePath(const std::string& name);

}  // namespace krav::adapter::inbound
