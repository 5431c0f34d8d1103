"""The mixed load of the partition test, which records every operation it sends (start, end,
answer), and the checker that holds what the acknowledged answers promised against what the
databases hold once the faults are healed."""

import base64
import http.client
import json
import random
import socket
import threading
import time

REQUEST_TIMEOUT = 10.0


def now():
    return time.monotonic()


class Reply:
    def __init__(self, status, body, error=None):
        self.status = status
        self.body = body
        self.error = error

    @property
    def timed_out(self):
        return bool(self.error) and self.error.startswith("timeout")

    def json(self):
        return json.loads(self.body)

    def text(self):
        if self.error:
            return self.error
        try:
            return str(json.loads(self.body).get("error"))
        except (ValueError, AttributeError):
            return self.body[:60].decode(errors="replace")


def request(addr, method, path, body=None, token=None, timeout=REQUEST_TIMEOUT):
    """One request on a fresh connection to addr (host, port)."""
    headers = {}
    data = None
    if body is not None:
        data = json.dumps(body).encode()
        headers["Content-Type"] = "application/json"
    if token:
        headers["Authorization"] = "Bearer " + token
    conn = http.client.HTTPConnection(*addr, timeout=timeout)
    try:
        conn.request(method, path, body=data, headers=headers)
        r = conn.getresponse()
        return Reply(r.status, r.read())
    except socket.timeout as e:
        return Reply(None, b"", f"timeout: {e}")
    except (OSError, http.client.HTTPException) as e:
        return Reply(None, b"", f"{type(e).__name__}: {e}")
    finally:
        conn.close()


def token_user_id(token):
    """The account id a token of this server names (its claim user_id)."""
    payload = token.split(".")[1]
    return json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))["user_id"]


class Op:
    """One operation of the history."""

    __slots__ = ("kind", "t0", "t1", "status", "ok", "error", "subject")

    def __init__(self, kind, t0, reply, ok, subject=""):
        self.kind = kind
        self.t0 = t0
        self.t1 = now()
        self.status = reply.status
        self.ok = ok
        self.error = None if ok else reply.text()
        self.subject = subject

    @property
    def timed_out(self):
        return self.error is not None and self.error.startswith("timeout")


class Load:
    """Threads of logins, guarded reads, announcement creates, edits and deletes, replacements of
    the download record, and revocations (a role change or a deletion of an account that holds a
    session), all through `addr`."""

    OPS = [("register", 3), ("login", 3), ("guarded_read", 3), ("announce_create", 2),
           ("announce_edit", 3), ("announce_delete", 1), ("download_put", 2), ("revoke", 1)]

    def __init__(self, addr, admin_token, tag, threads):
        self.addr = addr
        self.admin = admin_token
        self.tag = tag
        self.threads = threads
        self.stop = threading.Event()
        self.lock = threading.Lock()
        # Cleared while the checker reads, which must not race with writes under way.
        self.running = threading.Event()
        self.running.set()
        self.idle = threading.Condition(self.lock)
        self.in_flight = 0
        self.history = []
        self.registered = {}  # name -> password, acknowledged
        self.register_failed = {}  # name -> status of the answer (None: none came)
        self.sessions = []  # (name, token, ack time): acknowledged logins not revoked by the load
        self.revoked = []  # (name, token, how, ack time): revocations that were acknowledged
        self.maybe_deleted = set()  # accounts whose deletion got no acknowledgement
        # id -> {"tag", "title", "content", "maybe", "late", "deleted", "maybe_deleted"}: "maybe"
        # holds the edits since the last acknowledged one that got no answer, "late" those before
        # it that got none either: a request the client gave up on may still be done later.
        self.announcements = {}
        self.downloads = []  # (fields, answer, t0, t1) of acknowledged replacements
        self.download_failed = []  # fields of replacements without an acknowledgement

    def start(self):
        workers = [threading.Thread(target=self.worker, args=(i,), daemon=True)
                   for i in range(self.threads)]
        for w in workers:
            w.start()
        return workers

    def record(self, op):
        with self.lock:
            self.history.append(op)

    def worker(self, index):
        rng = random.Random(index)
        names, weights = zip(*self.OPS)
        fresh = []  # accounts of this thread with no login yet
        mine = []  # announcements of this thread, not deleted
        logged = []  # (name, token) of this thread's sessions
        n = 0
        while not self.stop.is_set():
            with self.lock:
                go = self.running.is_set()
                self.in_flight += go
            if not go:
                self.running.wait(1)
                continue
            try:
                n += 1
                self.one(index, n, rng, names, weights, fresh, mine, logged)
            finally:
                with self.lock:
                    self.in_flight -= 1
                    self.idle.notify_all()

    def pause(self):
        """Returns once no operation is under way; none starts until resume()."""
        with self.lock:
            self.running.clear()
            self.idle.wait_for(lambda: self.in_flight == 0, 30)

    def resume(self):
        self.running.set()

    def one(self, index, n, rng, names, weights, fresh, mine, logged):
        kind = rng.choices(names, weights)[0]
        if kind == "login" and not fresh:
            kind = "register"
        if kind in ("announce_edit", "announce_delete") and not mine:
            kind = "announce_create"
        if kind == "revoke" and not logged:
            kind = "guarded_read"
        ok = getattr(self, kind)(index, n, rng, fresh, mine, logged)
        if not ok:
            # A refusal comes back at once; without a pause the client would only spin.
            time.sleep(0.05)

    def register(self, index, n, rng, fresh, mine, logged):
        name = f"{self.tag}u{index}n{n}"
        t0 = now()
        r = request(self.addr, "POST", "/api/auth/register",
                    {"username": name, "password": f"pw-{name}"})
        ok = r.status == 201
        with self.lock:
            if ok:
                self.registered[name] = f"pw-{name}"
            else:
                self.register_failed[name] = r.status
        if ok:
            fresh.append(name)
        self.record(Op("register", t0, r, ok, name))
        return ok

    def login(self, index, n, rng, fresh, mine, logged):
        # Each account logs in once: a second login replaces its session, and the first token's
        # loss could not be told from a lost write.
        name = fresh.pop(0)
        t0 = now()
        r = request(self.addr, "POST", "/api/auth/login",
                    {"username": name, "password": f"pw-{name}"})
        ok = r.status == 200
        if ok:
            token = r.json()["token"]
            logged.append((name, token))
            with self.lock:
                self.sessions.append((name, token, now()))
        self.record(Op("login", t0, r, ok, name))
        return ok

    def guarded_read(self, index, n, rng, fresh, mine, logged):
        t0 = now()
        r = request(self.addr, "GET", "/api/users", token=self.admin)
        self.record(Op("guarded_read", t0, r, r.status == 200))
        return r.status == 200

    def announce_create(self, index, n, rng, fresh, mine, logged):
        title = f"{self.tag}a{index}n{n}"
        t0 = now()
        r = request(self.addr, "POST", "/api/announcements",
                    {"title": title, "content": f"content of {title}"}, token=self.admin)
        ok = r.status == 201
        if ok:
            aid = r.json()["id"]
            with self.lock:
                self.announcements[aid] = {"tag": title, "title": title,
                                           "content": f"content of {title}", "maybe": [],
                                           "late": [], "deleted": False,
                                           "maybe_deleted": False}
            mine.append(aid)
        self.record(Op("announce_create", t0, r, ok, title))
        return ok

    def announce_edit(self, index, n, rng, fresh, mine, logged):
        aid = rng.choice(mine)
        with self.lock:
            a = self.announcements[aid]
            title = f"{a['tag']} e{n}"
        t0 = now()
        r = request(self.addr, "PUT", f"/api/announcements/{aid}",
                    {"title": title, "content": f"content of {title}"}, token=self.admin)
        ok = r.status == 200
        with self.lock:
            if ok:
                a["late"] += [m for m in a["maybe"] if m[2]]
                a["title"], a["content"], a["maybe"] = title, f"content of {title}", []
            else:
                # Applied or not, nobody told the client: either outcome is allowed.
                # An answer from the copy (a 5xx of its own) ends the request; none, or HAProxy's
                # 502 or 504, leaves it perhaps still running there.
                a["maybe"].append((title, f"content of {title}", r.status in (None, 502, 504)))
        self.record(Op("announce_edit", t0, r, ok, a["tag"]))
        return ok

    def announce_delete(self, index, n, rng, fresh, mine, logged):
        aid = mine.pop(rng.randrange(len(mine)))
        t0 = now()
        r = request(self.addr, "DELETE", f"/api/announcements/{aid}", token=self.admin)
        ok = r.status in (200, 204)
        with self.lock:
            a = self.announcements[aid]
            a["deleted" if ok else "maybe_deleted"] = True
        self.record(Op("announce_delete", t0, r, ok, a["tag"]))
        return ok

    def download_put(self, index, n, rng, fresh, mine, logged):
        fields = {"url": f"https://dl.example/{self.tag}/{index}/{n}",
                  "version": f"{self.tag}v{index}.{n}", "fileName": f"quarn-{index}-{n}.tar.gz",
                  "fileSize": str(1000 + n)}
        t0 = now()
        r = request(self.addr, "PUT", "/api/download/info", fields, token=self.admin)
        ok = r.status == 200
        with self.lock:
            if ok:
                self.downloads.append((fields, r.json(), t0, now()))
            else:
                self.download_failed.append(fields)
        self.record(Op("download_put", t0, r, ok, fields["version"]))
        return ok

    def revoke(self, index, n, rng, fresh, mine, logged):
        name, token = logged.pop(0)
        with self.lock:
            # Whatever the answer, this session is no longer one that must live.
            self.sessions = [s for s in self.sessions if s[0] != name]
        uid = token_user_id(token)
        how = rng.choice(["role", "delete"])
        t0 = now()
        if how == "role":
            r = request(self.addr, "PATCH", f"/api/users/{uid}/role", {"role": "admin"},
                        token=self.admin)
            ok = r.status == 200
        else:
            r = request(self.addr, "DELETE", f"/api/users/{uid}", token=self.admin)
            ok = r.status in (200, 204)
        with self.lock:
            if ok:
                self.revoked.append((name, token, how, now()))
            elif how == "delete":
                self.maybe_deleted.add(name)
        self.record(Op("revoke", t0, r, ok, name))
        return ok


class Checker:
    """Reads what the cluster holds through every copy (`copies`: addresses) and directly from
    every Galera node (`sql(node, statement)`), and counts each kind of broken promise.
    `session_windows` are the (from, to) spans within which a lost Redis session is what the
    settings allow."""

    def __init__(self, load, copies, sql, nodes, session_windows, during):
        self.load = load
        self.during = during  # time -> the name of the fault under way then
        self.copies = copies
        self.sql = sql
        self.nodes = nodes
        self.windows = session_windows
        self.counts = {}
        self.failures = []
        self.notes = []

    def count(self, key, n, bad=True, sample=()):
        self.counts[key] = n
        if n and bad:
            self.failures.append(f"{key}: {n}" + (f" ({', '.join(map(str, sample[:5]))})"
                                                  if sample else ""))

    def run(self):
        self.accounts()
        self.announcements()
        self.sessions()
        self.download()
        return self.counts

    def rows(self, node, statement):
        out = self.sql(node, statement)
        return [line.split("\t") for line in out.splitlines() if line]

    def accounts(self):
        load = self.load
        deleted = {r[0] for r in load.revoked if r[2] == "delete"}
        for node in self.nodes:
            seen = {}
            # Deletion is soft: a deleted account keeps its row, with deleted_at set.
            for (name,) in self.rows(node, "SELECT username FROM quarn.users WHERE deleted_at "
                                           f"IS NULL AND username LIKE '{load.tag}u%'"):
                seen[name] = seen.get(name, 0) + 1
            missing = [u for u in load.registered if u not in deleted and seen.get(u, 0) != 1
                       and not (u in load.maybe_deleted and not seen.get(u))]
            self.count(f"acknowledged registrations not held once on galera{node}",
                       len(missing), sample=missing)
            back = [u for u in deleted if seen.get(u)]
            self.count(f"deleted accounts back on galera{node}", len(back), sample=back)
        done = [u for u in load.register_failed if seen.get(u)]
        self.count("failed registrations that took effect (allowed)", len(done), bad=False)
        gone = [u for u in load.maybe_deleted if not seen.get(u)]
        self.count("failed deletions of accounts that took effect (allowed)", len(gone),
                   bad=False)

    def announcements(self):
        load = self.load
        for i, addr in enumerate(self.copies, 1):
            r = request(addr, "GET", "/api/announcements")
            if r.status != 200:
                self.failures.append(f"GET /api/announcements on copy {i}: {r.status} {r.text()}")
                continue
            by_tag = {}
            for a in r.json():
                by_tag.setdefault(a["title"].split(" ")[0], []).append(a)
            missing, wrong, back, late = [], [], [], []
            for aid, want in load.announcements.items():
                got = by_tag.get(want["tag"], [])
                if want["deleted"]:
                    if got:
                        back.append(want["tag"])
                    continue
                if not got and want["maybe_deleted"]:
                    continue
                if len(got) != 1 or got[0]["id"] != aid:
                    missing.append(f"{want['tag']} x{len(got)}")
                    continue
                held = (got[0]["title"], got[0]["content"])
                if held in [m[:2] for m in want["late"]]:
                    late.append(want["tag"])
                elif held != (want["title"], want["content"]) and \
                        held not in [m[:2] for m in want["maybe"]]:
                    wrong.append(want["tag"])
            self.count(f"acknowledged announcements not listed once on copy {i}", len(missing),
                       sample=missing)
            self.count(f"announcements without their last acknowledged edit on copy {i}",
                       len(wrong), sample=wrong)
            self.count(f"deleted announcements back on copy {i}", len(back), sample=back)
            self.count(f"acknowledged edits overwritten later by an edit that got no answer, on "
                       f"copy {i} (allowed)", len(late), bad=False)
        failed_edits = sum(1 for a in load.announcements.values() for _ in a["maybe"])
        self.count("edits without an answer (either outcome allowed)", failed_edits, bad=False)

    def sessions(self):
        load = self.load
        lost, excused = [], []
        for name, token, acked in load.sessions:
            statuses = {request(addr, "GET", "/api/users", token=token).status
                        for addr in self.copies}
            if statuses == {403}:
                continue
            if any(lo <= acked <= hi for lo, hi in self.windows):
                excused.append(name)
            else:
                lost.append(f"{name} during {self.during(acked)}: {sorted(map(str, statuses))}")
        self.count("acknowledged sessions lost outside a failover's bound", len(lost),
                   sample=lost)
        self.count("acknowledged sessions lost within a failover's bound (allowed)",
                   len(excused), bad=False)
        alive = []
        for name, token, how, acked in load.revoked:
            statuses = {request(addr, "GET", "/api/users", token=token).status
                        for addr in self.copies}
            if statuses == {401}:
                continue
            # A revocation is answered only once a replica holds it, so no failover undoes one.
            alive.append(f"{name} after {how} during {self.during(acked)}: "
                         f"{sorted(map(str, statuses))}")
        self.count("revoked sessions that still work", len(alive), sample=alive)

    def download(self):
        load = self.load
        bodies = [request(addr, "GET", "/api/download/info") for addr in self.copies]
        if any(b.status != 200 for b in bodies) or len({b.body for b in bodies}) != 1:
            self.count("copies that read different download records", 1,
                       sample=[f"{b.status} {b.body[:100]!r}" for b in bodies])
            return
        self.count("copies that read different download records", 0)
        for node in self.nodes:
            live = self.rows(node, "SELECT COUNT(*) FROM quarn.infos WHERE deleted_at IS NULL")
            self.count(f"live download records beyond one on galera{node}",
                       max(0, int(live[0][0]) - 1) if live else 1)
        if not load.downloads:
            return
        current = bodies[0].json()
        fields = {k: current[k] for k in ("url", "version", "fileName", "fileSize")}
        acked = [d for d in load.downloads if d[0] == fields]
        if acked:
            later = [d for d in load.downloads if d[2] > acked[0][3]]
            self.count("acknowledged replacements lost under an older one", len(later))
        elif fields in load.download_failed:
            self.notes.append(f"the download record {fields['version']} came from a replacement "
                              "that got no acknowledgement (allowed)")
        else:
            self.count("download record that no replacement of this run wrote", 1,
                       sample=[fields["version"]])
