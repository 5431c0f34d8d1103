"""One class per kind of private member: each knows how to start, stop and wait for its
daemon, and where its pid file, log and port are."""

import os
import signal

from .process import (ServiceError, accepting, http_status, pid_alive, read_pid, redis_answers,
                      run, spawn, stop_pids, tail, wait_until, write_pid)

CHARSET_OPTIONS = ("--character-set-server=utf8mb4", "--collation-server=utf8mb4_general_ci")


class Member:
    """A daemon known by its pid file. Subclasses start it and say when it answers."""

    title = "member"
    # How long a member may take to leave cleanly before it is killed.
    grace = 10
    # Where it listens, and the network namespace it runs in (None: this one); a member on a host
    # of its own has both.
    host = "127.0.0.1"
    netns = None

    def __init__(self, port, pidfile, log):
        self.port = port
        self.pidfile = pidfile
        self.log = log

    def place(self, host, netns):
        self.host = host
        self.netns = netns

    def inside(self, argv):
        """argv as run on the member's own host; ip netns exec keeps the pid of the program."""
        return ["ip", "netns", "exec", self.netns, *argv] if self.netns else list(argv)

    def pid(self):
        return read_pid(self.pidfile)

    def running(self):
        return pid_alive(self.pid())

    def start(self):
        raise NotImplementedError

    def ready(self, seconds):
        raise NotImplementedError

    def stop(self):
        pid = self.pid()
        if pid_alive(pid):
            stop_pids([pid], self.grace)
        self.forget()

    def kill(self):
        """SIGKILL, as a crash would; the pid file stays, as a crash would leave it."""
        pid = self.pid()
        if not pid_alive(pid):
            return None
        os.kill(pid, signal.SIGKILL)
        wait_until(lambda: not pid_alive(pid), 5)
        return pid

    def forget(self):
        try:
            os.remove(self.pidfile)
        except FileNotFoundError:
            pass

    def failed(self, what="did not start", lines=20):
        """The error for a member that did not come up, with the end of its log."""
        end = tail(self.log, lines)
        return ServiceError(f"{self.title} {what}; see {self.log}" + (f"\n{end}" if end else ""))


class MariaDB(Member):
    """A standalone mariadbd whose files all live in one folder: data in mysql/, the socket,
    pid file and error log beside it."""

    title = "MariaDB"

    def __init__(self, folder, port, options=()):
        super().__init__(port, os.path.join(folder, "mysql.pid"), os.path.join(folder, "mysql.err"))
        self.folder = folder
        self.datadir = os.path.join(folder, "mysql")
        self.socket = os.path.join(folder, "mysql.sock")
        self.options = list(options)

    def install(self):
        if os.path.isdir(os.path.join(self.datadir, "mysql")):
            return
        install_log = os.path.join(self.folder, "mysql-install.log")
        with open(install_log, "w", encoding="utf-8") as out:
            p = run(["mariadb-install-db", "--no-defaults", "--user=root",
                     f"--datadir={self.datadir}", "--auth-root-authentication-method=normal",
                     "--skip-test-db"], timeout=300)
            out.write(p.stdout + p.stderr)
        if p.returncode != 0:
            raise ServiceError(p.stdout + p.stderr)

    def start(self):
        if self.running():
            return
        self.install()
        pid = spawn(["mariadbd", "--no-defaults", "--user=root", f"--datadir={self.datadir}",
                     f"--port={self.port}", "--bind-address=127.0.0.1", f"--socket={self.socket}",
                     f"--pid-file={self.pidfile}", *CHARSET_OPTIONS, "--skip-log-bin",
                     *self.options, f"--log-error={self.log}"])
        write_pid(self.pidfile, pid)
        if not self.ready(30, pid):
            raise self.failed()

    def ready(self, seconds, pid=None):
        ping = ["mariadb-admin", "--no-defaults", f"--socket={self.socket}", "-uroot", "ping"]
        alive = (lambda: pid_alive(pid)) if pid else None
        return wait_until(lambda: run(ping, timeout=10).returncode == 0, seconds,
                          while_alive=alive)

    def sql(self, statement):
        return run(["mariadb", "--no-defaults", f"--socket={self.socket}", "-uroot", "-N", "-B",
                    "-e", statement], timeout=60)


class Redis(Member):
    """A redis-server without persistence, with an append-only file in its folder when `persist`
    (its data then outlives a stop, as MariaDB's does), or with the settings of `conf` when one
    is given (a Sentinel rewrites that file when it moves the primary)."""

    title = "Redis"
    program = "redis-server"
    logname = "redis.log"

    def __init__(self, folder, port, name="redis", conf=None, password=None, replicaof=None,
                 persist=False):
        super().__init__(port, os.path.join(folder, f"{name}.pid"),
                         os.path.join(folder, self.logname))
        self.folder = folder
        self.conf = conf
        self.password = password
        self.replicaof = replicaof  # (host, port), or ("no", "one")
        self.persist = persist

    def argv(self):
        argv = [self.program]
        if self.conf:
            argv.append(self.conf)
        else:
            # Written once a second at most, and in full at a stop (SIGTERM).
            aof = ["--appendonly", "yes", "--appendfsync", "everysec"] if self.persist else [
                "--appendonly", "no"]
            argv += ["--bind", "127.0.0.1", "--save", "", *aof, "--dir", self.folder]
        argv += ["--port", str(self.port), "--daemonize", "yes", "--pidfile", self.pidfile,
                 "--logfile", self.log]
        if self.password:
            argv += ["--requirepass", self.password]
        if self.replicaof:
            argv += ["--replicaof", *map(str, self.replicaof)]
        return argv

    def start(self):
        if self.running():
            return
        os.makedirs(self.folder, exist_ok=True)
        p = run(self.inside(self.argv()), timeout=30)
        if p.returncode != 0 or not self.ready(10):
            raise self.failed()

    def ready(self, seconds):
        return wait_until(lambda: redis_answers(self.port, self.password, self.host), seconds)


class Sentinel(Redis):
    """A redis-sentinel; its configuration file is required, since it writes what it learns
    there."""

    title = "Sentinel"
    program = "redis-sentinel"
    logname = "sentinel.log"

    @staticmethod
    def write_conf(path, port, primary, quorum, down_after_ms, failover_timeout_ms, name,
                   password=None, host="127.0.0.1", extra=()):
        folder = os.path.dirname(path)
        lines = [f"bind {host}", f"port {port}", f"dir {folder}",
                 f"sentinel monitor {name} {primary[0]} {primary[1]} {quorum}",
                 f"sentinel down-after-milliseconds {name} {down_after_ms}",
                 f"sentinel failover-timeout {name} {failover_timeout_ms}",
                 f"sentinel parallel-syncs {name} 1", *extra]
        if password:
            lines.append(f"requirepass {password}")
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")

    def argv(self):
        # The password lives in the file: the command line would give it to the monitored nodes.
        return [self.program, self.conf, "--port", str(self.port), "--daemonize", "yes",
                "--pidfile", self.pidfile, "--logfile", self.log]


class ApiCopy(Member):
    """A copy of the server binary, in a folder of its own as working directory so that no .env
    of the project applies."""

    title = "the server"

    def __init__(self, folder, binary, env, port, metrics_port=None, out=None, err=None):
        super().__init__(port, os.path.join(folder, "server.pid"),
                         err or os.path.join(folder, "err.log"))
        self.folder = folder
        self.binary = binary
        self.env = env
        self.metrics_port = metrics_port
        self.out = out or os.path.join(folder, "out.log")

    def start(self, seconds=60):
        if self.running():
            return
        os.makedirs(self.folder, exist_ok=True)
        with open(self.out, "ab") as out, open(self.log, "ab") as err:
            pid = spawn(self.inside([self.binary]), cwd=self.folder, env=self.env, stdout=out,
                        stderr=err)
        write_pid(self.pidfile, pid)
        if not self.ready(seconds):
            raise self.failed("did not become ready")

    def ready(self, seconds):
        """With an operators' port, once /readyz says so; without, once the banner that follows
        the listener is out."""
        if self.metrics_port:
            check = lambda: http_status(  # noqa: E731
                self.metrics_port, "/readyz", host=self.host) == 200
        else:
            check = lambda: accepting(self.port) and "http://127.0.0.1:" in self.output()  # noqa: E731
        return wait_until(check, seconds, while_alive=self.running)

    def output(self):
        with open(self.out, encoding="utf-8", errors="replace") as f:
            return f.read()
