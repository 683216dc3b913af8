// CFB-128 decryption of whole blocks in one ECB pass.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

namespace krav::transport {

// Each CFB plaintext block is its ciphertext XOR the encryption of the
// ciphertext block before it, so the keystream of a run of whole blocks is
// one ECB pass over ciphertext already at hand, which AES-NI pipelines
// eight blocks at a time (OpenSSL's CFB decrypts one block after another).
// ecb: the cipher's ECB context, encrypting, padding off. stream: the
// keystream of the first block (E(IV), or E(the ciphertext block before
// data)); on return, that of the block after the last. Decrypts `blocks`
// 16-byte blocks of data in place; false when the ECB pass failed (the
// rest of data then stays as it came).
bool CfbDecryptBlocks(EVP_CIPHER_CTX* ecb, uint8_t stream[16], uint8_t* data, size_t blocks);

}  // namespace krav::transport
