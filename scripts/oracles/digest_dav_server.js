// A small WebDAV-like server whose Digest authentication is the
// @mreal/digest-auth package's: the challenge it generates and its
// verification of the client's answer (MD5 / MD5-sess, qop auth / auth-int).
//
// node digest_dav_server.js QOP ALGORITHM USER PASSWORD [REDIRECT_BASE]
// Prints the port it listens on (127.0.0.1). Paths:
//   /open/...     no authentication; "/open/slow" sends its body slowly
//   /open/log     the Authorization headers received so far, as JSON
//   /away/...     302 to REDIRECT_BASE + the rest of the path
//   anything else Digest-protected OPTIONS, MKCOL, PUT and GET over memory
'use strict';
const http = require('http');
const { ServerDigestAuth } = require('@mreal/digest-auth');

const [qop, algorithm, user, password, redirectBase] = process.argv.slice(2);
const files = new Map();
const folders = new Set(['/']);
const seen = [];

function challenge(res) {
  const c = ServerDigestAuth.generateResponse('oracle', { qop, algorithm, opaque: 'op4que' });
  res.writeHead(401, { 'www-authenticate': c.raw });
  res.end();
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    seen.push({ method: req.method, url: req.url, authorization: req.headers.authorization || null });
    if (req.url === '/open/log') {
      res.writeHead(200, { 'content-type': 'application/json' });
      return res.end(JSON.stringify(seen));
    }
    if (req.url.startsWith('/open/slow')) {
      res.writeHead(200, { 'content-length': '100' });
      let sent = 0;
      const t = setInterval(() => {
        if (res.destroyed || sent >= 100) return clearInterval(t);
        res.write('x');
        sent += 1;
      }, 200);
      return;
    }
    if (req.url.startsWith('/open/')) {
      res.writeHead(req.method === 'OPTIONS' ? 200 : 404);
      return res.end();
    }
    if (req.url.startsWith('/away/')) {
      res.writeHead(302, { location: redirectBase + req.url.slice('/away'.length) });
      return res.end();
    }
    let ok = false;
    try {
      const incoming = ServerDigestAuth.analyze(req.headers.authorization || '', [qop]);
      ok = incoming.username === user &&
        ServerDigestAuth.verifyByPassword(incoming, password, {
          method: req.method, uri: req.url, entryBody: body.toString('latin1'),
        });
    } catch (e) {
      ok = false;
    }
    if (!ok) return challenge(res);
    const path = decodeURIComponent(req.url);
    if (req.method === 'OPTIONS') {
      res.writeHead(200, { dav: '1' });
    } else if (req.method === 'MKCOL') {
      const parent = path.replace(/[^/]+\/$/, '');
      if (folders.has(path)) res.writeHead(405);
      else if (!folders.has(parent)) res.writeHead(409);
      else { folders.add(path); res.writeHead(201); }
    } else if (req.method === 'PUT') {
      files.set(path, body);
      res.writeHead(201);
    } else if (req.method === 'GET' && files.has(path)) {
      res.writeHead(200, { 'content-length': String(files.get(path).length) });
      return res.end(files.get(path));
    } else {
      res.writeHead(404);
    }
    res.end();
  });
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(server.address().port + '\n');
});
