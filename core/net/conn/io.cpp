#include "net/conn/io.hpp"

namespace krav::net {

const Error& ErrUnexpectedEof() {
  static const Error& e = *new Error(Error::New("unexpected EOF", ErrorKind::Eof));
  return e;
}

awaitable<Status> ReadFull(StreamConn& conn, std::span<uint8_t> b) {
  size_t got = 0;
  while (got < b.size()) {
    auto n = co_await conn.Read(b.subspan(got));
    if (!n.ok()) {
      if (got > 0 && n.error().Is(ErrEof())) co_return ErrUnexpectedEof();
      co_return n.error();
    }
    got += *n;
  }
  co_return Status{};
}

}  // namespace krav::net
