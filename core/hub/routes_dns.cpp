// DNS, DNS over HTTPS, cache and storage routes.
#include "hub/router.hpp"

#include "common/convert/converter.hpp"
#include "common/json.hpp"
#include "common/strings.hpp"
#include "component/cachefile/cachefile.hpp"
#include "component/resolver/resolver.hpp"
#include "dns/enhancer.hpp"
#include "dns/msg.hpp"
#include "dns/resolver.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <ldns/ldns.h>

#include <chrono>

namespace krav::hub::route {

namespace {

namespace bj = boost::json;
using server::Response;

// Answers DNS questions over the controller, as JSON or as DNS wire messages, and manages the
// fake-IP pool, the DNS cache and a small key-value store. A JSON query goes from the query string
// through a new message to the resolver, and the reply packet is turned into an object section by
// section. The wire handler hands the client's bytes to the relay and returns its bytes as they
// are. Both lookups run under this shared time limit. Storage handlers use the shared cache file
// and still answer when there is none.
constexpr auto kDnsTimeout = std::chrono::seconds(5);

// ldns hands back a heap string that the caller must free, so the text is copied first. A null
// result becomes an empty string.
std::string rdfText(const ldns_rdf* rdf) {
  char* s = ldns_rdf2str(rdf);
  std::string out = s ? s : "";
  free(s);
  return out;
}

// Turns one packet section into JSON; a null list gives an empty array. The records are only
// borrowed and stay owned by the packet.
bj::array records(const dns::Msg& msg, ldns_rr_list* list) {
  bj::array out;
  for (size_t i = 0; list && i < ldns_rr_list_rr_count(list); ++i) {
    ldns_rr* rr = ldns_rr_list_rr(list, i);
    bj::object o;
    o["name"] = rdfText(ldns_rr_owner(rr));
    o["type"] = static_cast<int>(ldns_rr_get_type(rr));
    o["TTL"] = static_cast<uint64_t>(ldns_rr_ttl(rr));
    std::string data;
    // Joins the data fields of a record with single spaces: an MX record with the fields 10 and
    // mail.example. gives "10 mail.example.".
    for (size_t k = 0; k < ldns_rr_rd_count(rr); ++k) {
      if (k) data.push_back(' ');
      data += rdfText(ldns_rr_rdf(rr, k));
    }
    o["data"] = data;
    out.push_back(std::move(o));
  }
  (void)msg;
  return out;
}

// The answer object, keys in sorted order.
std::string answerJSON(const dns::Msg& m) {
  ldns_pkt* p = m.raw();
  bj::object o;
  o["AD"] = ldns_pkt_ad(p) != 0;
  // Additional, Answer and Authority appear only when they hold records, whereas Question is
  // written even if empty.
  ldns_rr_list* add = ldns_pkt_additional(p);
  if (add && ldns_rr_list_rr_count(add) > 0) o["Additional"] = records(m, add);
  ldns_rr_list* ans = ldns_pkt_answer(p);
  if (ans && ldns_rr_list_rr_count(ans) > 0) o["Answer"] = records(m, ans);
  ldns_rr_list* auth = ldns_pkt_authority(p);
  if (auth && ldns_rr_list_rr_count(auth) > 0) o["Authority"] = records(m, auth);
  o["CD"] = ldns_pkt_cd(p) != 0;
  bj::array qs;
  for (const auto& q : m.Questions()) {
    bj::object qo;
    qo["Name"] = q.Name;
    qo["Qtype"] = q.Qtype;
    qo["Qclass"] = q.Qclass;
    qs.push_back(std::move(qo));
  }
  o["Question"] = std::move(qs);
  o["RA"] = ldns_pkt_ra(p) != 0;
  o["RD"] = ldns_pkt_rd(p) != 0;
  o["Status"] = m.Rcode();
  o["TC"] = ldns_pkt_tc(p) != 0;
  return json::Write(o);
}

// The type of an exact upper-case mnemonic; 0 when there is none.
uint16_t typeByName(const std::string& name) {
  // Lower or mixed case is refused, so "aaaa" gives 0 and "AAAA" goes on.
  if (name.empty() || name != ToUpper(name)) return 0;
  ldns_rr_type t = ldns_get_rr_type_by_name(name.c_str());
  // The number is turned back into text and must give the same name. This drops other spellings
  // ldns takes: "TYPE1" reads as 1, but 1 is written "A".
  if (t == 0 || dns::TypeString(static_cast<uint16_t>(t)) != name) return 0;
  return static_cast<uint16_t>(t);
}

// Gives null both when no default resolver is set and when the one set cannot exchange whole
// messages. The returned pointer shares ownership, so the resolver outlives the wait in queryDNS.
dns::MessageResolverPtr messageResolver() {
  return std::dynamic_pointer_cast<dns::MessageResolver>(component::resolver::DefaultResolver());
}

awaitable<void> queryDNS(Call& c) {
  auto resolver = messageResolver();
  if (!resolver) {
    co_await SendError(c, 500, "DNS section is disabled");
    co_return;
  }
  std::string name = c.req.Query("name");
  std::string type = c.req.Query("type");
  if (type.empty()) type = "A";
  uint16_t qtype = typeByName(type);
  if (qtype == 0) {
    co_await SendError(c, 400, "invalid query type");
    co_return;
  }
  // Makes the name fully qualified: "example.com" becomes "example.com.", and an empty name
  // becomes ".", the root.
  if (name.empty() || name.back() != '.') name.push_back('.');
  auto q = dns::Msg::NewQuery(name, qtype);
  if (!q.ok()) {
    co_await SendError(c, 500, q.error().Message());
    co_return;
  }
  // The context hangs on the background, not on the client connection, so the time limit is what
  // ends a slow lookup.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kDnsTimeout);
  auto r = co_await resolver->ExchangeContext(ctx, *q);
  // Cancelled before the result is looked at, so success and failure both release the context.
  cancel(Error());
  if (!r.ok()) {
    co_await SendError(c, 500, r.error().Message());
    co_return;
  }
  co_await SendJSON(c, 200, answerJSON(*r));
}

std::string base64Failure(const convert::Base64Decoded& d) {
  return fmt::format("illegal base64 data at input byte {}", d.errorAt);
}

}  // namespace

// Takes the query from the dns parameter on GET and from the raw body on POST. Errors go out as
// plain text, unlike the JSON errors of the other handlers here.
awaitable<void> dohHandler(Call& c) {
  if (!component::resolver::DefaultResolver()) {
    co_await SendPlain(c, 500, "DNS section is disabled");
    co_return;
  }
  std::string query;
  if (c.req.method == "GET") {
    auto d = convert::DecodeBase64Text(c.req.Query("dns"), convert::Base64Alphabet::URL, false);
    if (!d.ok) {
      co_await SendPlain(c, 500, base64Failure(d));
      co_return;
    }
    query = std::move(d.bytes);
  } else if (c.req.method == "POST") {
    // The comparison is exact, so a content type with added parameters is refused too.
    if (c.req.Header("Content-Type") != "application/dns-message") {
      co_await SendPlain(c, 500, "invalid content-type");
      co_return;
    }
    query = c.req.body;
  } else {
    co_await SendPlain(c, 405, "method not allowed");
    co_return;
  }
  auto relay = component::resolver::DefaultDnsRelay();
  if (!relay) {
    co_await SendPlain(c, 500, "DNS section is disabled");
    co_return;
  }
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kDnsTimeout);
  // This is a view into query, which must stay unchanged until RelayPacket has finished.
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(query.data()), query.size());
  auto answer = co_await relay->RelayPacket(ctx, bytes, 2048);
  cancel(Error());
  if (!answer.ok()) {
    co_await SendPlain(c, 500, answer.error().Message());
    co_return;
  }
  Response r;
  r.headers.push_back({"Content-Type", "application/dns-message"});
  // The length is passed along because a DNS message may contain zero bytes. The response is built
  // by hand since the JSON helper would add a newline to it.
  r.body.assign(reinterpret_cast<const char*>(answer->data()), answer->size());
  (void)co_await c.w.Send(std::move(r));
}

namespace {

// With no mapper of this kind there is nothing to flush, and the request still succeeds.
awaitable<void> flushFakeIPPool(Call& c) {
  auto mapper = std::dynamic_pointer_cast<dns::ResolverEnhancer>(component::resolver::DefaultHostMapper());
  if (mapper) {
    auto st = mapper->FlushFakeIP();
    if (!st.ok()) {
      co_await SendError(c, 400, st.error().Message());
      co_return;
    }
  }
  co_await SendNoContent(c);
}

awaitable<void> flushDnsCache(Call& c) {
  component::resolver::ClearCache();
  co_await SendNoContent(c);
}

// Sends the stored text as it is, without the newline SendJSON adds. A missing key and a missing
// cache file both read as null.
awaitable<void> getStorage(Call& c) {
  std::optional<std::string> v;
  if (auto cache = component::cachefile::sharedCacheFile()) v = cache->GetStorage(c.params.at(0));
  Response r;
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = v ? *v : "null";
  (void)co_await c.w.Send(std::move(r));
}

awaitable<void> setStorage(Call& c) {
  // The parse is only a check that the body is JSON. The raw text is what gets stored, so spacing
  // and key order come back from getStorage as they were sent.
  if (!json::Parse(c.req.body).ok()) {
    co_await SendError(c, 400, kBodyInvalid);
    co_return;
  }
  if (c.req.body.size() > component::cachefile::kStorageDataMax) {
    co_await SendError(c, 413, "payload exceeds 1MB limit");
    co_return;
  }
  if (auto cache = component::cachefile::sharedCacheFile()) {
    cache->SetStorage(c.params.at(0), c.req.body);
    cache->FlushBatch();
  }
  co_await SendNoContent(c);
}

// Whether the key existed is not reported: the answer is the same empty one.
awaitable<void> deleteStorage(Call& c) {
  if (auto cache = component::cachefile::sharedCacheFile()) {
    cache->DeleteStorage(c.params.at(0));
    cache->FlushBatch();
  }
  co_await SendNoContent(c);
}

}  // namespace

// The storage handlers read their key as params.at(0), so {key} has to stay the first parameter of
// these patterns.
void AddDNSRoutes(std::vector<RouteDef>& r) {
  r.push_back({"POST", "/cache/fakeip/flush", flushFakeIPPool});
  r.push_back({"POST", "/cache/dns/flush", flushDnsCache});
  r.push_back({"GET", "/dns/query", queryDNS});
  r.push_back({"GET", "/storage/{key}", getStorage});
  // The body is read one byte past the largest value, so anything longer
  // is refused without reading it all.
  r.push_back({"PUT", "/storage/{key}", setStorage, component::cachefile::kStorageDataMax + 1});
  r.push_back({"DELETE", "/storage/{key}", deleteStorage});
}

}  // namespace krav::hub::route
