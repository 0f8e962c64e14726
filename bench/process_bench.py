#!/usr/bin/env python3
"""Whole-process benchmark of zelto-native: the built binary alone, from outside.

Takes the figures that matter to the desktop application and to the browser:
start-up, memory idle and per session, GET "/" and logo throughput and latency
over keep-alive connections, the two callbacks (1 MiB and 1 KB, from the POST
to the event line), and 1,000 sessions started one after another. Prints a
table and writes every sample to a JSON file. Times are never judged here;
the exit status is non-zero only when a measurement could not be taken or an
answer was wrong.

    python3 bench/process_bench.py [--binary build/release/zelto-native]
    python3 bench/process_bench.py --quick          # a smoke run of seconds

The load runs use wrk when it is installed (the table says which client ran),
and otherwise a small keep-alive client of this script's own, whose processes
then share the cores with the server. All traffic goes to 127.0.0.1; every
wait has a deadline, and every process started here is ended here.
"""
import argparse
import array
import json
import os
import platform
import re
import resource
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
MIB = 1 << 20

CONFIG = {
    "apiKey": "AIzaSyD-bench-key-0123456789abcdefghijk",
    "authDomain": "zelto-bench.firebaseapp.com",
    "projectId": "zelto-bench",
    "storageBucket": "zelto-bench.appspot.com",
    "messagingSenderId": "1234567890",
    "appId": "1:1234567890:web:0123456789abcdef",
}
EVENT = "desktop-oauth-callback"
SIGNED_IN_PAGE_BYTES = 580
URL = re.compile(rb'^\{"id":(\d+),"result":"http://localhost:(\d{1,5})/"\}$')


class BenchError(Exception):
    """A measurement that could not be taken, or a wrong answer."""


def new_state():
    return str(uuid.uuid4())


def line_of(message):
    return (json.dumps(message, separators=(",", ":"), ensure_ascii=False) + "\n").encode()


def start_command(request_id, state):
    return line_of({"id": request_id, "command": "start_desktop_oauth",
                    "args": {"provider": "google", "state": state, "firebaseConfig": CONFIG}})


# ---- the process -------------------------------------------------------------

LIVE = set()  # every Native not yet closed, ended at exit whatever happens


class Native:
    """One running zelto-native behind pipes, in its own process group."""

    def __init__(self, binary, first_bytes=b""):
        # The first bytes are in the pipe before the process starts.
        read_end, write_end = os.pipe()
        if first_bytes:
            if len(first_bytes) > 60000:
                raise BenchError("first bytes must fit in the pipe")
            os.write(write_end, first_bytes)
        self.started = time.perf_counter()
        self.proc = subprocess.Popen([binary], stdin=read_end, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(read_end)
        self.stdin = write_end
        self.out = self.proc.stdout.fileno()
        os.set_blocking(self.out, False)
        self.pending = b""
        self.next_id = 1
        LIVE.add(self)

    @property
    def pid(self):
        return self.proc.pid

    def send(self, data, timeout=10.0):
        deadline = time.monotonic() + timeout
        view = memoryview(data)
        while view:
            left = deadline - time.monotonic()
            if left <= 0:
                raise BenchError("standard input did not take the command in time")
            _, writable, _ = selectors_select([], [self.stdin], left)
            if writable:
                view = view[os.write(self.stdin, view):]

    def read_line(self, timeout=10.0):
        """The next output line with its "\\n", or a BenchError at the deadline."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0:
                raise BenchError("no output line within %.0f s" % timeout)
            readable, _, _ = selectors_select([self.out], [], left)
            if readable:
                chunk = os.read(self.out, 1 << 20)
                if not chunk:
                    raise BenchError("standard output ended")
                self.pending += chunk
        line, _, self.pending = self.pending.partition(b"\n")
        return line + b"\n"

    def start_session(self, timeout=10.0, state=None):
        """Starts a session and returns (port, state)."""
        state = state or new_state()
        request_id = self.next_id
        self.next_id += 1
        self.send(start_command(request_id, state))
        line = self.read_line(timeout).rstrip(b"\n")
        match = URL.match(line)
        if not match or int(match.group(1)) != request_id:
            raise BenchError("start_desktop_oauth answered %r" % line[:200])
        return int(match.group(2)), state

    def probe(self, timeout=10.0):
        """An unknown command and its reply: the command loop is idle after it."""
        request_id = self.next_id
        self.next_id += 1
        self.send(line_of({"id": request_id, "command": "probe"}))
        expected = line_of({"error": "Unknown native command", "id": request_id})
        line = self.read_line(timeout)
        if line != expected:
            raise BenchError("probe answered %r" % line[:200])

    def status_kib(self, field):
        with open("/proc/%d/status" % self.pid) as status:
            for text in status:
                if text.startswith(field + ":"):
                    return int(text.split()[1])
        raise BenchError("no %s in /proc/%d/status" % (field, self.pid))

    def rss_mib(self):
        return self.status_kib("VmRSS") / 1024

    def hwm_mib(self):
        return self.status_kib("VmHWM") / 1024

    def close(self, timeout=5.0):
        if self not in LIVE:
            return
        LIVE.discard(self)
        try:
            os.close(self.stdin)
        except OSError:
            pass
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            os.killpg(self.pid, signal.SIGKILL)
            self.proc.wait(timeout)
            raise BenchError("the process did not exit within %.0f s of end of input" % timeout)
        finally:
            self.proc.stdout.close()
        if status != 0:
            raise BenchError("the process exited with status %d" % status)


def end_all():
    for native in list(LIVE):
        LIVE.discard(native)
        try:
            os.killpg(native.pid, signal.SIGKILL)
            native.proc.wait(5)
        except (OSError, subprocess.TimeoutExpired):
            pass


def selectors_select(readers, writers, timeout):
    with selectors.DefaultSelector() as selector:
        for fd in readers:
            selector.register(fd, selectors.EVENT_READ)
        for fd in writers:
            selector.register(fd, selectors.EVENT_WRITE)
        ready = selector.select(max(timeout, 0))
    readable = [key.fd for key, events in ready if events & selectors.EVENT_READ]
    writable = [key.fd for key, events in ready if events & selectors.EVENT_WRITE]
    return readable, writable, []


# ---- HTTP --------------------------------------------------------------------

def host_of(port):
    return "localhost:%d" % port


def request_bytes(port, method, target, headers=(), body=b""):
    head = ["%s %s HTTP/1.1" % (method, target), "Host: " + host_of(port)]
    head += ["%s: %s" % header for header in headers]
    if body or method == "POST":
        head.append("Content-Length: %d" % len(body))
    return ("\r\n".join(head) + "\r\n\r\n").encode() + body


def split_response(data):
    """(status, body, rest) when `data` begins with a whole response, else None."""
    end = data.find(b"\r\n\r\n")
    if end < 0:
        return None
    head = data[:end].decode("latin-1").split("\r\n")
    try:
        status = int(head[0].split(" ")[1])
    except (IndexError, ValueError):
        raise BenchError("malformed status line %r" % head[0])
    length = 0
    for line in head[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
        elif name.strip().lower() == "transfer-encoding":
            raise BenchError("chunked replies are not expected here")
    if len(data) < end + 4 + length:
        return None
    return status, data[end + 4:end + 4 + length], data[end + 4 + length:]


def connect(port, timeout=10.0):
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def read_response(sock, timeout=10.0):
    deadline = time.monotonic() + timeout
    data = b""
    while True:
        whole = split_response(data)
        if whole:
            return whole[0], whole[1]
        left = deadline - time.monotonic()
        if left <= 0:
            raise BenchError("no whole response within %.0f s" % timeout)
        sock.settimeout(left)
        chunk = sock.recv(1 << 20)
        if not chunk:
            raise BenchError("the connection ended before the response was whole")
        data += chunk


def get(port, target, timeout=10.0):
    with connect(port, timeout) as sock:
        sock.sendall(request_bytes(port, "GET", target))
        return read_response(sock, timeout)


def port_refuses(port, within=3.0):
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1.0).close()
        except ConnectionRefusedError:
            return True
        except OSError:
            pass
        time.sleep(0.02)
    return False


# ---- keep-alive load ---------------------------------------------------------

def parse_duration_ms(text):
    number, unit = re.fullmatch(r"([0-9.]+)(us|ms|s|m)", text).groups()
    return float(number) * {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}[unit]


def run_wrk(port, target, seconds, threads, connections):
    command = ["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % seconds, "--latency",
               "-H", "Host: " + host_of(port), "http://127.0.0.1:%d%s" % (port, target)]
    done = subprocess.run(command, capture_output=True, text=True, timeout=seconds + 30)
    if done.returncode != 0:
        raise BenchError("wrk failed: %s" % done.stderr.strip()[:200])
    text = done.stdout
    rps = re.search(r"Requests/sec:\s+([0-9.]+)", text)
    p50 = re.search(r"^\s+50%\s+(\S+)", text, re.M)
    p99 = re.search(r"^\s+99%\s+(\S+)", text, re.M)
    if not (rps and p50 and p99):
        raise BenchError("cannot read wrk's output: %r" % text[:300])
    errors = 0
    non_2xx = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", text)
    if non_2xx:
        errors += int(non_2xx.group(1))
    sockets = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    if sockets:
        errors += sum(int(n) for n in sockets.groups())
    return {"rps": float(rps.group(1)), "p50_ms": parse_duration_ms(p50.group(1)),
            "p99_ms": parse_duration_ms(p99.group(1)), "errors": errors}


def load_worker(port, target, seconds, connections, result_fd):
    """One process of the built-in client: `connections` keep-alive
    connections, each sending its next request when the last one's response
    is whole. Writes its count, errors and latencies (ms) to `result_fd`."""
    request = request_bytes(port, "GET", target)
    selector = selectors.DefaultSelector()
    latencies = array.array("f")
    errors = 0
    states = {}
    for _ in range(connections):
        sock = connect(port)
        sock.setblocking(False)
        states[sock] = [b"", time.perf_counter()]
        sock.send(request)
        selector.register(sock, selectors.EVENT_READ)
    stop = time.perf_counter() + seconds
    while states and time.perf_counter() < stop:
        for key, _ in selector.select(0.5):
            sock = key.fileobj
            state = states[sock]
            try:
                chunk = sock.recv(1 << 16)
            except BlockingIOError:
                continue
            except OSError:
                chunk = b""
            if not chunk:
                errors += 1
                selector.unregister(sock)
                del states[sock]
                sock.close()
                continue
            state[0] += chunk
            whole = split_response(state[0])
            while whole:
                now = time.perf_counter()
                if whole[0] != 200:
                    errors += 1
                latencies.append((now - state[1]) * 1000)
                state[0], state[1] = whole[2], now
                sock.send(request)  # a request is a few dozen bytes
                whole = split_response(state[0])
    for sock in states:
        sock.close()
    with os.fdopen(result_fd, "wb") as out:
        out.write(json.dumps({"count": len(latencies), "errors": errors}).encode() + b"\n")
        out.write(latencies.tobytes())


def run_builtin_client(port, target, seconds, processes, connections):
    per_process = max(1, connections // processes)
    children = []
    for _ in range(processes):
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read_end)
            code = 0
            try:
                load_worker(port, target, seconds, per_process, write_end)
            except BaseException:  # the parent sees the missing result
                code = 1
            os._exit(code)
        os.close(write_end)
        children.append((pid, read_end))
    count, errors, latencies = 0, 0, array.array("f")
    for pid, read_end in children:
        with os.fdopen(read_end, "rb") as results:
            header = results.readline()
            data = results.read()
        os.waitpid(pid, 0)
        if not header:
            raise BenchError("a client process failed")
        summary = json.loads(header)
        count += summary["count"]
        errors += summary["errors"]
        latencies.frombytes(data)
    if not latencies:
        raise BenchError("no response at all")
    ordered = sorted(latencies)
    return {"rps": count / seconds, "p50_ms": ordered[len(ordered) // 2],
            "p99_ms": ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))], "errors": errors}


# ---- the phases --------------------------------------------------------------

def median(samples):
    return statistics.median(samples) if samples else None


class Bench:
    def __init__(self, opts):
        self.opts = opts
        self.binary = opts.binary
        self.figures = {}   # key -> {"label", "unit", "value", "samples"}
        self.failures = []
        self.client = "wrk" if shutil.which("wrk") else "built-in"

    def figure(self, key, label, unit, samples, value=None):
        self.figures[key] = {"label": label, "unit": unit, "samples": samples,
                             "value": median(samples) if value is None else value}

    def phase(self, name, run):
        try:
            run()
        except (BenchError, OSError, subprocess.SubprocessError) as error:
            self.failures.append("%s: %s" % (name, error))
            print("  %s FAILED: %s" % (name, error), file=sys.stderr)
        finally:
            end_all()

    def startup(self):
        samples = []
        for _ in range(self.opts.startup_runs):
            native = Native(self.binary, start_command(1, new_state()))
            line = native.read_line()
            samples.append((time.perf_counter() - native.started) * 1000)
            if not URL.match(line.rstrip(b"\n")):
                raise BenchError("first reply %r" % line[:200])
            native.close()
        self.figure("startup_ms", "spawn to first reply", "ms", samples)

    def exercise(self, port):
        """One GET "/" and one logo, each on its own connection."""
        status, page = get(port, "/")
        if status != 200 or b"<!doctype html>" not in page[:64]:
            raise BenchError("GET / answered %d" % status)
        status, logo = get(port, "/zelto-logo.png")
        if status != 200 or not logo.startswith(b"\x89PNG"):
            raise BenchError("GET /zelto-logo.png answered %d" % status)
        return len(page), len(logo)

    def memory(self):
        steps = [n for n in (1, 10, 100) if n <= self.opts.memory_sessions]
        samples = {"idle": []}
        samples.update({n: [] for n in steps})
        for _ in range(self.opts.memory_rounds):
            native = Native(self.binary)
            native.probe()
            time.sleep(0.5)
            samples["idle"].append(native.rss_mib())
            opened = 0
            for n in steps:
                while opened < n:
                    port, _ = native.start_session()
                    self.exercise(port)
                    opened += 1
                time.sleep(0.3)
                samples[n].append(native.rss_mib())
            native.close()
        self.figure("rss_idle_mib", "RSS idle", "MiB", samples["idle"])
        for n in steps:
            self.figure("rss_%d_mib" % n, "RSS, %d session%s" % (n, "" if n == 1 else "s"),
                        "MiB", samples[n])

    def load(self):
        opts = self.opts
        native = Native(self.binary)
        runs = {"/": [], "/zelto-logo.png": []}
        for target in list(runs):
            port, _ = native.start_session()
            sizes = self.exercise(port)
            if opts.load_warmup > 0:
                self.load_run(port, target, opts.load_warmup)
            for _ in range(opts.load_rounds):
                runs[target].append(self.load_run(port, target, opts.load_seconds))
            body = sizes[0] if target == "/" else sizes[1]
            runs[target + " bytes"] = body
        peak = native.hwm_mib()
        native.close()
        page, logo = runs["/"], runs["/zelto-logo.png"]
        self.figure("get_rps", 'GET "/" requests/s, %d connections' % opts.connections, "/s",
                    [r["rps"] for r in page])
        self.figure("get_p50_ms", 'GET "/" p50', "ms", [r["p50_ms"] for r in page])
        self.figure("get_p99_ms", 'GET "/" p99', "ms", [r["p99_ms"] for r in page])
        self.figure("logo_rps", "logo requests/s", "/s", [r["rps"] for r in logo])
        self.figure("logo_p99_ms", "logo p99", "ms", [r["p99_ms"] for r in logo])
        self.figure("load_peak_rss_mib", "peak RSS over the load runs", "MiB", [peak])
        errors = sum(r["errors"] for r in page + logo)
        self.figure("load_errors", "load errors (non-200 or socket)", "", [errors])
        self.figure("page_bytes", "page size as served", "B", [runs["/ bytes"]])
        if errors:
            raise BenchError("%d failed requests in the load runs" % errors)

    def load_run(self, port, target, seconds):
        opts = self.opts
        if self.client == "wrk":
            return run_wrk(port, target, seconds, opts.client_threads, opts.connections)
        return run_builtin_client(port, target, seconds, opts.client_threads, opts.connections)

    def callback_body(self, state, size):
        head = '{"provider":"google","state":"%s","credential":{"idToken":"' % state
        tail = '","accessToken":"ya29.bench","providerId":"google.com","signInMethod":"google.com"}}'
        fill = size - len(head) - len(tail)
        if fill < 1:
            raise BenchError("callback body of %d bytes is too small" % size)
        return (head + "e" * fill + tail).encode()

    def one_callback(self, native, size):
        port, state = native.start_session()
        body = self.callback_body(state, size)
        request = request_bytes(port, "POST", "/callback",
                                [("Origin", "http://" + host_of(port)),
                                 ("Content-Type", "application/json")], body)
        with connect(port) as sock:
            started = time.perf_counter()
            sock.sendall(request)
            line = native.read_line()
            elapsed = (time.perf_counter() - started) * 1000
            status, answer = read_response(sock)
        event = json.loads(line)
        sent = json.loads(body)
        if (event.get("event") != EVENT or event["payload"]["state"] != state
                or event["payload"]["credential"] != sent["credential"]
                or list(event) != ["event", "payload"]):
            raise BenchError("unexpected event line %r" % line[:200])
        if status != 200 or len(answer) != SIGNED_IN_PAGE_BYTES:
            raise BenchError("callback answered %d with %d bytes" % (status, len(answer)))
        if not port_refuses(port):
            raise BenchError("the listener still accepts after the callback")
        return elapsed

    def callbacks(self):
        native = Native(self.binary)
        samples = {MIB: [], 1024: []}
        for _ in range(self.opts.callback_runs):
            for size in samples:
                samples[size].append(self.one_callback(native, size))
        native.close()
        self.figure("callback_1mib_ms", "callback 1 MiB, POST to event line", "ms", samples[MIB])
        self.figure("callback_1kb_ms", "callback 1 KB, POST to event line", "ms", samples[1024])

    def sessions(self):
        count = self.opts.sessions
        started, served, rss = [], [], []
        for _ in range(self.opts.sessions_rounds):
            native = Native(self.binary)
            native.probe()
            ports = []
            began = time.perf_counter()
            for _ in range(count):
                ports.append(native.start_session()[0])
            started.append((time.perf_counter() - began) * 1000)
            rss.append(native.rss_mib())
            elapsed, good = serve_all(ports, timeout=60.0)
            if good != count:
                raise BenchError("%d of %d sessions served GET /" % (good, count))
            served.append(elapsed)
            native.close()
        self.figure("sessions_started_ms", "%d sessions started one after another" % count, "ms",
                    started)
        self.figure("sessions_served_ms", "time to serve one GET on each of the %d" % count, "ms",
                    served)
        self.figure("sessions_rss_mib", "RSS with %d sessions" % count, "MiB", rss)


def serve_all(ports, timeout):
    """One GET "/" to every port at once on non-blocking sockets: the time
    until the last whole answer, and how many were 200 with a body."""
    selector = selectors.DefaultSelector()
    pending = {}
    began = time.perf_counter()
    for port in ports:
        sock = socket.socket()
        sock.setblocking(False)
        sock.connect_ex(("127.0.0.1", port))
        pending[sock] = [request_bytes(port, "GET", "/"), b""]
        selector.register(sock, selectors.EVENT_WRITE)
    good, last = 0, began
    deadline = time.monotonic() + timeout
    try:
        while pending and time.monotonic() < deadline:
            for key, events in selector.select(0.5):
                sock = key.fileobj
                state = pending[sock]
                done = False
                try:
                    if events & selectors.EVENT_WRITE and state[0]:
                        state[0] = state[0][sock.send(state[0]):]
                        if not state[0]:
                            selector.modify(sock, selectors.EVENT_READ)
                    elif events & selectors.EVENT_READ:
                        chunk = sock.recv(1 << 16)
                        state[1] += chunk
                        whole = split_response(state[1])
                        if whole:
                            done = True
                            if whole[0] == 200 and whole[1]:
                                good += 1
                                last = time.perf_counter()
                        elif not chunk:
                            done = True
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    done = True
                if done:
                    selector.unregister(sock)
                    sock.close()
                    del pending[sock]
    finally:
        for sock in pending:
            sock.close()
        selector.close()
    return (last - began) * 1000, good


# ---- output ------------------------------------------------------------------

def format_value(figure):
    value = figure["value"]
    if value is None:
        return "-"
    if figure["unit"] == "/s":
        return "%.1f k/s" % (value / 1000) if value >= 1000 else "%.0f /s" % value
    if figure["unit"] in ("", "B"):
        return "%d%s" % (value, " B" if figure["unit"] == "B" else "")
    return "%.2f %s" % (value, figure["unit"])


def client_note(client):
    if client == "wrk":
        return ""
    why = "chosen with --builtin-client" if shutil.which("wrk") else "wrk is not installed"
    return " (%s; its processes share the cores with the server)" % why


def raise_file_limit(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < needed:
        limit = needed if hard == resource.RLIM_INFINITY else min(needed, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", default=os.path.join(ROOT, "build/release/zelto-native"))
    parser.add_argument("--out", default=os.path.join(ROOT, "build/bench/process.json"))
    parser.add_argument("--quick", action="store_true", help="a smoke run of a few seconds")
    parser.add_argument("--only", default="startup,memory,load,callbacks,sessions")
    parser.add_argument("--startup-runs", type=int, default=30)
    parser.add_argument("--memory-rounds", type=int, default=3)
    parser.add_argument("--memory-sessions", type=int, default=100)
    parser.add_argument("--load-seconds", type=int, default=10)
    parser.add_argument("--load-warmup", type=int, default=2)
    parser.add_argument("--load-rounds", type=int, default=3)
    parser.add_argument("--client-threads", type=int, default=4)
    parser.add_argument("--connections", type=int, default=64)
    parser.add_argument("--callback-runs", type=int, default=20)
    parser.add_argument("--sessions", type=int, default=1000)
    parser.add_argument("--sessions-rounds", type=int, default=3)
    parser.add_argument("--builtin-client", action="store_true",
                        help="use this script's keep-alive client even where wrk is installed")
    opts = parser.parse_args()
    if opts.quick:
        opts.startup_runs, opts.memory_rounds, opts.memory_sessions = 3, 1, 10
        opts.load_seconds, opts.load_warmup, opts.load_rounds = 1, 0, 1
        opts.callback_runs, opts.sessions, opts.sessions_rounds = 2, 50, 1
        opts.connections, opts.client_threads = 8, 2
    if not os.access(opts.binary, os.X_OK):
        sys.exit("process_bench: no binary at %s (build the release preset first)" % opts.binary)
    if not os.path.exists("/proc/self/status"):
        sys.exit("process_bench: memory figures need /proc (Linux)")
    raise_file_limit(2 * opts.sessions + 256)

    bench = Bench(opts)
    if opts.builtin_client:
        bench.client = "built-in"
    phases = {"startup": bench.startup, "memory": bench.memory, "load": bench.load,
              "callbacks": bench.callbacks, "sessions": bench.sessions}
    began = time.monotonic()
    try:
        for name in opts.only.split(","):
            if name not in phases:
                sys.exit("process_bench: unknown phase %r" % name)
            print("== %s" % name, file=sys.stderr, flush=True)
            bench.phase(name, phases[name])
    finally:
        end_all()

    print("zelto-native, %s, %d cores, load client: %s%s" % (
        opts.binary, os.cpu_count() or 0, bench.client, client_note(bench.client)))
    width = max([len(f["label"]) for f in bench.figures.values()] + [10])
    for figure in bench.figures.values():
        print("  %-*s  %s" % (width, figure["label"], format_value(figure)))
    for failure in bench.failures:
        print("  FAILED %s" % failure)

    os.makedirs(os.path.dirname(os.path.abspath(opts.out)), exist_ok=True)
    with open(opts.out, "w") as out:
        json.dump({"binary": opts.binary, "client": bench.client + client_note(bench.client),
                   "options": vars(opts),
                   "machine": {"cores": os.cpu_count(), "system": platform.platform()},
                   "seconds": round(time.monotonic() - began, 1), "figures": bench.figures,
                   "failures": bench.failures}, out, indent=1)
    return 1 if bench.failures else 0


if __name__ == "__main__":
    sys.exit(main())
