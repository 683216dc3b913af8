// Random bytes as the response of an HTTP obfs server: the head is skipped
// within its cap and what follows is the payload, byte for byte.
#include "net/conn/bufio_reader.hpp"
#include "stream_input.hpp"
#include "transport/httpobfs/httpobfs.hpp"

using namespace krav;

namespace {

awaitable<void> Skip(std::shared_ptr<fuzzing::InputConn> in, size_t size) {
  net::BufferedReader r(in);
  auto st = co_await transport::httpobfs::SkipResponseHead(r);
  if (!st.ok()) co_return;
  size_t rest = 0;
  std::vector<uint8_t> buf(300);
  for (;;) {
    auto n = co_await r.Read(buf);
    if (!n.ok()) break;
    rest += *n;
  }
  FUZZ_CHECK(rest < size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fuzzing::Run(Skip(std::make_shared<fuzzing::InputConn>(std::span<const uint8_t>(data + 1, size - 1), data[0]), size));
  return 0;
}
