#!/usr/bin/env python3
"""Plays the desktop application for a developer: starts zelto-native, asks it
for a Google sign-in and shows everything it says.

Usage:
  host_app.py [--node NODE] [--browser ENGINE] BINARY
                                            sign in against the Firebase Auth Emulator
                                            in chromium (the default), firefox or webkit
  host_app.py BINARY FIREBASE_CONFIG.json   sign in with a real Firebase project
  host_app.py --check FIREBASE_CONFIG.json  only check the file

The helper's own lines (replies and events) go to standard output exactly as
received; this tool's remarks go to standard error.

Without a configuration file, emulator_sign_in.mjs (beside this file, run
under NODE, by default the `node` on PATH) starts the Firebase Auth Emulator
for a demo- project and a browser of its own (Chromium, or the engine that
--browser names). This tool sends
start_desktop_oauth with that project's configuration and hands the sign-in
URL to that browser, which signs in by itself where there is no display and
shows a window for the person to sign in where there is one. After the event
line and the page's confirmation the run ends with status 0. A failure at any
step ends it with status 1 and names the step; Ctrl-C (or SIGTERM, SIGHUP)
ends it with status 130. Either way the emulator, the browser and the helper
are stopped before this tool exits.

With a configuration file, a JSON object holding the six members apiKey,
authDomain, projectId, storageBucket, messagingSenderId and appId, the sign-in
URL is opened in the user's own browser when one can be found, and the run
lasts until Ctrl-C, which ends it with status 0; a refused request ends it
with status 1. A file that cannot be read, is not JSON or lacks a member ends
the run with a one-line message and status 1 before anything is started.

Standard library only.
"""

import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import threading
import time
import uuid

CONFIG_MEMBERS = (
    "apiKey",
    "authDomain",
    "projectId",
    "storageBucket",
    "messagingSenderId",
    "appId",
)
REQUEST_ID = 1
EMULATOR_SIGN_IN = os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "emulator_sign_in.mjs"
)
HELPER = "zelto-native"
BROWSER = "the emulator and browser driver"

# Seconds each stage of the emulator sign-in may take. The helper's sign-in
# session itself lasts 5 minutes, which is what a person at a window gets.
READY_TIMEOUT = 180
REPLY_TIMEOUT = 15
HEADLESS_SIGN_IN_TIMEOUT = 150
WINDOW_SIGN_IN_TIMEOUT = 300 + 15
# How long a child may take to end once its standard input has closed.
STOP_GRACE = 20


def note(text):
    print(f"host_app: {text}", file=sys.stderr, flush=True)


# ---- configuration file ------------------------------------------------------


class ConfigError(Exception):
    """A configuration file that cannot be used; the message is one line."""


def read_config(path):
    """Returns the Firebase web app configuration held by the file at path;
    raises ConfigError saying what is wrong with it."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError as e:
        raise ConfigError(f"cannot read {path}: {e.strerror or e}") from None
    except UnicodeDecodeError:
        raise ConfigError(f"{path} is not UTF-8 text") from None
    try:
        value = json.loads(text)
    except ValueError as e:
        raise ConfigError(f"{path} does not hold JSON: {e}") from None
    members = ", ".join(CONFIG_MEMBERS)
    if not isinstance(value, dict):
        raise ConfigError(f"{path} holds JSON, but not an object with {members}")
    missing = [name for name in CONFIG_MEMBERS if name not in value]
    if missing:
        raise ConfigError(
            f"{path} lacks {', '.join(missing)} "
            f"(a Firebase web app configuration has {members})"
        )
    not_text = [name for name in CONFIG_MEMBERS if not isinstance(value[name], str)]
    if not_text:
        raise ConfigError(f"in {path}, {', '.join(not_text)} must be text")
    return value


# ---- signals -----------------------------------------------------------------

# Set by the handler of SIGINT, SIGTERM and SIGHUP; the waits below look at it
# at least every 0.2 seconds, so that no exception lands halfway through
# starting or stopping a child.
interrupted = False


def on_signal(signum, frame):
    global interrupted
    interrupted = True


class Interrupted(Exception):
    pass


class Failed(Exception):
    """A step of the run that failed: which one, and why."""

    def __init__(self, step, message):
        super().__init__(f"{step}: {message}")
        self.step = step
        self.message = message


# ---- children ----------------------------------------------------------------


class Child:
    """A started child process: its name for messages, the Popen, and the
    thread that puts each of its output lines into the shared inbox as
    (name, line), then (name, None) when its output ends."""

    def __init__(self, name, process, reader):
        self.name = name
        self.process = process
        self.reader = reader


def read_lines(name, stream, inbox):
    for raw in stream:
        inbox.put((name, raw.decode("utf-8", errors="replace").rstrip("\r\n")))
    inbox.put((name, None))


def start_child(name, args, inbox):
    """Starts args in a session of its own, so that Ctrl-C in the terminal
    reaches this tool only; each child ends when its standard input closes."""
    process = subprocess.Popen(
        args,
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        start_new_session=True,
    )
    reader = threading.Thread(
        target=read_lines, args=(name, process.stdout, inbox), daemon=True
    )
    reader.start()
    return Child(name, process, reader)


def send(child, message):
    """Writes message as one JSON line to the child; a child that is gone
    shows up as the end of its output instead."""
    line = json.dumps(message, separators=(",", ":"), ensure_ascii=False)
    try:
        child.process.stdin.write(line.encode("utf-8") + b"\n")
        child.process.stdin.flush()
    except (BrokenPipeError, ValueError):
        pass
    return line


def exit_status(child, timeout=5):
    try:
        return child.process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        return None


def stop_children(children):
    """Closes every child's standard input, waits for them to end and ends
    those that do not; returns once all have ended."""
    for child in children:
        try:
            child.process.stdin.close()
        except OSError:
            pass
    deadline = time.monotonic() + STOP_GRACE
    for child in children:
        try:
            child.process.wait(timeout=max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            note(f"{child.name} did not end after its input closed; terminating it")
            child.process.terminate()
    for child in children:
        try:
            child.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            note(f"{child.name} did not end; killing its process group")
            try:
                os.killpg(child.process.pid, signal.SIGKILL)
            except OSError:
                child.process.kill()
            child.process.wait()
    for child in children:
        child.reader.join(timeout=2)


def next_line(inbox, deadline):
    """Returns the next (name, line) from the children, or None once the
    deadline has passed; raises Interrupted once a signal has come."""
    while True:
        if interrupted:
            raise Interrupted()
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        try:
            return inbox.get(timeout=min(left, 0.2))
        except queue.Empty:
            pass


def print_unread_helper_lines(inbox):
    """Prints what the helper wrote that nobody has taken yet."""
    while True:
        try:
            name, line = inbox.get_nowait()
        except queue.Empty:
            return
        if name == HELPER and line is not None:
            print(line, flush=True)


def has_display():
    if sys.platform == "darwin":
        return True
    return bool(os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"))


def start_request(state, config):
    return {
        "id": REQUEST_ID,
        "command": "start_desktop_oauth",
        "args": {"provider": "google", "state": state, "firebaseConfig": config},
    }


def parse(line):
    try:
        message = json.loads(line)
    except ValueError:
        return None
    return message if isinstance(message, dict) else None


# ---- sign-in against the Auth Emulator ----------------------------------------


class EmulatorRun:
    """What the emulator sign-in has seen so far; the main thread's only."""

    def __init__(self, state):
        self.state = state
        self.config = None
        self.url = None
        self.event = None
        self.signed_in = False


def take(item, run, children, step):
    """Handles one line from a child during `step`; raises Failed when that
    line (or the end of a child's output) means the run cannot go on."""
    name, line = item
    if line is None:
        child = next(c for c in children if c.name == name)
        status = exit_status(child)
        how = "is still running" if status is None else f"exited with status {status}"
        raise Failed(step, f"{name} closed its output and {how}")
    if name == HELPER:
        print(line, flush=True)
        message = parse(line)
        if message is None:
            note("that line is not a JSON object")
        elif message.get("id") == REQUEST_ID and "result" in message:
            run.url = message["result"]
            note(f"sign-in URL: {run.url}")
        elif message.get("id") == REQUEST_ID and "error" in message:
            raise Failed(step, f"zelto-native refused the request: {message['error']}")
        elif message.get("event") == "desktop-oauth-callback":
            run.event = message
        return
    message = parse(line)
    if message is None:
        note(f"{name} wrote: {line}")
    elif "note" in message:
        note(message["note"])
    elif "failed" in message:
        failed = message["failed"]
        raise Failed(failed.get("step", step), failed.get("message", "no reason given"))
    elif "ready" in message:
        run.config = message["ready"]["firebaseConfig"]
    elif message.get("signedIn") is True:
        run.signed_in = True


def wait_until(done, inbox, run, children, step, timeout):
    deadline = time.monotonic() + timeout
    while not done():
        item = next_line(inbox, deadline)
        if item is None:
            raise Failed(step, f"not done within {timeout} seconds")
        take(item, run, children, step)


def check_event(run):
    """The event carries this run's provider and state and a Google
    credential; returns the credential's providerId."""
    payload = run.event.get("payload") or {}
    credential = payload.get("credential") or {}
    if payload.get("provider") != "google" or payload.get("state") != run.state:
        raise Failed("check the event", "its provider or state is not this sign-in's")
    if credential.get("providerId") != "google.com":
        raise Failed("check the event", "its credential is not a google.com one")
    return credential["providerId"]


# The engines emulator_sign_in.mjs can sign in with, and their names here.
ENGINE_NAMES = {"chromium": "Chromium", "firefox": "Firefox", "webkit": "WebKit"}


def sign_in_with_emulator(binary, node, engine):
    headless = not has_display()
    inbox = queue.Queue()
    children = []
    run = EmulatorRun(str(uuid.uuid4()))
    browser = ENGINE_NAMES[engine]
    step = f"start the Auth Emulator and {browser}"
    try:
        note(
            "no configuration file: signing in against the Firebase Auth Emulator "
            "with a demo project (no Firebase project or Google account needed)"
        )
        mode = "--headless" if headless else "--window"
        command = [node, EMULATOR_SIGN_IN, mode]
        if engine != "chromium":
            command += ["--browser", engine]
        children.append(start_child(BROWSER, command, inbox))
        wait_until(lambda: run.config is not None, inbox, run, children, step, READY_TIMEOUT)

        step = "start zelto-native and ask it for a sign-in"
        helper = start_child(HELPER, [binary], inbox)
        children.append(helper)
        line = send(helper, start_request(run.state, run.config))
        note(f"sent: {line}")
        wait_until(lambda: run.url is not None, inbox, run, children, step, REPLY_TIMEOUT)

        step = f"sign in in {browser}"
        send(children[0], {"open": run.url})
        timeout = HEADLESS_SIGN_IN_TIMEOUT if headless else WINDOW_SIGN_IN_TIMEOUT
        wait_until(
            lambda: run.event is not None and run.signed_in,
            inbox, run, children, step, timeout,
        )
        provider_id = check_event(run)
        note(f"sign-in completed: zelto-native handed over the emulator's {provider_id} credential")
        status = 0
    except Failed as failure:
        note(f"FAILED at step '{failure.step}': {failure.message}")
        status = 1
    except Interrupted:
        print(file=sys.stderr)
        note(f"interrupted at step '{step}'")
        status = 130
    except OSError as e:  # a child that cannot be started, say
        note(f"FAILED at step '{step}': {e}")
        status = 1
    # Stopping is not interrupted again: a second Ctrl-C changes nothing.
    note("stopping the emulator, the browser and zelto-native")
    stop_children(children)
    print_unread_helper_lines(inbox)
    note("everything this run started has ended")
    return status


# ---- sign-in with a configuration file ----------------------------------------


def open_in_browser(url):
    """Opens url in the user's browser when there is one; never fails."""
    if sys.platform == "darwin":
        opener = shutil.which("open")
    elif has_display():
        opener = shutil.which("xdg-open")
    else:
        opener = None
    if opener is None:
        note("no browser found here: open the URL yourself")
        return
    try:
        subprocess.Popen(
            [opener, url],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            start_new_session=True,
        )
    except OSError:
        note("could not start a browser: open the URL yourself")


def sign_in_with_config(binary, config):
    inbox = queue.Queue()
    helper = start_child(HELPER, [binary], inbox)
    line = send(helper, start_request(str(uuid.uuid4()), config))
    note(f"sent: {line}")
    try:
        while True:
            name, text = next_line(inbox, float("inf"))
            if text is None:
                break
            print(text, flush=True)
            message = parse(text)
            if message is None:
                note("that line is not a JSON object")
            elif message.get("id") == REQUEST_ID and "result" in message:
                note(f"sign-in URL: {message['result']}")
                note("sign in within 5 minutes; Ctrl-C quits")
                open_in_browser(message["result"])
            elif message.get("id") == REQUEST_ID and "error" in message:
                note(f"the helper refused the request: {message['error']}")
                stop_children([helper])
                return 1
            elif message.get("event") == "desktop-oauth-callback":
                note("sign-in completed; Ctrl-C quits")
    except Interrupted:
        print(file=sys.stderr)
        note("stopping")
        stop_children([helper])
        print_unread_helper_lines(inbox)
        return 0
    stop_children([helper])
    status = helper.process.returncode
    if status == 0:
        note("the helper has ended")
        return 0
    note(f"the helper ended with status {status}")
    return status if status > 0 else 1


# ---- main ----------------------------------------------------------------------


def main(argv):
    usage = (
        f"usage: {argv[0]} [--node NODE] [--browser chromium|firefox|webkit] BINARY"
        " | BINARY FIREBASE_CONFIG.json"
        " | --check FIREBASE_CONFIG.json"
    )
    args = argv[1:]
    if len(args) == 2 and args[0] == "--check":
        try:
            read_config(args[1])
        except ConfigError as e:
            print(f"host_app: {e}", file=sys.stderr)
            return 1
        return 0
    node = None
    engine = None
    while len(args) >= 2 and args[0] in ("--node", "--browser"):
        if args[0] == "--node" and node is None:
            node = args[1]
        elif args[0] == "--browser" and engine is None and args[1] in ENGINE_NAMES:
            engine = args[1]
        else:
            sys.exit(usage)
        args = args[2:]
    if node is not None or engine is not None:
        if len(args) != 1:
            sys.exit(usage)
    if len(args) not in (1, 2):
        sys.exit(usage)
    binary = args[0]
    config = None
    if len(args) == 2:
        try:
            config = read_config(args[1])
        except ConfigError as e:
            print(f"host_app: {e}", file=sys.stderr)
            return 1
    else:
        node = node or shutil.which("node")
        if node is None:
            print(
                "host_app: the emulator sign-in needs Node.js 20 or later, and no "
                "'node' is on PATH: run ./dev setup, or pass a configuration file",
                file=sys.stderr,
            )
            return 1
    if not os.access(binary, os.X_OK):
        print(f"host_app: {binary} is not an executable; build it with ./dev build", file=sys.stderr)
        return 1

    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, on_signal)
    if config is None:
        return sign_in_with_emulator(binary, node, engine or "chromium")
    return sign_in_with_config(binary, config)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
