"""The one way the private services find free ports."""

import fcntl
import os
import random
import tempfile
import time

LOWEST = 10000
# A port handed out is held back from every other launcher on this machine for this long, which
# covers the gap between choosing a port and binding it.
HOLD_SECONDS = 120


def ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range", encoding="ascii") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def ports_with_sockets():
    """Every local TCP port that has a socket on it, listening or not, in any state."""
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table, encoding="ascii") as f:
                next(f, None)
                for line in f:
                    fields = line.split()
                    if len(fields) > 1:
                        ports.add(int(fields[1].rpartition(":")[2], 16))
        except OSError:
            pass
    return ports


class PortBook:
    """Hands out loopback ports below the kernel's range for outgoing connections, so that no
    client connection can be holding one when its server binds it, and with no socket at all on
    it. The ledger in the temporary folder is shared by every launcher on the machine, so that
    two of them choosing at the same moment never get the same port."""

    def __init__(self, taken=(), ledger=None):
        self.taken = set(taken)  # ports this caller keeps for itself, bound or not
        self.ledger = ledger or os.path.join(tempfile.gettempdir(), "quarn-port-book")

    def free(self, port):
        return port not in ports_with_sockets()

    def take(self, wanted=None, usable=None):
        """`wanted` when `usable` (by default: free) says it may be had again, so that a member
        comes back where the others expect it; a fresh port otherwise."""
        if wanted:
            ok = self.free(wanted) if usable is None else usable
            if ok:
                self.taken.add(wanted)
                self._hold([wanted])
                return wanted
        return self.fresh()

    def fresh(self):
        low, high = LOWEST, ephemeral_low()
        with self._locked() as held:
            busy = ports_with_sockets() | self.taken | set(held)
            for _ in range(400):
                p = random.randrange(low, high)
                if p not in busy:
                    held[p] = time.time()
                    self.taken.add(p)
                    return p
        raise OSError("no free port found")

    def _hold(self, ports):
        with self._locked() as held:
            for p in ports:
                held[p] = time.time()

    def _locked(self):
        return _Ledger(self.ledger)


class _Ledger:
    """The shared file of ports handed out lately, read and rewritten under an exclusive lock."""

    def __init__(self, path):
        self.path = path
        self.held = {}
        self.fd = -1

    def __enter__(self):
        self.fd = os.open(self.path, os.O_RDWR | os.O_CREAT, 0o666)
        fcntl.flock(self.fd, fcntl.LOCK_EX)
        now = time.time()
        with os.fdopen(os.dup(self.fd), "r", encoding="ascii", errors="replace") as f:
            for line in f:
                try:
                    port, when = line.split()
                    if now - float(when) < HOLD_SECONDS:
                        self.held[int(port)] = float(when)
                except ValueError:
                    continue
        return self.held

    def __exit__(self, *exc):
        text = "".join(f"{p} {w:.0f}\n" for p, w in self.held.items())
        os.lseek(self.fd, 0, os.SEEK_SET)
        os.ftruncate(self.fd, 0)
        os.write(self.fd, text.encode())
        os.close(self.fd)
        return False
