"""Hosts of their own for the members of a cluster: one network namespace per host, each with one
link to a bridge that lives in a namespace of its own too, so that nothing of the test touches
this machine's own network. Faults between hosts: links cut with nftables, links slowed by a hub
switch and a wire filter put into a host's link.

The addresses come from the loopback range, which the kernel routes between namespaces once each
host gives up its claim on all of 127.0.0.0/8 but 127.0.0.1 and allows loopback addresses on its
link (route_localnet): traffic of these tests can never leave the machine, whatever goes wrong."""

import os
import shutil
import subprocess

from .process import ServiceError, read_pid, run, stop_pids, wait_until

SUBNET = "127.77.0."
FIRST_HOST = 10
BRIDGE = "br0"

# Every host drops what comes from or goes to an address in its set "cut", and what it exchanges
# with one service (address and port) in its set "cutport".
FILTER = """table inet quarn {
    set cut { type ipv4_addr; }
    set cutport { type ipv4_addr . inet_service; }
    chain input {
        type filter hook input priority 0; policy accept;
        ip saddr @cut drop
        ip saddr . tcp sport @cutport drop
    }
    chain output {
        type filter hook output priority 0; policy accept;
        ip daddr @cut drop
        ip daddr . tcp dport @cutport drop
    }
}
"""


def must(argv, stdin=None):
    done = run(argv, timeout=30, input=stdin)
    if done.returncode != 0:
        raise ServiceError(f"{' '.join(argv)}: {done.stderr.strip() or done.stdout.strip()}")
    return done.stdout


def namespaces_allowed():
    """Whether this process may make network namespaces and links between them; the reason when
    it may not."""
    if os.geteuid() != 0:
        return "needs root"
    probe = f"quarn-probe-{os.getpid()}"
    made = run(["ip", "netns", "add", probe], timeout=10)
    if made.returncode != 0:
        return f"ip netns add: {made.stderr.strip()}"
    try:
        link = run(["ip", "-n", probe, "link", "add", "p0", "type", "veth", "peer", "name", "p1"],
                   timeout=10)
        if link.returncode != 0:
            return f"veth: {link.stderr.strip()}"
        table = run(["ip", "netns", "exec", probe, "nft", "-f", "-"], timeout=10, input=FILTER)
        if table.returncode != 0:
            return f"nft: {table.stderr.strip()}"
    finally:
        run(["ip", "netns", "del", probe], timeout=10)
    return ""


class Network:
    """Hosts named by `names`, each in the namespace TAG-NAME with the address SUBNET.(10+i);
    the bridge is in TAG-switch. `folder` keeps the sockets and logs of the slowed links."""

    def __init__(self, tag, names, folder):
        self.tag = tag
        self.folder = folder
        self.names = list(names)
        self.switch = f"{tag}-switch"
        self.index = {name: i for i, name in enumerate(self.names)}
        self.addr = {name: f"{SUBNET}{FIRST_HOST + i}" for name, i in self.index.items()}
        self.netns = {name: f"{tag}-{name}" for name in self.names}

    def mac(self, name):
        return f"02:77:00:00:00:{FIRST_HOST + self.index[name]:02x}"

    def hosts(self):
        """name -> (address, namespace), as the cluster's launcher takes them."""
        return {name: (self.addr[name], self.netns[name]) for name in self.names}

    def exec(self, name, argv, stdin=None):
        return must(["ip", "netns", "exec", self.netns[name], *argv], stdin)

    # --- making and removing ------------------------------------------------------------------

    def create(self):
        os.makedirs(self.folder, exist_ok=True)
        self.remove()
        must(["ip", "netns", "add", self.switch])
        lines = ["link set lo up", f"link add {BRIDGE} type bridge", f"link set {BRIDGE} up"]
        for name in self.names:
            must(["ip", "netns", "add", self.netns[name]])
            v = f"v{self.index[name]}"
            lines += [f"link add {v} type veth peer name eth0 netns {self.netns[name]}",
                      f"link set {v} master {BRIDGE} up"]
        must(["ip", "-n", self.switch, "-batch", "-"], "\n".join(lines) + "\n")
        for name in self.names:
            self.set_up_host(name)

    def set_up_host(self, name):
        ns = self.netns[name]
        for key in ("net.ipv4.conf.all.route_localnet", "net.ipv4.conf.eth0.route_localnet"):
            must(["ip", "netns", "exec", ns, "sysctl", "-q", "-w", f"{key}=1"])
        # With many hosts on one bridge, ARP under load is one more thing that can stall a link;
        # every host knows every other host's hardware address from the start.
        lines = ["link set lo up", "route del 127.0.0.0/8 dev lo table local",
                 f"link set eth0 address {self.mac(name)}", "link set eth0 up",
                 f"addr add {self.addr[name]}/24 dev eth0"]
        lines += [f"neigh replace {self.addr[o]} lladdr {self.mac(o)} dev eth0 nud permanent"
                  for o in self.names if o != name]
        must(["ip", "-n", ns, "-batch", "-"], "\n".join(lines) + "\n")
        must(["ip", "netns", "exec", ns, "nft", "-f", "-"], FILTER)

    def remove(self):
        """Ends every process left on these hosts and removes the namespaces, with the bridge
        and links in them. Safe to call when nothing or only part was made."""
        known = set(run(["ip", "netns", "list"], timeout=10).stdout.split())
        spaces = [ns for ns in [*self.netns.values(), self.switch] if ns in known]
        pids = []
        for ns in spaces:
            pids += [int(p) for p in run(["ip", "netns", "pids", ns], timeout=10).stdout.split()]
        stop_pids(pids, 5)
        for ns in spaces:
            run(["ip", "netns", "del", ns], timeout=10)

    # --- faults -------------------------------------------------------------------------------

    def cut(self, side_a, side_b):
        """No packet passes between a host of side_a and one of side_b, in either direction;
        every other link stays as it is."""
        for here, there in ((side_a, side_b), (side_b, side_a)):
            addrs = ", ".join(self.addr[n] for n in there)
            for name in here:
                self.exec(name, ["nft", "add", "element", "inet", "quarn", "cut", f"{{ {addrs} }}"])

    def cut_service(self, names, host, port):
        """The hosts `names` no longer reach port `port` of `host`; the other way, connections
        that `host` opens to them, still passes."""
        for name in names:
            self.exec(name, ["nft", "add", "element", "inet", "quarn", "cutport",
                             f"{{ {self.addr[host]} . {port} }}"])

    def heal(self):
        for name in self.names:
            self.exec(name, ["nft", "flush", "set", "inet", "quarn", "cut"])
            self.exec(name, ["nft", "flush", "set", "inet", "quarn", "cutport"])

    def slow(self, name, delay):
        """Puts a hub switch and a wire filter into the link of `name`: host - its own bridge -
        tap - hub - filter - tap - the common bridge. `delay` is the filter's -d, e.g. "50+10"
        (milliseconds each way, with that much random variation)."""
        i = self.index[name]
        sock = os.path.join(self.folder, f"hub{i}")
        log = os.path.join(self.folder, f"link{i}.log")
        must(["ip", "-n", self.switch, "-batch", "-"],
             f"link set v{i} nomaster\nlink add b{i} type bridge\nlink set b{i} up\n"
             f"link set v{i} master b{i}\n")
        shutil.rmtree(sock, ignore_errors=True)
        # Both run as daemons: in the foreground the filter reads commands from its standard
        # input and ends at its end.
        daemons = (["vde_switch", "--hub", "--tap", f"ta{i}", "--sock", sock],
                   ["wirefilter", "-v", f"{sock}:tap://tb{i}", "-d", delay])
        with open(log, "ab") as out:
            for argv, kind in zip(daemons, ("hub", "filter")):
                pidfile = os.path.join(self.folder, f"{kind}{i}.pid")
                done = subprocess.run(["ip", "netns", "exec", self.switch, *argv, "--daemon",
                                       "--pidfile", pidfile], stdin=subprocess.DEVNULL,
                                      stdout=out, stderr=out, timeout=30, check=False)
                if done.returncode != 0:
                    raise ServiceError(f"{argv[0]} did not start; see {log}")
        if not wait_until(lambda: self.has_link(f"tb{i}"), 10):
            raise ServiceError(f"wirefilter made no tap; see {log}")
        must(["ip", "-n", self.switch, "-batch", "-"],
             f"link set ta{i} master b{i} up\nlink set tb{i} master {BRIDGE} up\n")

    def has_link(self, link):
        return run(["ip", "-n", self.switch, "link", "show", link], timeout=10).returncode == 0

    def unslow(self, name):
        """The host's link goes back onto the common bridge directly."""
        i = self.index[name]
        pids = [read_pid(os.path.join(self.folder, f"{kind}{i}.pid")) for kind in ("filter", "hub")]
        stop_pids([p for p in pids if p], 5)
        must(["ip", "-n", self.switch, "-batch", "-"],
             f"link set v{i} nomaster\nlink set v{i} master {BRIDGE}\nlink del b{i}\n")
