"""Processes of the private services: pid files, liveness, stopping, and the small clients that
ask a member whether it answers."""

import http.client
import os
import signal
import socket
import subprocess
import time


class ServiceError(Exception):
    """A member that could not be started or reached; the message says where to look."""


def wait_until(check, seconds, step=0.1, while_alive=None):
    """Polls check() until it holds; False once the time is up or while_alive() turns false."""
    deadline = time.monotonic() + seconds
    while True:
        if check():
            return True
        if time.monotonic() >= deadline or (while_alive is not None and not while_alive()):
            return False
        time.sleep(step)


def read_pid(pidfile):
    try:
        with open(pidfile, encoding="ascii") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None


def write_pid(pidfile, pid):
    with open(pidfile, "w", encoding="ascii") as f:
        f.write(f"{pid}\n")


def pid_alive(pid):
    """Alive and not a zombie that nobody has reaped yet."""
    if pid is None or pid <= 0:
        return False
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
            return f.read().rpartition(")")[2].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def signal_pid(pid, sig):
    try:
        os.kill(pid, sig)
    except (ProcessLookupError, PermissionError):
        pass


def stop_pids(pids, grace):
    """SIGTERM to each, then SIGKILL to those left after `grace` seconds. A frozen process sees
    the SIGTERM only once it runs again, so each also gets SIGCONT."""
    pids = [p for p in pids if pid_alive(p)]
    for pid in pids:
        signal_pid(pid, signal.SIGTERM)
        signal_pid(pid, signal.SIGCONT)
    wait_until(lambda: not any(pid_alive(p) for p in pids), grace)
    for pid in pids:
        signal_pid(pid, signal.SIGKILL)
    wait_until(lambda: not any(pid_alive(p) for p in pids), 5, step=0.02)


def spawn(argv, cwd=None, env=None, stdout=None, stderr=None):
    """A daemon in a session of its own, so that it outlives the launcher and no signal meant for
    the launcher's terminal reaches it; its pid."""
    out = stdout if stdout is not None else subprocess.DEVNULL
    err = stderr if stderr is not None else subprocess.DEVNULL
    p = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                         start_new_session=True)
    return p.pid


def run(argv, timeout=60, **kwargs):
    """A short command; its completed process, with text output (a timeout counts as exit 124)."""
    try:
        return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, check=False,
                              **kwargs)
    except subprocess.TimeoutExpired as e:
        return subprocess.CompletedProcess(argv, 124, e.stdout or "", e.stderr or "")


def tail(path, lines):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return ""


def accepting(port, host="127.0.0.1"):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex((host, port)) == 0


def resp_command(port, args, password=None, timeout=2, host="127.0.0.1"):
    """One Redis command over a fresh connection (after AUTH when a password is given); enough of
    RESP for the replies read here. An error reply raises OSError."""
    with socket.create_connection((host, port), timeout=timeout) as s:
        f = s.makefile("rb")

        def send(words):
            out = f"*{len(words)}\r\n" + "".join(f"${len(w.encode())}\r\n{w}\r\n" for w in words)
            s.sendall(out.encode())

        def read():
            line = f.readline().rstrip(b"\r\n")
            kind, rest = line[:1], line[1:].decode()
            if kind == b"*":
                n = int(rest)
                return None if n < 0 else [read() for _ in range(n)]
            if kind == b"$":
                n = int(rest)
                return None if n < 0 else f.read(n + 2)[:-2].decode()
            if kind == b"-":
                raise OSError(rest)
            if not kind:
                raise OSError("connection closed")
            return rest

        if password:
            send(["AUTH", password])
            read()
        send([str(a) for a in args])
        return read()


def redis_answers(port, password=None, host="127.0.0.1"):
    try:
        return resp_command(port, ["PING"], password, host=host) == "PONG"
    except (OSError, ValueError):
        return False


def http_status(port, path, timeout=2, host="127.0.0.1"):
    """The status of a GET, or 0 when no answer came."""
    conn = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        conn.request("GET", path)
        return conn.getresponse().status
    except (OSError, http.client.HTTPException):
        return 0
    finally:
        conn.close()
