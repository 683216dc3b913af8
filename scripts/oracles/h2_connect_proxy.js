// An HTTP/2 CONNECT proxy on Node's built-in http2, as an independent peer
// for the TrustTunnel client: TLS with the given certificate, Basic
// credentials checked, TCP relayed. Node refuses a CONNECT that carries
// :scheme or :path, so the request's shape is checked too.
// Usage: node h2_connect_proxy.js CERT KEY USER PASSWORD
// Prints the port it listens on (127.0.0.1), then one line per request:
// "<status> <authority> <user-agent>".
'use strict';
const fs = require('fs');
const http2 = require('http2');
const net = require('net');

const [certFile, keyFile, user, password] = process.argv.slice(2);
const want = 'Basic ' + Buffer.from(`${user}:${password}`).toString('base64');

const server = http2.createSecureServer({
  cert: fs.readFileSync(certFile),
  key: fs.readFileSync(keyFile),
  ALPNProtocols: ['h2'],
});

function answer(stream, status, headers) {
  console.log(`${status} ${headers[':authority']} ${headers['user-agent'] || ''}`);
  stream.respond({ ':status': status });
}

server.on('stream', (stream, headers) => {
  stream.on('error', () => {});
  if (headers[':method'] !== 'CONNECT') {
    answer(stream, 405, headers);
    stream.end();
    return;
  }
  if (headers['proxy-authorization'] !== want) {
    answer(stream, 407, headers);
    stream.end();
    return;
  }
  const authority = headers[':authority'];
  if (authority === '_check') {
    answer(stream, 200, headers);
    stream.end();
    return;
  }
  const colon = authority.lastIndexOf(':');
  const host = authority.slice(0, colon).replace(/^\[|\]$/g, '');
  const port = Number(authority.slice(colon + 1));
  const sock = net.connect(port, host, () => {
    answer(stream, 200, headers);
    sock.pipe(stream);
    stream.pipe(sock);
  });
  sock.on('error', () => {
    if (!stream.headersSent) answer(stream, 502, headers);
    stream.destroy();
  });
  stream.on('close', () => sock.destroy());
});

server.listen(0, '127.0.0.1', () => {
  console.log(server.address().port);
});
