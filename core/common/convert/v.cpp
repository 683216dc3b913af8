// The URL form of VLESS and VMess links (user id in the user part, TLS,
// REALITY and transport settings in the query) and the XHTTP "extra" object.
#include "common/convert/converter.hpp"
#include "common/log/log.hpp"
#include "common/structure/text.hpp"

#include <fmt/format.h>

namespace krav::convert {

using structure::List;
using structure::Map;
using structure::Type;
using structure::Value;

namespace {

// Accepts the three numeric forms a JSON value can take here. Text that looks like a number, such
// as "16", does not count, so callers that also want text must test for it separately.
bool IsNumber(const Value& v) { return v.IsInt() || v.IsUint() || v.IsFloat(); }

// The integer part of a JSON number.
int64_t IntegerPart(const Value& v) {
  // Signed values are returned unchanged, while unsigned and real values share RealToSigned, so
  // that one function decides the result for values that do not fit int64_t.
  if (v.IsInt()) return v.AsInt();
  if (v.IsUint()) return structure::text::RealToSigned(static_cast<double>(v.AsUint()));
  return structure::text::RealToSigned(v.AsFloat());
}

// A missing key, a value that is not text and an empty string all give nullptr, so callers need
// one test before copying. The string still belongs to m, so use the pointer only while m is alive
// and unchanged.
const std::string* FindNonEmptyText(const Map& m, std::string_view key) {
  const Value* v = m.Find(key);
  if (v == nullptr) return nullptr;
  const std::string* s = v->IfString();
  return s != nullptr && !s->empty() ? s : nullptr;
}

// Returns nullptr both for a missing key and for a value that is not an object. The result points
// into m and may be an empty map.
const Map* ObjectOf(const Map& m, std::string_view key) {
  const Value* v = m.Find(key);
  return v == nullptr ? nullptr : v->IfMap();
}

// Only a real JSON boolean counts: the text "true" and the number 1 both give false.
bool IsTrue(const Map& m, std::string_view key) {
  const Value* v = m.Find(key);
  return v != nullptr && v->IsBool() && v->AsBool();
}

// Builds a fresh map, so Append cannot meet an existing key. Values of the wrong kind are left
// out, and the result may be empty even when xmux is not.
Map ReuseSettings(const Map& xmux) {
  static constexpr std::pair<std::string_view, std::string_view> kTextKeys[] = {
      {"maxConnections", "max-connections"},   {"maxConcurrency", "max-concurrency"},
      {"cMaxReuseTimes", "c-max-reuse-times"}, {"hMaxRequestTimes", "h-max-request-times"},
      {"hMaxReusableSecs", "h-max-reusable-secs"},
  };
  Map reuse;
  for (auto [from, to] : kTextKeys) {
    const Value* v = xmux.Find(from);
    if (v == nullptr) continue;
    // These limits are always stored as text, whichever form the input has: the number 16 becomes
    // "16", and the string "16-32" is copied as it stands. Empty strings, booleans and other kinds
    // are skipped.
    if (IsNumber(*v)) reuse.Append(to, fmt::format("{}", IntegerPart(*v)));
    else if (const std::string* s = v->IfString(); s != nullptr && !s->empty()) reuse.Append(to, *s);
  }
  // The keep-alive period stays an integer, unlike the text limits above, and is taken only from a
  // JSON number. A value of 0 is kept.
  if (const Value* v = xmux.Find("hKeepAlivePeriod"); v != nullptr && IsNumber(*v))
    reuse.Append("h-keep-alive-period", IntegerPart(*v));
  return reuse;
}

// The reuse map of a non-empty "xmux" object in parent, when it has content.
void AddReuse(const Map& parent, Map& to) {
  const Map* xmux = ObjectOf(parent, "xmux");
  if (xmux == nullptr || xmux->empty()) return;
  Map reuse = ReuseSettings(*xmux);
  if (!reuse.empty()) to.Append("reuse-settings", std::move(reuse));
}

// Translates a nested "downloadSettings" object, whose keys are grouped by topic, into one mostly
// flat map. Every key is optional, and an empty result tells parseXHTTPExtra to write nothing.
Map DownloadSettings(const Map& ds) {
  Map d;
  if (const std::string* s = FindNonEmptyText(ds, "address")) d.Append("server", *s);
  if (const Value* v = ds.Find("port"); v != nullptr && IsNumber(*v)) d.Append("port", IntegerPart(*v));
  std::string security;
  if (const Value* v = ds.Find("security"); v != nullptr && v->IsString()) security = ToLower(v->AsString());
  // Other values, including a missing one, leave "tls" unset and cause tlsSettings and
  // realitySettings to be ignored even when present.
  if (security == "tls" || security == "reality") {
    d.Append("tls", true);
    if (const Map* tls = ObjectOf(ds, "tlsSettings")) {
      if (const std::string* s = FindNonEmptyText(*tls, "serverName")) d.Append("servername", *s);
      if (const std::string* s = FindNonEmptyText(*tls, "fingerprint")) d.Append("client-fingerprint", *s);
      if (const Value* alpn = tls->Find("alpn"); alpn != nullptr && alpn->IsList()) {
        List items;
        // Entries that are not text are dropped one by one, and a list with nothing left is
        // omitted rather than written empty.
        for (const Value& item : alpn->AsList())
          if (item.IsString()) items.push_back(item);
        if (!items.empty()) d.Append("alpn", std::move(items));
      }
      if (IsTrue(*tls, "allowInsecure")) d.Append("skip-cert-verify", true);
    }
    if (security == "reality") {
      if (const Map* reality = ObjectOf(ds, "realitySettings")) {
        Map opts;
        if (const std::string* s = FindNonEmptyText(*reality, "publicKey")) opts.Append("public-key", *s);
        if (const std::string* s = FindNonEmptyText(*reality, "shortId")) opts.Append("short-id", *s);
        if (!opts.empty()) d.Append("reality-opts", std::move(opts));
      }
    }
  }
  if (const Map* xs = ObjectOf(ds, "xhttpSettings")) {
    if (const std::string* s = FindNonEmptyText(*xs, "path")) d.Append("path", *s);
    if (const std::string* s = FindNonEmptyText(*xs, "host")) d.Append("host", *s);
    if (const Map* headers = ObjectOf(*xs, "headers"); headers != nullptr && !headers->empty())
      d.Append("headers", *headers);
    // The download side keeps its "xmux" one level deeper, at xhttpSettings.extra.xmux, while the
    // main connection has it directly in "extra".
    if (const Map* extra = ObjectOf(*xs, "extra")) AddReuse(*extra, d);
  }
  return d;
}

}  // namespace

// Adds to the options already in opts. A key that is missing or of the wrong kind leaves opts as
// it was, so bad fields never make the link fail.
void parseXHTTPExtra(const Map& extra, Map& opts) {
  if (IsTrue(extra, "noGRPCHeader")) opts.Set("no-grpc-header", true);
  if (const std::string* s = FindNonEmptyText(extra, "xPaddingBytes")) opts.Set("x-padding-bytes", *s);
  // Both true and false are passed on here, so an explicit false survives. "noGRPCHeader" above is
  // written only when true.
  if (const Value* v = extra.Find("xPaddingObfsMode"); v != nullptr && v->IsBool())
    opts.Set("x-padding-obfs-mode", v->AsBool());
  static constexpr std::pair<std::string_view, std::string_view> kTexts[] = {
      {"xPaddingKey", "x-padding-key"},
      {"xPaddingHeader", "x-padding-header"},
      {"xPaddingPlacement", "x-padding-placement"},
      {"xPaddingMethod", "x-padding-method"},
      {"uplinkHttpMethod", "uplink-http-method"},
      {"sessionPlacement", "session-placement"},
      {"sessionKey", "session-key"},
      {"seqPlacement", "seq-placement"},
      {"seqKey", "seq-key"},
      {"uplinkDataPlacement", "uplink-data-placement"},
      {"uplinkDataKey", "uplink-data-key"},
  };
  for (auto [from, to] : kTexts)
    if (const std::string* s = FindNonEmptyText(extra, from)) opts.Set(to, *s);
  // These keys need a JSON number: 1000 is stored as an integer, but the string "1000" is skipped.
  static constexpr std::pair<std::string_view, std::string_view> kNumbers[] = {
      {"uplinkChunkSize", "uplink-chunk-size"},
      {"scMaxEachPostBytes", "sc-max-each-post-bytes"},
      {"scMinPostsIntervalMs", "sc-min-posts-interval-ms"},
  };
  for (auto [from, to] : kNumbers)
    if (const Value* v = extra.Find(from); v != nullptr && IsNumber(*v)) opts.Set(to, IntegerPart(*v));
  // AddReuse appends rather than sets, so opts should not hold "reuse-settings" yet. The caller in
  // this file passes a new map with at most path, host and mode.
  AddReuse(extra, opts);
  if (const Map* ds = ObjectOf(extra, "downloadSettings")) {
    Map d = DownloadSettings(*ds);
    if (!d.empty()) opts.Set("download-settings", std::move(d));
  }
}

::krav::Status handleVShareLink(NameRegistry& names, const URL& url, std::string_view scheme, Map& proxy) {
  Query query = url.QueryValues();
  proxy.Set("name", uniqueName(names, url.fragment));
  std::string host = url.Hostname(), port = url.Port();
  if (host.empty()) return Error::New("url.Hostname() is empty");
  if (port.empty()) return Error::New("url.Port() is empty");
  proxy.Set("type", scheme);
  proxy.Set("server", host);
  proxy.Set("port", port);
  proxy.Set("uuid", url.username);
  proxy.Set("udp", true);

  std::string security = ToLower(query.Get("security"));
  // Any value ending in "tls" turns TLS on, so "xtls" matches as well as "tls". The size test must
  // come first, because compare with a start of size() - 3 would throw on shorter text.
  if ((security.size() >= 3 && security.compare(security.size() - 3, 3, "tls") == 0) || security == "reality") {
    proxy.Set("tls", true);
    std::string fp = query.Get("fp");
    proxy.Set("client-fingerprint", fp.empty() ? std::string("chrome") : fp);
    if (std::string alpn = query.Get("alpn"); !alpn.empty()) {
      List items;
      for (auto& a : Split(alpn, ",")) items.emplace_back(std::move(a));
      proxy.Set("alpn", std::move(items));
    }
    if (std::string pcs = query.Get("pcs"); !pcs.empty()) proxy.Set("fingerprint", pcs);
  }
  if (std::string sni = query.Get("sni"); !sni.empty()) proxy.Set("servername", sni);
  // The public key alone decides whether "reality-opts" is written; the security value is not
  // consulted. "short-id" is present even when the link has no "sid".
  if (std::string pbk = query.Get("pbk"); !pbk.empty()) {
    Map reality;
    reality.Append("public-key", pbk);
    reality.Append("short-id", query.Get("sid"));
    proxy.Set("reality-opts", std::move(reality));
  }

  std::string packetEncoding = query.Get("packetEncoding");
  if (packetEncoding == "packet") proxy.Set("packet-addr", true);
  else if (packetEncoding != "none") proxy.Set("xudp", true);

  std::string network = ToLower(query.Get("type"));
  if (network.empty()) network = "tcp";
  // The link and the output use "http" for different things: type=tcp with headerType=http becomes
  // "http", while type=http becomes "h2". The else matters, since a second plain if would turn the
  // freshly assigned "http" into "h2". Networks without a branch below, such as plain "tcp", get
  // no options map.
  if (network == "tcp" && ToLower(query.Get("headerType")) == "http") network = "http";
  else if (network == "http") network = "h2";
  proxy.Set("network", network);

  std::string path = query.Get("path"), hostHeader = query.Get("host");
  if (network == "h2") {
    Map h2;
    h2.Append("path", path.empty() ? std::string("/") : path);
    if (!hostHeader.empty()) h2.Append("host", List{Value(hostHeader)});
    proxy.Set("h2-opts", std::move(h2));
  } else if (network == "grpc") {
    Map grpc;
    grpc.Append("grpc-service-name", query.Get("serviceName"));
    proxy.Set("grpc-opts", std::move(grpc));
  } else if (network == "http") {
    Map http;
    // Here path and the Host header are lists, whereas "h2-opts" takes its path as plain text.
    http.Append("path", List{Value(path.empty() ? std::string("/") : path)});
    if (std::string method = query.Get("method"); !method.empty()) http.Append("method", method);
    Map headers;
    if (!hostHeader.empty()) headers.Append("Host", List{Value(hostHeader)});
    http.Append("headers", std::move(headers));
    proxy.Set("http-opts", std::move(http));
  } else if (network == "xhttp") {
    Map xhttp;
    if (!path.empty()) xhttp.Append("path", path);
    if (!hostHeader.empty()) xhttp.Append("host", hostHeader);
    if (std::string mode = query.Get("mode"); !mode.empty()) xhttp.Append("mode", mode);
    if (std::string extra = query.Get("extra"); !extra.empty()) {
      auto parsed = structure::ParseJSON(extra);
      // Extra settings are best effort: text that is not valid JSON, or is not an object, is
      // ignored and the link is still converted.
      if (parsed && parsed->IsMap()) parseXHTTPExtra(parsed->AsMap(), xhttp);
    }
    proxy.Set("xhttp-opts", std::move(xhttp));
  } else if (network == "ws" || network == "httpupgrade") {
    Map headers;
    headers.Append("User-Agent", RandUserAgent());
    headers.Append("Host", hostHeader);
    Map ws;
    ws.Append("path", path);
    ws.Append("headers", std::move(headers));
    if (std::string ed = query.Get("ed"); !ed.empty()) {
      auto size = Atoi(ed);
      // Unlike a bad "extra", an "ed" that Atoi cannot read rejects the whole link, for
      // httpupgrade too, although only ws stores the number.
      if (!size) return errorf("bad WebSocket max early data size: {}", size.error().Message());
      if (network == "ws") {
        ws.Append("max-early-data", *size);
        ws.Append("early-data-header-name", "Sec-WebSocket-Protocol");
      } else {
        ws.Append("v2ray-http-upgrade-fast-open", true);
      }
    }
    // Handled after "ed" and with Set, because the ws branch may already have written the default
    // header name under this key.
    if (std::string eh = query.Get("eh"); !eh.empty()) ws.Set("early-data-header-name", eh);
    proxy.Set("ws-opts", std::move(ws));
  }
  return {};
}

namespace {

// Only the scheme and host of a rejected link reach the log: the rest holds
// the user id and other secrets.
void LogRejected(const Error& err, const URL& url) {
  log::Warnln("error:{} line:{}://{}", err.Message(), url.scheme, url.Hostname());
}

}  // namespace

// Appends one proxy to out and returns true, or returns false with out untouched. A line that is
// not a URL fails silently; one refused by handleVShareLink is logged.
bool ConvertVlessLine(NameRegistry& names, std::string_view line, List& out) {
  auto parsed = ParseURL(line);
  if (!parsed) return false;
  URL url = std::move(*parsed);
  // The host part may itself be Base64. It has to be replaced before handleVShareLink runs,
  // because server and port are read from the URL there.
  if (auto authority = tryDecodeBase64(url.host)) url.host = std::move(*authority);
  Map proxy;
  if (auto st = handleVShareLink(names, url, "vless", proxy); !st) {
    LogRejected(st.error(), url);
    return false;
  }
  Query query = url.QueryValues();
  // Flow is lowercased, while the encryption text keeps its case.
  if (std::string flow = query.Get("flow"); !flow.empty()) proxy.Set("flow", ToLower(flow));
  if (std::string enc = query.Get("encryption"); !enc.empty()) proxy.Set("encryption", enc);
  out.emplace_back(std::move(proxy));
  return true;
}

// Follows the same contract as ConvertVlessLine, but uses the host as parsed, with no Base64 step.
bool ConvertVmessShareLine(NameRegistry& names, std::string_view line, List& out) {
  auto parsed = ParseURL(line);
  if (!parsed) return false;
  Map proxy;
  if (auto st = handleVShareLink(names, *parsed, "vmess", proxy); !st) {
    LogRejected(st.error(), *parsed);
    return false;
  }
  // alterId is fixed at 0 and not read from the link; a missing encryption gives the cipher
  // "auto".
  proxy.Set("alterId", 0);
  std::string enc = parsed->QueryValues().Get("encryption");
  proxy.Set("cipher", enc.empty() ? std::string("auto") : enc);
  out.emplace_back(std::move(proxy));
  return true;
}

}  // namespace krav::convert
