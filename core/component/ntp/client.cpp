/*
 * Performs one NTP exchange: it dials the server over UDP, sends a 48-byte request stamped with
 * the local time, and turns the reply into a clock offset and the server's time. The raw 64-bit
 * stamp that went out is kept to match the reply, and the local times around the exchange feed the
 * offset formula. Write and read failures still pass through the close at the end.
 */
#include "component/ntp/client.hpp"

#include "common/async.hpp"

#include <array>
#include <cstring>
#include <string>

namespace krav::component::ntp {

namespace {

using namespace std::chrono;
using SystemTime = system_clock::time_point;

constexpr size_t kPacketSize = 48;
constexpr int64_t kNtpToUnix = 2208988800;  // seconds from 1900 to 1970
constexpr int64_t kNano = 1'000'000'000;

uint64_t ToNtp(SystemTime t) {
  int64_t ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / kNano;
  int64_t rem = ns % kNano;
  // Division truncates toward zero, so times before 1970 need a borrow: -0.5 s gives sec 0 and rem
  // -500000000, which become -1 and 500000000.
  if (rem < 0) {
    rem += kNano;
    --sec;
  }
  auto s = static_cast<uint64_t>(sec + kNtpToUnix) & 0xffffffffu;
  // rem is below 2^30, so the shift fits in 64 bits; half a second becomes 0x80000000.
  uint64_t frac = (static_cast<uint64_t>(rem) << 32) / kNano;
  return (s << 32) | frac;
}

SystemTime FromNtp(uint64_t v) {
  auto sec = static_cast<int64_t>(v >> 32);
  // Seconds with the top bit clear belong to the era that starts in 2036.
  if ((sec & 0x80000000) == 0) sec += int64_t{1} << 32;
  // A seconds field of 0 was raised to 4294967296 above and becomes Unix time 2085978496 here.
  sec -= kNtpToUnix;
  auto frac = static_cast<int64_t>(((v & 0xffffffffu) * kNano) >> 32);
  return SystemTime(duration_cast<system_clock::duration>(nanoseconds(sec * kNano + frac)));
}

uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void Put64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

Result<Response> Parse(const uint8_t* b, size_t n, uint64_t sent, SystemTime t1, SystemTime t4) {
  // The length check must stay first, as the fields below are read at fixed offsets up to byte 47.
  if (n < kPacketSize) return errorf("invalid NTP response: {} bytes", n);
  int leap = b[0] >> 6;
  int mode = b[0] & 0x7;
  int stratum = b[1];
  if (mode != 4) return errorf("invalid NTP response: mode {}", mode);
  // Only a reply to this very request counts.
  if (Get64(b + 24) != sent) return Error::New("invalid NTP response: originate timestamp mismatch");
  if (stratum == 0) {
    // With stratum 0 these four bytes carry an ASCII code; unprintable bytes are dropped to keep
    // the log text readable.
    std::string code;
    for (int i = 12; i < 16; ++i)
      if (b[i] >= 0x20 && b[i] < 0x7f) code.push_back(static_cast<char>(b[i]));
    return errorf("kiss of death received: {}", code);
  }
  if (leap == 3 || stratum > 15) return Error::New("invalid NTP response: server clock not synchronized");
  uint64_t received = Get64(b + 32);
  uint64_t transmitted = Get64(b + 40);
  if (transmitted == 0) return Error::New("invalid NTP response: zero transmit time");
  SystemTime t2 = FromNtp(received);
  SystemTime t3 = FromNtp(transmitted);
  Response r;
  // Equal travel times cancel out: t1=100, t2=105, t3=106 and t4=103 give (5 + 3) / 2 = 4 s, so
  // the local clock is 4 s behind.
  r.ClockOffset = duration_cast<nanoseconds>(((t2 - t1) + (t3 - t4)) / 2);
  r.Time = t3;
  return r;
}

}  // namespace

awaitable<Result<Response>> Query(ContextPtr ctx, proxydialer::EndpointDialerPtr dialer, SocksAddr server) {
  auto dialed = co_await WithContext(ctx, dialer->DialContext(ctx, "udp", server));
  if (!dialed.ok()) co_return dialed.error();
  StreamConnPtr conn = std::move(*dialed);
  if (auto deadline = ctx->Deadline()) (void)conn->SetDeadline(*deadline);

  std::array<uint8_t, kPacketSize> request{};
  request[0] = (0 << 6) | (4 << 3) | 3;  // no leap warning, version 4, client
  SystemTime t1 = system_clock::now();
  uint64_t sent = ToNtp(t1);
  // The server echoes this transmit stamp in the originate field, at offset 24 of its reply.
  Put64(request.data() + 40, sent);

  Result<Response> out = Error::New("no response");
  auto wrote = co_await WithContext(ctx, conn->Write(request));
  if (!wrote.ok()) {
    out = wrote.error();
  } else {
    std::array<uint8_t, 512> reply{};
    auto got = co_await WithContext(ctx, conn->Read(reply));
    SystemTime t4 = system_clock::now();
    if (!got.ok())
      out = got.error();
    else
      out = Parse(reply.data(), *got, sent, t1, t4);
  }
  (void)conn->Close();
  co_return out;
}

}  // namespace krav::component::ntp
