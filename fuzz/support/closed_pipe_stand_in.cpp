// The closed-pipe error for the fuzz build: the same text as the in-memory
// pipe's (the pipe itself and its sockets stay out of the fuzz build).
#include "net/deadline/pipe.hpp"

namespace krav::net::deadline {

const Error& ErrClosedPipe() {
  static const Error* e = new Error(Error::New("io: read/write on closed pipe"));
  return *e;
}

}  // namespace krav::net::deadline
