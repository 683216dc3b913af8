// What the XHTTP server targets share: a handler configured from a control
// byte (mode, uplink data placement, session placement, padding
// obfuscation), whose connections read for a moment, answer and close.
#pragma once

#include "common/async.hpp"
#include "transport/xhttp/server.hpp"

#include <chrono>
#include <span>
#include <string>
#include <vector>

namespace krav::fuzzsupport {

// Statuses the handler answers with.
inline bool XhttpKnownStatus(int s) {
  return s == 200 || s == 400 || s == 404 || s == 409 || s == 413 || s == 500 || s == 503;
}

inline transport::xhttp::ServerHandlerPtr XhttpFuzzHandler(uint8_t ctl) {
  using namespace std::chrono_literals;
  static const char* const modes[] = {"auto", "stream-one", "stream-up", "packet-up", "", "auto", "packet-up", "bogus"};
  static const char* const data[] = {"", "body", "header", "cookie"};
  static const char* const sessions[] = {"", "query", "cookie", "header"};
  transport::xhttp::ServerOptions o;
  o.Config.Path = "/x";
  o.Config.Mode = modes[ctl & 7];
  o.Config.UplinkDataPlacement = data[(ctl >> 3) & 3];
  o.Config.SessionPlacement = sessions[(ctl >> 5) & 3];
  o.Config.SeqPlacement = sessions[(ctl >> 5) & 3];
  o.Config.XPaddingObfsMode = (ctl & 128) != 0;
  o.Config.XPaddingBytes = "1-100";
  o.Config.ScMaxEachPostBytes = "2000";
  o.Config.ScMaxBufferedPosts = "4";
  o.Config.ScStreamUpServerSecs = "0";
  o.MaxPendingSessions = 3;
  o.MaxOutOfOrderBytes = 4000;
  o.SessionWait = 2ms;
  o.Handler = [](StreamConnPtr c) -> awaitable<void> {
    std::vector<uint8_t> b(512);
    for (int i = 0; i < 8; ++i) {
      (void)c->SetReadDeadline(Clock::now() + 1ms);
      auto n = co_await c->Read(b);
      if (!n.ok()) break;
    }
    static const uint8_t answer[] = {'o', 'k'};
    (void)co_await c->Write(std::span<const uint8_t>(answer, sizeof answer));
    (void)c->Close();
  };
  auto h = transport::xhttp::ServerHandler::New(std::move(o));
  return h.ok() ? *h : nullptr;
}

}  // namespace krav::fuzzsupport
