// Drives one zelto-native process the way the desktop application does:
// commands go in on standard input, replies and events come back one JSON
// line each on standard output. Each test owns its own process.
import { spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import net from 'node:net';
import readline from 'node:readline';
import assert from 'node:assert/strict';

export function nativeBinary() {
  const binary = process.env.ZELTO_NATIVE_BINARY;
  assert.ok(binary, 'ZELTO_NATIVE_BINARY must name the zelto-native binary (CTest sets it)');
  return binary;
}

// A configuration whose values need the JSON escapes the page relies on.
export function sampleConfig() {
  return {
    apiKey: 'AIzaTest-"quoted"\\backslash/slash',
    authDomain: 'zelto-test.firebaseapp.com',
    projectId: 'zelto-test',
    storageBucket: 'zelto-test.appspot.com',
    messagingSenderId: '123456789012',
    appId: '1:123456789012:web:0a1b2c3d4e5f é\u2028',
  };
}

export function startNative() {
  const child = spawn(nativeBinary(), [], { stdio: ['pipe', 'pipe', 'pipe'] });
  const lines = [];
  const waiters = [];
  let read = 0;
  let stderr = '';
  let ended = false;
  const exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => resolve({ code, signal }));
  });
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const reader = readline.createInterface({ input: child.stdout, crlfDelay: Infinity });
  const wake = () => { while (waiters.length) waiters.shift()(); };
  reader.on('line', (line) => { lines.push(line); wake(); });
  reader.on('close', () => { ended = true; wake(); });
  let nextId = 1;

  const native = {
    child,
    lines,
    get stderr() { return stderr; },

    send(message) {
      child.stdin.write(JSON.stringify(message) + '\n');
    },

    // The next line that no earlier call has taken.
    async nextLine(timeoutMs = 10000, what = 'a line on standard output') {
      const deadline = Date.now() + timeoutMs;
      while (read >= lines.length) {
        if (ended) throw new Error(`standard output ended while waiting for ${what}; stderr: ${stderr}`);
        const left = deadline - Date.now();
        if (left <= 0) throw new Error(`no ${what} within ${timeoutMs} ms; lines so far: ${JSON.stringify(lines)}`);
        await new Promise((resolve) => {
          const timer = setTimeout(resolve, left);
          waiters.push(() => { clearTimeout(timer); resolve(); });
        });
      }
      return lines[read++];
    },

    unreadLines() { return lines.slice(read); },

    // Sends "start_desktop_oauth" and returns the session's URL and port.
    async startSession({ state = randomUUID(), config = sampleConfig() } = {}) {
      const id = nextId++;
      native.send({ id, command: 'start_desktop_oauth', args: { provider: 'google', state, firebaseConfig: config } });
      const line = await native.nextLine(10000, 'the reply to start_desktop_oauth');
      const reply = JSON.parse(line);
      assert.deepEqual(Object.keys(reply), ['id', 'result'], `reply: ${line}`);
      assert.equal(reply.id, id);
      const match = /^http:\/\/localhost:([1-9][0-9]*)\/$/.exec(reply.result);
      assert.ok(match, `sign-in URL: ${reply.result}`);
      return { url: reply.result, port: Number(match[1]), state, config, replyLine: line };
    },

    // Ends standard input and waits for the process to exit.
    async finish(timeoutMs = 5000) {
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
      const status = await exited;
      clearTimeout(timer);
      await new Promise((resolve) => (ended ? resolve() : reader.once('close', resolve)));
      return { ...status, lines: [...lines], stderr };
    },

    kill() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    },
  };
  return native;
}

// Waits until nothing listens on 127.0.0.1:port any more.
export async function waitForPortClosed(port, timeoutMs = 3000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const refused = await new Promise((resolve) => {
      const socket = net.connect({ host: '127.0.0.1', port });
      socket.once('connect', () => { socket.destroy(); resolve(false); });
      socket.once('error', (error) => resolve(error.code === 'ECONNREFUSED'));
    });
    if (refused) return;
    if (Date.now() > deadline) throw new Error(`port ${port} still accepts connections after ${timeoutMs} ms`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}
