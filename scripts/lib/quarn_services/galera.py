"""The members of the local cluster that the single services have no twin of: Galera nodes,
the agent that reports their state to HAProxy, and HAProxy itself."""

import os
import pwd
import re
import resource
import socket
import subprocess
import sys
import time

from .members import Member
from .process import ServiceError, accepting, run, spawn, wait_until, write_pid

PROVIDER = "/usr/lib/galera/libgalera_smm.so"


def db_os_user():
    """As root the nodes run as mysql: the rsync daemon that receives a state transfer drops root
    for nobody, who may not write the data folder."""
    return "mysql" if os.getuid() == 0 else pwd.getpwuid(os.getuid()).pw_name


class GaleraNode(Member):
    """Node i of three; `ports` holds every member's ports (GALERAi_SQL, _GCOMM, _IST, _SST)."""

    def __init__(self, cluster_dir, i, ports):
        self.i = i
        self.name = f"galera{i}"
        self.title = self.name
        self.folder = os.path.join(cluster_dir, self.name)
        super().__init__(ports.get(f"GALERA{i}_SQL"), os.path.join(self.folder, "node.pid"),
                         os.path.join(self.folder, "mariadbd.err"))
        self.ports = ports
        self.socket = os.path.join(self.folder, "mysql.sock")
        self.conf = os.path.join(self.folder, "my.cnf")
        self.datadir = os.path.join(self.folder, "data")
        self.user = db_os_user()
        self.started_at = 0.0
        # The address of each node, galera1 first; on loopback all three share one.
        self.peers = ["127.0.0.1"] * 3

    def sql(self, statement, timeout=30):
        return run(["mariadb", "--no-defaults", f"--socket={self.socket}", "-uroot", "-N", "-B",
                    "--connect-timeout=2", "-e", statement], timeout=timeout)

    def status(self, key):
        out = self.sql(f"SHOW STATUS LIKE '{key}'").stdout.split("\t")
        return out[1].strip() if len(out) > 1 else ""

    def grastate(self, key):
        try:
            with open(os.path.join(self.datadir, "grastate.dat"), encoding="utf-8") as f:
                for line in f:
                    words = line.split()
                    if len(words) > 1 and words[0] == key + ":":
                        return words[1]
        except OSError:
            pass
        return ""

    def has_state(self):
        return os.path.exists(os.path.join(self.datadir, "grastate.dat"))

    def write_config(self):
        p = self.ports
        members = ",".join(f"{self.peers[j - 1]}:{p[f'GALERA{j}_GCOMM']}" for j in (1, 2, 3))
        sql, gcomm = p[f"GALERA{self.i}_SQL"], p[f"GALERA{self.i}_GCOMM"]
        ist, sst = p[f"GALERA{self.i}_IST"], p[f"GALERA{self.i}_SST"]
        os.makedirs(self.datadir, exist_ok=True)
        owner = pwd.getpwnam(self.user)
        for path in (self.folder, self.datadir):
            os.chown(path, owner.pw_uid, owner.pw_gid)
        if os.getuid() != owner.pw_uid and run(["runuser", "-u", self.user, "--", "test", "-w",
                                                self.datadir]).returncode != 0:
            raise ServiceError(f"{self.user} cannot reach {self.folder}; every folder above it "
                               "must be searchable (o+x)")
        h = self.host
        options = (f"gmcast.listen_addr=tcp://{h}:{gcomm};ist.recv_addr={h}:{ist};"
                   "gcache.size=64M;gcache.page_size=16M;evs.suspect_timeout=PT3S;"
                   "evs.inactive_timeout=PT6S;evs.install_timeout=PT4S")
        # The state transfer scripts read this file too, so everything lives in it rather than on
        # the command line. Reads wait until the node has applied every write the cluster had
        # committed when they began (wsrep-sync-wait), so that a copy reading through one node
        # sees what a copy writing through another was told is done.
        text = f"""[mysqld]
user={self.user}
datadir={self.datadir}
port={sql}
bind-address={h}
socket={self.socket}
pid-file={self.folder}/mariadbd.pid
log-error={self.log}
character-set-server=utf8mb4
collation-server=utf8mb4_general_ci
max-connections=2000
innodb-buffer-pool-size=48M
innodb-log-file-size=32M
default-storage-engine=InnoDB
binlog-format=ROW
innodb-autoinc-lock-mode=2
innodb-flush-log-at-trx-commit=2

wsrep-on=ON
wsrep-provider={PROVIDER}
wsrep-cluster-name=quarn-local
wsrep-cluster-address=gcomm://{members}
wsrep-node-name={self.name}
wsrep-node-address={h}:{gcomm}
wsrep-node-incoming-address={h}:{sql}
wsrep-sst-receive-address={h}:{sst}
wsrep-sst-method=rsync
wsrep-slave-threads=2
wsrep-sync-wait=1
wsrep-provider-options="{options}"
"""
        if self.netns:
            # Its clients come from addresses of their own, which have no names to look up.
            text += "skip-name-resolve\n"
        with open(self.conf, "w", encoding="utf-8") as f:
            f.write(text)

    def recover_position(self):
        """A node that crashed leaves seqno -1 in grastate.dat; its last committed position is
        in InnoDB and --wsrep-recover reads it out, so that the node can ask a donor for the
        missing writesets (IST) rather than for a whole copy (SST)."""
        if self.grastate("seqno") != "-1" or not os.path.isdir(os.path.join(self.datadir, "mysql")):
            return ""
        log = os.path.join(self.folder, "recover.log")
        run(["mariadbd", f"--defaults-file={self.conf}", "--wsrep-recover", f"--log-error={log}"],
            timeout=300)
        found = ""
        try:
            with open(log, encoding="utf-8", errors="replace") as f:
                for line in f:
                    m = re.search(r"WSREP: Recovered position: *([0-9a-f-]*:-?[0-9]*)", line)
                    if m:
                        found = m.group(1)
        except OSError:
            pass
        return found

    def start(self, bootstrap=False, wait=True):
        """bootstrap forms a new cluster from this node's data; otherwise the node joins a
        running member and catches up by IST or SST."""
        if self.running():
            return
        self.write_config()
        args = []
        if bootstrap:
            if not os.path.isdir(os.path.join(self.datadir, "mysql")):
                p = run(["mariadb-install-db", f"--defaults-file={self.conf}", f"--user={self.user}",
                         "--auth-root-authentication-method=normal", "--skip-test-db"], timeout=300)
                with open(os.path.join(self.folder, "install.log"), "w", encoding="utf-8") as f:
                    f.write(p.stdout + p.stderr)
                if p.returncode != 0:
                    raise ServiceError(p.stdout + p.stderr)
            # Galera refuses to bootstrap from a node that was not the last to leave; start has
            # chosen this one as the most advanced, so it is marked as safe.
            state = os.path.join(self.datadir, "grastate.dat")
            if os.path.exists(state):
                with open(state, encoding="utf-8") as f:
                    text = f.read()
                with open(state, "w", encoding="utf-8") as f:
                    f.write(re.sub(r"(?m)^safe_to_bootstrap: 0", "safe_to_bootstrap: 1", text))
            args.append("--wsrep-new-cluster")
        pos = self.recover_position()
        if pos:
            args.append(f"--wsrep-start-position={pos}")
        self.started_at = time.monotonic()
        argv = self.inside(["mariadbd", f"--defaults-file={self.conf}", *args])
        write_pid(self.pidfile, spawn(argv))
        if wait:
            self.wait_synced()

    def ready(self, seconds):
        return wait_until(lambda: self.status("wsrep_local_state_comment") == "Synced", seconds,
                          while_alive=lambda: self.running()
                          or time.monotonic() < self.started_at + 5)

    def wait_synced(self):
        if not self.ready(120):
            raise self.failed("did not reach Synced")


class GaleraAgent(Member):
    title = "the Galera agent"

    def __init__(self, folder, port, nodes):
        super().__init__(port, os.path.join(folder, "agent.pid"), os.path.join(folder, "agent.log"))
        self.folder = folder
        self.nodes = nodes
        if len(nodes) == 1:
            # The agent of one node lives on that node's host, so that HAProxy asks it across
            # the same links as it reaches the node.
            self.place(nodes[0].host, nodes[0].netns)

    def start(self):
        if self.running():
            return
        program = os.path.join(os.path.dirname(__file__), "galera_agent.py")
        with open(self.log, "wb") as log:
            pid = spawn(self.inside([sys.executable, program, f"{self.host}:{self.port}",
                                     *(f"{n.name}={n.socket}" for n in self.nodes)]),
                        stdout=log, stderr=log)
        write_pid(self.pidfile, pid)
        if not self.ready(5):
            raise ServiceError(f"the Galera agent did not start; see {self.log}")

    def ready(self, seconds):
        return wait_until(lambda: accepting(self.port, self.host), seconds)


class HAProxy(Member):
    """One HAProxy in front of the server copies (HTTP, checked on /readyz) and of the Galera
    nodes (MySQL, checked through the agent)."""

    title = "haproxy"

    def __init__(self, cluster_dir, ports, copies, nodes, balance="all", place=None):
        self.folder = os.path.join(cluster_dir, "haproxy")
        super().__init__(ports.get("HAPROXY_HTTP_PORT"), os.path.join(self.folder, "haproxy.pid"),
                         os.path.join(self.folder, "haproxy.log"))
        self.ports = ports
        self.copies = copies
        self.nodes = nodes
        if place:
            self.place(*place)
        self.balance = balance
        self.conf = os.path.join(self.folder, "haproxy.cfg")
        self.admin_socket = os.path.join(self.folder, "admin.sock")
        port = ports.get("HAPROXY_AGENT_PORT")
        if nodes[0].netns:
            self.agents = [GaleraAgent(n.folder, port, [n]) for n in nodes]
        else:
            self.agents = [GaleraAgent(self.folder, port, nodes)]
        self.agent = self.agents[0]

    def config(self):
        p = self.ports
        # Two descriptors a connection, within what this process may open.
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        hard = 1000000 if hard == resource.RLIM_INFINITY else hard
        maxconn = min((hard - 200) // 2, 50000)
        servers = "".join(f"    server {c.title} {c.host}:{c.port} check port {c.metrics_port}\n"
                          for c in self.copies)
        nodes = ""
        for n in self.nodes:
            backup = " backup" if self.balance == "one" and n.i > 1 else ""
            nodes += (f"    server {n.name} {n.host}:{n.port} check agent-check agent-port "
                      f"{self.agent.port} agent-send \"{n.name}\\n\" agent-inter 500ms{backup}\n")
        return f"""global
    maxconn {maxconn}
    pidfile {self.pidfile}
    stats socket {self.admin_socket} mode 600 level admin

defaults
    timeout connect 1s
    timeout check 1s
    timeout client 60s
    timeout server 60s
    retries 2
    option redispatch

frontend http
    mode http
    bind {self.host}:{self.port}
    default_backend servers

backend servers
    mode http
    balance roundrobin
    # The copies trust 127.0.0.1 (TRUSTED_PROXIES) to name the client, whose address their login
    # attempt limits count.
    option forwardfor
    option httpchk GET /readyz
    http-check expect status 200
    # Only a request that never reached a copy is sent again: one that reached it may have been
    # done (a registration, a replacement) even when no answer came back.
    retry-on conn-failure
    # A copy taken out (not ready, say while Redis fails over) finishes what it has begun; only
    # new requests go elsewhere.
    default-server inter 500ms fall 2 rise 2
{servers}
# The copies keep pooled connections open for long; an idle one must not be cut.
listen mysql
    mode tcp
    bind {self.host}:{p['HAPROXY_MYSQL_PORT']}
    balance leastconn
    timeout client 8h
    timeout server 8h
    default-server inter 500ms fall 2 rise 2 on-marked-down shutdown-sessions
{nodes}"""

    def start(self):
        if self.running():
            return
        os.makedirs(self.folder, exist_ok=True)
        with open(self.conf, "w", encoding="utf-8") as f:
            f.write(self.config())
        for agent in self.agents:
            agent.start()
        checked = run(["haproxy", "-c", "-q", "-f", self.conf])
        if checked.returncode != 0:
            raise ServiceError(checked.stdout + checked.stderr)
        with open(self.log, "wb") as log:
            done = subprocess.run(self.inside(["haproxy", "-D", "-f", self.conf]), stdout=log,
                                  stderr=log, timeout=30, check=False)
        if done.returncode != 0 or not self.ready(5):
            raise ServiceError(f"haproxy did not start; see {self.log}")

    def ready(self, seconds):
        return wait_until(lambda: self.running() and accepting(self.port, self.host), seconds)

    def admin(self, command):
        """One command on the admin socket; its answer, empty when there is none."""
        try:
            with socket.socket(socket.AF_UNIX) as s:
                s.settimeout(3)
                s.connect(self.admin_socket)
                s.sendall(command.encode() + b"\n")
                out = b""
                while chunk := s.recv(65536):
                    out += chunk
                return out.decode(errors="replace")
        except OSError:
            return ""

    @staticmethod
    def state_of(states, server):
        """UP or DOWN for `server` in the answer to "show servers state"; None when absent."""
        for line in states.splitlines():
            f = line.split()
            if len(f) > 5 and f[3] == server:
                return "UP" if f[5] == "2" else "DOWN"
        return None

    def wait_backend_up(self, backend, server):
        """Until a member answers it cannot be a backend; HAProxy sees it after two checks."""
        return wait_until(lambda: self.state_of(self.admin(f"show servers state {backend}"),
                                                server) == "UP", 10)

