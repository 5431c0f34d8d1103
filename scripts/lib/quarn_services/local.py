"""The private MariaDB and Redis that the server and the test run use, kept in one folder, and
single members started on their own for tests that stop, freeze or fail them over."""

import os

from .members import MariaDB, Redis, Sentinel
from .ports import PortBook
from .process import ServiceError, read_pid, run, stop_pids, tail

# The shared pair takes many connections from the load tests; a member of one test's own is
# small.
SHARED_MARIADB_OPTIONS = ("--innodb-buffer-pool-size=64M", "--max-connections=2000")
SINGLE_MARIADB_OPTIONS = ("--innodb-buffer-pool-size=16M",)
SENTINEL_NAME = "quarn"


def read_port(path):
    try:
        with open(path, encoding="ascii") as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


def write_text(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


class LocalServices:
    """MariaDB and Redis on loopback in `folder`, reused when they still run; `folder`/env holds
    the settings that point at them."""

    def __init__(self, folder, book=None):
        self.folder = folder
        self.book = book or PortBook()
        self.mariadb = MariaDB(folder, read_port(self.port_file("mysql")), SHARED_MARIADB_OPTIONS)
        self.redis = Redis(folder, read_port(self.port_file("redis")), persist=True)

    def port_file(self, name):
        return os.path.join(self.folder, f"{name}.port")

    def start(self):
        # The port of an earlier start when it is still free, so that a kept .env stays right.
        for member, name in ((self.mariadb, "mysql"), (self.redis, "redis")):
            if member.running():
                continue
            member.port = self.book.take(member.port)
            member.start()
            write_text(self.port_file(name), f"{member.port}\n")
            if member is self.mariadb:
                done = member.sql("CREATE DATABASE IF NOT EXISTS quarn CHARACTER SET utf8mb4 "
                                  "COLLATE utf8mb4_general_ci")
                if done.returncode != 0:
                    raise ServiceError(done.stderr)
        write_text(os.path.join(self.folder, "env"), self.env_text())

    def env_text(self):
        return (f"DB_HOST=127.0.0.1\nDB_PORT={self.mariadb.port}\nDB_USER=root\nDB_PASSWORD=\n"
                f"DB_NAME=quarn\nREDIS_ADDR=127.0.0.1:{self.redis.port}\n"
                f"MYSQL_SOCKET={self.mariadb.socket}\n")

    def check(self):
        """What to say of each member that no longer runs: a server that died under the tests
        shows only as their failures, and its log says why. Empty when both run."""
        said = ""
        for member in (self.mariadb, self.redis):
            if not member.running():
                said += f"{member.title} is not running; the end of {member.log}:\n"
                said += tail(member.log, 60)
        if said:
            kernel = run(["dmesg"], timeout=10).stdout.splitlines()
            hits = [ln for ln in kernel if any(w in ln for w in ("mariadbd", "redis-server",
                                                                "Out of memory"))]
            said += "what the kernel said of them:\n" + "".join(f"{ln}\n" for ln in hits[-5:])
        return said


def single_member(kind, folder, port=None, password=None, replicaof=None, monitor=None,
                  quorum=1, down_after_ms=1000, failover_timeout_ms=10000, options=()):
    """One member of `kind` (mariadb, redis, sentinel) in `folder`, not yet started; its port is
    `port` or a free one."""
    os.makedirs(folder, exist_ok=True)
    port = port or PortBook().fresh()
    if kind == "mariadb":
        return MariaDB(folder, port, (*SINGLE_MARIADB_OPTIONS, *options))
    if kind == "redis":
        return Redis(folder, port, password=password,
                     replicaof=("127.0.0.1", replicaof) if replicaof else None)
    if kind == "sentinel":
        if not monitor:
            raise ServiceError("a Sentinel needs the port of the primary it watches")
        conf = os.path.join(folder, "sentinel.conf")
        Sentinel.write_conf(conf, port, ("127.0.0.1", monitor), quorum, down_after_ms,
                            failover_timeout_ms, SENTINEL_NAME, password)
        return Sentinel(folder, port, name="sentinel", conf=conf, password=password)
    raise ServiceError(f"no member kind {kind}")


def stop_all(folder, grace=10):
    """Stops every member a pid file in `folder` names, Sentinels first so that none fails over
    when its primary stops; grace 0 kills them, for members nothing of which is worth keeping."""
    for name in ("sentinel", "redis", "mysql"):
        path = os.path.join(folder, f"{name}.pid")
        pid = read_pid(path)
        if pid is not None:
            stop_pids([pid], grace)
        if os.path.exists(path):
            os.remove(path)
