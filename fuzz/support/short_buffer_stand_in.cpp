// The short-buffer error for the fuzz build, with the in-memory pipe's text.
#include "net/deadline/pipe.hpp"

namespace krav::net::deadline {

const Error& ErrShortBuffer() {
  static const Error* e = new Error(Error::New("short buffer"));
  return *e;
}

}  // namespace krav::net::deadline
