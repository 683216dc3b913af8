// Salamander through @noble/hashes' BLAKE2b: "PASSWORD SALT PAYLOAD" (salt
// and payload in hex) prints the datagram salt || payload ^ BLAKE2b-256(
// password || salt) repeated, as {"hex": ...}.
import path from "node:path";
import { pathToFileURL } from "node:url";

const modules = process.argv[2];
const { blake2b } = await import(pathToFileURL(path.join(modules, "@noble/hashes/blake2.js")).href);

const [password, saltHex, payloadHex] = process.argv.slice(3);
const salt = Buffer.from(saltHex, "hex");
const payload = Buffer.from(payloadHex, "hex");
const key = blake2b(Buffer.concat([Buffer.from(password, "utf8"), salt]), { dkLen: 32 });
const out = Buffer.alloc(payload.length);
for (let i = 0; i < payload.length; i++) out[i] = payload[i] ^ key[i % 32];
console.log(JSON.stringify({ hex: Buffer.concat([salt, out]).toString("hex") }));
