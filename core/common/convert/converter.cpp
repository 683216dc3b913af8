// The frame of a subscription conversion and every scheme except the VLESS
// and VMess URL forms (v.cpp).
#include "common/convert/converter.hpp"
#include "common/log/log.hpp"
#include "common/netip.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace krav::convert {

using structure::List;
using structure::Map;
using structure::Value;

namespace {

// Turns a comma-separated value into a list of texts: "h2,http/1.1" gives two entries.
List SplitList(std::string_view s) {
  List out;
  for (auto& part : Split(s, ",")) out.emplace_back(std::move(part));
  return out;
}

// Removes the '\r' that a CRLF line keeps after the cut at '\n', along with trailing blanks.
std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Cuts s at the first sep; false when sep is absent.
bool Cut(std::string_view s, std::string_view sep, std::string_view& before, std::string_view& after) {
  size_t at = s.find(sep);
  // Without sep the whole text goes to before, which is how ConvertsV2Ray still gets a last line
  // that has no line break.
  if (at == std::string_view::npos) {
    before = s;
    after = {};
    return false;
  }
  // s is a copy of the caller's view, so the caller may pass the same variable as s and after, as
  // the line loop does with rest.
  before = s.substr(0, at);
  after = s.substr(at + sep.size());
  return true;
}

// The cipher and password of an ss user part given as Base64 of "cipher:password".
void DecodeSSUser(const std::string& user, std::string& cipher, std::string& password, bool& ok) {
  // The unpadded URL alphabet comes first. The second try is used even when it fails, then as the
  // bytes decoded before the failure; the colon test below decides whether they will do.
  auto first = DecodeBase64Text(user, Base64Alphabet::URL, false);
  std::string decoded = first.ok ? first.bytes : DecodeBase64Text(user, Base64Alphabet::Std, true).bytes;
  std::string_view c, p;
  // Cutting at the first colon leaves later colons in the password: "aes-128-gcm:a:b" gives the
  // password "a:b".
  if (!Cut(decoded, ":", c, p)) {
    ok = false;
    return;
  }
  ok = true;
  cipher = std::string(c);
  password = std::string(p);
  if (VerifyMethod(cipher, password).ok()) return;
  // A standard-alphabet blob may have read wrongly as URL-safe.
  std::string again = DecodeBase64Text(user, Base64Alphabet::Std, false).bytes;
  Cut(again, ":", c, p);
  cipher = std::string(c);
  password = std::string(p);
}

// Accepts two forms: server and port readable in the URL, or everything before the fragment packed
// into one Base64 blob that is decoded and parsed again.
bool ConvertSS(NameRegistry& names, std::string_view line, List& out) {
  auto parsed = ParseURL(line);
  if (!parsed) return false;
  URL u = std::move(*parsed);
  // Must come before u is replaced below: in the packed form the fragment with the name stands
  // outside the blob.
  std::string name = uniqueName(names, u.fragment);
  // A packed link has no port, since its blob is parsed as the host. The blob decodes to text such
  // as "cipher:password@server:port", which becomes a normal ss URL once the scheme is put back.
  if (u.Port().empty()) {
    auto blob = DecodeBase64Text(u.Hostname(), Base64Alphabet::Std, false);
    if (!blob.ok) return false;
    auto again = ParseURL("ss://" + blob.bytes);
    if (!again) return false;
    u = std::move(*again);
  }
  std::string cipher, password;
  // A password in the URL means the user part is plain text; without one the user part is taken as
  // the encoded pair.
  if (u.hasPassword) {
    cipher = u.username;
    password = u.password;
  } else {
    bool ok = false;
    DecodeSSUser(u.username, cipher, password, ok);
    if (!ok) return false;
  }
  Query query = u.QueryValues();
  Map ss;
  ss.Append("name", name);
  ss.Append("type", "ss");
  ss.Append("server", u.Hostname());
  // The port stays a text here; DropUnusable checks its range once the line is converted.
  ss.Append("port", u.Port());
  ss.Append("cipher", cipher);
  ss.Append("password", password);
  ss.Append("udp", true);
  if (query.Get("udp-over-tcp") == "true" || query.Get("uot") == "1") ss.Append("udp-over-tcp", true);

  std::string plugin = query.Get("plugin");
  // Only a plugin value with options is translated; a name without ';' adds no plugin keys.
  if (plugin.find(';') != std::string::npos) {
    // Rewrites the option string as a query so that ParseQuery can split it: "obfs-local;obfs=tls"
    // becomes "pluginName=obfs-local&obfs=tls".
    std::string text = "pluginName=" + plugin;
    std::replace(text.begin(), text.end(), ';', '&');
    Query opts = ParseQuery(text);
    std::string pluginName = opts.Get("pluginName");
    // A substring test, so "obfs-local" and "simple-obfs" both count as "obfs".
    if (pluginName.find("obfs") != std::string::npos) {
      Map po;
      po.Append("mode", opts.Get("obfs"));
      po.Append("host", opts.Get("obfs-host"));
      ss.Append("plugin", "obfs");
      ss.Append("plugin-opts", std::move(po));
    } else if (pluginName.find("v2ray-plugin") != std::string::npos) {
      std::string mode = opts.Get("mode");
      // The obfs spellings serve only when mode or host is empty.
      if (mode.empty()) mode = opts.Get("obfs");
      std::string host = opts.Get("host");
      if (host.empty()) host = opts.Get("obfs-host");
      Map po;
      po.Append("mode", mode);
      po.Append("host", host);
      po.Append("path", opts.Get("path"));
      // The option can stand alone without a value, so it is looked for in the plugin text instead
      // of being read through opts.
      po.Append("tls", plugin.find("tls") != std::string::npos);
      ss.Append("plugin", "v2ray-plugin");
      ss.Append("plugin-opts", std::move(po));
    }
  }
  out.emplace_back(std::move(ss));
  return true;
}

// Unlike the URL-based converters, this one takes the text after "://", which is a single Base64
// blob.
bool ConvertSSR(NameRegistry& names, std::string_view body, List& out) {
  auto decoded = TryDecodeBase64(body);
  if (!decoded) return false;
  std::string_view before, after;
  // The "/?" must be present even when no parameters follow it.
  if (!Cut(*decoded, "/?", before, after)) return false;
  auto fields = Split(before, ":");
  // The fields are server, port, protocol, cipher, obfs and encoded password, in that order. A
  // server with colons of its own, such as an IPv6 address, gives more than six and is refused.
  if (fields.size() != 6) return false;
  std::string password = decodeUrlSafe(urlSafe(fields[5]));
  Error bad;
  // The alphabet is changed on the whole query at once, so the decodeUrlSafe calls below can take
  // the values as they come.
  Query query = ParseQuery(urlSafe(after), &bad);
  if (bad) return false;
  std::string name = uniqueName(names, decodeUrlSafe(query.Get("remarks")));
  std::string obfsParam = decodeUrlSafe(query.Get("obfsparam"));
  std::string protoParam = decodeUrlSafe(query.Get("protoparam"));
  Map ssr;
  ssr.Append("name", name);
  ssr.Append("type", "ssr");
  ssr.Append("server", fields[0]);
  ssr.Append("port", fields[1]);
  ssr.Append("cipher", fields[3]);
  ssr.Append("password", password);
  ssr.Append("obfs", fields[4]);
  ssr.Append("protocol", fields[2]);
  ssr.Append("udp", true);
  if (!obfsParam.empty()) ssr.Append("obfs-param", obfsParam);
  if (!protoParam.empty()) ssr.Append("protocol-param", protoParam);
  out.emplace_back(std::move(ssr));
  return true;
}

bool ConvertTUIC(NameRegistry& names, std::string_view line, List& out) {
  auto u = ParseURL(line);
  if (!u) return false;
  Query query = u->QueryValues();
  Map t;
  t.Append("name", uniqueName(names, u->fragment));
  t.Append("type", "tuic");
  t.Append("server", u->Hostname());
  t.Append("port", u->Port());
  t.Append("udp", true);
  // User and password together are a uuid and its password; a user part alone is a token, so a map
  // never holds both kinds.
  if (u->hasPassword) {
    t.Append("uuid", u->username);
    t.Append("password", u->password);
  } else {
    t.Append("token", u->username);
  }
  // Parameters spelled with underscores become hyphenated keys. An empty one is left out of the
  // map instead of being written as an empty text.
  if (auto v = query.Get("congestion_control"); !v.empty()) t.Append("congestion-controller", v);
  if (auto v = query.Get("alpn"); !v.empty()) t.Append("alpn", SplitList(v));
  if (auto v = query.Get("sni"); !v.empty()) t.Append("sni", v);
  if (query.Get("disable_sni") == "1") t.Append("disable-sni", true);
  if (auto v = query.Get("udp_relay_mode"); !v.empty()) t.Append("udp-relay-mode", v);
  out.emplace_back(std::move(t));
  return true;
}

bool ConvertTrojan(NameRegistry& names, std::string_view line, List& out) {
  auto u = ParseURL(line);
  if (!u) return false;
  Query query = u->QueryValues();
  Map t;
  t.Append("name", uniqueName(names, u->fragment));
  t.Append("type", "trojan");
  t.Append("server", u->Hostname());
  t.Append("port", u->Port());
  // These links carry the password in the place where a URL has its user name.
  t.Append("password", u->username);
  t.Append("udp", true);
  t.Append("skip-cert-verify", ParseBoolText(query.Get("allowInsecure")));
  if (auto v = query.Get("sni"); !v.empty()) t.Append("sni", v);
  if (auto v = query.Get("alpn"); !v.empty()) t.Append("alpn", SplitList(v));
  std::string network = ToLower(query.Get("type"));
  // Any transport name is passed on as "network", but only ws and grpc get an options map.
  if (!network.empty()) {
    t.Append("network", network);
    if (network == "ws") {
      Map headers;
      headers.Append("User-Agent", RandUserAgent());
      Map ws;
      ws.Append("path", query.Get("path"));
      ws.Append("headers", std::move(headers));
      t.Append("ws-opts", std::move(ws));
    } else if (network == "grpc") {
      Map grpc;
      grpc.Append("grpc-service-name", query.Get("serviceName"));
      t.Append("grpc-opts", std::move(grpc));
    }
  }
  // Two separate keys are filled here: fp goes to "client-fingerprint", with "chrome" when empty,
  // and pcs goes to "fingerprint", which is left out when empty.
  std::string fp = query.Get("fp");
  t.Append("client-fingerprint", fp.empty() ? std::string("chrome") : fp);
  if (auto v = query.Get("pcs"); !v.empty()) t.Append("fingerprint", v);
  out.emplace_back(std::move(t));
  return true;
}

bool ConvertHysteria(NameRegistry& names, std::string_view line, List& out) {
  auto u = ParseURL(line);
  if (!u) return false;
  Query query = u->QueryValues();
  Map h;
  h.Append("name", uniqueName(names, u->fragment));
  h.Append("type", "hysteria");
  h.Append("server", u->Hostname());
  h.Append("port", u->Port());
  // The peer, obfs, auth and protocol values are written even when empty, unlike alpn.
  h.Append("sni", query.Get("peer"));
  h.Append("obfs", query.Get("obfs"));
  if (auto v = query.Get("alpn"); !v.empty()) h.Append("alpn", SplitList(v));
  h.Append("auth_str", query.Get("auth"));
  h.Append("protocol", query.Get("protocol"));
  std::string up = query.Get("up");
  // The short names win over the mbps ones: up=100 with upmbps=50 gives "100".
  if (up.empty()) up = query.Get("upmbps");
  std::string down = query.Get("down");
  if (down.empty()) down = query.Get("downmbps");
  h.Append("up", up);
  h.Append("down", down);
  h.Append("skip-cert-verify", ParseBoolText(query.Get("insecure")));
  out.emplace_back(std::move(h));
  return true;
}

bool ConvertHysteria2(NameRegistry& names, std::string_view line, List& out) {
  auto u = ParseURL(line);
  if (!u) return false;
  Query query = u->QueryValues();
  Map h;
  h.Append("name", uniqueName(names, u->fragment));
  h.Append("type", "hysteria2");
  h.Append("server", u->Hostname());
  std::string port = u->Port();
  // The default keeps a link without a port usable; an empty port text would be dropped later by
  // DropUnusable.
  h.Append("port", port.empty() ? std::string("443") : port);
  h.Append("obfs", query.Get("obfs"));
  h.Append("obfs-password", query.Get("obfs-password"));
  h.Append("sni", query.Get("sni"));
  h.Append("skip-cert-verify", ParseBoolText(query.Get("insecure")));
  if (auto v = query.Get("alpn"); !v.empty()) h.Append("alpn", SplitList(v));
  // The password is the whole user part, unescaped.
  if (u->hasUser) {
    std::string password = u->username;
    // The URL keeps the parts around the colon separately, so they are joined again: user "a" and
    // password "b" give "a:b".
    if (u->hasPassword) password += ":" + u->password;
    if (!password.empty()) h.Append("password", password);
  }
  h.Append("fingerprint", query.Get("pinSHA256"));
  h.Append("down", query.Get("down"));
  h.Append("up", query.Get("up"));
  out.emplace_back(std::move(h));
  return true;
}

bool ConvertAnyTLS(NameRegistry& names, std::string_view line, List& out) {
  auto u = ParseURL(line);
  if (!u) return false;
  std::string host = u->Hostname(), port = u->Port();
  // Both are required here, which also means the default name built from them is complete.
  if (host.empty() || port.empty()) return false;
  Query query = u->QueryValues();
  std::string username = u->username;
  // A user part without a password serves as both username and password.
  std::string password = u->hasPassword ? u->password : username;
  std::string name = u->fragment.empty() ? fmt::format("{}:{}", host, port) : u->fragment;
  Map a;
  a.Append("name", uniqueName(names, name));
  a.Append("type", "anytls");
  a.Append("server", host);
  a.Append("port", port);
  a.Append("username", username);
  a.Append("password", password);
  a.Append("sni", query.Get("sni"));
  a.Append("fingerprint", query.Get("hpkp"));
  // Compared with "1" directly and not through ParseBoolText, so "true" gives false here.
  a.Append("skip-cert-verify", query.Get("insecure") == "1");
  a.Append("udp", true);
  out.emplace_back(std::move(a));
  return true;
}

// One link can give several proxies. The port and protocol parameters are repeated and paired by
// position, and each usable pair becomes a map with the same server and user.
bool ConvertMieru(NameRegistry& names, std::string_view line, List& out) {
  auto u = ParseURL(line);
  if (!u) return false;
  std::string host = u->Hostname();
  if (host.empty()) return false;
  Query query = u->QueryValues();
  // The base name comes from the fragment, else from the profile parameter, else from the host,
  // which is known not to be empty.
  std::string base = u->fragment;
  if (base.empty()) base = query.Get("profile");
  if (base.empty()) base = host;
  std::string multiplexing = query.Get("multiplexing");
  std::string handshake = query.Get("handshake-mode");
  std::string pattern = query.Get("traffic-pattern");
  auto ports = query.All("port");
  auto protocols = query.All("protocol");
  // Unequal counts leave a port or a protocol without its partner, so the whole link is refused
  // before anything is added.
  if (ports.empty() || ports.size() != protocols.size()) return false;
  bool made = false;
  for (size_t i = 0; i < ports.size(); ++i) {
    const std::string& port = ports[i];
    // "2000-2010" stays a text and goes to "port-range"; "2000" is parsed and goes to "port" as an
    // integer.
    bool range = port.find('-') != std::string::npos;
    int64_t number = 0;
    if (!range) {
      auto parsed = Atoi(port);
      // Skips just this pair, before a name is requested for it; the other pairs are still
      // converted.
      if (!parsed) continue;
      number = *parsed;
    }
    Map m;
    // The port and protocol in the name tell the proxies of one link apart, such as
    // "home:2000-2010/TCP".
    m.Append("name", uniqueName(names, fmt::format("{}:{}/{}", base, port, protocols[i])));
    m.Append("type", "mieru");
    m.Append("server", host);
    m.Append("transport", protocols[i]);
    m.Append("udp", true);
    m.Append("username", u->username);
    m.Append("password", u->password);
    if (range) m.Append("port-range", port);
    else m.Append("port", number);
    if (!multiplexing.empty()) m.Append("multiplexing", multiplexing);
    if (!handshake.empty()) m.Append("handshake-mode", handshake);
    if (!pattern.empty()) m.Append("traffic-pattern", pattern);
    out.emplace_back(std::move(m));
    made = true;
  }
  // False only when no pair could be used.
  return made;
}

// Percent escapes undone; a text that does not unescape stays as it is.
std::string UnescapeField(const std::string& s) {
  auto u = UserinfoUnescape(s);
  return u ? std::move(*u) : s;
}

// Handles both families, which differ only in the type and, for https, the tls key.
bool ConvertHTTPOrSocks(NameRegistry& names, std::string_view scheme, std::string_view line, List& out) {
  auto u = ParseURL(line);
  if (!u) return false;
  std::string host = u->Hostname(), port = u->Port();
  if (host.empty() || port.empty()) return false;
  std::string name = u->fragment.empty() ? fmt::format("{}:{}", host, port) : u->fragment;
  std::string username, password;
  if (std::string user = u->UserString(); !user.empty()) {
    // The user part may be Base64 of "user:password" or plain text. Plain text with a colon cannot
    // decode, because ':' is in no Base64 alphabet, and is split as it stands.
    auto decoded = tryDecodeBase64(user);
    auto fields = Split(decoded ? *decoded : user, ":");
    // Fields of the escaped form are unescaped; decoded ones are plain already.
    auto plain = [&](const std::string& f) { return decoded ? f : UnescapeField(f); };
    username = plain(fields[0]);
    if (fields.size() == 2) password = plain(fields[1]);
  }
  bool http = scheme == "http" || scheme == "https";
  Map p;
  p.Append("name", uniqueName(names, name));
  p.Append("type", http ? "http" : "socks5");
  p.Append("server", host);
  p.Append("port", port);
  p.Append("username", username);
  p.Append("password", password);
  p.Append("skip-cert-verify", false);
  // For the other schemes the key is left out, not set to false.
  if (scheme == "https") p.Append("tls", true);
  out.emplace_back(std::move(p));
  return true;
}

// Null means that the key is missing or that its value is not a text. The pointer goes into m, so
// it is valid only while that map lives unchanged.
const std::string* TextOf(const Map& m, std::string_view key) {
  const Value* v = m.Find(key);
  return v == nullptr ? nullptr : v->IfString();
}

// Folds a missing key, a value that is not a text and an empty text into "", so callers need a
// single test.
std::string NonEmptyText(const Map& m, std::string_view key) {
  const std::string* s = TextOf(m, key);
  return s == nullptr ? std::string() : *s;
}

// The ws and httpupgrade options of the JSON form.
Map VmessJSONWebSocket(const Map& json, const std::string& network) {
  Map ws;
  std::string path = NonEmptyText(json, "path");
  // Set further down replaces this entry once the query part of the path has been worked out.
  ws.Append("path", path.empty() ? std::string("/") : path);
  Map headers;
  if (std::string host = NonEmptyText(json, "host"); !host.empty()) headers.Append("Host", host);
  ws.Append("headers", std::move(headers));
  // The default "/" has no query, so there are no early data options to look for.
  if (path.empty()) return ws;
  auto u = ParseURL(path);
  if (!u) return ws;
  Query query = u->QueryValues();
  // Early data settings travel in the path's query. For ws, "/a?ed=2048&x=1" gives max-early-data
  // 2048 and the path "/a?x=1", since ed is taken out before the path is rebuilt.
  if (auto ed = Atoi(query.Get("ed")); ed) {
    if (network == "ws") {
      ws.Set("max-early-data", *ed);
      ws.Set("early-data-header-name", "Sec-WebSocket-Protocol");
    } else {
      // For httpupgrade only the presence of a number in ed counts; its value is not used.
      ws.Set("v2ray-http-upgrade-fast-open", true);
    }
    query.Del("ed");
    u->rawQuery = query.Encode();
    ws.Set("path", u->String());
  }
  // Comes after the ed block so that an explicit header name replaces the one set there. The eh
  // parameter itself stays in the path.
  if (auto eh = query.Get("eh"); !eh.empty()) ws.Set("early-data-header-name", eh);
  return ws;
}

// Converts the form whose Base64 body is a JSON object. Nothing is added to out until the map is
// complete, so an early return leaves the list as it was.
bool ConvertVmessJSON(NameRegistry& names, const std::string& decoded, List& out) {
  auto parsed = structure::ParseJSON(decoded);
  if (!parsed || !parsed->IsMap()) return false;
  const Map& json = parsed->AsMap();
  const std::string* ps = TextOf(json, "ps");
  // The name is mandatory: an object without a text under "ps" is refused.
  if (ps == nullptr) return false;
  // Copies a value with its JSON type, so a port given as 443 stays a number and "443" stays a
  // text; IsPortNumber takes both.
  auto field = [&](std::string_view key) {
    const Value* v = json.Find(key);
    return v == nullptr ? Value() : *v;
  };
  Map vm;
  vm.Append("name", uniqueName(names, *ps));
  vm.Append("type", "vmess");
  vm.Append("server", field("add"));
  vm.Append("port", field("port"));
  vm.Append("uuid", field("id"));
  // Links without an "aid" get the integer 0.
  vm.Append("alterId", json.Find("aid") != nullptr ? field("aid") : Value(0));
  vm.Append("udp", true);
  vm.Append("xudp", true);
  // Written now as the default and turned on by Set below, so the key is present in either case.
  vm.Append("tls", false);
  vm.Append("skip-cert-verify", false);
  std::string cipher = NonEmptyText(json, "scy");
  vm.Append("cipher", cipher.empty() ? std::string("auto") : cipher);
  if (std::string sni = NonEmptyText(json, "sni"); !sni.empty()) vm.Append("servername", sni);

  std::string network;
  if (const std::string* net = TextOf(json, "net")) {
    network = ToLower(*net);
    // "http" as net stands for HTTP/2, while "http" as type selects the plain HTTP form. So net
    // "http" alone gives "h2", and net "tcp" with type "http" gives "http"; the type test runs
    // last because it overrides the first.
    if (network == "http") network = "h2";
    if (const std::string* type = TextOf(json, "type"); type != nullptr && *type == "http") network = "http";
    vm.Append("network", network);
  }
  if (const std::string* tls = TextOf(json, "tls")) {
    std::string lower = ToLower(*tls);
    // A suffix test, so "tls" and "xtls" both turn it on and "none" does not. The length test
    // keeps the subtraction from wrapping on shorter texts.
    if (lower.size() >= 3 && lower.compare(lower.size() - 3, 3, "tls") == 0) vm.Set("tls", true);
    // alpn is read only when the object has a text under "tls", whatever that text says.
    if (const std::string* alpn = TextOf(json, "alpn")) vm.Append("alpn", SplitList(*alpn));
  }

  std::string path = NonEmptyText(json, "path");
  std::string host = NonEmptyText(json, "host");
  if (network == "h2") {
    Map h2;
    h2.Append("path", path.empty() ? std::string("/") : path);
    // h2 takes its hosts as a list, and the key is left out when there is none.
    if (!host.empty()) h2.Append("host", List{Value(host)});
    vm.Append("h2-opts", std::move(h2));
  } else if (network == "ws" || network == "httpupgrade") {
    vm.Append("ws-opts", VmessJSONWebSocket(json, network));
  } else if (network == "grpc") {
    Map grpc;
    // For grpc the JSON "path" holds the service name. It is copied as found, without the "/"
    // default that the other transports use.
    const Value* p = json.Find("path");
    grpc.Append("grpc-service-name", p == nullptr ? Value("") : *p);
    vm.Append("grpc-opts", std::move(grpc));
  } else if (network == "http") {
    Map http;
    // Both the path and the Host header are lists in this form, unlike the single texts in the ws
    // options.
    http.Append("path", List{Value(path.empty() ? std::string("/") : path)});
    Map headers;
    if (!host.empty()) headers.Append("Host", List{Value(host)});
    http.Append("headers", std::move(headers));
    vm.Append("http-opts", std::move(http));
  }
  out.emplace_back(std::move(vm));
  return true;
}

// Picks the converter by scheme. Only the scheme is lower-cased; the rest keeps its case, which
// matters to Base64, passwords and names.
bool ConvertLine(NameRegistry& names, std::string_view line, List& out) {
  std::string_view schemeText, body;
  if (!Cut(line, "://", schemeText, body)) return false;
  std::string scheme = ToLower(schemeText);
  if (scheme == "ss") return ConvertSS(names, line, out);
  if (scheme == "ssr") return ConvertSSR(names, body, out);
  if (scheme == "vmess") {
    // A body that decodes is treated as the JSON form, with no second try if the JSON is bad. The
    // URL form has characters such as '@' and ':' that cannot decode, so it goes on to the
    // share-link converter.
    if (auto decoded = tryDecodeBase64(body)) return ConvertVmessJSON(names, *decoded, out);
    return ConvertVmessShareLine(names, line, out);
  }
  if (scheme == "vless") return ConvertVlessLine(names, line, out);
  if (scheme == "trojan") return ConvertTrojan(names, line, out);
  if (scheme == "tuic") return ConvertTUIC(names, line, out);
  if (scheme == "hysteria") return ConvertHysteria(names, line, out);
  if (scheme == "hysteria2" || scheme == "hy2") return ConvertHysteria2(names, line, out);
  if (scheme == "anytls") return ConvertAnyTLS(names, line, out);
  if (scheme == "mierus") return ConvertMieru(names, line, out);
  if (scheme == "http" || scheme == "https" || scheme == "socks" || scheme == "socks5" || scheme == "socks5h")
    return ConvertHTTPOrSocks(names, scheme, line, out);
  // An unknown scheme adds nothing, and ConvertsV2Ray goes on with the next line.
  return false;
}

// Whether v is a port number of 1 to 65535: an integer, or a text of
// decimal digits (ports taken from a URL stay texts).
bool IsPortNumber(const Value& v) {
  if (v.IsInt()) return v.AsInt() >= 1 && v.AsInt() <= 65535;
  if (v.IsUint()) return v.AsUint() >= 1 && v.AsUint() <= 65535;
  // Accepts 443.0 but not 443.5. The range tests come first, so the cast to an integer cannot
  // overflow.
  if (v.IsFloat()) return v.AsFloat() >= 1 && v.AsFloat() <= 65535 && v.AsFloat() == double(int64_t(v.AsFloat()));
  const std::string* text = v.IfString();
  if (text == nullptr) return false;
  auto port = ParsePort(*text);
  // Port 0 is refused here, since it cannot be dialed.
  return port && *port >= 1;
}

// Why a converted link cannot become a proxy, or empty. Proxy parsing takes
// a port number as it comes, so a bad one made a proxy that can never dial;
// a NUL in the name cuts it short wherever the name travels as C text.
std::string Unusable(const Map& proxy) {
  if (const Value* name = proxy.Find("name"); name != nullptr && name->IfString() != nullptr &&
                                              name->AsString().find('\0') != std::string::npos)
    return "proxy name holds a NUL byte";
  // A map without a "port" key passes, which lets through the mieru entries that use "port-range".
  if (const Value* port = proxy.Find("port"); port != nullptr && !IsPortNumber(*port)) {
    // A text port comes from the link and may be of any length, so only its first 16 characters go
    // into the message.
    std::string shown = port->IfString() != nullptr ? port->AsString().substr(0, 16) : std::string("not a number");
    if (port->IsInt()) shown = std::to_string(port->AsInt());
    if (port->IsUint()) shown = std::to_string(port->AsUint());
    return fmt::format("port {} is outside 1-65535", shown);
  }
  return {};
}

// Drops the maps of one line from first on that cannot become proxies, with
// a warning that names only the scheme and the server (the rest of a link
// holds its secrets).
void DropUnusable(std::string_view line, size_t first, List& out) {
  std::string_view scheme, body;
  Cut(line, "://", scheme, body);
  // i advances only past entries that stay: after an erase the next entry has moved into the same
  // place.
  for (size_t i = first; i < out.size();) {
    // An entry that is not a map gets no reason and is kept, so proxy is not null below the test.
    const Map* proxy = out[i].IfMap();
    std::string why = proxy != nullptr ? Unusable(*proxy) : std::string();
    if (why.empty()) {
      ++i;
      continue;
    }
    const Value* server = proxy->Find("server");
    // The host is copied and logged before the erase, because proxy and server point into the
    // entry being removed.
    std::string host = server != nullptr && server->IfString() != nullptr ? server->AsString() : std::string();
    log::Warnln("error:{} line:{}://{}", why, ToLower(scheme), host);
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

}  // namespace

// Runs the whole conversion: undo the Base64 if there is any, convert line by line, and after each
// line drop the results that cannot be used.
Result<List> ConvertsV2Ray(std::span<const uint8_t> body) {
  // text owns the characters that rest and line only view, so it must outlive the loop.
  std::string text = DecodeBase64(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  // One registry serves the whole body, so equal names on different lines are told apart too.
  NameRegistry names = NewNameRegistry();
  List out;
  std::string_view rest = text;
  while (true) {
    std::string_view line;
    bool more = Cut(rest, "\n", line, rest);
    line = TrimRight(line);
    if (!line.empty()) {
      // Marks where this line's results start. A line may add none, one or, for mieru, several,
      // and only those are checked.
      size_t first = out.size();
      // The result is not needed: a line that does not convert is skipped, so one bad link does
      // not cost the others.
      ConvertLine(names, line, out);
      DropUnusable(line, first, out);
    }
    if (!more) break;
  }
  // Reached when no line gave a usable proxy, which includes an empty body and one whose links
  // were all dropped.
  if (out.empty()) return Error::New("convert v2ray subscribe error: format invalid");
  return out;
}

}  // namespace krav::convert
