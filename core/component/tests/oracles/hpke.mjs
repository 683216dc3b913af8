// HPKE base mode by @hpke/core with @hpke/dhkem-x25519, for comparison with
// ours. Usage:
//   node hpke.mjs NODE_MODULES_DIR seal AEAD IKM_R IKM_E INFO AAD EXP_CTX EXP_LEN PT[,PT...]
//   node hpke.mjs NODE_MODULES_DIR open AEAD IKM_R ENC INFO AAD EXP_CTX EXP_LEN CT[,CT...]
// Byte arguments are hex ("-" for empty); AEAD is 1, 2, 3 or 65535. Prints
// one JSON object: pkR, and enc and cts (seal) or pts (open), and export.
import { pathToFileURL } from 'node:url';

const [modules, mode, aeadArg, ikmR, encOrIkmE, info, aad, expCtx, expLen, list] = process.argv.slice(2);
const load = (p) => import(pathToFileURL(`${modules}/${p}`).href);
const core = await load('@hpke/core/esm/mod.js');
const { DhkemX25519HkdfSha256 } = await load('@hpke/dhkem-x25519/esm/mod.js');
const { Chacha20Poly1305 } = await load('@hpke/chacha20poly1305/esm/mod.js');

const hex = (b) => Buffer.from(new Uint8Array(b)).toString('hex');
const bytes = (h) => (h === '-' ? new Uint8Array(0) : new Uint8Array(Buffer.from(h, 'hex')));
const aeads = {
  1: () => new core.Aes128Gcm(),
  2: () => new core.Aes256Gcm(),
  3: () => new Chacha20Poly1305(),
  65535: () => new core.ExportOnly(),
};

const suite = new core.CipherSuite({
  kem: new DhkemX25519HkdfSha256(),
  kdf: new core.HkdfSha256(),
  aead: aeads[Number(aeadArg)](),
});
const recipient = await suite.kem.deriveKeyPair(bytes(ikmR));
const pkR = await suite.kem.serializePublicKey(recipient.publicKey);
const items = list === undefined || list === '' ? [] : list.split(',');
const out = { pkR: hex(pkR) };

if (mode === 'seal') {
  const sender = await suite.createSenderContext({
    recipientPublicKey: recipient.publicKey, info: bytes(info), ekm: bytes(encOrIkmE),
  });
  out.enc = hex(sender.enc);
  out.cts = [];
  for (const pt of items) out.cts.push(hex(await sender.seal(bytes(pt), bytes(aad))));
  out.export = hex(await sender.export(bytes(expCtx), Number(expLen)));
} else {
  const ctx = await suite.createRecipientContext({
    recipientKey: recipient, enc: bytes(encOrIkmE), info: bytes(info),
  });
  out.pts = [];
  for (const ct of items) out.pts.push(hex(await ctx.open(bytes(ct), bytes(aad))));
  out.export = hex(await ctx.export(bytes(expCtx), Number(expLen)));
}
console.log(JSON.stringify(out));
