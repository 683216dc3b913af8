// helper: the privileged service that starts the verified KravCore next to
// it for the app and stops it again.
#include "service/hub/log.hpp"
#include "service/hub/server.hpp"
#include "service/hub/supervisor.hpp"
#include "service/platform/process.hpp"
#include "service/platform/service_host.hpp"

#include "core_digest.hpp"

#include <charconv>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace {

using namespace krav::helper;

std::shared_ptr<HelperLog> g_log;

// A fault anywhere ends up in helper.log, not on a console nobody reads.
[[noreturn]] void log_panic() {
  std::string what = "unknown failure";
  if (auto ep = std::current_exception()) {
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
  }
  if (g_log) g_log->log_file("[helper] panic: " + what);
  std::abort();
}

// KRAV_HELPER_PORT moves the server off 42896 (tests run several helpers).
uint16_t helper_port() {
  const char* text = std::getenv("KRAV_HELPER_PORT");
  if (!text) return HELPER_PORT;
  std::string_view s(text);
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v == 0 || v > 65535) return HELPER_PORT;
  return static_cast<uint16_t>(v);
}

std::string expected_digest() {
#ifdef KRAV_HELPER_TEST_DIGEST_OVERRIDE
  if (const char* d = std::getenv("KRAV_HELPER_TEST_DIGEST")) return d;
#endif
  return kBuiltCoreDigest;
}

}  // namespace

int main() {
  auto self = platform::self_executable();
  auto folder = self.parent_path();
  g_log = std::make_shared<HelperLog>(folder.empty() ? std::filesystem::path() : folder / "helper.log");
  std::set_terminate(log_panic);

  SupervisorOptions supervision;
  if (!folder.empty()) supervision.core_file = folder / "KravCore";
  supervision.expected_digest = expected_digest();
  CoreSupervisor supervisor(std::move(supervision), g_log);

  ServerOptions options;
  options.port = helper_port();
  return platform::run_service([&](platform::ServiceHost& host, platform::ShutdownFlag& flag) {
    return service_main({host, flag, supervisor, *g_log}, options);
  });
}
