#include "component/geodata/download.hpp"

#include "common/async.hpp"
#include "common/context.hpp"
#include "component/http/http.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace krav::component::geodata {

namespace {

// The download cap: the published geo files are a few tens of megabytes.
constexpr size_t kMaxDownload = 256u << 20;

awaitable<Error> DownloadTo(std::string url, std::string target) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(90));
  auto resp = co_await http::HttpRequest(ctx, url, "GET", {}, std::nullopt);
  if (!resp) {
    cancel({});
    co_return resp.error();
  }
  auto body = resp->Body;
  if (resp->StatusCode < 200 || resp->StatusCode > 299) {
    body->Close();
    cancel({});
    co_return errorf("unexpected HTTP status {} from {}", resp->Status, http::RedactURL(url));
  }
  // Written beside the target and renamed over it, so a failed download
  // never leaves a part of a file in place.
  const std::string tmp = target + ".download";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) {
    body->Close();
    cancel({});
    co_return errorf("open {}: {}", tmp, std::strerror(errno));
  }
  std::vector<uint8_t> buf(64 * 1024);
  size_t total = 0;
  Error err;
  for (;;) {
    auto n = co_await body->Read(buf);
    if (!n) {
      if (!n.error().Is(ErrEof())) err = n.error();
      break;
    }
    total += *n;
    if (total > kMaxDownload) {
      err = errorf("download larger than {} bytes", kMaxDownload);
      break;
    }
    if (*n && std::fwrite(buf.data(), 1, *n, f) != *n) {
      err = errorf("write {}: {}", tmp, std::strerror(errno));
      break;
    }
  }
  body->Close();
  cancel({});
  if (std::fclose(f) != 0 && !err) err = errorf("write {}: {}", tmp, std::strerror(errno));
  if (!err) {
    ::chmod(tmp.c_str(), 0644);
    if (std::rename(tmp.c_str(), target.c_str()) != 0) err = errorf("rename {}: {}", tmp, std::strerror(errno));
  }
  if (err) std::remove(tmp.c_str());
  co_return err;
}

}  // namespace

Error downloadToPath(const std::string& url, const std::string& path) {
  if (url.empty()) return errorf("no download location");
  return RunSync(DownloadTo(url, path));
}

}  // namespace krav::component::geodata
