// ML-KEM-768 by @noble/post-quantum, for comparison with ours.
// Usage: node mlkem.mjs NODE_MODULES_DIR SEED64HEX:MSG32HEX ...
// Prints one JSON object per argument: ek, dk, ct, ss, and rejected (the
// secret decapsulated from ct with its first byte flipped).
import { pathToFileURL } from 'node:url';

const [modules, ...cases] = process.argv.slice(2);
const { ml_kem768 } = await import(pathToFileURL(`${modules}/@noble/post-quantum/ml-kem.js`).href);

const hex = (b) => Buffer.from(b).toString('hex');
const bytes = (h) => new Uint8Array(Buffer.from(h, 'hex'));

for (const arg of cases) {
  const [seed, msg] = arg.split(':');
  const { publicKey, secretKey } = ml_kem768.keygen(bytes(seed));
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(publicKey, bytes(msg));
  const tampered = Uint8Array.from(cipherText);
  tampered[0] ^= 1;
  const rejected = ml_kem768.decapsulate(tampered, secretKey);
  const again = ml_kem768.decapsulate(cipherText, secretKey);
  if (hex(again) !== hex(sharedSecret)) throw new Error('oracle disagrees with itself');
  console.log(JSON.stringify({
    ek: hex(publicKey), dk: hex(secretKey), ct: hex(cipherText), ss: hex(sharedSecret), rejected: hex(rejected),
  }));
}
