// The TLS 1.2 handshake of the engine.
#include "component/utls/engine_impl.hpp"

namespace krav::component::utls {

// Continues a handshake whose ServerHello picked TLS 1.2: checks the hello against what was
// offered, then leaves the remaining messages to RunHandshake12 and keeps its secrets.
awaitable<Status> UConn::Impl::run12(ServerHelloMsg sh) {
  serverRandom = sh.Random;
  auto ext = checkServerExtensions(sh);
  if (!ext) co_return ext;
  if (sh.CompressionMethod != 0) co_return Error::New("tls: server selected unsupported compression format");
  if (!Contains(st->Hello.CipherSuites, sh.CipherSuite))
    co_return Error::New("tls: server chose an unconfigured cipher suite");
  suite = LookupCipherSuite(sh.CipherSuite);
  // Being offered is not enough: the suite must also be known here and not be a TLS 1.3 one.
  if (!suite || suite->TLS13)
    co_return errorf("tls: server chose cipher suite 0x{:04x}, which this client does not run", sh.CipherSuite);
  if (sh.SecureRenegotiation && !sh.RenegotiationInfo.empty())
    co_return Error::New("tls: initial handshake had non-empty renegotiation extension");
  auto a = checkALPN(sh.HasALPN, sh.ALPNProtocol);
  if (!a) co_return a;
  serverHello = sh;
  if (hooks.OnServerHello) {
    auto h = hooks.OnServerHello(*owner, sh);
    if (!h) co_return h;
  }
  transcript.Write(lastServerHelloRaw);
  Handshake12Params p;
  p.Suite = suite;
  p.ClientRandom = clientRandom;
  p.ServerRandom = serverRandom;
  // Both sides have to agree, so the server's flag counts only if the hello carried the extension
  // too.
  ems = sh.ExtendedMasterSecret && st->Hello.Find(kExtExtendedMasterSecret) != nullptr;
  p.ExtendedMasterSecret = ems;
  p.OCSPStapling = sh.OCSPStapling;
  p.TicketExpected = sh.TicketSupported;
  p.OfferedGroups = offeredList(kExtSupportedGroups);
  p.OfferedSignatureSchemes = offeredList(kExtSignatureAlgorithms);
  auto r = co_await RunHandshake12(*this, transcript, std::move(p));
  if (!r) co_return r.error();
  master12 = std::move(r->MasterSecret);
  // tls-unique is the first Finished of the handshake, which in a full TLS 1.2 handshake is the
  // client's.
  tlsUnique = std::move(r->ClientFinished);
  co_return Status{};
}

}  // namespace krav::component::utls
