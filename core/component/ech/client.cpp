/*
 * Fetches the ECH config list for a configuration's server name and prepares the client for it.
 * Both handlers get the list through FetchList and raise the version bounds, then differ in where
 * the list goes: into the fingerprinting configuration, or out to the caller, who passes it to
 * ECHClient.
 */
#include "component/ech/client.hpp"

#include "component/utls/uconfig.hpp"

namespace krav::component::ech {

namespace {

// Lowest and highest version below TLS 1.3 become TLS 1.3; 0 stays the
// library default.
void RaiseVersions(uint16_t& minVersion, uint16_t& maxVersion) {
  // Both bounds move, or the range could turn inside out: with 1.2 as lowest and highest, raising
  // only the lowest would leave 1.3 above 1.2.
  if (minVersion != 0 && minVersion < tls::VersionTLS13) minVersion = tls::VersionTLS13;
  if (maxVersion != 0 && maxVersion < tls::VersionTLS13) maxVersion = tls::VersionTLS13;
}

awaitable<Result<std::vector<uint8_t>>> FetchList(std::shared_ptr<Config> e, ContextPtr ctx, std::string name) {
  // A setting without a source gives an empty list, not an error.
  if (!e->GetEncryptedClientHelloConfigList) co_return std::vector<uint8_t>{};
  auto list = co_await e->GetEncryptedClientHelloConfigList(std::move(ctx), std::move(name));
  if (!list) co_return wrapf(list.error(), "resolve ECH config error: {}", list.error());
  co_return std::move(*list);
}

}  // namespace

const Error& ErrStandardClientNoECH() {
  static const Error& e = *new Error(Error::New("tls: the standard TLS client cannot send Encrypted Client Hello"));
  return e;
}

awaitable<::krav::Status> ClientHandleUTLS(std::shared_ptr<Config> e, ContextPtr ctx, utls::Config& c) {
  if (!e) co_return ::krav::Status{};
  // c is a reference used again after this wait, so the caller must keep it alive until the
  // coroutine ends. A failed fetch leaves c unchanged.
  auto list = co_await FetchList(e, std::move(ctx), c.ServerName);
  if (!list) co_return list.error();
  c.EncryptedClientHelloConfigList = std::move(*list);
  RaiseVersions(c.MinVersion, c.MaxVersion);
  co_return ::krav::Status{};
}

awaitable<::krav::Status> ClientHandle(std::shared_ptr<Config> e, ContextPtr ctx, tls::Config& c,
                                       std::vector<uint8_t>* echList) {
  if (!e) co_return ::krav::Status{};
  auto list = co_await FetchList(e, std::move(ctx), c.ServerName);
  if (!list) co_return list.error();
  RaiseVersions(c.MinVersion, c.MaxVersion);
  if (echList) {
    *echList = std::move(*list);
  } else if (!list->empty()) {
    co_return ErrStandardClientNoECH();
  }
  co_return ::krav::Status{};
}

Result<utls::UConnPtr> ECHClient(StreamConnPtr conn, const tls::Config& c, std::vector<uint8_t> list) {
  auto u = utls::UConfig(c);
  u->EncryptedClientHelloConfigList = std::move(list);
  // With an empty list the versions stay as c gave them.
  if (!u->EncryptedClientHelloConfigList.empty()) RaiseVersions(u->MinVersion, u->MaxVersion);
  return utls::Client(std::move(conn), std::move(u));
}

}  // namespace krav::component::ech
