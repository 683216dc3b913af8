// The "randomized" ClientHello: a shape drawn from a seed, so one seed gives
// the same hello shape every time while its randoms and keys stay fresh.
#pragma once

#include "component/utls/shapes.hpp"

#include <cstdint>

namespace krav::component::utls {

// Probability that each optional item is added.
struct RandomizedWeights {
  double AppendALPN = 0.7;
  double MaxVersionTLS13 = 0.4;
  double RemoveRandomCiphers = 0.4;
  double SigAppendECDSASHA1 = 0.63;
  double SigAppendECDSAP521SHA512 = 0.59;
  double SigAppendPSSSHA256 = 0.51;
  double SigAppendPSSSHA384AndSHA512 = 0.9;
  double GroupAppendX25519 = 0.71;  // also gates X25519MLKEM768 under TLS 1.3
  double GroupAppendP521 = 0.46;
  double AppendPadding = 0.62;
  double AppendStatusRequest = 0.74;
  double AppendSCT = 0.46;
  double AppendRenegotiationInfo = 0.75;
  double AppendExtendedMasterSecret = 0.77;
  double FirstKeyShareP256 = 0.0;
  double KeyShareAppendExtraGroups = 0.5;  // drawn for an extra P-256 share and a leading hybrid one
  double AppendALPS = 0.33;
};

// The generator's defaults.
const RandomizedWeights& DefaultRandomizedWeights();
// A fresh seed from the system's random source.
uint64_t NewRandomizedSeed();
// The shape that seed and weights give; the same inputs give the same shape.
HelloShape GenerateRandomizedShape(uint64_t seed, const RandomizedWeights& weights);

}  // namespace krav::component::utls
