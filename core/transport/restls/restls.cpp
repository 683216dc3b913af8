/*
 * Checks the plug-in's options in turn and gives back a Config or the first error met; the script
 * text goes through ParseScript, and the dial hands out one shared error.
 */
#include "transport/restls/restls.hpp"

#include "component/utls/hello.hpp"

namespace krav::transport::restls {

Result<Config> NewRestlsConfig(std::string_view host, std::string_view password, std::string_view versionHint,
                               std::string_view script, std::string_view clientFingerprint) {
  Config c;
  if (host.empty()) return Error::New("restls: host is required");
  c.Host = host;
  if (password.empty()) return Error::New("restls: password is required");
  c.Password = password;
  // The match is exact. An empty hint is refused too, so the TLS13 default in Config is no
  // fallback here.
  if (versionHint == "tls13")
    c.Version = VersionHint::TLS13;
  else if (versionHint == "tls12")
    c.Version = VersionHint::TLS12;
  else
    return errorf("restls: unknown version-hint {:?} (tls12 or tls13)", std::string(versionHint));
  auto lines = ParseScript(script);
  if (!lines.ok()) return lines.error();
  c.Script = std::move(*lines);
  // No fingerprint, or one the table does not know: the Restls default.
  component::utls::HelloFingerprint fp;
  // Only the yes or no of the lookup counts: fp is dropped and the Config keeps the name.
  c.ClientFingerprint = component::utls::GetFingerprint(clientFingerprint, fp) ? std::string(clientFingerprint) : "chrome";
  return c;
}

const Error& ErrNotBuilt() {
  // Made once and never freed, so the reference stays valid even while other statics are destroyed
  // at exit.
  static const Error& e = *new Error(Error::New("restls: the Restls protocol is not part of this build"));
  return e;
}

awaitable<Result<StreamConnPtr>> NewRestls(ContextPtr ctx, StreamConnPtr conn, const Config& cfg) {
  (void)ctx;
  (void)conn;
  (void)cfg;
  co_return ErrNotBuilt();
}

}  // namespace krav::transport::restls
