#include "component/geodata/download.hpp"

#include "common/async.hpp"
#include "common/context.hpp"
#include "component/http/download.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace krav::component::geodata {

namespace {

awaitable<Error> DownloadTo(std::string url, std::string target) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(90));
  // Written beside the target and renamed over it, so a failed download
  // never leaves a part of a file in place.
  const std::string tmp = target + ".download";
  auto got = co_await http::DownloadToFile(ctx, url, {}, tmp, kMaxGeoFile, 0644);
  cancel({});
  if (!got) co_return got.error();
  if (!got->Written) co_return errorf("unexpected HTTP status {} from {}", got->Status, http::RedactURL(url));
  if (std::rename(tmp.c_str(), target.c_str()) != 0) {
    Error err = errorf("rename {}: {}", tmp, std::strerror(errno));
    std::remove(tmp.c_str());
    co_return err;
  }
  co_return Error{};
}

}  // namespace

Error downloadToPath(const std::string& url, const std::string& path) {
  if (url.empty()) return errorf("no download location");
  return RunSync(DownloadTo(url, path));
}

}  // namespace krav::component::geodata
