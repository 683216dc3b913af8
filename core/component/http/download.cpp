/*
 * Streams the body of a GET into a file in pieces of at most 64 KiB and takes its MD5 on the way.
 * A status outside 200 to 299 returns before the file is opened, so a file already there stays as
 * it was. From the open on, that file is truncated and a failure deletes it, so callers that
 * replace a file should pass a separate path.
 */
#include "component/http/download.hpp"

#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace krav::component::http {

namespace {

struct Md5 {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  Md5() { EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr); }
  void Add(const uint8_t* p, size_t n) { EVP_DigestUpdate(ctx.get(), p, n); }
  utils::HashType Done() {
    std::array<uint8_t, 16> out{};
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx.get(), out.data(), &len);
    return utils::HashType(out);
  }
};

Error SysError(std::string_view op, const std::string& path, int err) {
  return errorf("{} {}: {}", op, path, std::strerror(err));
}

// A write may take only part of the buffer, so the loop goes on from where it stopped; an
// interrupted call is repeated.
Error WriteAll(int fd, const uint8_t* p, size_t n, const std::string& file) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return SysError("write", file, errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

}  // namespace

awaitable<Result<Download>> DownloadToFile(ContextPtr ctx, std::string url, Header header, std::string file,
                                           uint64_t limit, unsigned mode, std::vector<Option> options) {
  auto resp = co_await HttpRequest(ctx, url, "GET", std::move(header), std::nullopt, std::move(options));
  if (!resp) co_return resp.error();
  auto body = resp->Body;
  Download d;
  d.StatusCode = resp->StatusCode;
  d.Status = resp->Status;
  d.Header = std::move(resp->Header);
  if (d.StatusCode < 200 || d.StatusCode > 299) {
    if (body) body->Close();
    co_return d;
  }
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    // Saved first, because closing the body may change errno.
    int e = errno;
    if (body) body->Close();
    co_return SysError("open", file, e);
  }
  Md5 md5;
  std::vector<uint8_t> buf(64 * 1024);
  Error err;
  while (body) {
    auto n = co_await body->Read(buf);
    if (!n) {
      if (!n.error().Is(ErrEof()) && !n.error().Is(ErrorKind::Eof)) err = n.error();
      break;
    }
    if (*n == 0) continue;
    d.Size += *n;
    // Checked before the write, so the piece that crosses the limit never reaches the file;
    // exactly limit bytes are accepted.
    if (d.Size > limit) {
      err = TooLarge(limit);
      break;
    }
    md5.Add(buf.data(), *n);
    if ((err = WriteAll(fd, buf.data(), *n, file))) break;
  }
  if (body) body->Close();
  // A close error counts only when nothing failed earlier, so the first cause is the one reported.
  if (::close(fd) != 0 && !err) err = SysError("close", file, errno);
  if (err) {
    ::unlink(file.c_str());
    co_return err;
  }
  d.Written = true;
  d.MD5 = md5.Done();
  co_return d;
}

}  // namespace krav::component::http
