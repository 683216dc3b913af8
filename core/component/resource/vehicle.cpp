/*
 * Reads provider content from a local file or over HTTP and writes local copies by replacing the
 * file in one step. Both vehicles return the bytes with their hash, which the caller hands back on
 * the next read. The HTTP vehicle uses it with a cached ETag to ask for changed content alone, and
 * answers a 304 with the old hash and no bytes. File reads run on the blocking pool, while
 * SafeWrite blocks its caller.
 */
#include "component/resource/vehicle.hpp"

#include "component/cachefile/cachefile.hpp"
#include "component/resource/blocking.hpp"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace krav::component::resource {
namespace {

// Process-wide switch for ETag use; HTTPVehicle::Read takes it once per request, so a change does
// not affect a request under way.
std::atomic<bool> g_etag{true};

// "open /x: no such file or directory", as the system's texts read elsewhere.
Error SysError(std::string_view op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  // The cast matters: tolower is undefined for negative char values other than EOF.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return errorf("{} {}: {}", op, path, text);
}

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  std::string out;
  struct stat st {};
  // The size is a hint for the allocation alone; the loop reads to the end even if the file grows
  // or reports no size.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return SysError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// mkdir -p with 0755 for every folder it makes.
Status MakeDirs(const std::string& dir) {
  // Makes each prefix in turn: "/a/b" gives "/a" at i = 2 and "/a/b" at i = 4. Starting at 1 skips
  // the empty prefix before a leading slash. A folder that exists already, perhaps just made by
  // another process, is no error.
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return SysError("mkdir", part, errno);
  }
  return {};
}

std::string TempSuffix() {
  // The process id separates processes and the counter separates calls; the 24 random bits help
  // against leftovers of an earlier process with the same id. Process 4711, counter 3 and random
  // a1b2c3 give ".tmp-4711-3a1b2c3".
  static std::atomic<uint64_t> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format(".tmp-{}-{:x}{:x}", ::getpid(), counter.fetch_add(1), rng() & 0xffffffu);
}

// Ends the body when the read is over, whichever way it ends.
struct BodyCloser {
  std::shared_ptr<http::Body> body;
  ~BodyCloser() {
    if (body) body->Close();
  }
};

}  // namespace

std::string_view String(VehicleType type) {
  switch (type) {
    case VehicleType::File: return "File";
    case VehicleType::HTTP: return "HTTP";
    case VehicleType::Compatible: return "Compatible";
    case VehicleType::Inline: return "Inline";
  }
  return "Unknown";
}

std::string_view String(ProviderType type) noexcept {
  switch (type) {
    case ProviderType::Proxy: return "Proxy";
    case ProviderType::Rule: return "Rule";
  }
  return "Unknown";
}

void SetETag(bool enabled) { g_etag.store(enabled); }
bool ETag() { return g_etag.load(); }

Status SafeWrite(const std::string& path, std::string_view content) {
  // The folder of "a/b.yaml" is "a", of "b.yaml" it is "." and of "/b.yaml" it is "/".
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    if (auto s = MakeDirs(dir); !s.ok()) return s;
  }
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // The temporary file sits in the target's own folder because rename cannot cross file systems.
  // For "/etc/a.yaml" its name starts with "/etc/.a.yaml.tmp-".
  std::string tmp = (dir == "/" ? "/" : dir + "/") + "." + base + TempSuffix();
  // O_EXCL refuses an existing file, so two writers never share a temporary one. The umask trims
  // 0666 for a new file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return SysError("open", tmp, errno);
  // A file that is replaced keeps its permission bits.
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) ::fchmod(fd, old.st_mode & 07777);
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return SysError("write", tmp, e);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Synced before the rename; otherwise a crash could leave the final name on a file whose data
  // never reached the disk.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return SysError("sync", tmp, e);
  }
  // close can still report a write error, so the old file is kept in that case. The descriptor is
  // not closed a second time.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return SysError("close", tmp, e);
  }
  // Replaces the target atomically: a reader opens either the old file or the complete new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return SysError("rename", path, e);
  }
  return {};
}

// ---- file ----

awaitable<Result<VehicleContent>> FileVehicle::Read(ContextPtr, utils::HashType) {
  // The context and the old hash are not used: the bytes are returned each time, and LoadBuf finds
  // out whether they changed.
  std::function<Result<std::string>()> work = [path = path_] { return ReadWholeFile(path); };
  auto r = co_await detail::OnBlockingPool<Result<std::string>>(std::move(work));
  if (!r.ok()) co_return r.error();
  auto hash = utils::MakeHash(std::string_view(*r));
  co_return VehicleContent{std::move(*r), hash};
}

std::shared_ptr<FileVehicle> NewFileVehicle(std::string path) {
  return std::make_shared<FileVehicle>(std::move(path));
}

// ---- HTTP ----

HTTPVehicle::HTTPVehicle(std::string url, std::string path, std::string proxy, http::Header header,
                         std::chrono::nanoseconds timeout, int64_t sizeLimit)
    : url_(std::move(url)),
      path_(std::move(path)),
      proxy_(std::move(proxy)),
      header_(std::move(header)),
      timeout_(timeout),
      sizeLimit_(sizeLimit) {}

// This and the setter below write plain members that Read uses without a lock, so call them before
// reads begin.
void HTTPVehicle::SetInRead(InRead fn) { inRead_ = std::move(fn); }
void HTTPVehicle::SetCacheFile(std::shared_ptr<cachefile::CacheFile> cache) { cache_ = std::move(cache); }

std::shared_ptr<cachefile::CacheFile> HTTPVehicle::Cache() const {
  return cache_ ? cache_ : cachefile::sharedCacheFile();
}

awaitable<Result<VehicleContent>> HTTPVehicle::Read(ContextPtr ctx, utils::HashType oldHash) {
  // A timeout of zero or less means no time limit of the vehicle's own; the parent context still
  // applies.
  auto scope = timeout_ > std::chrono::nanoseconds::zero()
                   ? Context::WithTimeout(ctx, std::chrono::duration_cast<Clock::duration>(timeout_))
                   : Context::WithCancel(ctx);
  ContextPtr rctx = scope.first;
  // Cancels the derived context however Read ends. The body closer is declared later and so is
  // destroyed first, while the context is still live.
  struct Canceller {
    CancelFunc cancel;
    ~Canceller() { cancel(Error()); }
  } canceller{scope.second};

  const bool etagOn = ETag();
  std::shared_ptr<cachefile::CacheFile> cache;
  if (etagOn) cache = Cache();

  http::Header headers = header_;
  bool conditional = false;
  if (etagOn && cache && oldHash.IsValid()) {
    auto rec = cache->GetETagWithHash(url_);
    // The tag is sent when it belongs to the very content the caller holds. If newer content was
    // downloaded but failed to parse, the cached hash differs from oldHash, and a full answer is
    // requested instead of a 304 for content that was never accepted.
    if (rec.Hash == oldHash && !rec.ETag.empty()) {
      headers[http::CanonicalHeaderKey("If-None-Match")] = {rec.ETag};
      conditional = true;
    }
  }

  std::vector<http::Option> options;
  if (!proxy_.empty()) options.push_back(http::WithSpecialProxy(proxy_));
  std::optional<std::string> noBody;
  std::string method = "GET";
  auto resp = co_await http::HttpRequest(rctx, url_, std::move(method), std::move(headers), std::move(noBody),
                                         std::move(options));
  if (!resp.ok()) co_return resp.error();
  BodyCloser closer{resp->Body};
  // Runs before the status is checked, so the hook sees error responses too.
  if (inRead_) inRead_(*resp);

  if (resp->StatusCode >= 200 && resp->StatusCode < 300) {
    std::string data;
    if (resp->Body && sizeLimit_ <= 0) {
      // No limit of the provider's own: the core's default cap, refused as a
      // whole, so an endless body costs no more than the cap.
      auto all = co_await resp->Body->ReadAll(http::kDefaultBodyLimit);
      if (!all.ok()) co_return all.error();
      data = std::move(*all);
    } else if (resp->Body) {
      std::vector<uint8_t> buf(32 * 1024);
      for (;;) {
        // With a limit of 40000 and a full first read of 32768 bytes, 7232 are left for the next.
        // No read asks for more than the room left, so the subtraction cannot wrap.
        auto room = static_cast<uint64_t>(sizeLimit_) - data.size();
        if (room == 0) break;  // the rest is cut, without an error
        size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), room));
        std::span<uint8_t> chunk(buf.data(), want);
        auto n = co_await resp->Body->Read(chunk);
        if (!n.ok()) {
          // The end of the body may come as either form of the error; other errors discard what
          // was read.
          if (n.error().Is(ErrEof()) || n.error().Is(ErrorKind::Eof)) break;
          co_return n.error();
        }
        data.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
    }
    // Refused here, so an empty answer never reaches the parser or the local copy.
    if (data.empty()) co_return errorf("{}: empty response body", resp->Status);
    auto hash = utils::MakeHash(std::string_view(data));
    if (etagOn && cache) {
      std::string etag;
      if (auto it = resp->Header.find(http::CanonicalHeaderKey("ETag")); it != resp->Header.end() &&
                                                                           !it->second.empty())
        etag = it->second.front();
      // Recorded even without an ETag header: the empty tag then makes the next read
      // unconditional.
      cache->SetETagWithHash(url_, hash, etag, std::chrono::system_clock::now());
    }
    co_return VehicleContent{std::move(data), hash};
  }
  // Accepted as "unchanged" if a tag was sent; an unrequested 304 falls through to the error
  // below.
  if (resp->StatusCode == 304 && conditional) co_return VehicleContent{std::nullopt, oldHash};
  co_return errorf("{}", resp->Status);
}

std::shared_ptr<HTTPVehicle> NewHTTPVehicle(std::string url, std::string path, std::string proxy,
                                            http::Header header, std::chrono::nanoseconds timeout,
                                            int64_t sizeLimit) {
  return std::make_shared<HTTPVehicle>(std::move(url), std::move(path), std::move(proxy), std::move(header),
                                       timeout, sizeLimit);
}

}  // namespace krav::component::resource
