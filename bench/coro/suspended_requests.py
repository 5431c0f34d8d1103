#!/usr/bin/python3
"""What a request suspended in the server costs in resident memory.

Opens N keep-alive connections to a running server and measures its resident memory with them
idle; then stops MariaDB (SIGSTOP), sends GET /api/users with an administrator's token on every
connection, measures again while all of them are suspended waiting for the database, and lets
MariaDB go on (SIGCONT). The difference over N is the cost of one suspended request: its parser,
context and coroutine frames.

    suspended_requests.py PORT SERVER_PID MARIADB_PID TOKEN [N]
"""

import os
import signal
import socket
import sys
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def main():
    port, pid, mariadb, token = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
    n = int(sys.argv[5]) if len(sys.argv) > 5 else 1000
    request = (f"GET /api/users HTTP/1.1\r\nHost: bench\r\n"
               f"Authorization: Bearer {token}\r\n\r\n").encode()
    conns = [socket.create_connection(("127.0.0.1", port)) for _ in range(n)]
    time.sleep(1)
    idle = rss_kib(pid)
    os.kill(mariadb, signal.SIGSTOP)
    try:
        time.sleep(0.3)
        for c in conns:
            c.sendall(request)
        time.sleep(2)
        suspended = rss_kib(pid)
    finally:
        os.kill(mariadb, signal.SIGCONT)
    answered = 0
    for c in conns:
        c.settimeout(30)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = c.recv(65536)
            if not chunk:
                break
            data += chunk
        answered += data.startswith(b"HTTP/1.1 200")
    print(f"{n} connections idle: {idle} KiB; each with a suspended GET /api/users: "
          f"{suspended} KiB; per suspended request: {(suspended - idle) * 1024 / n:.0f} bytes; "
          f"answered 200 after the thaw: {answered}")


if __name__ == "__main__":
    main()
