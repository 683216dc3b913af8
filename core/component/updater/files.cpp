/*
 * Does the disk work of replacing a file in one step. A caller takes a temporary name in the
 * target's own folder, fills that file and hands it to MoveInPlace, which renames it over the
 * target; the shared folder keeps the rename within one filesystem. Digest and name look-up signal
 * trouble through an ordinary return value, all zero bytes or the path as given, while the move
 * returns an Error.
 */
#include "component/updater/files.hpp"

#include "common/strings.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>

namespace krav::component::updater::detail {

std::string TempBeside(const std::string& target, std::string_view tag) {
  // The counter separates names within a process, the process id those of running processes, and
  // 24 random bits those of a reused id.
  static std::atomic<uint64_t> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::filesystem::path p(target);
  auto name = fmt::format(".{}.{}-{}-{}-{:x}", p.filename().string(), tag, ::getpid(), counter.fetch_add(1),
                          rng() & 0xffffffu);
  return (p.parent_path() / name).string();
}

utils::HashType FileDigest(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr);
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      // A digest of only part of the file would look like real content, so it is dropped.
      return {};
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n));
  }
  ::close(fd);
  std::array<uint8_t, 16> out{};
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), out.data(), &len);
  return utils::HashType(out);
}

std::string SpellingOnDisk(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path p(path);
  const std::string want = p.filename().string();
  std::error_code ec;
  // An exact match wins without listing the folder; otherwise the first regular file that matches
  // is taken.
  if (fs::exists(p, ec)) return path;
  fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    if (!it->is_regular_file(tec)) continue;
    const std::string name = it->path().filename().string();
    if (EqualFoldASCII(name, want)) return (p.parent_path() / name).string();
  }
  return path;
}

Error MoveInPlace(const std::string& tmp, const std::string& target, unsigned mode) {
  struct stat st {};
  // An existing target of mode 0600 stays 0600 even when 0644 is asked for. The mode is set before
  // the rename, so the target never shows the temporary file's bits.
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 0777;
  ::chmod(tmp.c_str(), mode);
  if (::rename(tmp.c_str(), target.c_str()) != 0)
    return errorf("rename {} {}: {}", tmp, target, std::strerror(errno));
  return {};
}

}  // namespace krav::component::updater::detail
