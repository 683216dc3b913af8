// A URL reader with the escaping rules share links and server addresses are
// written in: scheme, user information, host with port, path, query and
// fragment, each unescaped, with the raw forms kept where they differ.
#pragma once

#include "common/error.hpp"
#include "common/result.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace krav::url {

// The part of a URL a text is escaped for.
enum class Encoding { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

// %XX decoding for mode ("+" is a space in a query component); host and zone
// modes also refuse characters a host may not hold.
Result<std::string> Unescape(std::string_view s, Encoding mode);
// %XX encoding of what mode does not allow as is (a query component's
// space becomes "+").
std::string Escape(std::string_view s, Encoding mode);
// Whether s is a valid escaped form in mode, so the raw text may be kept.
bool ValidEncoded(std::string_view s, Encoding mode);

// %XX decoding of a query component ("+" is a space).
Result<std::string> QueryUnescape(std::string_view s);
std::string QueryEscape(std::string_view s);
// %XX decoding of a user name or password.
Result<std::string> UserinfoUnescape(std::string_view s);

// The query values of a URL in their order; keys may repeat.
struct Query {
  std::vector<std::pair<std::string, std::string>> values;

  // The first value of key, else the empty text.
  std::string Get(std::string_view key) const;
  std::vector<std::string> All(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Del(std::string_view key);
  // key=value pairs joined by "&", keys sorted, both query-escaped.
  std::string Encode() const;
};
// Parses "a=1&b=2"; a bad pair is skipped and its error kept (the first).
Query ParseQuery(std::string_view text, ::krav::Error* firstError = nullptr);

// A parsed URL; the user part, host, path and fragment are unescaped.
struct URL {
  std::string scheme;  // lower case
  std::string opaque;
  bool hasUser = false;
  std::string username;
  bool hasPassword = false;
  std::string password;
  std::string host;  // host[:port] as written in the authority, unescaped
  std::string path;
  std::string rawPath;  // the path as written, when it differs from escaping path
  bool forceQuery = false;
  std::string rawQuery;
  std::string fragment;
  std::string rawFragment;

  // The host without port and brackets; the port ("" when none).
  std::string Hostname() const;
  std::string Port() const;
  // The user part escaped again: user or user ":" password.
  std::string UserString() const;
  // rawPath when it is a valid escaping of path, else path escaped.
  std::string EscapedPath() const;
  Query QueryValues() const { return ParseQuery(rawQuery); }
  std::string String() const;
};
Result<URL> ParseURL(std::string_view raw);

}  // namespace krav::url
