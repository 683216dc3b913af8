// A GET streamed into a file of its own, for the downloads that replace a
// file on disk (geo databases, the dashboard archive, the core package):
// the body never sits in memory as a whole.
#pragma once

#include "common/async.hpp"
#include "common/context.hpp"
#include "common/result.hpp"
#include "common/utils/hash.hpp"
#include "component/http/http.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace krav::component::http {

struct Download {
  int StatusCode = 0;
  std::string Status;  // "200 OK"
  http::Header Header;
  // Written only for a 2xx answer; otherwise no file was made.
  bool Written = false;
  uint64_t Size = 0;
  utils::HashType MD5;
};

// GET url; a 2xx body goes to file, created (mode) or truncated, at most
// limit bytes (larger fails with "download larger than %d
// bytes"). Any failure removes the file again; other statuses are returned
// as they are, without a file.
awaitable<Result<Download>> DownloadToFile(ContextPtr ctx, std::string url, Header header, std::string file,
                                           uint64_t limit, unsigned mode = 0600, std::vector<Option> options = {});

}  // namespace krav::component::http
