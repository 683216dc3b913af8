// The routing tree: the browser guard of an unprotected controller, CORS,
// the secret check, the route walk, and the routes of the tree itself
// (hello, version, debug pages, dashboard files). All but the routes are
// decided from the request head, so the server reads no body for them.
#include "hub/router.hpp"

#include "common/constant.hpp"
#include "common/json.hpp"
#include "common/netip.hpp"
#include "common/strings.hpp"
#include "common/url.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <malloc.h>
#include <unistd.h>

namespace krav::hub::route {

namespace fs = std::filesystem;
using server::Header;
using server::Headers;
using server::Request;
using server::Response;

// The newline after the JSON text is part of the body. The result of Send is discarded, so a
// handler does not learn that sending failed.
awaitable<void> SendJSON(Call& c, int status, std::string json) {
  Response r;
  r.status = status;
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(json);
  r.body.push_back('\n');
  (void)co_await c.w.Send(std::move(r));
}

std::string errorBody(std::string_view message) {
  boost::json::object o;
  o["message"] = message;
  return json::Write(o);
}

awaitable<void> SendError(Call& c, int status, std::string_view message) {
  co_await SendJSON(c, status, errorBody(message));
}

awaitable<void> SendNoContent(Call& c) {
  Response r;
  r.status = 204;
  (void)co_await c.w.Send(std::move(r));
}

awaitable<void> SendPlain(Call& c, int status, std::string text) {
  Response r;
  r.status = status;
  r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  r.body = std::move(text);
  (void)co_await c.w.Send(std::move(r));
}

// The first route whose pattern and method both fit wins, so the order of the table matters. A
// path that fits under another method sets pathKnown, which decide turns into 405 instead of 404.
// The result points into routes, which must outlive it unchanged.
Match FindRoute(const std::vector<RouteDef>& routes, std::string_view method, std::string_view path) {
  Match m;
  std::vector<std::string> params;
  for (const auto& r : routes) {
    if (!MatchPattern(r.pattern, path, params)) continue;
    if (method == r.method || std::string_view(r.method) == "*") {
      m.route = &r;
      m.params = params;
      return m;
    }
    m.pathKnown = true;
  }
  return m;
}

namespace {

// Host part of a Host header, without port and brackets.
std::string hostOnly(std::string_view host) {
  // "[::1]:9090" gives "::1": the closing bracket is at 4, so characters 1 to 3 are taken. Without
  // a closing bracket the rest is taken whole.
  if (!host.empty() && host.front() == '[') {
    auto end = host.find(']');
    return std::string(host.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  auto colon = host.rfind(':');
  // Cut only at a lone colon: "localhost:9090" loses its port, while a bare "::1" has several
  // colons and stays whole.
  if (colon != std::string_view::npos && host.find(':') == colon) host = host.substr(0, colon);
  return std::string(host);
}

bool loopbackHost(std::string_view host) {
  std::string h = ToLower(hostOnly(host));
  // ".localhost" is 10 characters long, so the length test asks for a name in front of it.
  if (h == "localhost" || (h.size() > 10 && h.ends_with(".localhost"))) return true;
  auto ip = IpAddr::Parse(h);
  return ip.ok() && ip->Unmap().IsLoopback();
}

// The browser guard in decide uses this one, where "*" does not count: an origin must be named to
// pass. originAllowed, used for the CORS headers, does accept "*".
bool originListed(const route::Cors& cors, std::string_view origin) {
  for (const auto& o : cors.AllowOrigins)
    if (o != "*" && EqualFoldASCII(o, origin)) return true;
  return false;
}

bool originAllowed(const route::Cors& cors, std::string_view origin) {
  for (const auto& o : cors.AllowOrigins)
    if (o == "*" || EqualFoldASCII(o, origin)) return true;
  return false;
}

const char* const kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};

bool corsMethod(std::string_view m) {
  for (auto* k : kMethods)
    if (m == k) return true;
  return false;
}

// True when every header named is one of the two accepted. Blanks around a name are trimmed and
// empty parts skipped, so an empty list passes.
bool corsHeaders(std::string_view list) {
  for (auto part : Split(list, ',')) {
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (part.empty()) continue;
    if (!EqualFoldASCII(part, "Content-Type") && !EqualFoldASCII(part, "Authorization")) return false;
  }
  return true;
}

std::string_view contentTypeOf(const fs::path& p) {
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"}, {".json", "application/json"},
      {".svg", "image/svg+xml"}, {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
      {".gif", "image/gif"}, {".ico", "image/x-icon"}, {".webp", "image/webp"},
      {".woff", "font/woff"}, {".woff2", "font/woff2"}, {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"}, {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"}, {".map", "application/json"}};
  // Only the last extension counts, in lower case: "app.js.MAP" is looked up as ".map".
  std::string ext = ToLower(p.extension().string());
  for (auto& [e, t] : types)
    if (ext == e) return t;
  return "application/octet-stream";
}

// A file of the dashboard folder; links are resolved first and the result
// must still lie inside the folder.
awaitable<void> serveUI(Call& c, std::string_view rest) {
  // Decoded before the path is joined and checked, so an encoded ".." is judged like a plain one.
  auto rel = url::Unescape(rest, url::Encoding::Path);
  if (!rel.ok()) {
    co_await SendPlain(c, 400, "400 Bad Request\n");
    co_return;
  }
  std::error_code ec;
  fs::path root = fs::canonical(c.settings.UIPath, ec);
  if (ec) {
    co_await SendPlain(c, 404, "404 page not found\n");
    co_return;
  }
  // Joining an absolute path would replace root altogether, so leading slashes are removed first;
  // "/" becomes empty and names the folder itself.
  std::string relText = *rel;
  while (!relText.empty() && relText.front() == '/') relText.erase(0, 1);
  fs::path want = (root / relText).lexically_normal();
  fs::path real = fs::weakly_canonical(want, ec);
  auto inside = [&root](const fs::path& p) {
    auto r = root.native(), s = p.native();
    // The slash test keeps a sibling folder out: for root "/srv/ui", the path "/srv/ui2/a" shares
    // the prefix but has "2" where "/" must be.
    return s == r || (s.size() > r.size() && s.compare(0, r.size(), r) == 0 && s[r.size()] == '/');
  };
  if (ec || !inside(real)) {
    co_await SendPlain(c, 404, "404 page not found\n");
    co_return;
  }
  if (fs::is_directory(real, ec)) {
    real /= "index.html";
    // index.html may itself be a link that leads elsewhere, so it is resolved and checked again.
    real = fs::weakly_canonical(real, ec);
    if (ec || !inside(real)) {
      co_await SendPlain(c, 404, "404 page not found\n");
      co_return;
    }
  }
  std::ifstream in(real, std::ios::binary);
  if (!fs::is_regular_file(real, ec) || !in) {
    co_await SendPlain(c, 404, "404 page not found\n");
    co_return;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  Response r;
  r.headers.push_back({"Content-Type", std::string(contentTypeOf(real))});
  r.body = ss.str();
  (void)co_await c.w.Send(std::move(r));
}

awaitable<void> hello(Call& c) { co_await SendJSON(c, 200, R"({"hello":"pardex"})"); }

awaitable<void> version(Call& c) {
  boost::json::object o;
  o["yuld"] = true;
  o["version"] = std::string(CoreVersion);
  co_await SendJSON(c, 200, json::Write(o));
}

// malloc_trim hands free heap memory back to the system, which is what a collection amounts to in
// this process.
awaitable<void> debugGC(Call& c) {
  ::malloc_trim(0);
  Response r;
  (void)co_await c.w.Send(std::move(r));
}

// Finds the VmRSS line of the process status; skipping the 6 characters of "VmRSS:" leaves the
// number for atol, which passes over the blanks. The result is 0 when the line is not found.
long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

awaitable<void> debugPprofIndex(Call& c) {
  Response r;
  r.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
  r.body =
      "<html><head><title>/debug/pprof/</title></head><body>\n"
      "<p>Profiles of this process:</p>\n<ul>\n"
      "<li><a href=\"heap\">heap</a>: allocator statistics</li>\n"
      "<li><a href=\"threads\">threads</a>: the process's threads</li>\n"
      "</ul>\n</body></html>\n";
  (void)co_await c.w.Send(std::move(r));
}

// One wildcard route serves both pages, so an unknown name is answered 404 here and not by the
// route walk.
awaitable<void> debugPprofPage(Call& c) {
  Response r;
  r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  if (c.req.path == "/debug/pprof/heap") {
    struct mallinfo2 mi = ::mallinfo2();
    r.body = fmt::format("arena {}\nin use {}\nfree {}\nmapped {}\nresident {} kB\n", mi.arena, mi.uordblks,
                         mi.fordblks, mi.hblkhd, residentKiB());
  } else if (c.req.path == "/debug/pprof/threads") {
    std::error_code ec;
    size_t n = 0;
    // The kernel keeps one entry per thread in this folder; if it cannot be opened the count stays
    // 0.
    for (auto it = fs::directory_iterator("/proc/self/task", ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    r.body = fmt::format("threads {}\n", n);
  } else {
    r.status = 404;
    r.body = "Unknown profile\n";
  }
  (void)co_await c.w.Send(std::move(r));
}

awaitable<void> debugVars(Call& c) {
  boost::json::object o;
  boost::json::array cmd;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  while (std::getline(in, arg, '\0')) cmd.push_back(boost::json::string(arg));
  o["cmdline"] = std::move(cmd);
  struct mallinfo2 mi = ::mallinfo2();
  boost::json::object mem;
  mem["HeapInuse"] = static_cast<uint64_t>(mi.uordblks);
  mem["HeapIdle"] = static_cast<uint64_t>(mi.fordblks);
  // The resident size turned from KiB into bytes: 2048 becomes 2097152.
  mem["Sys"] = static_cast<uint64_t>(residentKiB()) * 1024;
  o["memstats"] = std::move(mem);
  co_await SendJSON(c, 200, json::Write(o));
}

// Answers requests from its own copy of the settings and three route tables: debug_, api_ and
// open_, the last exempt from the secret check. The tables are filled in the constructor and not
// changed later, which the route pointers in a Decision depend on. Admit judges the head and Serve
// gives the answer; both go through decide, so the same head gets the same verdict from each.
class Router final : public server::Handler {
 public:
  explicit Router(Settings s) : s_(std::move(s)) {
    if (s_.IsDebug) {
      debug_.push_back({"PUT", "/debug/gc", debugGC});
      debug_.push_back({"GET", "/debug/pprof", debugPprofIndex});
      debug_.push_back({"GET", "/debug/pprof/*", debugPprofPage});
      debug_.push_back({"GET", "/debug/vars", debugVars});
    }
    api_.push_back({"GET", "/", hello});
    api_.push_back({"GET", "/version", version});
    AddStreamRoutes(api_);
    AddConfigRoutes(api_);
    AddProxyRoutes(api_);
    AddDNSRoutes(api_);
    if (!s_.DohServer.empty() && s_.DohServer[0] == '/') {
      std::string base = s_.DohServer;
      while (base.size() > 1 && base.back() == '/') base.pop_back();
      open_.push_back({"*", base, dohHandler, kDohBodyLimit});
      open_.push_back({"*", base == "/" ? "/*" : base + "/*", dohHandler, kDohBodyLimit});
    }
  }

  server::Admission Admit(const Request& head) const override {
    Decision d = decide(head);
    server::Admission a;
    a.bodyLimit = d.match.route ? d.match.route->bodyLimit : kDefaultBodyLimit;
    a.headOnly = d.verdict != Verdict::Route;
    a.refused = d.verdict == Verdict::Forbidden || d.verdict == Verdict::Unauthorized;
    return a;
  }

  Response TooLarge(const Request& head) const override {
    Response r;
    r.status = 413;
    auto m = find(head);
    // The DoH route gets its refusal in plain text, other paths in the JSON error form of the API.
    if (m.route && m.route->fn == dohHandler) {
      r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
      r.body = "request body too large";
      return r;
    }
    r.headers.push_back({"Content-Type", "application/json"});
    bool storage = head.path.rfind("/storage/", 0) == 0;
    r.body = errorBody(storage ? "payload exceeds 1MB limit" : "request body too large") + "\n";
    return r;
  }

  awaitable<void> Serve(Request& req, server::ResponseWriter& w) override {
    Call c{req, w, s_, {}};
    // Decided again from the request, as Admit is const and keeps nothing for this call.
    Decision d = decide(req);
    if (d.verdict == Verdict::Forbidden) {
      co_await SendError(c, 403, "Forbidden");
      co_return;
    }
    const std::string origin(req.Header("Origin"));
    const bool allowed = !origin.empty() && originAllowed(s_.Cors, origin);
    const bool all =
        std::find(s_.Cors.AllowOrigins.begin(), s_.Cors.AllowOrigins.end(), "*") != s_.Cors.AllowOrigins.end();
    if (d.verdict == Verdict::Preflight) {
      std::string wantMethod(req.Header("Access-Control-Request-Method"));
      Response r;
      r.status = 204;
      r.headers.push_back({"Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers"});
      std::string wantHeaders(req.Header("Access-Control-Request-Headers"));
      // A refused preflight still gets 204 but no Allow headers, which makes the browser drop the
      // real request.
      if (allowed && corsMethod(ToUpper(wantMethod)) && corsHeaders(wantHeaders)) {
        // With "*" in the list the header says "*", even when the origin is also listed by name.
        r.headers.push_back({"Access-Control-Allow-Origin", all ? "*" : origin});
        r.headers.push_back({"Access-Control-Allow-Methods", ToUpper(wantMethod)});
        if (!wantHeaders.empty()) r.headers.push_back({"Access-Control-Allow-Headers", wantHeaders});
        r.headers.push_back({"Access-Control-Max-Age", "300"});
        if (s_.Cors.AllowPrivateNetwork && req.Header("Access-Control-Request-Private-Network") == "true")
          r.headers.push_back({"Access-Control-Allow-Private-Network", "true"});
      }
      (void)co_await w.Send(std::move(r));
      co_return;
    }
    Headers cors;
    if (!origin.empty()) {
      if (allowed) cors.push_back({"Access-Control-Allow-Origin", all ? "*" : origin});
      // Sent for origins that are not allowed too, since a cache must not reuse an answer made for
      // one origin for another.
      cors.push_back({"Vary", "Origin"});
    }
    // cw and cc live in this coroutine's frame and the handler works through references to them,
    // so answer has to be awaited here and not spawned.
    CorsWriter cw(w, std::move(cors));
    Call cc{req, cw, s_, {}};
    co_await answer(cc, std::move(d));
  }

 private:
  // Adds the CORS headers to whatever the route answers.
  class CorsWriter final : public server::ResponseWriter {
   public:
    CorsWriter(server::ResponseWriter& w, Headers extra) : w_(w), extra_(std::move(extra)) {}
    awaitable<Status> Send(Response r) override {
      r.headers.insert(r.headers.end(), extra_.begin(), extra_.end());
      co_return co_await w_.Send(std::move(r));
    }
    awaitable<Status> StartStream(int status, Headers headers) override {
      headers.insert(headers.end(), extra_.begin(), extra_.end());
      co_return co_await w_.StartStream(status, std::move(headers));
    }
    awaitable<Status> WriteChunk(std::string_view data) override { co_return co_await w_.WriteChunk(data); }
    StreamConnPtr Hijack() override { return w_.Hijack(); }
    ContextPtr Done() override { return w_.Done(); }

   private:
    server::ResponseWriter& w_;
    Headers extra_;
  };

  // How the tree answers a request; everything but Route is decided by the
  // head alone, so the server reads no body for it.
  enum class Verdict { Forbidden, Preflight, Dashboard, NotAllowed, NotFound, Unauthorized, Route };
  struct Decision {
    Verdict verdict = Verdict::NotFound;
    Match match;
  };

  // The order of the steps is the policy: browser guard, preflight, dashboard, then the tables and
  // the secret. A step that returns early skips those after it, so dashboard files are served
  // without the secret but not past the guard.
  Decision decide(const Request& req) const {
    Decision d;
    const std::string_view origin = req.Header("Origin");
    // Without a secret nothing tells a dashboard from any web page the
    // user visits: on the network servers only loopback names and the
    // origins the settings list (or the page's own) pass.
    const bool network = s_.kind == server::Kind::TCP || s_.kind == server::Kind::TLS;
    if (s_.Secret.empty() && network) {
      if (!loopbackHost(req.host)) {
        d.verdict = Verdict::Forbidden;
        return d;
      }
      if (!origin.empty()) {
        std::string own = (s_.kind == server::Kind::TLS ? "https://" : "http://") + req.host;
        if (!EqualFoldASCII(origin, own) && !originListed(s_.Cors, origin)) {
          d.verdict = Verdict::Forbidden;
          return d;
        }
      }
    }
    // Preflights never reach the secret check.
    if (!origin.empty() && req.method == "OPTIONS" && !req.Header("Access-Control-Request-Method").empty()) {
      // Browsers send preflights without credentials, so asking for the secret here would block
      // even pages that hold it.
      d.verdict = Verdict::Preflight;
      return d;
    }
    // The two tests take "/ui" and "/ui/x" but not "/uix"; with no folder set, these paths fall
    // through to the tables.
    if (!s_.UIPath.empty() && (req.path == "/ui" || req.path.rfind("/ui/", 0) == 0)) {
      d.verdict = Verdict::Dashboard;
      return d;
    }
    bool guarded = true;
    d.match = FindRoute(debug_, req.method, req.path);
    if (!d.match.route) {
      auto a = FindRoute(api_, req.method, req.path);
      // Carried from table to table, so a path the debug table knows under another method ends as
      // 405 even if the later tables do not know it.
      a.pathKnown = a.pathKnown || d.match.pathKnown;
      d.match = std::move(a);
    }
    if (!d.match.route) {
      auto o = FindRoute(open_, req.method, req.path);
      // Only a match in open_ lifts the secret check; as api_ is searched first, a route found in
      // both stays guarded.
      if (o.route) guarded = false;
      o.pathKnown = o.pathKnown || d.match.pathKnown;
      d.match = std::move(o);
    }
    if (!d.match.route)
      d.verdict = d.match.pathKnown ? Verdict::NotAllowed : Verdict::NotFound;
    else if (guarded && !authorized(req))
      d.verdict = Verdict::Unauthorized;
    else
      d.verdict = Verdict::Route;
    return d;
  }

  Match find(const Request& req) const { return decide(req).match; }

  bool authorized(const Request& req) const {
    if (s_.Secret.empty()) return true;
    if (req.Header("Upgrade") == "websocket") {
      // Browsers cannot set an Authorization header on a WebSocket, so the secret may come in the
      // query. A non-empty token decides alone: a wrong one is not made good by the header.
      std::string token = req.Query("token");
      if (!token.empty()) return safeEqual(token, s_.Secret);
    }
    std::string_view auth = req.Header("Authorization");
    auto blank = auth.find(' ');
    if (blank == std::string_view::npos) return false;
    // "Bearer" must match exactly, and everything after the first blank is compared, so a second
    // blank counts as part of the secret.
    return auth.substr(0, blank) == "Bearer" && safeEqual(auth.substr(blank + 1), s_.Secret);
  }

  awaitable<void> answer(Call& c, Decision d) {
    const Request& req = c.req;
    switch (d.verdict) {
      case Verdict::Dashboard:
        if (req.method != "GET" && req.method != "HEAD") {
          Response r;
          r.status = 405;
          (void)co_await c.w.Send(std::move(r));
        } else if (req.path == "/ui") {
          Response r;
          // The trailing slash matters to the page: relative links in its index.html then resolve
          // under "/ui/" and not under "/".
          r.status = 307;
          r.headers.push_back({"Location", "/ui/"});
          r.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
          r.body = "<a href=\"/ui/\">Temporary Redirect</a>.\n\n";
          (void)co_await c.w.Send(std::move(r));
        } else {
          // Drops the three characters of "/ui", so "/ui/a.js" is passed on as "/a.js".
          co_await serveUI(c, std::string_view(req.path).substr(3));
        }
        co_return;
      case Verdict::NotAllowed: {
        Response r;
        r.status = 405;
        (void)co_await c.w.Send(std::move(r));
        co_return;
      }
      case Verdict::NotFound:
        co_await SendPlain(c, 404, "404 page not found\n");
        co_return;
      case Verdict::Unauthorized:
        co_await SendError(c, 401, kUnauthorized);
        co_return;
      case Verdict::Route:
        c.params = std::move(d.match.params);
        co_await d.match.route->fn(c);
        co_return;
      case Verdict::Forbidden:
      case Verdict::Preflight:
        break;  // answered by Serve
    }
  }

  Settings s_;
  std::vector<RouteDef> debug_, api_, open_;
};

}  // namespace

server::HandlerPtr NewRouter(Settings settings) { return std::make_shared<Router>(std::move(settings)); }

}  // namespace krav::hub::route
