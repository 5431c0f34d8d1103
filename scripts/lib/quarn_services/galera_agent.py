"""Tells HAProxy whether a Galera node is Synced, which a dead node, a joiner or a donor blocked
by rsync is not. HAProxy asks over TCP (agent-check) instead of running a program per check: a
program means a fork of HAProxy, and forks made it answer requests in flight with a spurious 502
now and then.

args: listen address (host:port), then node=socket pairs. Each node is looked at every 250 ms; a
connection that sends a node's name gets "up" or "down" and is closed."""

import socketserver
import subprocess
import sys
import threading
import time


def synced(sock):
    try:
        out = subprocess.run(
            ["mariadb", "--no-defaults", "--socket=" + sock, "-uroot", "--connect-timeout=1",
             "-N", "-B", "-e", "SHOW STATUS LIKE 'wsrep_local_state'"],
            capture_output=True, text=True, timeout=2, check=False).stdout.split()
    except (OSError, subprocess.SubprocessError):
        return False
    return out[-1:] == ["4"]


def main(argv):
    host, _, port = argv[0].rpartition(":")
    sockets = dict(arg.split("=", 1) for arg in argv[1:])
    state = {name: "down" for name in sockets}

    def watch():
        while True:
            for name, sock in sockets.items():
                state[name] = "up" if synced(sock) else "down"
            time.sleep(0.25)

    class Answer(socketserver.StreamRequestHandler):
        def handle(self):
            name = self.rfile.readline(64).decode(errors="replace").strip()
            self.wfile.write((state.get(name, "down") + "\n").encode())

    threading.Thread(target=watch, daemon=True).start()
    socketserver.ThreadingTCPServer.allow_reuse_address = True
    socketserver.ThreadingTCPServer((host, int(port)), Answer).serve_forever()


if __name__ == "__main__":
    main(sys.argv[1:])
