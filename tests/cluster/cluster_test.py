#!/usr/bin/env python3
"""Kills members of a local cluster under a mixed load and checks that no acknowledged write is lost.

Starts the local cluster (as scripts/cluster does) in a private folder, drives registrations, logins, announcement writes,
download replacements and guarded reads through HAProxy while one Galera node, the Redis primary
and one server copy are killed with SIGKILL and brought back, then checks what the acknowledged
replies promised against what the cluster holds. A second, short phase points two extra copies at
two different Galera nodes and races replacements of the download information on both.

Exit status 0 when every check held; the figures are printed as a table at the end.
"""

import argparse
import http.client
import json
import os
import random
import re
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "scripts", "lib"))
from quarn_services import cluster as services  # noqa: E402
from quarn_services.members import ApiCopy  # noqa: E402
from quarn_services.ports import PortBook  # noqa: E402
from quarn_services.process import ServiceError, resp_command  # noqa: E402

raise_open_files = services.raise_open_files
REQUEST_TIMEOUT = 5.0

# Error windows that the cluster must stay within after a kill (seconds).
LIMITS = {"galera": 2.0, "redis": 5.0}


def now():
    return time.monotonic()


def log(msg):
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", flush=True)


class Cluster:
    def __init__(self, folder, binary, servers):
        self.dir = folder
        self.binary = binary
        self.servers = servers
        self.env = {}
        self.extra = []  # copies this test started itself
        self.members = self.fresh()
        raise_open_files()

    def fresh(self):
        """The members as the cluster's folder describes them now."""
        settings = dict(os.environ, CLUSTER_SERVERS=str(self.servers), QUARN_BINARY=self.binary)
        return services.Cluster(self.dir, settings, root=ROOT)

    def start(self):
        self.members.stop(purge=True)
        t0 = now()
        self.members = self.fresh()
        self.members.start(out=log)
        with open(os.path.join(self.dir, "env")) as f:
            for line in f:
                k, _, v = line.strip().partition("=")
                if k:
                    self.env[k] = v
        return now() - t0

    def stop(self):
        for copy in self.extra:
            copy.kill()
        self.members.stop()

    def kill_node(self, name):
        log(self.members.kill_node(name))

    def restart_node(self, name):
        if not self.members.restart_node(name):
            raise RuntimeError(f"{name} did not come back in HAProxy")

    def haproxy_admin(self, command):
        """One command on HAProxy's admin socket; its answer, or the error."""
        try:
            with socket.socket(socket.AF_UNIX) as s:
                s.settimeout(3)
                s.connect(os.path.join(self.dir, "haproxy", "admin.sock"))
                s.sendall(command.encode() + b"\n")
                out = b""
                while chunk := s.recv(65536):
                    out += chunk
                return out.decode(errors="replace")
        except OSError as e:
            return f"({e})"

    def port(self, key):
        return int(self.env[key])

    def sql(self, node, statement):
        p = subprocess.run(["mariadb", "--no-defaults", f"--socket={self.env[f'GALERA{node}_SOCKET']}",
                            "-uroot", "-N", "-B", "--connect-timeout=3", "-e", statement],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=30)
        if p.returncode != 0:
            raise RuntimeError(f"mariadb on galera{node}: {p.stderr.strip()}")
        return p.stdout.strip()

    def redis_primary(self):
        """The member (redisN) the Sentinels name as primary."""
        for i in (1, 2, 3):
            try:
                reply = resp_command(self.port(f"SENTINEL{i}_PORT"),
                                     ["SENTINEL", "get-master-addr-by-name", self.env["REDIS_MASTER_NAME"]])
            except OSError:
                continue
            if isinstance(reply, list) and len(reply) == 2:
                for j in (1, 2, 3):
                    if str(self.port(f"REDIS{j}_PORT")) == reply[1]:
                        return f"redis{j}", f"{reply[0]}:{reply[1]}"
        raise RuntimeError("no Sentinel names a primary")


class Reply:
    def __init__(self, status, body, error=None, timed_out=False, headers=None):
        self.status = status
        self.body = body
        self.headers = headers or {}
        self.error = error
        self.timed_out = timed_out

    def json(self):
        return json.loads(self.body)

    def text(self):
        """What went wrong, readably: the transport error, the server's JSON error text, or the
        heading of HAProxy's own page."""
        if self.error:
            return self.error
        try:
            return str(json.loads(self.body).get("error"))
        except (ValueError, AttributeError):
            body = self.body.decode(errors="replace")
            m = re.search(r"<h1>(.*?)</h1>", body)
            return ("haproxy: " + m.group(1)) if m else body[:60]


def request(port, method, path, body=None, token=None, timeout=REQUEST_TIMEOUT, headers=None):
    """One request on a fresh connection, so that a killed peer costs only this request."""
    headers = dict(headers or {})
    data = None
    if body is not None:
        data = json.dumps(body).encode()
        headers["Content-Type"] = "application/json"
    if token:
        headers["Authorization"] = "Bearer " + token
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, body=data, headers=headers)
        r = conn.getresponse()
        # HTTPMessage: names looked up in any letter case, as HAProxy passes them in lower case.
        return Reply(r.status, r.read(), headers=r.headers)
    except socket.timeout as e:
        return Reply(None, b"", f"timeout: {e}", timed_out=True)
    except (OSError, http.client.HTTPException) as e:
        return Reply(None, b"", f"{type(e).__name__}: {e}")
    finally:
        conn.close()


def login(port, username, password):
    r = request(port, "POST", "/api/auth/login", {"username": username, "password": password})
    if r.status != 200:
        raise RuntimeError(f"login of {username} failed: {r.status} {r.text()}")
    return r.json()["token"]


# --- the mixed load ------------------------------------------------------------------------------

class Record:
    """One request of the load: when it ran, what it was, how it ended."""

    __slots__ = ("op", "t0", "t1", "status", "ok", "timed_out", "error")

    def __init__(self, op, t0, t1, reply, ok):
        self.op = op
        self.t0 = t0
        self.t1 = t1
        self.status = reply.status
        self.ok = ok
        self.timed_out = reply.timed_out
        self.error = None if ok else reply.text()


class Load:
    # Operation weights: writes dominate, since they are what a kill can lose.
    OPS = [("register", 3), ("login", 2), ("announce_create", 2), ("announce_edit", 3),
           ("download_put", 3), ("users_get", 2)]

    def __init__(self, port, admin_token, tag, threads):
        self.port = port
        self.admin = admin_token
        self.tag = tag
        self.threads = threads
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.records = []
        # What acknowledged replies promised.
        self.registered = {}  # username -> password
        self.register_failed = {}  # username -> the answer's status (None: no answer)
        self.logins = []  # (username, token, ack time)
        self.announcements = {}  # id -> state dict
        self.downloads = []  # (fields, reply record, t0, t1)
        self.download_failed = []  # fields of replacements that got no acknowledgement

    def run(self):
        workers = [threading.Thread(target=self.worker, args=(i,), daemon=True) for i in range(self.threads)]
        for w in workers:
            w.start()
        return workers

    def worker(self, index):
        rng = random.Random(index)
        names, weights = zip(*self.OPS)
        mine_registered = []  # usernames of this thread not yet logged in
        mine_announcements = []  # ids of this thread's announcements
        n = 0
        while not self.stop.is_set():
            n += 1
            op = rng.choices(names, weights)[0]
            if op == "login" and not mine_registered:
                op = "register"
            if op == "announce_edit" and not mine_announcements:
                op = "announce_create"
            t0 = now()
            if op == "register":
                user = f"{self.tag}u{index}n{n}"
                pw = f"pw-{user}"
                r = request(self.port, "POST", "/api/auth/register", {"username": user, "password": pw})
                ok = r.status == 201
                with self.lock:
                    if ok:
                        self.registered[user] = pw
                    else:
                        self.register_failed[user] = r.status
                if ok:
                    mine_registered.append(user)
            elif op == "login":
                # Each account logs in once: a later login would replace its session and make
                # the earlier token's loss indistinguishable from a lost write.
                user = mine_registered.pop(0)
                with self.lock:
                    pw = self.registered[user]
                r = request(self.port, "POST", "/api/auth/login", {"username": user, "password": pw})
                ok = r.status == 200
                if ok:
                    with self.lock:
                        self.logins.append((user, r.json()["token"], now()))
            elif op == "announce_create":
                title = f"{self.tag}a{index}n{n}"
                content = f"content of {title}"
                r = request(self.port, "POST", "/api/announcements", {"title": title, "content": content},
                            token=self.admin)
                ok = r.status == 201
                if ok:
                    aid = r.json()["id"]
                    with self.lock:
                        self.announcements[aid] = {"tag": title, "title": title, "content": content,
                                                   "maybe": [], "edits": 0}
                    mine_announcements.append(aid)
            elif op == "announce_edit":
                aid = rng.choice(mine_announcements)
                with self.lock:
                    a = self.announcements[aid]
                    a["edits"] += 1
                    title = f"{a['tag']} e{a['edits']}"
                content = f"content of {title}"
                r = request(self.port, "PUT", f"/api/announcements/{aid}", {"title": title, "content": content},
                            token=self.admin)
                ok = r.status == 200
                with self.lock:
                    if ok:
                        a["title"], a["content"], a["maybe"] = title, content, []
                    else:
                        # Applied or not, nobody told the client: either outcome is allowed.
                        a["maybe"].append((title, content))
            elif op == "download_put":
                fields = {"url": f"https://dl.example/{self.tag}/{index}/{n}", "version": f"{self.tag}v{index}.{n}",
                          "fileName": f"quarn-{index}-{n}.tar.gz", "fileSize": str(1000 + n)}
                r = request(self.port, "PUT", "/api/download/info", fields, token=self.admin)
                ok = r.status == 200
                with self.lock:
                    if ok:
                        self.downloads.append((fields, r.json(), t0, now()))
                    else:
                        self.download_failed.append(fields)
            else:
                r = request(self.port, "GET", "/api/users", token=self.admin)
                ok = r.status == 200
            with self.lock:
                self.records.append(Record(op, t0, now(), r, ok))
            if not ok:
                # A refusal comes back at once; without a pause the client would only spin.
                time.sleep(0.05)


# --- the run -------------------------------------------------------------------------------------

class Event:
    def __init__(self, kind, member):
        self.kind = kind
        self.member = member
        self.kill = None
        self.back_start = None
        self.back_done = None


def wait_serving(port, deadline):
    while now() < deadline:
        r = request(port, "GET", "/api/announcements", timeout=2)
        if r.status == 200:
            return
        time.sleep(0.2)
    raise RuntimeError(f"nothing serves on port {port}")


def kill_and_restore(cluster, event, down_for, results):
    event.kill = now()
    log(f"kill -9 {event.member}")
    cluster.kill_node(event.member)
    time.sleep(down_for)
    event.back_start = now()
    log(f"restart {event.member}")
    try:
        cluster.restart_node(event.member)
    except Exception as e:  # noqa: BLE001 - reported with the results
        results.append(f"restart of {event.member} failed: {e}")
    event.back_done = now()
    log(f"{event.member} back after {event.back_done - event.back_start:.1f} s")


def windows(records, start, end):
    """The failures among the requests that ended in [start, end): how many, and the end of the
    first and of the last one in seconds from start (0 when none failed). The last is the error
    window."""
    failed = [r.t1 - start for r in records if not r.ok and start <= r.t1 < end]
    if not failed:
        return 0, 0.0, 0.0
    return len(failed), min(failed), max(failed)


def reachable_dir(wanted):
    """`wanted`, or a folder under the system's temporary one when some folder above `wanted`
    may not be entered by others: run as root, the Galera nodes run as mysql, who must reach their
    data (a clone in /root, say, is closed to it)."""
    parent = os.path.dirname(wanted)
    while parent and parent != os.path.dirname(parent):
        if os.path.isdir(parent) and not os.stat(parent).st_mode & stat.S_IXOTH:
            fallback = os.path.join(tempfile.gettempdir(), "quarn-cluster-test")
            log(f"{parent} is closed to other users; the cluster goes to {fallback}")
            return fallback
        parent = os.path.dirname(parent)
    return wanted


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", default=os.path.join(ROOT, "build", "quarn-api"))
    ap.add_argument("--dir", default=os.path.join(ROOT, "build", "cluster-test"))
    ap.add_argument("--threads", type=int, default=4)
    # Longer than every limit, so that a window is never cut short by the member's return.
    ap.add_argument("--down", type=float, default=6.0, help="seconds a killed member stays down")
    ap.add_argument("--settle", type=float, default=4.0, help="seconds of load between the phases")
    ap.add_argument("--rounds", type=int, default=10, help="rounds of the two-node replacement race")
    ap.add_argument("--deadline", type=float, default=840.0, help="the whole test, in seconds")
    ap.add_argument("--keep", action="store_true", help="leave the cluster running at the end")
    args = ap.parse_args()

    cluster = Cluster(reachable_dir(os.path.abspath(args.dir)), os.path.abspath(args.binary), 2)
    started = now()
    stopping = threading.Lock()

    def stop_cluster():
        if stopping.acquire(blocking=False) and not args.keep:
            log("stopping the cluster")
            cluster.stop()

    # Every member runs in its own session, so none dies with this process: a timeout or a signal
    # must stop the cluster too.
    def watchdog():
        time.sleep(args.deadline)
        log(f"deadline of {args.deadline:.0f} s reached")
        stop_cluster()
        os._exit(3)

    threading.Thread(target=watchdog, daemon=True).start()

    def on_signal(signum, _frame):
        raise KeyboardInterrupt(f"signal {signum}")

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    try:
        ok = run(cluster, args)
    except KeyboardInterrupt as e:
        log(f"interrupted: {e}")
        ok = False
    except Exception as e:  # noqa: BLE001 - any error ends the test as a failure, after the stop
        log(f"error: {type(e).__name__}: {e}")
        ok = False
    finally:
        stop_cluster()
    log(f"total run time {now() - started:.0f} s: {'PASS' if ok else 'FAIL'}")
    return 0 if ok else 1


def run(cluster, args):
    log(f"starting the cluster in {cluster.dir}")
    start_time = cluster.start()
    log(f"cluster started in {start_time:.0f} s")
    http_port = cluster.port("HAPROXY_HTTP_PORT")
    wait_serving(http_port, now() + 60)
    admin_user, admin_pw = cluster.env["ADMIN_USERNAME"], cluster.env["ADMIN_PASSWORD"]
    admin = login(http_port, admin_user, admin_pw)
    tag = "t%x" % (int(time.time()) % 0xFFFFFF)

    failures = []
    notes = []
    load = Load(http_port, admin, tag, args.threads)
    t_load = now()
    workers = load.run()
    events = []
    try:
        time.sleep(args.settle)
        redis_member = None
        for kind, member in (("galera", "galera2"), ("redis", None), ("server", "server1")):
            if kind == "redis":
                member, addr = cluster.redis_primary()
                redis_member = member
                log(f"Redis primary is {member} at {addr}")
            ev = Event(kind, member)
            events.append(ev)
            kill_and_restore(cluster, ev, args.down, failures)
            time.sleep(args.settle)
        if redis_member:
            member, addr = cluster.redis_primary()
            notes.append(f"Redis primary after the failover: {member} ({addr})")
    finally:
        load.stop.set()
        for w in workers:
            w.join(REQUEST_TIMEOUT + 5)
    t_end = now()
    log(f"load ran {t_end - t_load:.0f} s, {len(load.records)} requests")

    # Error windows: a kill's failures are those that ended between the kill and the start of the
    # restart; the restart's are those after it, up to the next kill.
    figures = []
    records = sorted(load.records, key=lambda r: r.t1)
    bounds = [e.kill for e in events[1:]] + [t_end + 1]
    before = [r for r in records if r.t1 < events[0].kill and not r.ok]
    for e, nxt in zip(events, bounds):
        n_kill, first_kill, w_kill = windows(records, e.kill, e.back_start)
        n_back, _, w_back = windows(records, e.back_start, nxt)
        figures.append((e, n_kill, first_kill, w_kill, n_back, w_back))
        limit = LIMITS.get(e.kind)
        if limit is not None and w_kill >= limit:
            failures.append(f"error window after the {e.kind} kill ({e.member}) is {w_kill:.2f} s, "
                            f"not under {limit:.0f} s")
    if before:
        failures.append(f"{len(before)} requests failed before any kill: "
                        + ", ".join(f"{r.op} {r.status} {r.error}" for r in before[:5]))
    timeouts = [r for r in records if r.timed_out]
    hung = [r for r in records if r.t1 - r.t0 > REQUEST_TIMEOUT + 1]
    if timeouts:
        failures.append(f"{len(timeouts)} requests timed out after {REQUEST_TIMEOUT:.0f} s")
    if hung:
        failures.append(f"{len(hung)} requests outlived their timeout")

    # Let the members that came back settle before the checks read from them.
    wait_serving(http_port, now() + 30)
    for i in range(1, cluster.servers + 1):
        wait_serving(cluster.port(f"SERVER{i}_PORT"), now() + 30)

    if any(r.status == 502 for r in records):
        # A 502 is HAProxy's word for an answer it could not use; it keeps the last such exchange.
        errors = cluster.haproxy_admin("show errors").strip().splitlines()
        notes.append("HAProxy's last refused exchanges (show errors):\n    " + "\n    ".join(errors[:30]))
        # Which copy the bad answers came from: the error and abort counters of each backend server.
        stat = cluster.haproxy_admin("show stat").splitlines()
        if stat and stat[0].startswith("# "):
            cols = stat[0][2:].split(",")
            want = ("eresp", "econ", "srv_abrt", "cli_abrt", "wretr", "wredis", "chkfail", "chkdown",
                    "downtime")
            for line in stat[1:]:
                row = dict(zip(cols, line.split(",")))
                if row.get("svname", "").startswith(("server", "galera")):
                    notes.append(f"HAProxy counters of {row['svname']}: "
                                 + ", ".join(f"{k}={row.get(k, '?')}" for k in want))

    counts = check_state(cluster, admin, load, events, failures, notes)
    counts["requests"] = len(records)
    counts["failed requests"] = sum(1 for r in records if not r.ok)
    counts["timeouts"] = len(timeouts)

    race = two_node_race(cluster, admin, tag, args.rounds, failures, notes)
    limits_across_copies(cluster, http_port, tag, failures)

    print_summary(start_time, t_end - t_load, figures, counts, race, notes, failures, records, events)
    return not failures


def check_state(cluster, admin, load, events, failures, notes):
    # The administrator's token is the one the load used: its session was made before any kill and
    # must have outlived all of them.
    http_port = cluster.port("HAPROXY_HTTP_PORT")

    # Registrations: each acknowledged name exactly once.
    r = request(http_port, "GET", "/api/users", token=admin)
    if r.status != 200:
        failures.append(f"GET /api/users after the load: {r.status} {r.text()}")
        return {}
    users = r.json()
    names = [u["username"] for u in users]
    if len(names) != len(set(names)):
        failures.append("the account list holds a user name twice")
    seen = {}
    for n in names:
        seen[n] = seen.get(n, 0) + 1
    missing = [u for u in load.registered if seen.get(u, 0) != 1]
    if missing:
        failures.append(f"{len(missing)} acknowledged registrations are not listed exactly once: {missing[:5]}")
    # A registration the client was told failed may still have been done: the answer was lost on
    # its way back, or a balancer sent the request again and the second try found the name taken.
    done_anyway = [f"{u} ({st})" for u, st in load.register_failed.items() if seen.get(u, 0)]
    if done_anyway:
        notes.append(f"{len(done_anyway)} registrations answered as failed exist anyway: {', '.join(done_anyway[:5])}")

    # Logins: the last login of each account should still be its live session. A user's token on
    # an admin route answers 403 while its session lives and 401 once it is gone.
    redis_kill = next((e for e in events if e.kind == "redis"), None)
    lost = []
    for user, token, acked in load.logins:
        rr = request(http_port, "GET", "/api/users", token=token)
        if rr.status == 403:
            continue
        lost.append((user, acked, rr.status))
    excused = []
    if redis_kill:
        # Replication to the replicas is asynchronous, and a login reports success even when the
        # session store refused the write: logins acknowledged around the failover may be lost.
        lo, hi = redis_kill.kill - 1.0, redis_kill.back_start
        excused = [x for x in lost if lo <= x[1] <= hi]
    for user, acked, status in excused:
        rel = acked - redis_kill.kill
        notes.append(f"session of {user} lost (login acknowledged {rel:+.2f} s from the Redis kill; answer {status})")
    unexcused = [x for x in lost if x not in excused]
    if unexcused:
        failures.append(f"{len(unexcused)} acknowledged logins lost their session away from the Redis kill: "
                        + ", ".join(f"{u} ({s})" for u, _, s in unexcused[:5]))

    # Announcements: each acknowledged create exactly once, with its last acknowledged edit (or a
    # later edit that got no answer).
    r = request(http_port, "GET", "/api/announcements")
    if r.status != 200:
        failures.append(f"GET /api/announcements after the load: {r.status}")
        return {}
    listed = r.json()
    by_tag = {}
    for a in listed:
        by_tag.setdefault(a["title"].split(" ")[0], []).append(a)
    bad_ann = []
    for aid, want in load.announcements.items():
        got = by_tag.get(want["tag"], [])
        if len(got) != 1 or got[0]["id"] != aid:
            bad_ann.append(f"{want['tag']}: {len(got)} listed")
            continue
        allowed = [(want["title"], want["content"])] + want["maybe"]
        if (got[0]["title"], got[0]["content"]) not in allowed:
            bad_ann.append(f"{want['tag']}: holds {got[0]['title']!r}, last acknowledged {want['title']!r}")
    if bad_ann:
        failures.append(f"{len(bad_ann)} announcements differ from what was acknowledged: {bad_ann[:5]}")

    # The download record: the same on every copy, read from each copy's own port, and one that a
    # replacement wrote.
    bodies = []
    for i in range(1, cluster.servers + 1):
        rr = request(cluster.port(f"SERVER{i}_PORT"), "GET", "/api/download/info")
        bodies.append((i, rr.status, rr.body))
    if any(b[1] != 200 for b in bodies) or len({b[2] for b in bodies}) != 1:
        failures.append("the copies read different download records: "
                        + "; ".join(f"server{i}: {s} {b[:160]!r}" for i, s, b in bodies))
    elif load.downloads:
        current = json.loads(bodies[0][2])
        keys = ("url", "version", "fileName", "fileSize")
        fields = {k: current[k] for k in keys}
        acked = [d for d in load.downloads if d[0] == fields]
        if acked:
            # A replacement acknowledged before another one was sent must have been overwritten.
            mine = acked[0]
            later = [d for d in load.downloads if d[2] > mine[3]]
            if later:
                failures.append(f"the download record {fields['version']} should have been replaced by "
                                f"{len(later)} later acknowledged replacements")
            if mine[1]["id"] != current["id"]:
                failures.append(f"the download record has id {current['id']}, its replacement answered "
                                f"{mine[1]['id']}")
        elif fields in load.download_failed:
            notes.append(f"the download record {fields['version']} came from a replacement that got no answer")
        else:
            failures.append(f"the download record {fields} was never written by this test")
    live = cluster.sql(1, "SELECT COUNT(*) FROM quarn.infos WHERE deleted_at IS NULL")
    if live != "1":
        failures.append(f"{live} live rows in infos after the load")

    return {"registrations acked": len(load.registered), "logins acked": len(load.logins),
            "sessions lost": len(lost), "announcements acked": len(load.announcements),
            "announcement edits acked": sum(1 for r in load.records if r.op == "announce_edit" and r.ok),
            "download replacements acked": len(load.downloads)}


# --- two copies on two Galera nodes --------------------------------------------------------------

def start_pinned_copy(cluster, node, index):
    """A copy of the server of its own whose database is one Galera node, not HAProxy."""
    book = PortBook()
    port, metrics = book.fresh(), book.fresh()
    _, primary = cluster.redis_primary()
    env = dict(os.environ)
    for k in ("JWT_SECRET", "ADMIN_USERNAME", "ADMIN_PASSWORD", "DB_USER", "DB_PASSWORD", "DB_NAME",
              "REDIS_SENTINELS", "REDIS_MASTER_NAME"):
        env[k] = cluster.env[k]
    env.update(APP_PORT=str(port), METRICS_ADDR=f"127.0.0.1:{metrics}", DB_HOST="127.0.0.1",
               DB_PORT=cluster.env[f"GALERA{node}_PORT"], REDIS_ADDR=primary)
    copy = ApiCopy(os.path.join(cluster.dir, f"pinned{index}"), cluster.binary, env, port, metrics)
    cluster.extra.append(copy)
    try:
        copy.start(60)
    except ServiceError as e:
        raise RuntimeError(f"the copy on galera{node} did not become ready: {e}") from e
    return port


def two_node_race(cluster, admin, tag, rounds, failures, notes):
    ports = [start_pinned_copy(cluster, 1, 1), start_pinned_copy(cluster, 2, 2)]
    log(f"two copies of this test's own, on galera1 and on galera2 directly, not through HAProxy "
        f"(ports {ports[0]}, {ports[1]}): {rounds} rounds of concurrent replacements")
    per_copy = 2
    stats = {"rounds": rounds, "replacements acked": 0, "replacements failed": 0, "first-insert rounds": 0,
             "stale reads": 0}
    for rnd in range(rounds):
        # Every other round starts with no row, so that the copies race to insert the first one.
        if rnd % 2 == 0:
            cluster.sql(1, "DELETE FROM quarn.infos")
            stats["first-insert rounds"] += 1
        barrier = threading.Barrier(len(ports) * per_copy)
        acked = []
        lock = threading.Lock()

        def put(port, k):
            fields = {"url": f"https://dl.example/{tag}/race/{rnd}/{k}", "version": f"{tag}r{rnd}.{k}",
                      "fileName": f"race-{k}.bin", "fileSize": str(k)}
            barrier.wait()
            r = request(port, "PUT", "/api/download/info", fields, token=admin)
            with lock:
                if r.status == 200:
                    acked.append(r.json())
                else:
                    stats["replacements failed"] += 1
                    notes.append(f"race round {rnd}: PUT answered {r.status} {r.text()}")

        threads = [threading.Thread(target=put, args=(p, i * per_copy + j))
                   for i, p in enumerate(ports) for j in range(per_copy)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(REQUEST_TIMEOUT + 5)
        stats["replacements acked"] += len(acked)
        reads = [request(p, "GET", "/api/download/info") for p in ports]
        if len({r.body for r in reads}) != 1:
            # Galera applies a writeset on the other nodes a moment after the commit; a copy on
            # another node may read the row before it. Counted, then read again.
            stats["stale reads"] += 1
            time.sleep(0.5)
            reads = [request(p, "GET", "/api/download/info") for p in ports]
        if any(r.status != 200 for r in reads) or len({r.body for r in reads}) != 1:
            failures.append(f"race round {rnd}: the copies read " + " / ".join(
                f"{r.status} {r.body[:160].decode(errors='replace')}" for r in reads))
            continue
        current = reads[0].json()
        if not any(a == current for a in acked):
            failures.append(f"race round {rnd}: the record read ({current.get('version')}) equals no "
                            f"acknowledged reply ({[a.get('version') for a in acked]})")
        live = cluster.sql(2, "SELECT COUNT(*) FROM quarn.infos WHERE deleted_at IS NULL")
        if live != "1":
            failures.append(f"race round {rnd}: {live} live rows in infos")
    sessions_across_copies(ports, admin, tag, failures)
    return stats


def sessions_across_copies(ports, admin, tag, failures):
    """A token issued by one copy works on the other; a logout, a role change or a deletion
    through one copy ends the session on the other. A user's token on the admin-only list reads
    403 while its session lives and 401 once it is gone."""
    a, b = ports
    name = f"{tag}sess"
    steps = []

    def expect(what, reply, status):
        steps.append(what)
        if reply.status != status:
            failures.append(f"sessions across copies: {what}: {reply.status} {reply.text()[:120]}, "
                            f"not {status}")

    expect("register", request(a, "POST", "/api/auth/register",
                               {"username": name, "password": "secret-pw"}), 201)
    users = request(a, "GET", "/api/users", token=admin)
    ids = [u["id"] for u in users.json() if u["username"] == name] if users.status == 200 else []
    if len(ids) != 1:
        failures.append(f"sessions across copies: {name} listed {len(ids)} times")
        return
    token = login(a, name, "secret-pw")
    expect("a token from copy 1 on copy 2", request(b, "GET", "/api/users", token=token), 403)
    expect("logout on copy 2", request(b, "POST", "/api/auth/logout", token=token), 200)
    expect("that token on copy 1 after the logout", request(a, "GET", "/api/users", token=token), 401)
    token = login(a, name, "secret-pw")
    expect("role change on copy 2", request(b, "PATCH", f"/api/users/{ids[0]}/role", {"role": "admin"},
                                            token=admin), 200)
    expect("the token on copy 1 after the role change", request(a, "GET", "/api/users", token=token), 401)
    token = login(b, name, "secret-pw")
    expect("deletion on copy 1", request(a, "DELETE", f"/api/users/{ids[0]}", token=admin), 204)
    expect("the token on copy 2 after the deletion", request(b, "GET", "/api/users", token=token), 401)
    log(f"sessions across copies: {len(steps)} steps checked")


def limits_across_copies(cluster, http_port, tag, failures):
    """Twenty failed logins from one client, spread over both copies and sent to each directly
    with the client in X-Forwarded-For as HAProxy sets it, use up that client's limit on both:
    the next attempt gets 429 with Retry-After on either copy and through HAProxy, a right
    password too, while another client still logs in."""
    copies = [cluster.port("SERVER1_PORT"), cluster.port("SERVER2_PORT")]
    client = {"X-Forwarded-For": "198.51.100.77"}

    def attempt(port, name, password, headers=client):
        return request(port, "POST", "/api/auth/login", {"username": name, "password": password},
                       headers=headers)

    for i in range(20):
        r = attempt(copies[i % 2], f"{tag}ghost{i}", "wrong-pw")
        if r.status != 401:
            failures.append(f"limits across copies: failure {i + 1} answered {r.status} {r.text()[:80]}")
            return
    admin_user, admin_pw = cluster.env["ADMIN_USERNAME"], cluster.env["ADMIN_PASSWORD"]
    before = len(failures)
    for where, port in (("copy 1", copies[0]), ("copy 2", copies[1]), ("HAProxy", http_port)):
        r = attempt(port, admin_user, admin_pw)
        retry = r.headers.get("Retry-After")
        if r.status != 429 or not retry:
            failures.append(f"limits across copies: the 21st attempt on {where} answered {r.status} "
                            f"(Retry-After {retry}), not 429")
    other = attempt(http_port, admin_user, admin_pw, {"X-Forwarded-For": "198.51.100.78"})
    if other.status != 200:
        failures.append(f"limits across copies: another client answered {other.status}, not 200")
    if len(failures) == before:
        log("limits across copies: the 21st attempt was refused on both copies and through HAProxy")


def print_summary(start_time, load_time, figures, counts, race, notes, failures, records, events):
    print()
    print("failed requests by kind and answer:")
    kinds = {}
    for r in records:
        if not r.ok:
            key = (r.op, f"{r.status} {r.error or ''}"[:70])
            kinds[key] = kinds.get(key, 0) + 1
    for (op, what), n in sorted(kinds.items(), key=lambda x: -x[1]):
        print(f"  {n:5d}  {op:16s} {what}")
    print("failures around each kill (kill: while the member was down; back: after its restart began;"
          " times from the kill):")
    for e, nxt in zip(events, [x.kill for x in events[1:]] + [float("inf")]):
        for label, lo, hi in (("kill", e.kill, e.back_start), ("back", e.back_start, nxt)):
            seg = {}  # kind of failure -> [count, first end, last end], in seconds from the kill
            for r in records:
                if not r.ok and lo <= r.t1 < hi:
                    k = f"{r.op} {r.status} {r.error}"[:60]
                    c = seg.setdefault(k, [0, r.t1 - e.kill, 0.0])
                    c[0] += 1
                    c[2] = r.t1 - e.kill
            for k, (n, first, last) in sorted(seg.items(), key=lambda x: x[1][1]):
                print(f"  {e.member:8s} {label}  {n:4d}x  {first:5.2f}..{last:5.2f}s  {k}")
    if notes:
        print("notes:")
        for n in notes:
            print("  " + n)
    print()
    # window: from the kill to the end of the last request that failed while the member was down;
    # back: the same for the requests that failed after its restart began, until the next kill.
    print(f"{'kill':16s} {'down':>6s} {'back in':>8s} {'failed':>7s} {'first':>7s} {'window':>7s} "
          f"{'limit':>6s} {'failed':>7s} {'window':>7s}")
    print(f"{'':16s} {'':>6s} {'':>8s} {'':>7s} {'fail':>7s} {'':>7s} {'':>6s} {'(back)':>7s} {'(back)':>7s}")
    for e, n_kill, first_kill, w_kill, n_back, w_back in figures:
        limit = LIMITS.get(e.kind)
        print(f"{e.kind + ' ' + e.member:16s} {e.back_start - e.kill:5.1f}s {e.back_done - e.back_start:7.1f}s "
              f"{n_kill:7d} {first_kill:6.2f}s {w_kill:6.2f}s {(f'{limit:.0f}s' if limit else '-'):>6s} "
              f"{n_back:7d} {w_back:6.2f}s")
    print()
    for k, v in [("cluster start", f"{start_time:.0f} s"), ("load", f"{load_time:.0f} s")] + \
            list(counts.items()) + [(f"race: {k}", v) for k, v in race.items()]:
        print(f"  {k:32s} {v}")
    print()
    if failures:
        print("FAILED checks:")
        for f in failures:
            print("  " + f)
    else:
        print("all checks held")


if __name__ == "__main__":
    sys.exit(main())
