// Vehicles carry a provider's content: a local file, or a URL downloaded
// through the core's own HTTP requests and kept as a local copy.
#pragma once

#include "common/async.hpp"
#include "common/context.hpp"
#include "common/result.hpp"
#include "common/utils/hash.hpp"
#include "component/http/http.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace krav::component::cachefile {
class CacheFile;
}

namespace krav::component::resource {

// Where a provider's content comes from.
enum class VehicleType : int {
  File = 0,
  HTTP = 1,
  Compatible = 2,
  Inline = 3,
};
// "File", "HTTP", "Compatible", "Inline"; "Unknown" for other values.
std::string_view String(VehicleType type);

// What a provider yields; shared by the proxy and the rule providers.
enum class ProviderType : int {
  Proxy = 0,
  Rule = 1,
};
// "Proxy", "Rule"; "Unknown" for other values.
std::string_view String(ProviderType type) noexcept;

// What one read of a vehicle gives. No bytes together with the old hash
// means the content is unchanged; an empty text is content (of length 0).
struct VehicleContent {
  std::optional<std::string> bytes;
  utils::HashType hash;
};

class Vehicle {
 public:
  virtual ~Vehicle() = default;

  // The local file that holds (or will hold) the content.
  virtual std::string Path() const = 0;
  // The proxy or group the content is fetched through; empty when none.
  virtual std::string Proxy() const = 0;
  // The current content. oldHash is the digest of the content last loaded
  // (all zero when none).
  virtual awaitable<Result<VehicleContent>> Read(ContextPtr ctx, utils::HashType oldHash) = 0;
  virtual VehicleType Type() const = 0;
  // The source URL; empty for a file.
  virtual std::string Url() const = 0;
  // Stores content as the local file at Path().
  virtual Status Write(std::string_view content) = 0;
};
using VehiclePtr = std::shared_ptr<Vehicle>;

// Entity-tag support of HTTP vehicles, process-wide; on at start
// (general setting etag-support).
void SetETag(bool enabled);
bool ETag();

// Writes content as the file at path: missing folders are made (0755), the
// bytes go to a temporary file in the same folder (0666 less the umask)
// that then replaces path, so a reader never sees a half-written file.
Status SafeWrite(const std::string& path, std::string_view content);

class FileVehicle final : public Vehicle {
 public:
  explicit FileVehicle(std::string path) : path_(std::move(path)) {}

  std::string Path() const override { return path_; }
  std::string Proxy() const override { return {}; }
  // Reads the whole file (off the io threads); ctx and oldHash are unused.
  awaitable<Result<VehicleContent>> Read(ContextPtr ctx, utils::HashType oldHash) override;
  VehicleType Type() const override { return VehicleType::File; }
  std::string Url() const override { return {}; }
  Status Write(std::string_view content) override { return SafeWrite(path_, content); }

 private:
  std::string path_;
};

std::shared_ptr<FileVehicle> NewFileVehicle(std::string path);

class HTTPVehicle final : public Vehicle {
 public:
  // Called with every response that arrives, whatever its status.
  using InRead = std::function<void(const http::Response&)>;

  HTTPVehicle(std::string url, std::string path, std::string proxy, http::Header header,
              std::chrono::nanoseconds timeout, int64_t sizeLimit);

  std::string Path() const override { return path_; }
  std::string Proxy() const override { return proxy_; }
  // GET url, conditional on the stored entity tag when oldHash is the hash
  // recorded with it. A 2xx body (cut at sizeLimit when that is above zero;
  // otherwise one over http::kDefaultBodyLimit fails) is the content; an
  // empty 2xx body is an error, so that a good local copy is never replaced
  // by nothing. 304 to a conditional request: unchanged.
  awaitable<Result<VehicleContent>> Read(ContextPtr ctx, utils::HashType oldHash) override;
  VehicleType Type() const override { return VehicleType::HTTP; }
  std::string Url() const override { return url_; }
  Status Write(std::string_view content) override { return SafeWrite(path_, content); }

  void SetInRead(InRead fn);
  // The cache file that keeps entity tags; the process-wide one when unset.
  void SetCacheFile(std::shared_ptr<cachefile::CacheFile> cache);

  const http::Header& Header() const { return header_; }
  std::chrono::nanoseconds Timeout() const { return timeout_; }
  int64_t SizeLimit() const { return sizeLimit_; }
  // The cache file in use: the one set, else the process-wide one.
  std::shared_ptr<cachefile::CacheFile> Cache() const;

 private:

  std::string url_;
  std::string path_;
  std::string proxy_;
  http::Header header_;
  std::chrono::nanoseconds timeout_;
  int64_t sizeLimit_;
  InRead inRead_;
  std::shared_ptr<cachefile::CacheFile> cache_;
};

std::shared_ptr<HTTPVehicle> NewHTTPVehicle(std::string url, std::string path, std::string proxy,
                                            http::Header header, std::chrono::nanoseconds timeout,
                                            int64_t sizeLimit);

}  // namespace krav::component::resource
