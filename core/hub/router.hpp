// The controller's routing tree as the route groups see it: the settings a
// tree captures when its server starts, the route table, and the answer
// helpers every handler shares.
#pragma once

#include "common/async.hpp"
#include "hub/route.hpp"
#include "hub/server/http.hpp"
#include "hub/wire.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace krav::hub::route {

struct Settings {
  bool IsDebug = false;
  std::string Secret;
  std::string DohServer;
  route::Cors Cors;
  std::string UIPath;
  server::Kind kind = server::Kind::TCP;
};

struct Call {
  server::Request& req;
  server::ResponseWriter& w;
  const Settings& settings;
  // The path parameters in pattern order, unescaped ({id} as sent).
  std::vector<std::string> params;
};

using RouteFn = awaitable<void> (*)(Call&);

inline constexpr size_t kDefaultBodyLimit = 1 << 20;

struct RouteDef {
  const char* method;
  // Segments; "{x}" takes one, a final "*" the rest.
  std::string pattern;
  RouteFn fn;
  size_t bodyLimit = kDefaultBodyLimit;
};

// The groups of routes behind the secret check.
void AddStreamRoutes(std::vector<RouteDef>& routes);
void AddConfigRoutes(std::vector<RouteDef>& routes);
void AddProxyRoutes(std::vector<RouteDef>& routes);
void AddDNSRoutes(std::vector<RouteDef>& routes);
// The DNS-over-HTTPS handler, mounted at the configured path.
awaitable<void> dohHandler(Call& c);
inline constexpr size_t kDohBodyLimit = 65535;

// A routing tree for one server.
server::HandlerPtr NewRouter(Settings settings);

// Answers. A JSON text gets its newline here.
awaitable<void> SendJSON(Call& c, int status, std::string json);
awaitable<void> SendError(Call& c, int status, std::string_view message);
awaitable<void> SendNoContent(Call& c);
awaitable<void> SendPlain(Call& c, int status, std::string text);

// The fixed error bodies.
inline constexpr std::string_view kUnauthorized = "Unauthorized";
inline constexpr std::string_view kBodyInvalid = "Body invalid";
inline constexpr std::string_view kNotFound = "Resource not found";
inline constexpr std::string_view kTimeout = "Timeout";

// The route walk: the first route of the table for method and path.
struct Match {
  const RouteDef* route = nullptr;
  bool pathKnown = false;  // some route serves the path with another method
  std::vector<std::string> params;
};
Match FindRoute(const std::vector<RouteDef>& routes, std::string_view method, std::string_view path);

}  // namespace krav::hub::route
