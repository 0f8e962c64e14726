// A loopback HTTP proxy for the engines that have no request routing of
// their own here (Firefox, WebKit): every request the browser makes goes
// through it. Requests to loopback are forwarded untouched and recorded; the
// Firebase CDN and Google's API loader are answered over TLS with a
// certificate made for this run (the browser accepts it through
// acceptInsecureCerts) from what `serve` returns; everything else is refused
// and recorded in `blocked`, so nothing leaves this machine.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import tls from 'node:tls';
import { withDeadline } from './deadline.mjs';

const LOOPBACK_HOSTS = new Set(['localhost', '127.0.0.1', '[::1]', '::1']);
// The hosts whose HTTPS the proxy answers itself.
const SERVED_HOSTS = ['www.gstatic.com', 'apis.google.com'];

let certificate;
// A self-signed certificate for SERVED_HOSTS, made once per process with
// openssl (Node has no certificate builder of its own).
function servedCertificate() {
  if (!certificate) {
    const dir = mkdtempSync(path.join(os.tmpdir(), 'zelto-proxy-cert-'));
    try {
      execFileSync('openssl', [
        'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=www.gstatic.com',
        '-addext', `subjectAltName=${SERVED_HOSTS.map((host) => `DNS:${host}`).join(',')}`,
        '-keyout', path.join(dir, 'key.pem'), '-out', path.join(dir, 'cert.pem'),
      ], { stdio: 'ignore' });
      certificate = { key: readFileSync(path.join(dir, 'key.pem')), cert: readFileSync(path.join(dir, 'cert.pem')) };
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  }
  return certificate;
}

function isLoopback(hostname) {
  return LOOPBACK_HOSTS.has(hostname);
}

// The address to connect to for a loopback host. "localhost" is loopback by
// definition, as browsers take it, and is not left to the system's resolver:
// a machine without an /etc/hosts (a bare root, a container) resolves it
// nowhere.
function loopbackAddress(hostname) {
  const bare = hostname.replace(/^\[|\]$/g, '');
  return bare === 'localhost' ? '127.0.0.1' : bare;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function readBody(stream) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    stream.on('data', (chunk) => chunks.push(chunk));
    stream.on('end', () => resolve(Buffer.concat(chunks)));
    stream.on('error', reject);
  });
}

// One forwarded request as the tests look at it, in the shape of a
// Playwright request and response (the parts the tests use).
function trafficEntry(method, url, headers, body) {
  const target = new URL(url);
  const entry = {
    method,
    url,
    port: target.port,
    path: target.pathname + target.search,
    headers,
    failure: null,
    response: null,
    request: { postData: () => (body.length ? body.toString('utf8') : null), postDataBuffer: () => body, url: () => url },
  };
  entry.done = new Promise((resolve) => { entry.settle = resolve; });
  return entry;
}

function responseRecord(status, headers, body) {
  return { status: () => status, headerValue: async (name) => headers[name.toLowerCase()] ?? null, body: async () => body, headers: () => headers };
}

// serve(url) answers a request to SERVED_HOSTS with { status, contentType,
// headers, body } or null (refused and recorded as blocked). onBlocked(url)
// hears of every refusal as it happens. delay(url) is how many milliseconds
// a served or forwarded answer is held back (lib/browser.mjs networkDelay).
export async function startProxy({ serve, onBlocked = () => {}, delay = () => 0 }) {
  const blocked = [];
  const block = (url) => {
    blocked.push(url);
    onBlocked(url);
  };
  const traffic = [];
  const { key, cert } = servedCertificate();

  const answer = async (url, response) => {
    const wait = delay(url);
    if (wait) await sleep(wait);
    const served = serve(url);
    if (!served) {
      block(url);
      response.writeHead(403, { 'content-type': 'text/plain' });
      response.end('blocked by the test proxy');
      return;
    }
    response.writeHead(served.status, { 'content-type': served.contentType, ...served.headers });
    response.end(served.body);
  };

  // HTTPS to the served hosts, after the CONNECT tunnel is taken over.
  const inner = http.createServer((request, response) => {
    answer(`https://${request.headers.host}${request.url}`, response).catch(() => response.socket?.destroy());
  });

  const forward = async (request, response) => {
    const url = request.url;
    let target;
    try {
      target = new URL(url);
    } catch {
      block(url);
      response.writeHead(400);
      response.end();
      return;
    }
    if (target.protocol !== 'http:' || !isLoopback(target.hostname)) {
      if (target.protocol === 'http:' || target.protocol === 'https:') return answer(url, response);
      block(url);
      response.writeHead(403);
      response.end();
      return;
    }
    const headers = { ...request.headers };
    delete headers['proxy-connection'];
    delete headers['proxy-authorization'];
    const body = await readBody(request);
    const wait = delay(url);
    if (wait) await sleep(wait);
    const entry = trafficEntry(request.method, url, headers, body);
    traffic.push(entry);
    const outgoing = http.request({
      host: loopbackAddress(target.hostname),
      port: target.port || 80,
      method: request.method,
      path: entry.path,
      headers: { ...headers, connection: 'close' },
    }, async (reply) => {
      const replyBody = await readBody(reply).catch(() => Buffer.alloc(0));
      entry.response = responseRecord(reply.statusCode, reply.headers, replyBody);
      entry.settle();
      const replyHeaders = { ...reply.headers };
      delete replyHeaders.connection;
      delete replyHeaders['keep-alive'];
      delete replyHeaders['transfer-encoding'];
      replyHeaders['content-length'] = String(replyBody.length);
      response.writeHead(reply.statusCode, replyHeaders);
      response.end(replyBody);
    });
    outgoing.on('error', (error) => {
      entry.failure = { errorText: error.code || error.message };
      entry.settle();
      // The browser sees the connection fail, as it would without a proxy.
      response.socket?.destroy();
    });
    outgoing.end(body);
  };

  const server = http.createServer((request, response) => {
    forward(request, response).catch(() => response.socket?.destroy());
  });
  server.on('connect', (request, socket, head) => {
    socket.on('error', () => {});
    const [host, port] = request.url.split(/:(?=[0-9]+$)/);
    if (SERVED_HOSTS.includes(host) && port === '443') {
      socket.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      const secure = new tls.TLSSocket(socket, { isServer: true, key, cert, ALPNProtocols: ['http/1.1'] });
      secure.on('error', () => {});
      if (head.length) socket.unshift(head);
      inner.emit('connection', secure);
      return;
    }
    if (isLoopback(host.replace(/^\[|\]$/g, '')) || host === '::1') {
      const upstream = net.connect({ host: loopbackAddress(host), port: Number(port) }, () => {
        socket.write('HTTP/1.1 200 Connection Established\r\n\r\n');
        if (head.length) upstream.write(head);
        upstream.pipe(socket);
        socket.pipe(upstream);
      });
      upstream.on('error', () => socket.destroy());
      return;
    }
    block(`https://${host}:${port}/`);
    socket.end('HTTP/1.1 403 Forbidden\r\ncontent-length: 0\r\n\r\n');
  });
  // Loopback WebSocket upgrades go straight through.
  server.on('upgrade', (request, socket, head) => {
    socket.on('error', () => {});
    let target;
    try {
      target = new URL(request.url);
    } catch {
      socket.destroy();
      return;
    }
    if (!isLoopback(target.hostname)) {
      block(request.url);
      socket.destroy();
      return;
    }
    const upstream = net.connect({ host: loopbackAddress(target.hostname), port: Number(target.port || 80) }, () => {
      const lines = [`${request.method} ${target.pathname}${target.search} HTTP/1.1`];
      for (let i = 0; i < request.rawHeaders.length; i += 2) lines.push(`${request.rawHeaders[i]}: ${request.rawHeaders[i + 1]}`);
      upstream.write(`${lines.join('\r\n')}\r\n\r\n`);
      if (head.length) upstream.write(head);
      upstream.pipe(socket);
      socket.pipe(upstream);
    });
    upstream.on('error', () => socket.destroy());
  });
  const sockets = new Set();
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  return {
    port: server.address().port,
    url: `http://127.0.0.1:${server.address().port}`,
    blocked,
    traffic,
    async close() {
      for (const socket of sockets) socket.destroy();
      await withDeadline(new Promise((resolve) => server.close(resolve)), 5000, 'the test proxy closing');
    },
  };
}
