// Finding the outer layer beneath a Vision connection: the standard TLS
// client or server, the fingerprinting client, the REALITY server's own
// TLS 1.3 server, or VLESS encryption.
#include "common/log/log.hpp"
#include "component/tls/client.hpp"
#include "component/utls/engine.hpp"
#include "component/utls/server_conn.hpp"
#include "transport/vless/encryption/common_conn.hpp"
#include "transport/vless/vision/vision.hpp"

#include <optional>
#include <string>
#include <typeinfo>

namespace krav::transport::vless::vision {

// Walks down from chain through Upstream until it meets a layer it knows how to take over, then
// builds the connection from upper and that layer. What is kept of the layer is the stream beneath
// it and two callbacks for the plaintext and raw input it has already buffered.
Result<std::shared_ptr<Conn>> NewConn(StreamConnPtr upper, StreamConnPtr chain, const std::array<uint8_t, 16>& uuid) {
  namespace ctls = component::tls;
  namespace utls = component::utls;
  std::optional<OuterLayer> outer;
  const char* kind = nullptr;
  uint16_t version = 0;
  bool complete = true;
  for (StreamConnPtr c = chain; c;) {
    if (auto t = std::dynamic_pointer_cast<ctls::TLSConn>(c)) {
      auto st = t->ConnectionState();
      kind = "component::tls::TLSConn";
      version = st.Version;
      complete = st.HandshakeComplete;
      t->ReadRecordAtATime();
      // The callbacks capture the shared pointer, so the TLS layer lives as long as they do, even
      // if the chain is let go elsewhere.
      outer = OuterLayer{t->Upstream(), [t] { return t->TakePlaintext(); }, [t] { return t->TakeRawInput(); }};
      break;
    }
    if (auto u = std::dynamic_pointer_cast<utls::UConn>(c)) {
      auto st = u->ConnectionState();
      kind = "component::utls::UConn";
      version = st.Version;
      complete = st.HandshakeComplete;
      outer = OuterLayer{u->Upstream(), [u] { return u->TakePlaintext(); }, [u] { return u->TakeRawInput(); }};
      break;
    }
    if (auto u = std::dynamic_pointer_cast<utls::ServerConn13>(c)) {
      kind = "component::utls::ServerConn13";
      // This type is not asked for its state: the version is set to TLS 1.3 and complete keeps its
      // initial true, so both checks below pass.
      version = ctls::VersionTLS13;
      outer = OuterLayer{u->Upstream(), [u] { return u->TakePlaintext(); }, [u] { return u->TakeRawInput(); }};
      break;
    }
    if (auto e = std::dynamic_pointer_cast<encryption::CommonConn>(c)) {
      // kind stays null for VLESS encryption, which skips the TLS version and handshake checks
      // below; they have no meaning for this layer.
      outer = OuterLayer{e->Conn(), [e] { return e->TakeInput(); }, [e] { return e->TakeRawInput(); }};
      break;
    }
    // A wrapper that says it cannot be bypassed for reading ends the search, even if a TLS layer
    // lies beneath it, and the call then fails below.
    if (!c->ReaderReplaceable()) break;
    c = c->Upstream();
  }
  if (!outer) {
    std::string type = "nil";
    if (chain) {
      // Taking typeid of a reference gives the dynamic type. The name logged is that of the
      // outermost layer passed in, not of the one where the walk stopped.
      const StreamConn& given = *chain;
      type = typeid(given).name();
    }
    log::Warnln("vision: not a valid supported TLS connection: {}", type);
    return Error::New("failed to use vision, maybe \"tls\" is not enable and \"encryption\" is empty");
  }
  if (kind) {
    // An unfinished handshake is only logged; the version test decides, so a connection that does
    // not yet report TLS 1.3 is still refused.
    if (!complete) log::Warnln("vision: TLS connection not handshake complete: {}", kind);
    if (version != ctls::VersionTLS13) return Error::New("XTLS Vision based on TLS 1.3 outer connection");
  }
  return std::make_shared<Conn>(std::move(upper), std::move(*outer), uuid);
}

}  // namespace krav::transport::vless::vision
