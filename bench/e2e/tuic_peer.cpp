// The TUIC server of the download benchmark as a process of its own, so its
// CPU is counted apart from the core's: our TUIC server with handlers that
// dial directly (core/testing/tuic_server.hpp). Writes its CA as ca.pem and,
// once listening, its port as port into the folder given, then serves until
// killed.
//
//   krav_e2e_tuic_peer <folder> <uuid> <password> [congestion controller]
#include "common/log/log.hpp"
#include "common/utils/uuid.hpp"
#include "testing/files.hpp"
#include "testing/tuic_server.hpp"

#include <cstdio>
#include <filesystem>
#include <thread>

int main(int argc, char** argv) {
  using namespace krav;
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <folder> <uuid> <password> [congestion controller]\n", argv[0]);
    return 2;
  }
  log::SetLevel(log::LogLevel::SILENT);
  auto id = utils::UUID::Parse(argv[2]);
  if (!id.ok()) {
    std::fprintf(stderr, "%s\n", id.error().Message().c_str());
    return 2;
  }
  testsupport::DirectTuicServer::Options o;
  o.uuid = id->bytes;
  o.password = argv[3];
  if (argc > 4) o.congestion = argv[4];
  testsupport::DirectTuicServer server(o);
  if (!server.ok()) {
    std::fprintf(stderr, "%s\n", server.error.c_str());
    return 1;
  }
  std::filesystem::path dir = argv[1];
  testsupport::WriteFile(dir / "ca.pem", server.ca.certPem);
  // Renamed into place: a reader never sees half a number.
  testsupport::WriteFile(dir / "port.tmp", std::to_string(server.port));
  std::filesystem::rename(dir / "port.tmp", dir / "port");
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
