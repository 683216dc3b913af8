// BLAKE3 by @noble/hashes, for comparison with ours. Usage:
//   node blake3.mjs NODE_MODULES_DIR LENGTH:OUTLEN ...
// The input of each case is LENGTH bytes of i % 251 (the pattern of the
// published test vectors); the key is "whats the Elvish word for friend" and
// the context "BLAKE3 2019-12-27 16:29:52 test vectors context". Prints one
// JSON object per case: hash, keyed and derive, each OUTLEN bytes.
import { pathToFileURL } from 'node:url';

const [modules, ...cases] = process.argv.slice(2);
const { blake3 } = await import(pathToFileURL(`${modules}/@noble/hashes/blake3.js`).href);

const hex = (b) => Buffer.from(b).toString('hex');
const key = new TextEncoder().encode('whats the Elvish word for friend');
const context = new TextEncoder().encode('BLAKE3 2019-12-27 16:29:52 test vectors context');

for (const arg of cases) {
  const [length, outLen] = arg.split(':').map(Number);
  const input = new Uint8Array(length);
  for (let i = 0; i < length; ++i) input[i] = i % 251;
  console.log(JSON.stringify({
    hash: hex(blake3(input, { dkLen: outLen })),
    keyed: hex(blake3(input, { key, dkLen: outLen })),
    derive: hex(blake3(input, { context, dkLen: outLen })),
  }));
}
