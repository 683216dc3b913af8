// Random pushes into the ordering core of the XHTTP upload queue, read
// back between them: the bytes come out in sequence order exactly as a
// model of the queue says, no more are held than allowed, and the shared
// byte budget returns to zero once the core is gone.
#include "fuzz_check.hpp"
#include "transport/xhttp/packet_order.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace xhttp_queue_fuzz {

int TestOneInput(const uint8_t* data, size_t size) {
  using namespace krav::transport::xhttp;
  auto budget = std::make_shared<ByteBudget>(64);
  {
    PacketOrder order(4, budget);
    std::map<uint64_t, std::string> held;  // the model: what the core should hold
    uint64_t next = 0;
    std::string current;
    for (size_t i = 0; i + 1 < size; i += 2) {
      const uint8_t op = data[i], arg = data[i + 1];
      if (op & 1) {
        std::string buf(arg % 9, '\0');
        bool popped = false;
        size_t n = order.Take({reinterpret_cast<uint8_t*>(buf.data()), buf.size()}, popped);
        while (current.empty() && held.count(next)) {
          current = held[next];
          held.erase(next++);
        }
        FUZZ_CHECK(n == std::min(buf.size(), current.size()));
        FUZZ_CHECK(buf.compare(0, n, current, 0, n) == 0);
        current.erase(0, n);
        FUZZ_CHECK(order.Next() == next);
        continue;
      }
      if (order.Full()) continue;  // the queue would wait here
      const uint64_t seq = (op >> 1) % 12;
      std::string payload(arg % 7, static_cast<char>('a' + seq));
      auto st = order.Store(seq, std::string(payload));
      if (st && seq >= next) held[seq] = payload;
      FUZZ_CHECK(order.Held() == held.size());
      FUZZ_CHECK(order.Held() <= 5);
    }
    FUZZ_CHECK(budget->Held.load() >= 0 && budget->Held.load() <= budget->Limit);
  }
  FUZZ_CHECK(budget->Held.load() == 0);
  return 0;
}

}  // namespace xhttp_queue_fuzz
