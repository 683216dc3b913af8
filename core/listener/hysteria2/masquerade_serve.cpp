/*
 * Answers HTTP/3 requests either with files from a folder or with the responses of another site.
 * NewMasqueradeHandler picks one of two coroutines and binds it to settings that stay fixed across
 * requests. The file side maps the path, resolves links, checks that the result is still inside
 * the folder, and then streams it. The proxy side reads the whole request body, sends the request
 * through the tunnel and streams the answer back. On both sides, a failure before the headers are
 * sent becomes an error status, while a failed read afterwards cancels the stream.
 */
#include "common/url.hpp"
#include "component/http/http.hpp"
#include "listener/hysteria2/masquerade_serve.hpp"
#include "listener/inner/inner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <climits>
#include <cstdlib>

namespace krav::listener::hysteria2 {

namespace quic = transport::quic;
namespace chttp = component::http;

namespace {

awaitable<void> masqAnswerText(quic::H3ServerRequestPtr r, int status, std::string_view body) {
  (void)r->Respond(status, {{"content-type", "text/plain; charset=utf-8"}, {"content-length", std::to_string(body.size())}},
                   false);
  (void)co_await r->Write({reinterpret_cast<const uint8_t*>(body.data()), body.size()});
  (void)r->End();
}

awaitable<void> masqNotFound(quic::H3ServerRequestPtr r) { co_await masqAnswerText(r, 404, "404 page not found\n"); }

// Any error towards the origin: 502 and no body.
awaitable<void> masqAnswerBad(quic::H3ServerRequestPtr r) {
  (void)r->Respond(502, {{"content-length", "0"}}, true);
  co_return;
}

std::string masqContentType(std::string_view path) {
  static const std::array<std::pair<std::string_view, std::string_view>, 20> types{{
      {".html", "text/html; charset=utf-8"},  {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},    {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},  {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},              {".png", "image/png"},
      {".jpg", "image/jpeg"},                 {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                  {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},   {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},          {".woff", "font/woff"},
      {".woff2", "font/woff2"},               {".mp4", "video/mp4"},
  }};
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // The dot must come after the last slash, so "/a.b/file" has no extension and gets the general
  // binary type. The extension is lowered first, so ".HTML" matches as well.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(path.substr(dot));
    for (auto& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [e, t] : types)
      if (e == ext) return std::string(t);
  }
  return "application/octet-stream";
}

// path resolved (links followed), when it stays inside realRoot.
std::string masqInsideRoot(const std::string& realRoot, const std::string& path) {
  char buf[PATH_MAX];
  // A path that does not exist cannot be resolved and gives an empty result, which callers answer
  // with 404.
  if (!::realpath(path.c_str(), buf)) return {};
  std::string real(buf);
  if (real == realRoot) return real;
  // The slash at the end matters: without it "/srv/www2/x" would pass as lying inside "/srv/www".
  // A root of "/" already ends in one.
  std::string prefix = realRoot == "/" ? realRoot : realRoot + "/";
  if (real.compare(0, prefix.size(), prefix) != 0) return {};
  return real;
}

// MapMasqueradePath deals with ".." in the text and masqInsideRoot with links on disk; both are
// needed. The root is resolved as well, because the comparison only works between two fully
// resolved paths.
awaitable<void> masqServeFile(std::string root, quic::H3ServerRequestPtr r) {
  const auto& h = r->Head();
  char rootBuf[PATH_MAX];
  std::string mapped = MapMasqueradePath(root, h.Path);
  if (mapped.empty() || !::realpath(root.c_str(), rootBuf)) co_return co_await masqNotFound(r);
  std::string realRoot(rootBuf);
  std::string real = masqInsideRoot(realRoot, mapped);
  if (real.empty()) co_return co_await masqNotFound(r);
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) co_return co_await masqNotFound(r);
  if (S_ISDIR(st.st_mode)) {
    // A folder shows its index page, never a listing.
    real = masqInsideRoot(realRoot, real + "/index.html");
    if (real.empty() || ::stat(real.c_str(), &st) != 0) co_return co_await masqNotFound(r);
  }
  // Leaves out devices, pipes and sockets, and also an index.html that is a folder.
  if (!S_ISREG(st.st_mode)) co_return co_await masqNotFound(r);
  // The path is already resolved, so its last part should not be a link; O_NOFOLLOW makes the open
  // fail if it has become one in the meantime.
  int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) co_return co_await masqNotFound(r);
  // Closes the descriptor on each of the exits below, and also if the coroutine is destroyed while
  // it waits.
  struct MasqFd {
    int fd;
    ~MasqFd() { ::close(fd); }
  } guard{fd};
  // Asks the open descriptor, not the path, so the length sent below belongs to the file that is
  // actually read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) co_return co_await masqNotFound(r);
  // HEAD gets the same headers, length included, but the response ends with them.
  bool head = h.Method == "HEAD";
  (void)r->Respond(200, {{"content-type", masqContentType(real)}, {"content-length", std::to_string(st.st_size)}},
                   head);
  if (head) co_return;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // The 200 and the length are already out, so the stream is cancelled; ending it normally
      // would present a partial file as complete.
      r->Cancel();
      co_return;
    }
    if (n == 0) break;
    if (Error e = co_await r->Write({buf.data(), size_t(n)})) co_return;
  }
  (void)r->End();
}

// Origin connections through the tunnel, so the rules route them.
class MasqTunnelDialer final : public Dialer {
 public:
  explicit MasqTunnelDialer(TunnelPtr t) : t_(std::move(t)) {}
  // The address is handed to the tunnel unresolved, exactly as the HTTP client gave it.
  awaitable<Result<StreamConnPtr>> DialContext(ContextPtr, std::string, std::string address) override {
    co_return inner::HandleTcp(t_, address, "");
  }
  awaitable<Result<DatagramConnPtr>> ListenPacket(ContextPtr, std::string, std::string, AddrPort) override {
    co_return Error::New("masquerade: no packets");
  }

 private:
  TunnelPtr t_;
};

// Names that are not copied between the two connections. The comparison is exact, so names must
// come in lower case. "host" and "content-length" are here because the proxy sets them itself
// where it needs them.
bool masqHopByHop(std::string_view n) {
  return n == "connection" || n == "keep-alive" || n == "proxy-connection" || n == "transfer-encoding" ||
         n == "upgrade" || n == "te" || n == "trailer" || n == "host" || n == "content-length";
}

// Joins with exactly one slash: "/base/" and "/x" give "/base/x", and so do "/base" and "x".
std::string masqJoinPath(const std::string& a, std::string_view b) {
  bool as = !a.empty() && a.back() == '/', bs = !b.empty() && b.front() == '/';
  if (as && bs) return a + std::string(b.substr(1));
  if (!as && !bs) return a + "/" + std::string(b);
  return a + std::string(b);
}

struct MasqSite {
  std::string scheme, host, path, query;
  std::shared_ptr<Dialer> dialer;
};

// The request body is taken whole before the origin is asked; beyond this
// the request gets 502.
constexpr size_t kMasqMaxRequestBody = size_t(16) << 20;

// The request's path is added behind the site's own path, and the queries are joined the same way:
// "a=1" on the site and "b=2" on the request give "?a=1&b=2".
awaitable<void> masqServeProxy(std::shared_ptr<const MasqSite> site, quic::H3ServerRequestPtr r) {
  const auto& h = r->Head();
  std::string_view reqPath = h.Path, reqQuery;
  if (auto q = reqPath.find('?'); q != std::string_view::npos) {
    reqQuery = reqPath.substr(q + 1);
    reqPath = reqPath.substr(0, q);
  }
  std::string target = site->scheme + "://" + site->host + masqJoinPath(site->path.empty() ? "/" : site->path, reqPath);
  std::string query = site->query;
  if (!query.empty() && !reqQuery.empty()) query += "&";
  query += std::string(reqQuery);
  if (!query.empty()) target += "?" + query;

  chttp::Header header;
  for (const auto& [n, v] : h.Headers)
    if (!masqHopByHop(n)) header[chttp::CanonicalHeaderKey(n)].push_back(v);
  // The origin sees the name the client asked for, while the connection still goes to the host in
  // the site's URL.
  if (!h.Authority.empty()) header["Host"] = {h.Authority};

  std::optional<std::string> body;
  std::string got;
  std::vector<uint8_t> buf(16 * 1024);
  for (;;) {
    auto n = co_await r->Read(buf);
    if (!n.ok()) {
      if (n.error().Is(ErrEof())) break;
      co_return co_await masqAnswerBad(r);
    }
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
    // Tested after appending, so the buffer can pass the limit by at most one read before the
    // request is refused. A body of exactly 16777216 bytes still goes through.
    if (got.size() > kMasqMaxRequestBody) co_return co_await masqAnswerBad(r);
  }
  // An empty GET or HEAD is sent without a body; other methods get one even if it is empty.
  if (!got.empty() || (h.Method != "GET" && h.Method != "HEAD")) body = std::move(got);

  auto dialer = site->dialer;
  std::vector<chttp::Option> opts{[dialer](chttp::option& o) { o.dialer = dialer; }};
  auto resp = co_await chttp::HttpRequest(Context::Background(), target, h.Method, std::move(header), std::move(body),
                                          std::move(opts));
  if (!resp.ok()) co_return co_await masqAnswerBad(r);
  quic::H3Headers out;
  for (const auto& [n, vs] : resp->Header) {
    // Header names are lowered because HTTP/3 requires it, and because masqHopByHop compares them
    // that way.
    std::string lower(n);
    for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (masqHopByHop(lower)) continue;
    for (const auto& v : vs) out.emplace_back(lower, v);
  }
  // A negative length is not passed on; the end of the stream then marks the end of the body.
  if (resp->ContentLength >= 0) out.emplace_back("content-length", std::to_string(resp->ContentLength));
  bool head = h.Method == "HEAD" || !resp->Body;
  // If the client can no longer be answered, the origin's body is closed here, as on the other
  // exits below.
  if (Error e = r->Respond(resp->StatusCode, out, head)) {
    if (resp->Body) resp->Body->Close();
    co_return;
  }
  if (head) {
    if (resp->Body) resp->Body->Close();
    co_return;
  }
  for (;;) {
    auto n = co_await resp->Body->Read(buf);
    if (!n.ok()) {
      resp->Body->Close();
      // A body cut short must not look whole.
      if (n.error().Is(ErrEof())) (void)r->End();
      else r->Cancel();
      co_return;
    }
    // An empty read is not the end; only an error result finishes this loop.
    if (*n == 0) continue;
    if (Error e = co_await r->Write({buf.data(), *n})) {
      resp->Body->Close();
      co_return;
    }
  }
}

}  // namespace

MasqueradeHandler NewMasqueradeHandler(const Masquerade& m, TunnelPtr tunnel) {
  if (m.kind == Masquerade::Kind::File) {
    std::string root = m.root;
    // The root is copied into the coroutine's own parameter, so a running request does not depend
    // on this lambda staying alive.
    return [root](quic::H3ServerRequestPtr r) { return masqServeFile(root, std::move(r)); };
  }
  auto site = std::make_shared<MasqSite>();
  if (auto u = url::ParseURL(m.url); u.ok()) {
    site->scheme = u->scheme;
    site->host = u->host;
    site->path = u->path;
    site->query = u->rawQuery;
  }
  site->dialer = std::make_shared<MasqTunnelDialer>(std::move(tunnel));
  // Shared read-only from here on, so concurrent requests can use one site without a lock.
  std::shared_ptr<const MasqSite> s = site;
  return [s](quic::H3ServerRequestPtr r) { return masqServeProxy(s, std::move(r)); };
}

}  // namespace krav::listener::hysteria2
