// Encrypted Client Hello in the engine: the retry hello and the server's
// acceptance signal.
#include "component/utls/engine_impl.hpp"

namespace krav::component::utls {

// Keeps the transcript on the hello the server answered. After a retry, echRetryHello tests
// acceptance on a separate inner transcript and records the result, which echOnServerHello relies
// on later; without a retry, echOnServerHello makes that test itself.
Result<Bytes> UConn::Impl::echRetryHello() {
  ech->RetrySeen = true;
  Transcript inner;
  inner.SetHash(suite->Hash);
  inner.Write(ech->InnerRaw);
  inner.ReplaceWithMessageHash();
  ech->RetryAccepted = HelloRetryAcceptsECH(suite->Hash, inner, lastServerHelloRaw, st->Hello.Random);
  if (ech->RetryAccepted) {
    transcript.Reset();
    transcript.Write(ech->InnerRaw);
  }
  // Replaced only now, because the acceptance test and the transcript above need the first inner
  // hello.
  ech->InnerRaw = helloRaw;
  return SealOuterHello(*ech, st->Hello);
}

Status UConn::Impl::echOnServerHello() {
  if (ech->RetrySeen) {
    if (!ech->RetryAccepted) return Status{};
    if (!ServerHelloAcceptsECH(suite->Hash, transcript, lastServerHelloRaw, st->Hello.Random))
      return ErrECHConfirmationLost();
    echAccepted = true;
    return Status{};
  }
  Transcript inner;
  inner.SetHash(suite->Hash);
  inner.Write(ech->InnerRaw);
  if (!ServerHelloAcceptsECH(suite->Hash, inner, lastServerHelloRaw, st->Hello.Random)) return Status{};
  echAccepted = true;
  transcript.Reset();
  transcript.Write(ech->InnerRaw);
  return Status{};
}

}  // namespace krav::component::utls
