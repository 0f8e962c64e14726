#!/usr/bin/env python3
"""Plays the desktop application for a developer: starts zelto-native, asks it
for a Google sign-in and shows everything it says.

Usage: host_app.py BINARY [FIREBASE_CONFIG.json]

The helper's own output lines (replies and events) go to standard output
exactly as received; this tool's remarks go to standard error. The sign-in URL
is opened in the browser when one can be found. Ctrl-C closes the helper's
standard input, waits for it to finish and exits with status 0; a refused
request ends the run with status 1.

Standard library only.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import uuid

PLACEHOLDER_CONFIG = {
    "apiKey": "PLACEHOLDER-api-key",
    "authDomain": "PLACEHOLDER-project.firebaseapp.com",
    "projectId": "PLACEHOLDER-project",
    "storageBucket": "PLACEHOLDER-project.appspot.com",
    "messagingSenderId": "PLACEHOLDER-sender-id",
    "appId": "PLACEHOLDER-app-id",
}

REQUEST_ID = 1


def note(text):
    print(f"host_app: {text}", file=sys.stderr, flush=True)


def load_config(path):
    """Returns the JSON value held by the file at path, or exits with a message."""
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except OSError as e:
        sys.exit(f"host_app: cannot read {path}: {e.strerror}")
    except ValueError as e:
        sys.exit(f"host_app: {path} does not hold JSON: {e}")


def open_in_browser(url):
    """Opens url in the user's browser when there is one; never fails."""
    if sys.platform == "darwin":
        opener = shutil.which("open")
    elif os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"):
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


def stop(child):
    """Closes the helper's standard input and waits for it to end."""
    try:
        child.stdin.close()
    except OSError:
        pass
    try:
        return child.wait(timeout=5)
    except subprocess.TimeoutExpired:
        note("the helper did not end after its input closed; killing it")
        child.kill()
        return child.wait()


def main(argv):
    if len(argv) not in (2, 3):
        sys.exit(f"usage: {argv[0]} BINARY [FIREBASE_CONFIG.json]")
    binary = argv[1]
    if len(argv) == 3:
        config = load_config(argv[2])
    else:
        config = PLACEHOLDER_CONFIG
        note("WARNING: no Firebase configuration given; using a PLACEHOLDER one.")
        note("WARNING: the page will load, but sign-in cannot complete with it.")
        note("WARNING: pass a file holding your Firebase web app configuration:")
        note("         ./dev run firebase-config.json")
    if not os.access(binary, os.X_OK):
        sys.exit(f"host_app: {binary} is not an executable; build it with ./dev build")

    request = {
        "id": REQUEST_ID,
        "command": "start_desktop_oauth",
        "args": {
            "provider": "google",
            "state": str(uuid.uuid4()),
            "firebaseConfig": config,
        },
    }
    line = json.dumps(request, separators=(",", ":"), ensure_ascii=False)

    # A session of its own, so that Ctrl-C in the terminal reaches this tool
    # only; the helper ends when its standard input closes.
    child = subprocess.Popen(
        [binary],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        start_new_session=True,
    )
    try:
        note(f"sent: {line}")
        child.stdin.write(line.encode("utf-8") + b"\n")
        child.stdin.flush()
        for raw in child.stdout:
            text = raw.decode("utf-8", errors="replace").rstrip("\r\n")
            print(text, flush=True)
            if not handle(text):
                stop(child)
                return 1
    except KeyboardInterrupt:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        print(file=sys.stderr)
        note("stopping")
        stop(child)
        return 0
    except BrokenPipeError:
        pass  # The helper is gone; its exit status tells the rest.
    status = stop(child)
    if status == 0:
        note("the helper has ended")
        return 0
    note(f"the helper ended with status {status}")
    return status if status > 0 else 1


def handle(text):
    """Remarks on one line from the helper; returns False when the run is over."""
    try:
        message = json.loads(text)
    except ValueError:
        note("that line is not JSON")
        return True
    if not isinstance(message, dict):
        return True
    if message.get("id") == REQUEST_ID and "result" in message:
        url = message["result"]
        note(f"sign-in URL: {url}")
        note("sign in within 5 minutes; Ctrl-C quits")
        open_in_browser(url)
    elif message.get("id") == REQUEST_ID and "error" in message:
        note(f"the helper refused the request: {message['error']}")
        return False
    elif message.get("event") == "desktop-oauth-callback":
        note("sign-in completed; Ctrl-C quits")
    return True


if __name__ == "__main__":
    sys.exit(main(sys.argv))
