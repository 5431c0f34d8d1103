#!/usr/bin/env python3
"""Puts every member of the local cluster on a host of its own (a network namespace, all joined
by one bridge), runs a mixed load from a host of its own that records every operation, and
injects network faults while every process lives:
  galera  one Galera node cut from the other two
  redis   the Redis primary cut from two Sentinels and from one replica
  copy    one server copy cut from MariaDB and Redis, not from HAProxy
  split   the whole network split into two halves
  slow    50 ms +- 10 ms on the links of the copies, then on one Galera node only
After each fault is healed the test waits for full service; then, with the load held still, a
checker reads the databases through every copy and directly and counts every broken promise.

Needs root and a kernel that allows network namespaces; exits 77 (skipped) when it may not make
them, and says why. Exit status 0 when every check held."""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "scripts", "lib"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from history import Checker, Load, now, request  # noqa: E402
from quarn_services import cluster as services  # noqa: E402
from quarn_services.hosts import Network, namespaces_allowed  # noqa: E402
from quarn_services.process import accepting, http_status, resp_command, wait_until  # noqa: E402

SKIPPED = 77
NODES = ("galera1", "galera2", "galera3")
REDIS = ("redis1", "redis2", "redis3")
SENTINELS = ("sentinel1", "sentinel2", "sentinel3")
COPIES = ("server1", "server2")
NAMES = (*NODES, *REDIS, *SENTINELS, *COPIES, "haproxy", "client")
# An old primary cut from its replicas refuses writes once none has acknowledged it for this
# long (seconds); with the Sentinels' 1.5 s of silence and their vote, that bounds the span in
# which it may take writes that the failover then throws away.
MIN_REPLICAS_MAX_LAG = 2
REDIS_OPTIONS = ("min-replicas-to-write 1", f"min-replicas-max-lag {MIN_REPLICAS_MAX_LAG}")
# The stated times: a copy cut from its databases answers /readyz 503 within its probe's limit
# (1 s) after the next probe; HAProxy checks every 500 ms and takes a member out after 2 failed
# checks of at most 1 s each.
READYZ_LIMIT = 2.5
HAPROXY_OUT_LIMIT = 5.0
FULL_SERVICE_LIMIT = 90.0
HOLD = 10.0
SLOW_HOLD = 12.0
DELAY = "50+10"
SETTLE = 4.0


def log(msg):
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", flush=True)


class Fault:
    def __init__(self, name, what):
        self.name = name
        self.what = what
        self.inject = None
        self.heal = None
        self.full = None
        self.facts = []  # (what, value) for the report
        self.failures = []
        self.checker = None  # what the checker found once the fault was healed

    def fact(self, what, value):
        self.facts.append((what, value))
        log(f"{self.name}: {what}: {value}")

    def expect(self, ok, what):
        if not ok:
            self.failures.append(what)
            log(f"{self.name}: FAILED: {what}")
        return ok


class Run:
    """The cluster on its hosts, the network between them and the load."""

    def __init__(self, args):
        self.args = args
        self.net = Network(args.tag, NAMES, os.path.join(args.dir, "net"))
        hosts = {k: v for k, v in self.net.hosts().items() if k != "client"}
        settings = dict(os.environ, CLUSTER_SERVERS=str(len(COPIES)), QUARN_BINARY=args.binary)
        self.cluster = services.Cluster(args.dir, settings, root=ROOT, hosts=hosts,
                                        redis_options=REDIS_OPTIONS)
        self.load = None
        self.faults = []
        self.session_windows = []

    def members(self):
        return self.cluster.members()

    def http(self):
        return (self.cluster.haproxy.host, self.cluster.haproxy.port)

    def copy_addrs(self):
        return [(c.host, c.port) for c in self.cluster.copies]

    def node(self, name):
        return self.members()[name]

    def sql(self, i, statement):
        done = self.cluster.galera[i - 1].sql(statement)
        if done.returncode != 0:
            raise RuntimeError(f"galera{i}: {done.stderr.strip()}")
        return done.stdout

    def haproxy_state(self, backend, server):
        h = self.cluster.haproxy
        return h.state_of(h.admin(f"show servers state {backend}"), server)

    def redis_primary(self):
        found = self.cluster.sentinel_primary()
        for r in self.cluster.redis:
            if found == (r.host, r.port):
                return r.title
        return None

    def sentinel_says(self, sentinel):
        s = self.node(sentinel)
        try:
            reply = resp_command(s.port, ["SENTINEL", "get-master-addr-by-name",
                                          services.MASTER_NAME], host=s.host)
        except (OSError, ValueError):
            return None
        return tuple(reply) if isinstance(reply, list) else None

    def full_service(self):
        """Every Galera node Synced in a cluster of three and up in HAProxy, every copy ready
        and up, the Sentinels agreeing on a primary that has both replicas."""
        for n in self.cluster.galera:
            if n.status("wsrep_local_state_comment") != "Synced" or \
                    n.status("wsrep_cluster_size") != "3":
                return False
            if self.haproxy_state("mysql", n.name) != "UP":
                return False
        for c in self.cluster.copies:
            if http_status(c.metrics_port, "/readyz", host=c.host) != 200 or \
                    self.haproxy_state("servers", c.title) != "UP":
                return False
        says = {self.sentinel_says(s) for s in SENTINELS}
        primary = self.redis_primary()
        if len(says) != 1 or not primary:
            return False
        r = self.node(primary)
        try:
            info = resp_command(r.port, ["INFO", "replication"], host=r.host)
        except (OSError, ValueError):
            return False
        return "connected_slaves:2" in info

    def wait_full(self, fault):
        ok = wait_until(self.full_service, FULL_SERVICE_LIMIT, step=0.25)
        fault.full = now()
        fault.expect(ok, f"full service not back within {FULL_SERVICE_LIMIT:.0f} s of healing")
        fault.fact("full service after healing", f"{fault.full - fault.heal:.1f} s")

    # --- the faults ---------------------------------------------------------------------------

    def fault_galera(self, f):
        node, others = self.cluster.galera[2], ["galera1", "galera2"]
        self.net.cut([node.name], others)
        f.inject = now()
        f.expect(wait_until(lambda: node.status("wsrep_cluster_status") == "non-Primary", 20),
                 f"{node.name} did not leave the primary component")
        f.fact("minority non-Primary after", f"{now() - f.inject:.1f} s")
        refused = node.sql("INSERT INTO quarn.partition_probe VALUES (1)")
        f.expect(refused.returncode != 0, f"the minority took a write: {refused.stdout}")
        said = (refused.stderr.strip() or "taken").splitlines()[-1]
        f.fact("write on the minority", said[:90])
        f.expect(wait_until(lambda: self.haproxy_state("mysql", node.name) == "DOWN", 20),
                 "HAProxy did not take the minority out")
        f.fact("HAProxy took it out after", f"{now() - f.inject:.1f} s")
        time.sleep(max(0.0, f.inject + HOLD - now()))
        with open(node.log, "rb") as log_file:
            mark = len(log_file.read())
        self.net.heal()
        f.heal = now()
        self.wait_full(f)
        with open(node.log, "rb") as log_file:
            since = log_file.read()[mark:].decode(errors="replace")
        if "wsrep_sst_" in since or "Running: 'wsrep_sst" in since:
            how = "SST (a full copy)"
        elif "IST received" in since or "Receiving IST" in since:
            how = "IST"
        else:
            how = "no state transfer logged"
        f.fact("rejoined by", how)
        f.expect(how != "SST (a full copy)", "the minority came back by a full copy, not by IST")
        answered = node.sql("SELECT COUNT(*) FROM quarn.partition_probe")
        f.expect(answered.returncode == 0 and answered.stdout.strip() == "0",
                 f"{node.name} after rejoining: {answered.stdout.strip()} "
                 f"{answered.stderr.strip()}")

    def fault_redis(self, f):
        primary = self.redis_primary()
        replicas = [r for r in REDIS if r != primary]
        old = self.node(primary)
        f.fact("primary before", primary)
        self.net.cut([primary], ["sentinel1", "sentinel2", replicas[0]])
        f.inject = now()
        moved = wait_until(lambda: (self.sentinel_says("sentinel1") or (None,))[0:2]
                           != (old.host, str(old.port)), 30)
        f.expect(moved, "the Sentinels did not fail over")
        f.fact("Sentinels failed over after", f"{now() - f.inject:.1f} s")

        def refuses():
            try:
                resp_command(old.port, ["SET", "partition:probe", "1"], host=old.host)
            except OSError as e:
                return "NOREPLICAS" in str(e) or "READONLY" in str(e)
            return False
        stopped = wait_until(refuses, 30, step=0.05)
        refused_at = now()
        f.expect(stopped, "the old primary kept taking writes")
        f.fact("old primary refused writes after", f"{refused_at - f.inject:.1f} s")
        # Sessions stored on the old primary from the cut until it refused may be thrown away
        # when it comes back as a replica; that is the bound the settings promise.
        self.session_windows.append((f.inject - 0.5, refused_at + 0.5))
        time.sleep(max(0.0, f.inject + HOLD - now()))
        self.net.heal()
        f.heal = now()
        self.wait_full(f)
        f.fact("primary after", self.redis_primary())

    def fault_copy(self, f):
        copy = self.cluster.copies[0]
        h = self.cluster.haproxy
        self.net.cut([copy.title], [*REDIS, *SENTINELS])
        self.net.cut_service([copy.title], "haproxy", h.ports["HAPROXY_MYSQL_PORT"])
        f.inject = now()
        f.expect(wait_until(lambda: http_status(copy.metrics_port, "/readyz",
                                                host=copy.host) == 503, 15, step=0.05),
                 f"{copy.title} did not answer /readyz 503")
        t503 = now() - f.inject
        f.fact("/readyz 503 after", f"{t503:.1f} s (stated: {READYZ_LIMIT} s)")
        f.expect(t503 <= READYZ_LIMIT, f"/readyz took {t503:.1f} s to turn 503")
        f.expect(wait_until(lambda: self.haproxy_state("servers", copy.title) == "DOWN", 20),
                 f"HAProxy kept sending requests to {copy.title}")
        out = now() - f.inject
        f.fact("HAProxy took it out after", f"{out:.1f} s (stated: {HAPROXY_OUT_LIMIT} s)")
        f.expect(out <= HAPROXY_OUT_LIMIT, f"HAProxy took {out:.1f} s to take it out")
        time.sleep(max(0.0, f.inject + HOLD - now()))
        self.net.heal()
        f.heal = now()
        self.wait_full(f)

    def fault_split(self, f):
        primary = self.redis_primary()
        replicas = [r for r in REDIS if r != primary]
        # The Redis primary goes to the side without a Sentinel majority, so that the other
        # side fails over and the two halves must not both take writes.
        side_a = ["galera1", "galera2", "sentinel1", "sentinel2", replicas[0], "server1",
                  "haproxy", "client"]
        side_b = [n for n in NAMES if n not in side_a]
        f.fact("halves", f"{' '.join(side_a)} | {' '.join(side_b)}")
        self.net.cut(side_a, side_b)
        f.inject = now()
        f.expect(wait_until(lambda: self.cluster.galera[2].status("wsrep_cluster_status")
                            == "non-Primary", 20), "galera3 stayed in a primary component")
        moved = wait_until(lambda: self.redis_primary() == replicas[0], 30)
        f.expect(moved, f"the majority side did not fail over to {replicas[0]}")
        f.fact("majority side failed over after", f"{now() - f.inject:.1f} s")
        self.session_windows.append((f.inject - 0.5, now() + 0.5))
        time.sleep(max(0.0, f.inject + HOLD - now()))
        self.net.heal()
        f.heal = now()
        self.wait_full(f)

    def fault_slow(self, f):
        f.inject = now()
        for label, hosts in (("copies' links", list(COPIES)), ("galera2's link", ["galera2"])):
            for h in hosts:
                self.net.slow(h, DELAY)
            t0 = now()
            rtt = self.round_trip(hosts[0])
            time.sleep(max(0.0, t0 + SLOW_HOLD - now()))
            t1 = now()
            for h in hosts:
                self.net.unslow(h)
            f.fact(f"round trip to {hosts[0]} under load, {label} slowed", rtt)
            self.describe_span(f, f"{label} slowed", t0, t1)
            time.sleep(SETTLE)
        f.heal = now()
        self.wait_full(f)
        slowed = [r for r in self.load.history if f.inject <= r.t1 < f.heal]
        f.expect(not any(r.timed_out for r in slowed), "requests timed out on slowed links")

    def round_trip(self, host):
        """The median of TCP handshakes from the load's host to `host`, under load."""
        m = self.node(host)
        samples = []
        for _ in range(10):
            t = now()
            if accepting(m.port, m.host):
                samples.append((now() - t) * 1000)
            time.sleep(0.1)
        return f"{statistics.median(samples):.1f} ms" if samples else "no answer"

    def describe_span(self, f, label, t0, t1):
        done = [r for r in self.load.history if t0 <= r.t1 < t1]
        f.fact(f"{label}: throughput", f"{len(done) / (t1 - t0):.1f} ops/s")
        f.fact(f"{label}: latency", percentiles(done))
        failed = [r for r in done if not r.ok]
        f.fact(f"{label}: failed", f"{len(failed)} of {len(done)}")

    # --- the whole run ------------------------------------------------------------------------

    def run(self):
        log(f"starting the cluster on {len(NAMES) - 1} hosts in {self.args.dir}")
        t0 = now()
        self.cluster.start(out=log)
        log(f"cluster up in {now() - t0:.0f} s")
        http = self.http()
        if not wait_until(lambda: request(http, "GET", "/api/announcements").status == 200, 60):
            raise RuntimeError("nothing serves through HAProxy")
        self.sql(1, "CREATE TABLE IF NOT EXISTS quarn.partition_probe (n INT PRIMARY KEY)")
        admin = login(http, self.cluster.admin_username, self.cluster.admin_password)
        self.load = Load(http, admin, "p%x" % (int(time.time()) % 0xFFFFFF), self.args.threads)
        workers = self.load.start()
        base = Fault("baseline", "no fault")
        base.inject = now()
        time.sleep(SLOW_HOLD)
        base.heal = base.full = now()
        self.describe_span(base, "no fault", base.inject, base.heal)
        base.fact("round trip to server1 under load", self.round_trip("server1"))
        self.faults.append(base)
        try:
            for name in self.args.faults:
                f = Fault(name, FAULTS[name])
                self.faults.append(f)
                log(f"fault {name}: {f.what}")
                getattr(self, f"fault_{name}")(f)
                time.sleep(SETTLE)
                self.check(f)
        finally:
            self.load.stop.set()
            self.load.resume()
            for w in workers:
                w.join(15)
        return self.report()

    def check(self, f):
        """The checker over everything acknowledged so far, with the load held still."""
        self.load.pause()
        try:
            f.checker = Checker(self.load, self.copy_addrs(), self.sql, (1, 2, 3),
                                self.session_windows, self.during)
            f.checker.run()
        finally:
            self.load.resume()
        bad = {k: n for k, n in f.checker.counts.items() if n}
        log(f"checker after {f.name}: " + (", ".join(f"{k}: {n}" for k, n in bad.items())
                                            or "nothing found"))

    def during(self, t):
        for f in reversed(self.faults):
            if f.inject <= t:
                return f.name if t < (f.full or t + 1) else f"after {f.name}"
        return "start"

    def report(self):
        history = sorted(self.load.history, key=lambda r: r.t1)
        checked = [f for f in self.faults if f.checker]
        failures = [f"after {f.name}: {x}" for f in checked for x in f.checker.failures]
        print("\nper fault (times from the fault's start; window: first..last failed request "
              "before full service):")
        print(f"  {'fault':10s} {'ops':>6s} {'failed':>7s} {'timeouts':>8s} {'window':>14s} "
              f"{'healed at':>10s} {'full service':>13s}")
        for f in self.faults:
            span = [r for r in history if f.inject <= r.t1 < f.full]
            bad = [r for r in span if not r.ok]
            window = (f"{bad[0].t1 - f.inject:.1f}..{bad[-1].t1 - f.inject:.1f} s"
                      if bad else "-")
            print(f"  {f.name:10s} {len(span):6d} {len(bad):7d} "
                  f"{sum(1 for r in span if r.timed_out):8d} {window:>14s} "
                  f"{f.heal - f.inject:9.1f}s {f.full - f.heal:12.1f}s")
            failures += [f"{f.name}: {x}" for x in f.failures]
        print("\nwhat each fault showed:")
        for f in self.faults:
            for what, value in f.facts:
                print(f"  {f.name:10s} {what}: {value}")
        outside = [r for r in history if not r.ok and not any(
            f.inject <= r.t1 < f.full for f in self.faults[1:])]
        if outside:
            failures.append(f"{len(outside)} requests failed outside every fault: " + ", ".join(
                f"{r.kind} {r.status} {r.error}" for r in outside[:5]))
        print("\nfailed requests by kind and answer:")
        kinds = {}
        for r in history:
            if not r.ok:
                key = f"{r.kind} {r.status} {r.error}"[:80]
                kinds[key] = kinds.get(key, 0) + 1
        for key, n in sorted(kinds.items(), key=lambda x: -x[1])[:25]:
            print(f"  {n:5d}  {key}")
        for f in checked:
            print(f"\nthe checker after {f.name} (everything acknowledged until then):")
            for key, n in f.checker.counts.items():
                print(f"  {n:6d}  {key}")
            for note in f.checker.notes:
                print(f"  note: {note}")
        print(f"\n  {len(history)} operations in the history; acknowledged: "
              f"{len(self.load.registered)} registrations, {len(self.load.sessions)} live "
              f"sessions, {len(self.load.revoked)} revocations, "
              f"{len(self.load.announcements)} announcements, "
              f"{len(self.load.downloads)} download replacements")
        if failures:
            print("\nFAILED checks:")
            for x in failures:
                print("  " + x)
        else:
            print("\nall checks held")
        return not failures


FAULTS = {"galera": "one Galera node cut from the other two",
          "redis": "the Redis primary cut from two Sentinels and one replica",
          "copy": "one server copy cut from MariaDB and Redis, not from HAProxy",
          "split": "the network split into two halves",
          "slow": f"{DELAY} ms on the copies' links, then on galera2's only"}


def percentiles(records):
    if not records:
        return "no requests"
    ms = sorted((r.t1 - r.t0) * 1000 for r in records)

    def at(q):
        return ms[min(len(ms) - 1, int(q * len(ms)))]
    return f"p50 {at(0.5):.0f} ms, p99 {at(0.99):.0f} ms, max {ms[-1]:.0f} ms"


def login(addr, username, password):
    r = request(addr, "POST", "/api/auth/login", {"username": username, "password": password})
    if r.status != 200:
        raise RuntimeError(f"login of {username}: {r.status} {r.text()}")
    return r.json()["token"]


def inside(args):
    """The test itself, run on the load's own host."""
    services.raise_open_files()

    def on_signal(signum, _frame):
        raise KeyboardInterrupt(f"signal {signum}")

    signal.signal(signal.SIGTERM, on_signal)
    run = Run(args)
    try:
        return 0 if run.run() else 1
    finally:
        if not args.keep:
            log("stopping the cluster")
            run.cluster.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", default=os.path.join(ROOT, "build", "quarn-api"))
    ap.add_argument("--dir", help="the cluster's folder (default: a fresh one under /tmp)")
    ap.add_argument("--threads", type=int, default=6)
    ap.add_argument("--faults", default=",".join(FAULTS),
                    help=f"which faults, in order (default {','.join(FAULTS)})")
    ap.add_argument("--deadline", type=float, default=780.0, help="the whole test, in seconds")
    ap.add_argument("--keep", action="store_true", help="leave the hosts and cluster running")
    ap.add_argument("--tag", help=argparse.SUPPRESS)
    ap.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    args.faults = [f for f in args.faults.split(",") if f]
    unknown = [f for f in args.faults if f not in FAULTS]
    if unknown:
        ap.error(f"no fault {', '.join(unknown)}")
    args.binary = os.path.abspath(args.binary)
    if args.inside:
        return inside(args)

    reason = namespaces_allowed()
    if reason:
        print(f"SKIPPED: the partition test needs network namespaces on this machine: {reason}",
              flush=True)
        return SKIPPED
    args.tag = f"qp{os.getpid() % 100000}"
    # The Galera nodes run as mysql, who must reach their folder: somewhere under /tmp.
    made = not args.dir
    args.dir = os.path.abspath(args.dir or f"/tmp/quarn-partitions-{args.tag}")
    os.makedirs(args.dir, exist_ok=True)
    os.chmod(args.dir, 0o755)
    net = Network(args.tag, NAMES, os.path.join(args.dir, "net"))
    child = None

    def on_signal(signum, _frame):
        raise KeyboardInterrupt(f"signal {signum}")

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    status = 1
    try:
        net.create()
        log(f"{len(NAMES)} hosts on one bridge, namespaces {args.tag}-*")
        argv = [sys.executable, os.path.abspath(__file__), "--inside", "--tag", args.tag,
                "--dir", args.dir, "--binary", args.binary, "--threads", str(args.threads),
                "--faults", ",".join(args.faults)] + (["--keep"] if args.keep else [])
        child = subprocess.Popen(["ip", "netns", "exec", net.netns["client"], *argv])
        timer = threading.Timer(args.deadline, lambda: child.send_signal(signal.SIGTERM))
        timer.start()
        status = child.wait()
        timer.cancel()
    except KeyboardInterrupt as e:
        log(f"interrupted: {e}")
        if child and child.poll() is None:
            child.send_signal(signal.SIGTERM)
            try:
                child.wait(60)
            except subprocess.TimeoutExpired:
                child.kill()
    finally:
        if not args.keep:
            # Whatever the run left on the hosts ends with them.
            net.remove()
            if made:
                shutil.rmtree(args.dir, ignore_errors=True)
    log(f"partition test: {'PASS' if status == 0 else 'FAIL'}")
    return status


if __name__ == "__main__":
    sys.exit(main())
