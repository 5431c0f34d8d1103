"""A local cluster on loopback, kept in one folder: three Galera nodes, a Redis primary with two
replicas watched by three Sentinels, N copies of the server and one HAProxy in front of both the
copies (HTTP) and the Galera nodes (MySQL)."""

import os
import resource
import shutil
import subprocess
import time

from .galera import GaleraNode, HAProxy
from .members import ApiCopy, Redis, Sentinel
from .ports import PortBook
from .process import ServiceError, accepting, http_status, resp_command, stop_pids

MASTER_NAME = "quarn"
PACKAGES = ("galera-4", "mariadb-server", "mariadb-client", "rsync", "haproxy", "redis-server",
            "redis-tools", "redis-sentinel", "curl", "iproute2")
NODES = (1, 2, 3)


def install_missing():
    missing = [p for p in PACKAGES if "install ok installed" not in subprocess.run(
        ["dpkg-query", "-W", "-f=${Status}", p], capture_output=True, text=True,
        check=False).stdout]
    if not missing:
        return
    print(f"installing: {' '.join(missing)}", flush=True)
    sudo = [] if os.getuid() == 0 else ["sudo"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run([*sudo, "apt-get", "update", "-qq"], env=env, check=True)
    subprocess.run([*sudo, "apt-get", "install", "-y", "-qq", "--no-install-recommends", *missing],
                   env=env, check=True, stdout=subprocess.DEVNULL)


def raise_open_files():
    """The copies and HAProxy hold many connections; they inherit this."""
    try:
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    except (ValueError, OSError):
        pass


class Cluster:
    """Every member's ports live in DIR/ports, so that a member restarted on its own comes back
    where the others (and HAProxy's configuration) expect it. `settings` are the environment the
    command line reads (CLUSTER_SERVERS, QUARN_BINARY, CLUSTER_DB_BALANCE, ...). `hosts` puts
    members on hosts of their own: member name -> (address, network namespace); a member not
    named there runs here on loopback. `redis_options` are lines added to every Redis member's
    configuration."""

    def __init__(self, folder, settings=None, root=None, hosts=None, redis_options=()):
        self.dir = folder
        self.hosts = dict(hosts or {})
        # Bound to an address of its own, a member takes clients that are not on loopback.
        self.redis_extra = [*(["protected-mode no"] if self.hosts else []), *redis_options]
        self.settings = dict(os.environ if settings is None else settings)
        root = root or os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
            os.path.realpath(__file__)))))
        self.binary = self.settings.get("QUARN_BINARY") or os.path.join(root, "build", "quarn-api")
        self.ports = self.read_ports()
        self.servers = int(self.ports.get("CLUSTER_SERVERS_STARTED")
                           or self.settings.get("CLUSTER_SERVERS") or 2)
        self.jwt_secret = self.settings.get("JWT_SECRET") or "cluster-secret-0123456789abcdef-0123456789"
        self.admin_username = self.settings.get("ADMIN_USERNAME") or "admin"
        self.admin_password = self.settings.get("ADMIN_PASSWORD") or "cluster-admin-pw"
        self.build()

    # --- ports and members ------------------------------------------------------------------

    def ports_file(self):
        return os.path.join(self.dir, "ports")

    def exists(self):
        return os.path.exists(self.ports_file())

    def read_ports(self):
        ports = {}
        try:
            with open(self.ports_file(), encoding="utf-8") as f:
                for line in f:
                    key, sep, value = line.strip().partition("=")
                    if sep and value.isdigit():
                        ports[key] = int(value)
        except OSError:
            pass
        return ports

    def port_names(self):
        """(port key, member that holds it), in the order they are chosen and saved."""
        names = []
        for i in NODES:
            names += [(f"GALERA{i}_{k}", f"galera{i}") for k in ("SQL", "GCOMM", "IST", "SST")]
            names += [(f"REDIS{i}_PORT", f"redis{i}"), (f"SENTINEL{i}_PORT", f"sentinel{i}")]
        for i in range(1, self.servers + 1):
            names += [(f"SERVER{i}_PORT", f"server{i}"), (f"SERVER{i}_METRICS_PORT", f"server{i}")]
        names += [("HAPROXY_HTTP_PORT", "haproxy"), ("HAPROXY_MYSQL_PORT", "haproxy"),
                  ("HAPROXY_AGENT_PORT", "haproxy-agent")]
        return names

    def choose_ports(self):
        # The ports of an earlier start stay reserved: the state-transfer ports are only bound
        # while a transfer runs, so a free one may still belong to a member.
        book = PortBook(taken=self.ports.values())
        for key, owner in self.port_names():
            old = self.ports.get(key)
            usable = bool(old) and (self.member(owner).running() or not accepting(old))
            self.ports[key] = book.take(old, usable=usable)
        self.ports["CLUSTER_SERVERS_STARTED"] = self.servers
        lines = "".join(f"{k}={self.ports[k]}\n" for k, _ in self.port_names())
        with open(self.ports_file() + ".tmp", "w", encoding="utf-8") as f:
            f.write(lines + f"CLUSTER_SERVERS_STARTED={self.servers}\n")
        os.replace(self.ports_file() + ".tmp", self.ports_file())
        self.build()

    def placed(self, name, member):
        if name in self.hosts:
            member.place(*self.hosts[name])
        return member

    def build(self):
        p = self.ports
        self.galera = [self.placed(f"galera{i}", GaleraNode(self.dir, i, p)) for i in NODES]
        for n in self.galera:
            n.peers = [m.host for m in self.galera]
        self.redis = []
        self.sentinels = []
        for i in NODES:
            folder = os.path.join(self.dir, f"redis{i}")
            r = Redis(folder, p.get(f"REDIS{i}_PORT"), name=f"redis{i}",
                      conf=os.path.join(folder, "redis.conf"))
            folder = os.path.join(self.dir, f"sentinel{i}")
            s = Sentinel(folder, p.get(f"SENTINEL{i}_PORT"), name=f"sentinel{i}",
                         conf=os.path.join(folder, "sentinel.conf"))
            r.title, s.title = f"redis{i}", f"sentinel{i}"
            self.redis.append(self.placed(r.title, r))
            self.sentinels.append(self.placed(s.title, s))
        self.copies = [self.copy(i) for i in range(1, self.servers + 1)]
        self.haproxy = HAProxy(self.dir, p, self.copies, self.galera,
                               self.settings.get("CLUSTER_DB_BALANCE") or "all",
                               self.hosts.get("haproxy"))

    def copy(self, i):
        folder = os.path.join(self.dir, f"server{i}")
        c = ApiCopy(folder, self.binary, {}, self.ports.get(f"SERVER{i}_PORT"),
                    self.ports.get(f"SERVER{i}_METRICS_PORT"),
                    out=self.settings.get("CLUSTER_REQUEST_LOG") or None)
        c.title = f"server{i}"
        return self.placed(c.title, c)

    def members(self):
        """Every member by name, in the order status lists them."""
        named = {f"galera{n.i}": n for n in self.galera}
        named.update({f"redis{i + 1}": r for i, r in enumerate(self.redis)})
        named.update({f"sentinel{i + 1}": s for i, s in enumerate(self.sentinels)})
        named.update({c.title: c for c in self.copies})
        named["haproxy"] = self.haproxy
        return named

    def member(self, name):
        if name == "haproxy-agent":
            return self.haproxy.agent
        return self.members().get(name)

    # --- Redis ------------------------------------------------------------------------------

    def sentinel_addrs(self):
        return ",".join(f"{s.host}:{s.port}" for s in self.sentinels)

    def sentinel_primary(self):
        """The primary the Sentinels agree on now, (host, port), or None when none answers."""
        for s in self.sentinels:
            if not s.running():
                continue
            try:
                reply = resp_command(s.port, ["SENTINEL", "get-master-addr-by-name", MASTER_NAME],
                                     host=s.host)
            except (OSError, ValueError):
                continue
            if isinstance(reply, list) and len(reply) == 2 and reply[1].isdigit():
                return reply[0], int(reply[1])
        return None

    def primary_or_first(self):
        return self.sentinel_primary() or (self.redis[0].host, self.redis[0].port)

    def start_redis(self, i):
        r = self.redis[i - 1]
        if r.running():
            return
        os.makedirs(r.folder, exist_ok=True)
        if not os.path.exists(r.conf):
            lines = [f"bind {r.host}", f"port {r.port}", f"dir {r.folder}", 'save ""',
                     "appendonly no", "replica-read-only yes",
                     # A replica that comes back is served at once rather than after 5 s.
                     "repl-diskless-sync-delay 0", *self.redis_extra]
            if i != 1:
                lines.append(f"replicaof {self.redis[0].host} {self.redis[0].port}")
            with open(r.conf, "w", encoding="utf-8") as f:
                f.write("\n".join(lines) + "\n")
        rewrite_port(r.conf, r.port)
        # A member that comes back while the Sentinels name another primary starts as its
        # replica at once, rather than as a second, empty primary until they notice and turn it.
        primary = self.sentinel_primary()
        if primary and primary != (r.host, r.port):
            r.replicaof = primary
        elif primary:
            r.replicaof = ("no", "one")
        r.start()

    def start_sentinel(self, i):
        s = self.sentinels[i - 1]
        if s.running():
            return
        os.makedirs(s.folder, exist_ok=True)
        if not os.path.exists(s.conf):
            # A Sentinel pings every second, or every down-after period when that is shorter;
            # right after a failover it first pings the new primary up to that period late, so
            # at 1000 ms it may find the primary it has just chosen silent and fail over a second
            # time. 1500 ms leaves room for the first reply.
            down_after = int(self.settings.get("CLUSTER_SENTINEL_DOWN_AFTER") or 1500)
            Sentinel.write_conf(s.conf, s.port, self.primary_or_first(), 2, down_after, 3000,
                                MASTER_NAME, host=s.host, extra=self.redis_extra[:1])
        rewrite_port(s.conf, s.port)
        s.start()

    # --- copies -----------------------------------------------------------------------------

    def start_copy(self, i):
        c = self.copies[i - 1]
        if c.running():
            return
        host, port = self.primary_or_first()
        # Every copy's connections together must fit a node's max_connections (151).
        conns = str(max(1, 120 // max(1, self.servers)))
        c.env = dict({"DB_MAX_CONNS": conns, **self.settings}, APP_PORT=str(c.port),
                     METRICS_ADDR=f"{c.host}:{c.metrics_port}",
                     DB_HOST=self.haproxy.host, DB_PORT=str(self.ports["HAPROXY_MYSQL_PORT"]),
                     DB_USER="root", DB_PASSWORD="", DB_NAME="quarn",
                     REDIS_SENTINELS=self.sentinel_addrs(), REDIS_MASTER_NAME=MASTER_NAME,
                     REDIS_ADDR=f"{host}:{port}", JWT_SECRET=self.jwt_secret,
                     ADMIN_USERNAME=self.admin_username, ADMIN_PASSWORD=self.admin_password,
                     TRUSTED_PROXIES=self.haproxy.host)
        c.start()

    # --- Galera -----------------------------------------------------------------------------

    def bootstrap_node(self):
        """The node to form the cluster from when none runs: the one Galera marked safe to
        bootstrap (the last to leave cleanly), else the one with the highest committed position."""
        with_state = [n for n in self.galera if n.has_state()]
        for n in with_state:
            if n.grastate("safe_to_bootstrap") == "1":
                return n
        best, best_seq = self.galera[0], -2
        for n in with_state:
            n.write_config()
            seq = n.grastate("seqno")
            if seq == "-1":
                seq = n.recover_position().rpartition(":")[2]
            if seq.lstrip("-").isdigit() and int(seq) > best_seq:
                best, best_seq = n, int(seq)
        return best

    def start_galera(self):
        if not any(n.running() for n in self.galera):
            self.bootstrap_node().start(bootstrap=True)
        # The joiners start together; when both need a full copy, the second waits for a free
        # donor (rsync serves one at a time) and Galera retries that by itself.
        for n in self.galera:
            n.start(wait=False)
        for n in self.galera:
            n.wait_synced()
        done = self.galera[0].sql(
            "CREATE DATABASE IF NOT EXISTS quarn CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;"
            " CREATE USER IF NOT EXISTS 'haproxy_check'@'127.0.0.1';"
            " CREATE USER IF NOT EXISTS 'haproxy_check'@'localhost'"
            + (f"; CREATE USER IF NOT EXISTS 'root'@'{self.haproxy.host}';"
               f" GRANT ALL ON *.* TO 'root'@'{self.haproxy.host}'"
               if self.haproxy.netns else ""))
        if done.returncode != 0:
            raise ServiceError(done.stderr)

    # --- commands ---------------------------------------------------------------------------

    def start(self, out=print):
        t0 = time.monotonic()
        os.makedirs(self.dir, exist_ok=True)
        install_missing()
        if not os.access(self.binary, os.X_OK):
            raise ServiceError(f"no server binary at {self.binary}; build it or set QUARN_BINARY")
        started = self.ports.get("CLUSTER_SERVERS_STARTED")
        wanted = int(self.settings.get("CLUSTER_SERVERS") or started or 2)
        if self.haproxy.running() and started and wanted != started:
            raise ServiceError(f"the cluster runs with {started} copies; stop it to change that")
        self.servers = wanted
        self.build()
        self.choose_ports()
        self.start_galera()
        for i in NODES:
            self.start_redis(i)
        for i in NODES:
            self.start_sentinel(i)
        # HAProxy first: the copies reach MySQL through it.
        self.haproxy.start()
        for n in self.galera:
            self.haproxy.wait_backend_up("mysql", n.name)
        # One copy after the other: each runs the migrations at start, and Galera handles
        # concurrent DDL badly.
        for i in range(1, self.servers + 1):
            self.start_copy(i)
        for c in self.copies:
            self.haproxy.wait_backend_up("servers", c.title)
        self.write_env()
        ms = int((time.monotonic() - t0) * 1000)
        out(f"started in {ms // 1000}.{ms % 1000 // 100} s; settings in {self.dir}/env")

    def stop(self, purge=False):
        # Sentinels first, so that stopping the primary starts no failover; Galera nodes last to
        # first, so that galera1 leaves last and is the one marked safe to bootstrap.
        for group in ([self.haproxy, *self.haproxy.agents], self.copies, self.sentinels, self.redis,
                      self.galera[1:], self.galera[:1]):
            stop_members(group)
        if purge:
            for name in os.listdir(self.dir) if os.path.isdir(self.dir) else []:
                if (name in ("haproxy", "ports", "env") or name.startswith("server")
                        or name in {f"{k}{i}" for k in ("galera", "redis", "sentinel")
                                    for i in NODES}):
                    path = os.path.join(self.dir, name)
                    if os.path.isdir(path):
                        shutil.rmtree(path, ignore_errors=True)
                    else:
                        os.remove(path)

    def kill_node(self, name):
        m = self.member(name)
        pid = m.kill() if m else None
        if pid is None:
            raise ServiceError(f"{name} is not running")
        return f"{name}: SIGKILL sent to {pid}"

    def restart_node(self, name):
        """Stops (if running) and starts one member again; False if HAProxy did not take it back."""
        if name.startswith("galera") and not any(
                n.running() for n in self.galera if n.name != name):
            raise ServiceError("no other Galera node runs; 'scripts/cluster stop' and 'start' "
                               "form the cluster again")
        m = self.members()[name]
        stop_members([m])
        kind = name.rstrip("0123456789")
        number = name[len(kind):]
        if kind == "galera":
            m.start()
            return self.haproxy.wait_backend_up("mysql", name)
        if kind == "redis":
            self.start_redis(int(number))
        elif kind == "sentinel":
            self.start_sentinel(int(number))
        elif kind == "server":
            self.start_copy(int(number))
            return self.haproxy.wait_backend_up("servers", name)
        elif kind == "haproxy":
            self.haproxy.start()
            for n in self.galera:
                self.haproxy.wait_backend_up("mysql", n.name)
            for c in self.copies:
                self.haproxy.wait_backend_up("servers", c.title)
        return True

    def write_env(self):
        p = self.ports
        host, port = self.primary_or_first()
        lines = [f"CLUSTER_HTTP=http://{self.haproxy.host}:{p['HAPROXY_HTTP_PORT']}",
                 f"HAPROXY_HTTP_PORT={p['HAPROXY_HTTP_PORT']}",
                 f"HAPROXY_MYSQL_PORT={p['HAPROXY_MYSQL_PORT']}", f"DB_HOST={self.haproxy.host}",
                 f"DB_PORT={p['HAPROXY_MYSQL_PORT']}", "DB_USER=root", "DB_PASSWORD=",
                 "DB_NAME=quarn"]
        for n in self.galera:
            lines += [f"GALERA{n.i}_PORT={n.port}", f"GALERA{n.i}_SOCKET={n.socket}"]
        lines += [f"REDIS{i + 1}_PORT={r.port}" for i, r in enumerate(self.redis)]
        lines += [f"SENTINEL{i + 1}_PORT={s.port}" for i, s in enumerate(self.sentinels)]
        lines += [f"REDIS_SENTINELS={self.sentinel_addrs()}", f"REDIS_MASTER_NAME={MASTER_NAME}",
                  f"REDIS_ADDR={host}:{port}", f"CLUSTER_SERVERS={self.servers}"]
        for i, c in enumerate(self.copies, 1):
            lines += [f"SERVER{i}_PORT={c.port}", f"SERVER{i}_METRICS_PORT={c.metrics_port}"]
        lines += [f"JWT_SECRET={self.jwt_secret}", f"ADMIN_USERNAME={self.admin_username}",
                  f"ADMIN_PASSWORD={self.admin_password}"]
        with open(os.path.join(self.dir, "env"), "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")

    def status(self):
        """Each member, its address, whether it runs and its role, as a table."""
        states = self.haproxy.admin("show servers state") if self.haproxy.running() else ""
        rows = [f"{'member':<10} {'address':<22} {'runs':<5} role"]
        for name, m in self.members().items():
            up = m.running()
            role = role_of(self, name, m) if up or name.startswith(("galera", "haproxy")) else ""
            if states and name.startswith(("galera", "server")):
                role += f"; haproxy: {HAProxy.state_of(states, name) or ''}"
            rows.append(f"{name:<10} {m.host + ':' + str(m.port):<22} {'yes' if up else 'no':<5} "
                        f"{role}")
        return "\n".join(rows)


def role_of(cluster, name, m):
    if name == "haproxy":
        return f"mysql {m.host}:{cluster.ports.get('HAPROXY_MYSQL_PORT')}"
    if name.startswith("galera"):
        if m.running():
            return (f"{m.status('wsrep_local_state_comment')}, cluster size "
                    f"{m.status('wsrep_cluster_size')}")
        if m.has_state():
            # seqno -1 after a crash; safe_to_bootstrap 1 only on the last to leave cleanly.
            return (f"grastate seqno {m.grastate('seqno')}, safe_to_bootstrap "
                    f"{m.grastate('safe_to_bootstrap')}")
        return ""
    if name.startswith("redis"):
        info = {}
        try:
            text = resp_command(m.port, ["INFO", "replication"], host=m.host) or ""
            info = dict(ln.split(":", 1) for ln in text.splitlines() if ":" in ln)
        except (OSError, ValueError):
            pass
        if info.get("role") == "master":
            return f"primary, {info.get('connected_slaves', '')} replicas"
        return (f"replica of {info.get('master_port', '')} "
                f"(link {info.get('master_link_status', '')})")
    if name.startswith("sentinel"):
        try:
            reply = resp_command(m.port, ["SENTINEL", "get-master-addr-by-name", MASTER_NAME],
                                 host=m.host)
        except (OSError, ValueError):
            reply = None
        return "primary " + (":".join(reply) if isinstance(reply, list) else "")
    return f"readyz {http_status(m.metrics_port, '/readyz', host=m.host):03d}"


def rewrite_port(conf, port):
    """The port may have changed since the file was written, and a Sentinel rewrites it."""
    with open(conf, encoding="utf-8") as f:
        lines = f.read().splitlines()
    lines = [f"port {port}" if ln.startswith("port ") else ln for ln in lines]
    with open(conf, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


def stop_members(members):
    """SIGTERM to every member named, then SIGKILL to those left after 30 s (a Galera node
    leaving the cluster cleanly takes a few)."""
    stop_pids([m.pid() for m in members if m.running()], 30)
    for m in members:
        m.forget()
