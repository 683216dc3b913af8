// The h2 stream transport: the payload is the body of one long PUT request
// and of its response, on an HTTP/2 connection of its own over the stream.
// The request opens with the first read or write, whichever comes first;
// only reads wait for the response head (a server may want the whole body
// before it answers).
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/context.hpp"
#include "common/result.hpp"

#include <string>
#include <vector>

namespace krav::transport::h2 {

struct H2Config {
  std::vector<std::string> Hosts;  // one is picked at random per stream
  std::string Path;
};

awaitable<Result<StreamConnPtr>> StreamH2Conn(ContextPtr ctx, StreamConnPtr conn, H2Config cfg);

}  // namespace krav::transport::h2
