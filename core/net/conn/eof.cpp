// The end-of-stream error of the readers in io.hpp, apart from their
// coroutines: the rule-set and CIDR file readers use it too.
#include "net/conn/io.hpp"

namespace krav::net {

const Error& ErrUnexpectedEof() {
  static const Error& e = *new Error(Error::New("unexpected EOF", ErrorKind::Eof));
  return e;
}

}  // namespace krav::net
