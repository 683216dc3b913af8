// The HTTP/1.x messages of the proxy port as plain data, and the parsing and
// header handling over bytes. Nothing here reads a socket, so the fuzz
// target drives the same code the listener runs.
#pragma once

#include "common/result.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace krav::listener::http {

// Bounds of what a client or upstream may send before its body.
inline constexpr size_t kMaxRequestLineBytes = 16 * 1024;
inline constexpr size_t kMaxRequestHeadBytes = 64 * 1024;
inline constexpr size_t kMaxResponseHeadBytes = 1024 * 1024;

// Header fields in arrival order; names match ignoring case.
struct Header {
  std::vector<std::pair<std::string, std::string>> fields;

  bool Has(std::string_view name) const;
  // The first value, "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  void Del(std::string_view name);
  // Replaces every field of that name by one.
  void Set(std::string_view name, std::string value);
  void Add(std::string name, std::string value);
};

// The target of a request as the forwarder needs it.
struct URL {
  std::string Scheme;      // lower case; empty for "/path" and authority forms
  std::string Host;        // "host[:port]", an IPv6 host in brackets
  std::string RequestURI;  // path and query as written; "/" when empty
};

// Framing of a body as received.
struct Framing {
  bool Chunked = false;
  // Declared length; -1 when unknown (chunked or up to the end of stream).
  int64_t ContentLength = 0;
};

struct Request {
  std::string Method;
  std::string RequestURI;  // the request target as received
  http::URL URL;
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  http::Header Header;
  std::string Host;  // the URL's host, else the Host header
  http::Framing Body;
  std::string RemoteAddr;  // the client, for log lines
};

struct Response {
  int StatusCode = 0;
  std::string Status;  // the reason phrase alone
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  http::Header Header;
  http::Framing Body;
  // No body may follow (HEAD, 1xx, 204, 304).
  bool NoBody = false;
  // The connection ends after this response.
  bool Close = false;
};

// Where a request head ends: the index just past its empty line, searching
// from scanned (which is advanced so a growing buffer is not searched
// twice). nullopt while incomplete.
std::optional<size_t> FindHeadEnd(std::string_view data, size_t& scanned);

// Why a request head was refused; the client gets the status before the
// close: a request line over its bound (414), a head over its bound (431),
// a head that does not parse (400).
const Error& ErrRequestLineTooLong();
const Error& ErrRequestHeadTooLarge();
const Error& ErrMalformedRequest();
// The status for one of those; 0 for any other error (a read failure: the
// client is gone and gets nothing).
int RejectStatus(const Error& err);

// Whether "host:port" can be dialled: a host name (IsHostName) or an IP
// literal (IPv6 in brackets) and a decimal port in 1-65535. Without
// needPort the ":port" may be left out (the scheme's port applies).
bool ValidAuthority(std::string_view hostport, bool needPort);

// Parses request target text: absolute "scheme://host/path", "/path",
// "*", or for CONNECT the authority "host:port".
Result<URL> ParseRequestURL(std::string_view method, std::string_view target);

// Incremental parsers over the wire: a head fed whole, then the body fed
// in pieces and handed out decoded (chunk framing removed).
struct BodyStep {
  size_t consumed = 0;
  size_t produced = 0;
};

class RequestParser {
 public:
  RequestParser();
  ~RequestParser();
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // The complete head, its empty line included, and nothing after it.
  Result<Request> ParseHead(std::string_view head);
  Result<BodyStep> ParseBody(std::span<const uint8_t> in, std::span<uint8_t> out);
  bool Done() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class ResponseParser {
 public:
  // head: the answer is to a HEAD request and carries no body.
  explicit ResponseParser(bool head);
  ~ResponseParser();
  ResponseParser(const ResponseParser&) = delete;
  ResponseParser& operator=(const ResponseParser&) = delete;

  // How much of data it took (parts of an incomplete head may be taken);
  // the caller offers the rest again with more bytes behind it.
  Result<size_t> PutHead(std::span<const uint8_t> data);
  bool HeadDone() const;
  Response Head() const;
  Result<BodyStep> ParseBody(std::span<const uint8_t> in, std::span<uint8_t> out);
  // The stream ended: fine only for a body that runs to the end.
  Status PutEof();
  bool Done() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// net.SplitHostPort: "host:port" or "[v6]:port"; brackets removed.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// An IPv6 host in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

// The three proxy headers alone.
void removeProxyHeaders(Header& header);
// The proxy headers, TE, Trailers, Transfer-Encoding, Upgrade, Connection
// and every header that Connection names.
void removeHopByHopHeaders(Header& header);
// Drops a ":80" from the request's host (or the URL's when that is empty)
// and sets both to the result.
void removeExtraHTTPHostPort(Request& req);
// Some "Connection" value names "Upgrade".
bool isUpgradeRequest(const Request& req);
// "Proxy-Connection: keep-alive"; "Connection" plays no part.
bool wantsKeepAlive(const Request& req);

// The Basic credentials of "Proxy-Authorization": nullopt when there are
// none; an error when they do not decode ("invalid login" without a colon).
using Credentials = std::pair<std::string, std::string>;
std::optional<Result<Credentials>> ProxyCredentials(const Header& header);
// Standard base64 with padding; line breaks are skipped.
Result<std::string> DecodeBase64(std::string_view text);

// An answer of the listener itself: the code's reason phrase, the request's
// version, no header, an empty body.
Response responseWith(int code, const Request& req);
// Status line and header fields of a response as written to the client,
// framing and connection fields included.
std::string WriteResponseHead(const Response& resp);
// Request line, Host and fields as sent upstream (always HTTP/1.1).
std::string WriteRequestHead(const Request& req);

// The dial address of a URL: its host with the scheme's default port.
std::string DialAddress(const URL& url);

}  // namespace krav::listener::http
