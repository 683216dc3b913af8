/*
 * Fills a single slot with a running core: validates the port argument, compares the file's
 * digest, replaces the previous child and collects the new one's output. start_core passes the
 * hashed descriptor to ChildProcess::Spawn, then gives each output pipe to a detached
 * read_core_output thread that shares ownership of the log. kill_core empties the slot and serves
 * both start_core and the destructor. core_logs joins the child's state with the collected lines.
 * Locks nest in the order start_mu_, core_child_mu_, then the log's own.
 */
#include "service/hub/supervisor.hpp"

#include "service/platform/process.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cerrno>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace krav::helper {

namespace {

// One code point at s[i]; len 0 for a malformed sequence.
char32_t decode_utf8(std::string_view s, size_t i, size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  len = 0;
  size_t need;
  char32_t cp, min;
  if (b < 0x80) {
    len = 1;
    return b;
  } else if ((b & 0xE0) == 0xC0) {
    need = 1, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    need = 2, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    need = 3, cp = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // need counts continuation bytes, so i + need is the index of the sequence's last byte. For the
  // two-byte text E2 82, need is 2 and 0 + 2 >= 2 rejects it before the loop can read past the
  // end.
  if (i + need >= s.size()) return 0;
  for (size_t k = 1; k <= need; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // min rejects overlong forms: C0 AF has a valid bit pattern but yields 0x2F, below 0x80.
  // Surrogates and values above 0x10FFFF are malformed too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  len = need + 1;
  return cp;
}

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len;
    char32_t c = decode_utf8(s, begin, len);
    if (len == 0 || !unicode_space(c)) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    // Going backwards, the last code point's first byte must be found before it can be decoded:
    // for U+3000 (E3 80 80) start moves back two bytes to E3.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t len;
    char32_t c = decode_utf8(s, start, len);
    // start + len differs from end when stray continuation bytes follow a complete character, as
    // in 20 80; trimming stops there instead of dropping them.
    if (len == 0 || start + len != end || !unicode_space(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string hex(const unsigned char* p, size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) fmt::format_to(std::back_inserter(out), "{:02x}", p[i]);
  return out;
}

}  // namespace

bool valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t len;
    decode_utf8(text, i, len);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::optional<uint16_t> parse_core_port(std::string_view arg) {
  std::string_view t = trim_unicode_space(arg);
  // One sign is dropped after trimming, so "+8080" passes while "++80" and "+ 80" fail in the
  // digit loop.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Checked after every digit, so v never exceeds 655359 and cannot wrap however long the input
    // is; leading zeros are harmless.
    if (v > 65535) return std::nullopt;
  }
  if (v == 0) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// Hashes from the descriptor's current offset to the end and leaves the offset there; the caller
// still owns fd.
std::string sha256_fd(int fd) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};
  unsigned char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return {};
  return hex(md, len);
}

std::string sha256_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string d = sha256_fd(fd);
  ::close(fd);
  return d;
}

void read_core_output(std::string label, int fd, std::shared_ptr<HelperLog> log) {
  std::string pending;
  char buf[8192];
  bool valid = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // After a malformed line the loop goes on reading only to empty the pipe; nothing more is
    // stored.
    if (!valid) continue;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      size_t end = nl;
      if (end > start && pending[end - 1] == '\r') --end;
      std::string_view line(pending.data() + start, end - start);
      // Validation waits for a whole line, because a read may end in the middle of a multi-byte
      // character.
      if (!valid_utf8(line)) {
        valid = false;
        break;
      }
      log->log_memory(fmt::format("[{}] {}", label, line));
    }
    if (!valid) {
      // The stream counts as closed, but the pipe is still drained: closing
      // it would kill the core with SIGPIPE on its next write.
      log->log_memory(fmt::format("[{}] stream closed", label));
      pending.clear();
      continue;
    }
    // Keeps the unfinished tail for the next read: "ab\r\ncd" logs "ab" and leaves "cd" in
    // pending.
    pending.erase(0, start);
  }
  if (valid) {
    // Output that ends without a newline still gets its last line logged, unless it is malformed.
    if (!pending.empty()) {
      if (pending.back() == '\r') pending.pop_back();
      if (valid_utf8(pending)) log->log_memory(fmt::format("[{}] {}", label, pending));
    }
    log->log_memory(fmt::format("[{}] stream closed", label));
  }
  ::close(fd);
}

CoreSupervisor::CoreSupervisor(SupervisorOptions options, std::shared_ptr<HelperLog> log)
    : options_(std::move(options)), log_(std::move(log)) {}

CoreSupervisor::~CoreSupervisor() { kill_core(); }

std::string CoreSupervisor::start_core(const StartParams& params) {
  auto port = parse_core_port(params.arg);
  if (!port) return "invalid core argument: " + params.arg;

  struct stat st {};
  if (options_.core_file.empty() || ::stat(options_.core_file.c_str(), &st) != 0)
    return "core executable not found next to helper";

  // The file is hashed and later executed through this one descriptor.
  int fd = ::open(options_.core_file.c_str(), O_RDONLY | O_CLOEXEC);
  std::string actual = fd >= 0 ? sha256_fd(fd) : std::string();
  if (actual != options_.expected_digest) {
    if (fd >= 0) ::close(fd);
    return fmt::format(
        "The SHA256 hash of the program requesting execution is: {}. The helper program only allows "
        "execution of applications with the SHA256 hash: {}.",
        actual, options_.expected_digest);
  }

  std::lock_guard whole(start_mu_);
  // kill_core locks core_child_mu_ itself and std::mutex is not recursive, so this call must come
  // before the lock below. start_mu_ keeps another start from filling the slot in between.
  kill_core();
  std::lock_guard l(core_child_mu_);
  // The port is passed on in normalized form: "+08080" reaches the core as "8080".
  std::vector<std::string> argv{options_.core_file.string(), std::to_string(*port)};
  int out_fd = -1, err_fd = -1;
  auto child = platform::ChildProcess::Spawn(fd, argv, out_fd, err_fd);
  ::close(fd);
  // The old core is already gone at this point, so a failed spawn leaves the slot empty.
  if (!child.ok()) {
    log_->log_memory("[helper] spawn failed: " + child.error().Message());
    return child.error().Message();
  }
  for (auto [label, pipe] : {std::pair{"out", out_fd}, std::pair{"err", err_fd}}) {
    try {
      // The thread holds its own copies of the label and the log pointer, so it may outlive this
      // supervisor.
      std::thread(read_core_output, std::string(label), pipe, log_).detach();
    } catch (const std::system_error&) {
      // Without a reader the pipe is closed: the core's writes there fail
      // instead of filling it up.
      ::close(pipe);
      log_->log_memory(fmt::format("[{}] stream closed", label));
    }
  }
  log_->log_memory(fmt::format("[helper] core started pid={}", (*child)->pid()));
  core_child_ = std::move(*child);
  return {};
}

void CoreSupervisor::kill_core() {
  std::lock_guard l(core_child_mu_);
  // Moving the child out empties the slot on every path, which makes a repeated call a no-op. The
  // lock stays held during the wait, so core_logs can block for up to about kill_wait.
  auto child = std::move(core_child_);
  if (!child) return;
  child->terminate(options_.kill_signal);
  if (!child->wait_for(options_.kill_wait)) {
    log_->log_file(fmt::format("[helper] core pid={} still running {} ms after kill, left to a background waiter",
                               child->pid(), options_.kill_wait.count()));
    child->release_to_reaper();
  }
}

std::string CoreSupervisor::core_logs() {
  std::string status;
  {
    std::lock_guard l(core_child_mu_);
    if (!core_child_) {
      status = "# core: not running";
    } else {
      // Asking for the state also reaps a core that has ended; the child remembers the code, so
      // later calls report the same one.
      auto r = core_child_->try_wait();
      if (!r.ok())
        status = fmt::format("# core: unknown ({})", r.error().Message());
      else if (!r->has_value())
        status = "# core: running";
      else
        status = fmt::format("# core: exited code={}", **r);
    }
  }
  std::string out = status + "\n";
  auto lines = log_->lines();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace krav::helper
