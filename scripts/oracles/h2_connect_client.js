// An HTTP/2 CONNECT client on Node's built-in http2, as an independent peer
// for the TrustTunnel server: TLS (the given CA), Basic credentials, then a
// plain HTTP/1.0 GET sent through the tunnel. Prints the CONNECT status and
// then, after a 200, what came back through the tunnel.
// Usage: node h2_connect_client.js CA PORT USER PASSWORD TARGET PATH
'use strict';
const fs = require('fs');
const http2 = require('http2');

const [caFile, port, user, password, target, path] = process.argv.slice(2);
const session = http2.connect(`https://127.0.0.1:${port}`, {
  ca: fs.readFileSync(caFile),
  servername: 'localhost',
});
session.on('error', (e) => {
  console.log(`error ${e.message}`);
  process.exitCode = 1;
});
const req = session.request({
  ':method': 'CONNECT',
  ':authority': target,
  'proxy-authorization': 'Basic ' + Buffer.from(`${user}:${password}`).toString('base64'),
});
let body = '';
req.on('response', (headers) => {
  const status = headers[':status'];
  console.log(status);
  if (status !== 200) {
    session.close();
    return;
  }
  req.write(`GET ${path} HTTP/1.0\r\nHost: ${target}\r\n\r\n`);
});
req.on('data', (d) => (body += d));
req.on('end', () => {
  if (body) process.stdout.write(body);
  // The server ended its side; ours ends here too.
  req.end();
  session.close();
});
