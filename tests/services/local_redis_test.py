"""The private Redis of scripts/services keeps its data across a stop and a start, as its MariaDB
does, so that a development server's sessions survive `scripts/services stop`."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                                "lib"))
from quarn_services.local import LocalServices  # noqa: E402
from quarn_services.ports import PortBook  # noqa: E402
from quarn_services.process import resp_command  # noqa: E402


class LocalRedisTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="quarn-local-redis-test-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)

    def start(self, port):
        redis = LocalServices(self.folder).redis
        redis.port = port
        redis.start()
        self.addCleanup(redis.stop)
        return redis

    def test_data_outlives_a_stop(self):
        port = PortBook().fresh()
        first = self.start(port)
        self.assertEqual(resp_command(port, ["SET", "session:1", "kept"]), "OK")
        first.stop()
        self.assertFalse(first.running())
        self.start(port)
        self.assertEqual(resp_command(port, ["GET", "session:1"]), "kept")


if __name__ == "__main__":
    unittest.main()
