"""The port book of the private services: what it must never hand out."""

import os
import socket
import sys
import tempfile
import time
import unittest
from unittest import mock

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                                "lib"))
from quarn_services import ports  # noqa: E402
from quarn_services.ports import PortBook  # noqa: E402


def unused_ports(n):
    """n ports in the book's range that have no socket now."""
    busy = ports.ports_with_sockets()
    found = [p for p in range(ports.LOWEST + 1000, ports.ephemeral_low()) if p not in busy]
    return found[:n]


class PortBookTest(unittest.TestCase):
    def setUp(self):
        fd, self.ledger = tempfile.mkstemp(prefix="quarn-port-book-test-")
        os.close(fd)
        self.addCleanup(os.remove, self.ledger)

    def draws(self, *sequence):
        """Makes the book's random choice return `sequence`, in order."""
        return mock.patch.object(ports.random, "randrange", side_effect=list(sequence))

    def test_two_books_never_hand_out_the_same_port(self):
        p, q = unused_ports(2)
        with self.draws(p, p, q):
            first = PortBook(ledger=self.ledger).fresh()
            second = PortBook(ledger=self.ledger).fresh()
        self.assertEqual((first, second), (p, q))

    def test_a_hold_runs_out(self):
        p, = unused_ports(1)
        with open(self.ledger, "w", encoding="ascii") as f:
            f.write(f"{p} {time.time() - ports.HOLD_SECONDS - 1:.0f}\n")
        with self.draws(p):
            self.assertEqual(PortBook(ledger=self.ledger).fresh(), p)

    def test_a_port_with_a_socket_is_not_handed_out(self):
        q, = unused_ports(1)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            s.listen()
            bound = s.getsockname()[1]
            with self.draws(bound, q):
                self.assertEqual(PortBook(ledger=self.ledger).fresh(), q)

    def test_a_wanted_port_is_kept_only_while_free(self):
        p, q = unused_ports(2)
        book = PortBook(ledger=self.ledger)
        self.assertEqual(book.take(p), p)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            s.listen()
            bound = s.getsockname()[1]
            with self.draws(q):
                self.assertEqual(book.take(bound), q)
            # The caller may know better: a member that still runs holds its own port.
            self.assertEqual(book.take(bound, usable=True), bound)


if __name__ == "__main__":
    unittest.main()
