#!/usr/bin/python3
"""Keeps docs/openapi.yaml true.

DocumentTest: the document is valid OpenAPI 3.1 (the OpenAPI Initiative's meta-schema), and it
lists exactly the routes that src/main.cpp and src/routes/register.cpp enter, each with the
guards that the table puts in front of it.
ServerTest: the real binary, on the private MariaDB and a Redis of its own, counts in its banner
as many request functions as that reading of the table holds (the banner lists no routes), names
in its 405 replies exactly the methods that the document lists for each path, and answers every
case driven here (successes in every body type that the document names, and each failure) with
a status that the document lists for that operation and a body that its schema for that status
and content type accepts.

Run by ctest (tests/api/openapi/CMakeLists.txt), which sets QUARN_SOURCE_DIR, QUARN_BINARY,
QUARN_TEST_SERVICES_DIR and QUARN_OAS_SCHEMAS.
"""

import copy
import http.client
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.parse
import xml.etree.ElementTree as ET

import jsonschema
import yaml

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "scripts", "lib"))
from quarn_services import local  # noqa: E402
from quarn_services.members import ApiCopy  # noqa: E402
from quarn_services.ports import PortBook  # noqa: E402
from quarn_services.process import ServiceError  # noqa: E402

SOURCE_DIR = os.environ.get("QUARN_SOURCE_DIR", "")
DOCUMENT = os.path.join(SOURCE_DIR, "docs", "openapi.yaml")
ROUTE_SOURCES = [os.path.join(SOURCE_DIR, "src", "main.cpp"),
                 os.path.join(SOURCE_DIR, "src", "routes", "register.cpp")]

METHODS = ["GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"]
OPERATION_KEYS = {m.lower(): m for m in METHODS}
AUTH_GUARD = "guards.auth"
ADMIN_GUARD = "guards.admin_only"


def load_document():
    with open(DOCUMENT, encoding="utf-8") as f:
        doc = yaml.safe_load(f)
    bad = list(non_json_values(doc, "#"))
    if bad:
        raise AssertionError("not JSON-compatible (quote these in the YAML): " + ", ".join(bad))
    return doc


def non_json_values(node, where):
    """YAML reads 200: or 2024-01-01 as a number or a date; the document must stay JSON."""
    if isinstance(node, dict):
        for key, value in node.items():
            if not isinstance(key, str):
                yield f"{where}/{key!r}"
            yield from non_json_values(value, f"{where}/{key}")
    elif isinstance(node, list):
        for i, value in enumerate(node):
            yield from non_json_values(value, f"{where}/{i}")
    elif not (node is None or isinstance(node, (str, bool, int, float))):
        yield f"{where} ({type(node).__name__})"


def resolve(doc, node):
    """Follows local $refs of Reference Objects (responses, bodies, parameters)."""
    while isinstance(node, dict) and "$ref" in node:
        ref = node["$ref"]
        if not ref.startswith("#/"):
            raise AssertionError(f"only local references are used here: {ref}")
        node = doc
        for part in ref[2:].split("/"):
            node = node[part.replace("~1", "/").replace("~0", "~")]
    return node


def schema_errors(doc, schema, value):
    """The messages of every way `value` fails `schema`, its $refs read from the document."""
    validator = jsonschema.Draft202012Validator(
        schema, resolver=jsonschema.RefResolver(base_uri="", referrer=doc))
    return [f"{'/'.join(map(str, e.absolute_path)) or '(root)'}: {e.message}"
            for e in validator.iter_errors(value)]


def operations(doc):
    """(METHOD, document path, operation) for every operation of the document."""
    for path, item in doc["paths"].items():
        for key, op in item.items():
            if key in OPERATION_KEYS:
                yield OPERATION_KEYS[key], path, op


def path_regex(path):
    """How the server matches a concrete path against a templated one: a parameter takes a
    non-empty run of characters without "/"."""
    parts = re.split(r"\{[^}]+\}", path)
    return re.compile("^" + "[^/]+".join(re.escape(p) for p in parts) + "$")


# ---- The route table, read from the C++ sources that enter it ------------------------------


def literal_end(text, i):
    """The index just past the string or character literal that opens at i."""
    j = i + 1
    while text[j] != text[i]:
        j += 2 if text[j] == "\\" else 1
    return j + 1


def strip_comments(text):
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if c in "\"'":
            j = literal_end(text, i)
            out.append(text[i:j])
            i = j
        elif text.startswith("//", i):
            i = text.find("\n", i)
            i = n if i < 0 else i
        elif text.startswith("/*", i):
            i = text.index("*/", i) + 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def call_arguments(text, open_paren):
    """The top-level arguments of the call whose "(" is at open_paren, and the end of the call."""
    args, depth, start, i = [], 0, open_paren + 1, open_paren
    while True:
        c = text[i]
        if c in "\"'":
            i = literal_end(text, i) - 1
        elif c in "({[":
            depth += 1
        elif c in ")}]":
            depth -= 1
            if depth == 0:
                args.append(text[start:i].strip())
                return [a for a in args if a], i
        elif c == "," and depth == 1:
            args.append(text[start:i].strip())
            start = i + 1
        i += 1


def chain_of(arg):
    """The request functions of a chain argument: a braced list, or a single function."""
    if not arg.startswith("{"):
        return [arg]
    items, _ = call_arguments(arg, 0)
    return [re.sub(r"^bind\(\s*\w+\s*,\s*&", "", item).rstrip(")") for item in items]


def join_path(prefix, path):
    if path == "":
        return prefix
    return prefix.rstrip("/") + (path if path.startswith("/") else "/" + path)


def matching_form(path):
    path = path.lower()
    return path.rstrip("/") or "/" if len(path) > 1 else path


# Members of the application that enter no route.
NOT_ROUTES = {"Listen", "Start", "Stop", "HandlerCount", "port", "connections", "threads",
              "settings", "prefix", "loops", "RunOnLoop", "OnStopBegin", "Reserve",
              "OnServing"}


def read_route_table():
    """Routes in the order the server enters them: dicts with kind ("prefix" or the method),
    pattern (matching form) and chain. Any call on a route group that is not understood here
    fails, so that a new way of entering routes cannot slip past this check."""
    routes = []
    for source in ROUTE_SOURCES:
        with open(source, encoding="utf-8") as f:
            text = strip_comments(f.read())
        groups = {"app": ""}
        for m in re.finditer(r"\b(\w+)\s*\.\s*(\w+)\s*\(", text):
            var, name = m.group(1), m.group(2)
            if var not in groups or name in NOT_ROUTES:
                continue
            args, _ = call_arguments(text, m.end() - 1)
            prefix = groups[var]
            if name == "Group":
                declared = re.search(r"RouteGroup\s+(\w+)\s*=\s*$", text[:m.start()])
                if not declared:
                    raise AssertionError(f"{source}: a group that is not kept in a variable")
                joined = join_path(prefix, json.loads(args[0]))
                groups[declared.group(1)] = joined
                if len(args) > 1:
                    routes.append({"kind": "prefix", "pattern": matching_form(joined),
                                   "chain": chain_of(args[1])})
            elif name == "Use":
                path = json.loads(args[0]) if args[0].startswith('"') else None
                chain = chain_of(args[-1])
                where = join_path(prefix, path) if path is not None else (prefix or "/")
                routes.append({"kind": "prefix", "pattern": matching_form(where or "/"),
                               "chain": chain})
            elif name in ("Get", "Post", "Put", "Delete", "Patch", "Add"):
                if name == "Add":
                    method = re.fullmatch(r"(?:\w+::)*Method::k(\w+)", args[0]).group(1).upper()
                    args = args[1:]
                else:
                    method = name.upper()
                routes.append({"kind": method,
                               "pattern": matching_form(join_path(prefix, json.loads(args[0]))),
                               "chain": chain_of(args[1])})
            else:
                raise AssertionError(f"{source}: {var}.{name}(...) is not understood here")
    return routes


def handler_count(routes):
    """Request functions counted as the banner counts them: a GET route twice, for HEAD."""
    return sum(len(r["chain"]) * (2 if r["kind"] == "GET" else 1) for r in routes)


def method_routes_with_guards(routes):
    """Each method route with every request function that runs for it: the prefix routes
    entered before it whose pattern begins its own, then its own chain."""
    out = []
    for i, r in enumerate(routes):
        if r["kind"] == "prefix":
            continue
        chain = []
        for p in routes[:i]:
            if p["kind"] == "prefix" and (p["pattern"] == "/" or
                                          r["pattern"].startswith(p["pattern"])):
                chain += p["chain"]
        out.append({"method": r["kind"], "pattern": r["pattern"], "chain": chain + r["chain"]})
    return out


def document_pattern(path):
    return matching_form(re.sub(r"\{(\w+)\}", r":\1", path))


# ---- The meta-schema ------------------------------------------------------------------------


def oas_validator():
    """A validator for the whole document: the OpenAPI Initiative's schema-base, which checks
    the document against schema.json and every Schema Object in it against the OAS 3.1 base
    dialect (JSON Schema 2020-12 plus the OAS vocabulary)."""
    folder = os.environ.get("QUARN_OAS_SCHEMAS", "")
    files = ["schema.json", "schema-base.json", "dialect/base.schema.json", "meta/base.schema.json"]
    paths = [os.path.join(folder, f) for f in files]
    missing = [p for p in paths if not os.path.isfile(p)]
    if missing:
        raise AssertionError(f"no OpenAPI 3.1 meta-schema at {missing}: run scripts/deps")
    schemas = []
    for p in paths:
        with open(p, encoding="utf-8") as f:
            schemas.append(json.load(f))
    base = schemas[1]
    # The 2021-04-15 iteration of schema-base names its reference to the dialect "$ref\"", a
    # typo that leaves every Schema Object unchecked; later iterations spell it "$ref".
    dialect_link = base["$defs"]["schema"]
    if '$ref"' in dialect_link:
        dialect_link["$ref"] = dialect_link.pop('$ref"')
    store = {s["$id"]: s for s in schemas}
    return jsonschema.Draft202012Validator(
        base, resolver=jsonschema.RefResolver.from_schema(base, store=store))


class DocumentTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.doc = load_document()
        cls.routes = read_route_table()

    def test_document_is_openapi_3_1(self):
        self.assertEqual(self.doc.get("openapi"), "3.1.0")
        errors = sorted(oas_validator().iter_errors(self.doc),
                        key=lambda e: -len(e.absolute_path))
        self.assertEqual([f"{'/'.join(map(str, e.absolute_path))}: {e.message}"
                          for e in errors], [])

    def test_linters_find_nothing(self):
        # scripts/deps --lint puts them in .deps/npm; without them there is nothing to run.
        root = os.environ["QUARN_SOURCE_DIR"]
        tools = os.path.join(root, ".deps", "npm", "node_modules", ".bin")
        linters = {
            "redocly": ["lint", "--format=stylish", "docs/openapi.yaml"],
            "spectral": ["lint", "--fail-severity=hint", "--ruleset", "openapi-rules.yaml",
                         "docs/openapi.yaml"],
        }
        present = [name for name in linters if os.access(os.path.join(tools, name), os.X_OK)]
        if not present:
            self.skipTest("no linter installed (scripts/deps --lint)")
        for name in present:
            with self.subTest(linter=name):
                # Their rules are in the project root: redocly.yaml, and openapi-rules.yaml.
                run = subprocess.run([os.path.join(tools, name), *linters[name]], cwd=root,
                                     capture_output=True, text=True, timeout=120)
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                if name == "redocly":
                    self.assertNotIn(" warning ", run.stdout + run.stderr)

    def test_meta_schema_reaches_schema_objects(self):
        # Schema Objects are checked only through a dynamic reference to the dialect; were that
        # lost (another schema iteration, another validator), a misspelt type would pass.
        probe = copy.deepcopy(self.doc)
        probe["components"]["schemas"]["Probe"] = {"type": "strin"}
        self.assertFalse(oas_validator().is_valid(probe))

    def test_every_route_is_documented_and_nothing_else(self):
        table = {(r["method"], r["pattern"]) for r in method_routes_with_guards(self.routes)}
        documented = {(m, document_pattern(p)) for m, p, _ in operations(self.doc)}
        self.assertEqual(sorted(documented - table), [], "documented, but no route serves it")
        self.assertEqual(sorted(table - documented), [], "served, but not documented")
        # Paths are written as the server matches them: lower case, no trailing slash.
        for path in self.doc["paths"]:
            with self.subTest(path=path):
                concrete = re.sub(r"\{\w+\}", "x", path)
                self.assertEqual(concrete, matching_form(concrete))

    def test_guards_are_documented(self):
        for route in method_routes_with_guards(self.routes):
            ops = [op for m, p, op in operations(self.doc)
                   if m == route["method"] and document_pattern(p) == route["pattern"]]
            if len(ops) != 1:
                continue  # reported by the route comparison
            op = ops[0]
            with self.subTest(method=route["method"], path=route["pattern"]):
                authed = AUTH_GUARD in route["chain"]
                admin = ADMIN_GUARD in route["chain"]
                # A public operation says so itself rather than by leaving the field out.
                self.assertEqual(op.get("security"), [{"bearerAuth": []}] if authed else [])
                responses = op["responses"]
                if authed:
                    self.assertEqual(responses.get("401"),
                                     {"$ref": "#/components/responses/Unauthorized"})
                self.assertEqual(responses.get("403"),
                                 {"$ref": "#/components/responses/Forbidden"} if admin else None)

    def test_operations_are_named_once(self):
        ids = [op.get("operationId") for _, _, op in operations(self.doc)]
        self.assertNotIn(None, ids)
        self.assertEqual(len(ids), len(set(ids)))

    def test_path_parameters_are_declared(self):
        for method, path, op in operations(self.doc):
            with self.subTest(method=method, path=path):
                in_path = set(re.findall(r"\{(\w+)\}", path))
                declared = {p["name"] for p in map(lambda p: resolve(self.doc, p),
                                                   op.get("parameters", []))
                            if p["in"] == "path"}
                self.assertEqual(declared, in_path)


# ---- The real server -------------------------------------------------------------------------


def services_env():
    folder = os.environ.get("QUARN_TEST_SERVICES_DIR", "")
    env = {}
    try:
        with open(os.path.join(folder, "env"), encoding="utf-8") as f:
            for line in f:
                key, sep, value = line.rstrip("\n").partition("=")
                if sep:
                    env[key] = value
    except OSError:
        pass
    if not env:
        raise AssertionError("no test services: run through ctest, which starts them, or run "
                             f"scripts/services start {folder}")
    return env


class Reply:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def json(self):
        return json.loads(self.body)


class ServerTest(unittest.TestCase):
    DATABASE = "api_openapi"
    SECRET = "openapi-test-secret-0123456789-0123456789"
    ADMIN_PASSWORD = "admin-password"
    # A zone with a minute offset, so times carry a numeric offset rather than Z.
    ZONE = "QRN-5:30"

    @classmethod
    def setUpClass(cls):
        cls.doc = load_document()
        cls.routes = read_route_table()
        svc = services_env()
        cls.dir = tempfile.mkdtemp(prefix="quarn-openapi-")
        subprocess.run(["mariadb", "--no-defaults", "-uroot", "--socket=" + svc["MYSQL_SOCKET"],
                        "-e", f"DROP DATABASE IF EXISTS `{cls.DATABASE}`; CREATE DATABASE "
                        f"`{cls.DATABASE}` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci"],
                       check=True)
        # A Redis of our own: session keys are account ids, which other databases reuse.
        cls.server = None
        cls.redis = local.single_member("redis", os.path.join(cls.dir, "redis"))
        try:
            cls.redis.start()
        except ServiceError as e:
            cls.tearDownClass()
            raise AssertionError(f"redis-server did not start: {e}") from e
        cls.port = PortBook().fresh()
        env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
               "APP_PORT": str(cls.port), "DB_HOST": svc["DB_HOST"], "DB_PORT": svc["DB_PORT"],
               "DB_USER": svc["DB_USER"], "DB_PASSWORD": svc["DB_PASSWORD"],
               "DB_NAME": cls.DATABASE, "REDIS_ADDR": f"127.0.0.1:{cls.redis.port}",
               "JWT_SECRET": cls.SECRET, "ADMIN_PASSWORD": cls.ADMIN_PASSWORD, "TZ": cls.ZONE}
        cls.stdout_path = os.path.join(cls.dir, "stdout")
        # The working folder is empty, so no .env of the developer's is read.
        cls.server = ApiCopy(os.path.join(cls.dir, "server"), os.environ["QUARN_BINARY"], env,
                             cls.port, out=cls.stdout_path, err=os.path.join(cls.dir, "stderr"))
        try:
            cls.server.start(seconds=30)
        except ServiceError as e:
            cls.tearDownClass()
            raise AssertionError(f"the server did not start: {e}") from e
        cls.admin_token = cls.login_token("admin", cls.ADMIN_PASSWORD)

    @classmethod
    def tearDownClass(cls):
        for member in (cls.server, cls.redis):
            if member is not None:
                member.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def stdout(cls):
        with open(cls.stdout_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    @classmethod
    def send(cls, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", cls.port, timeout=30)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            return Reply(r.status, r.headers, r.read())
        finally:
            conn.close()

    @classmethod
    def login_token(cls, username, password):
        r = cls.send("POST", "/api/auth/login",
                     json.dumps({"username": username, "password": password}).encode(),
                     {"Content-Type": "application/json"})
        if r.status != 200:
            raise AssertionError(f"login of {username}: {r.status} {r.body!r}")
        return r.json()["token"]

    # -- the route table as the binary shows it --

    def test_banner_counts_the_route_table(self):
        banner = self.stdout()
        handlers = re.search(r"Handlers \.+ (\d+)", banner)
        self.assertIsNotNone(handlers, banner)
        self.assertEqual(int(handlers.group(1)), handler_count(self.routes))
        version = re.search(r"quarn-api v(\S+)", banner)
        self.assertIsNotNone(version, banner)
        self.assertEqual(self.doc["info"]["version"], version.group(1))

    def test_allow_lists_the_documented_methods(self):
        # A method that no route uses gets 405 on every routed path, and its Allow names every
        # method that the server routes there; the admin token lets it past the prefix guards.
        used = {r["kind"] for r in self.routes}
        probe = next(m for m in reversed(METHODS) if m not in used and m != "OPTIONS")
        for path in self.doc["paths"]:
            concrete = re.sub(r"\{\w+\}", "7", path)
            expected = set()
            for method, other, _ in operations(self.doc):
                if path_regex(other).match(concrete):
                    expected |= {method, "HEAD"} if method == "GET" else {method}
            with self.subTest(path=concrete):
                r = self.send(probe, concrete,
                              headers={"Authorization": "Bearer " + self.admin_token})
                self.assertEqual(r.status, 405, r.body)
                allow = r.headers.get("Allow", "")
                self.assertEqual(allow, ", ".join(m for m in METHODS if m in expected))

    # -- replies against the document --

    def find_operation(self, method, path):
        path = matching_form(urllib.parse.urlsplit(path).path)
        found = [(p, op) for m, p, op in operations(self.doc)
                 if m == ("GET" if method == "HEAD" else method) and path_regex(p).match(path)]
        self.assertEqual(len(found), 1, f"{method} {path}: documented operations {found}")
        return found[0]

    def encode(self, op, media, values, accepted, refused):
        """The body of `values` (JSON names) in the media type, shaped as the document says:
        XML element names come from each property's xml.name. A request that the server
        accepts must be one that the document's schema accepts; one that it refuses for its
        content (`refused`) must be one that the schema refuses too."""
        content = resolve(self.doc, op.get("requestBody", {})).get("content", {})
        self.assertIn(media, content, "the server reads this body type; the document omits it")
        schema = resolve(self.doc, content[media]["schema"])
        errors = schema_errors(self.doc, schema, values)
        if accepted:
            self.assertEqual(errors, [], "the document refuses a request that the server accepts")
        if refused:
            self.assertNotEqual(errors, [], "the document allows a request that the server refuses")
        if media == "application/json":
            return json.dumps(values).encode(), media
        if media == "application/x-www-form-urlencoded":
            return urllib.parse.urlencode(values).encode(), media
        if media == "multipart/form-data":
            boundary = "openapi-boundary-7f3a"
            parts = [f'--{boundary}\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n{v}\r\n'
                     for k, v in values.items()]
            return "".join(parts + [f"--{boundary}--\r\n"]).encode(), \
                f"{media}; boundary={boundary}"
        if media in ("application/xml", "text/xml"):
            root = ET.Element(schema.get("xml", {}).get("name", "request"))
            for key, value in values.items():
                prop = schema["properties"][key]
                ET.SubElement(root, prop.get("xml", {}).get("name", key)).text = value
            return ET.tostring(root, encoding="utf-8"), media
        self.fail(f"no encoding for {media}")

    def call(self, method, path, expect, body=None, media=None, token=None, raw_type=None,
             refused=False):
        """Sends one request, checks it got the expected status, and checks the reply against
        the document. `body` is a dict encoded as `media` says, or bytes sent as they are."""
        op_path, op = self.find_operation(method, path)
        headers = {}
        data = None
        if isinstance(body, dict):
            data, headers["Content-Type"] = self.encode(op, media, body, expect < 300, refused)
        elif body is not None:
            data = body
        if raw_type is not None:
            headers["Content-Type"] = raw_type
        if token is not None:
            headers["Authorization"] = "Bearer " + token
        r = self.send(method, path, data, headers)
        self.assertEqual(r.status, expect,
                         f"{method} {path}: {r.body.decode('utf-8', 'replace')}")
        self.check_reply(method, op_path, op, r)
        if isinstance(body, dict) and r.status < 300:
            self.bodies_accepted.add((op.get("operationId"), media))
        return r

    def check_reply(self, method, op_path, op, r):
        status = str(r.status)
        self.assertIn(status, op["responses"], f"{method} {op_path}: status not documented")
        response = resolve(self.doc, op["responses"][status])
        content = response.get("content")
        content_type = r.headers.get("Content-Type")
        if not content:
            self.assertIsNone(content_type)
            self.assertIsNone(r.headers.get("Content-Length"))
            self.assertEqual(r.body, b"")
        else:
            media = content_type.split(";")[0].strip().lower() if content_type else None
            self.assertIn(media, content, f"{method} {op_path} {status}: undocumented type")
            if method == "HEAD":
                self.assertEqual(r.body, b"")
                self.assertGreater(int(r.headers.get("Content-Length", "0")), 0)
            else:
                text = r.body.decode("utf-8")
                value = json.loads(text) if media == "application/json" else text
                self.assertEqual(schema_errors(self.doc, content[media]["schema"], value), [],
                                 f"{method} {op_path} {status}: {text}")
        self.seen.add((op.get("operationId"), status))

    def test_replies_match_the_document(self):
        self.seen = set()
        self.bodies_accepted = set()
        self.drive_accounts()
        self.drive_guards()
        self.drive_announcements()
        self.drive_download()
        self.drive_session_ends()
        # Every documented reply that a client can provoke was seen; the 500s need a failing
        # store (or an unrenderable time), and the login's 503 a hashing queue seconds long, which
        # this test cannot arrange (the login limits test of the account API floods one).
        documented = {(op.get("operationId"), status)
                      for _, _, op in operations(self.doc) for status in op["responses"]}
        unseen = sorted(s for s in documented - self.seen
                        if s[1] != "500" and s != ("login", "503"))
        self.assertEqual(unseen, [], "documented replies that no case provoked")
        # Every body type that the document names was read by the server.
        bodies = {(op.get("operationId"), media) for _, _, op in operations(self.doc)
                  for media in resolve(self.doc, op.get("requestBody", {})).get("content", {})}
        self.assertEqual(sorted(bodies - self.bodies_accepted), [],
                         "documented body types that no case sent")

    BODY_TYPES = ["application/json", "application/x-www-form-urlencoded", "multipart/form-data",
                  "application/xml", "text/xml"]

    def drive_accounts(self):
        register, login = "/api/auth/register", "/api/auth/login"
        # One account per body type; bcrypt makes each one cost a little.
        self.accounts = {}
        for i, media in enumerate(self.BODY_TYPES):
            name = f"openapi_{i}"
            with self.subTest(case="register", media=media):
                self.call("POST", register, 201, {"username": name, "password": "secret-" + name},
                          media)
                self.accounts[media] = name
        for name, status, values in [
            ("taken name", 409, {"username": "openapi_0", "password": "secret-x"}),
            ("short password", 400, {"username": "openapi_x", "password": "12345"}),
        ]:
            with self.subTest(case="register: " + name):
                self.call("POST", register, status, values, "application/json")
        for name, values in [("empty name", {"username": "", "password": "secret-x"}),
                             ("no password", {"username": "openapi_x"}),
                             ("nothing", {})]:
            with self.subTest(case="register: " + name):
                self.call("POST", register, 400, values, "application/json", refused=True)
        for name, body, raw_type in [
            ("no body", None, "application/json"),
            ("text/plain", b'{"username":"a","password":"bcdefg"}', "text/plain"),
            ("number", b'{"username":"a","password":123456}', "application/json"),
        ]:
            with self.subTest(case="register: " + name):
                self.call("POST", register, 400, body, raw_type=raw_type)

        self.user_tokens = {}
        for media, name in self.accounts.items():
            with self.subTest(case="login", media=media):
                r = self.call("POST", login, 200, {"username": name, "password": "secret-" + name},
                              media)
                self.user_tokens[media] = r.json()["token"]
        for name, status, body, raw_type in [
            ("wrong password", 401, b'{"username":"openapi_0","password":"wrong-one"}', None),
            ("unknown name", 401, b'{"username":"nobody","password":"secret-x"}', None),
            ("empty password", 400, b'{"username":"openapi_0","password":""}', None),
            ("malformed", 400, b'{"username":', None),
            ("xml with lower-case names", 400,
             b"<c><username>openapi_0</username><password>x</password></c>", "application/xml"),
        ]:
            with self.subTest(case="login: " + name):
                self.call("POST", login, status, body,
                          raw_type=raw_type or "application/json")
        # Ten failures on one name use up its limit; the eleventh attempt is refused unhashed.
        locked = b'{"username":"openapi_locked","password":"wrong-one"}'
        for _ in range(10):
            self.send("POST", login, locked, {"Content-Type": "application/json"})
        with self.subTest(case="login: name limit"):
            r = self.call("POST", login, 429, locked, raw_type="application/json")
            self.assertGreaterEqual(int(r.headers.get("Retry-After", "0")), 1)
        self.user_token = self.user_tokens.get("application/json", "")

        self.users = {}
        with self.subTest(case="users"):
            r = self.call("GET", "/api/users", 200, token=self.admin_token)
            self.users = {u["username"]: u["id"] for u in r.json()}
            self.call("HEAD", "/api/users", 200, token=self.admin_token)
        for media in self.BODY_TYPES:
            with self.subTest(case="role of an id that does not exist", media=media):
                self.call("PATCH", "/api/users/999999/role", 200, {"role": "user"}, media,
                          token=self.admin_token)
        with self.subTest(case="role: wrong case"):
            self.call("PATCH", "/api/users/999999/role", 400, {"role": "Admin"},
                      "application/json", token=self.admin_token, refused=True)
        with self.subTest(case="delete"):
            victim = self.users.get(self.accounts.get("multipart/form-data"))
            self.call("DELETE", f"/api/users/{victim}", 204, token=self.admin_token)
            self.call("DELETE", f"/api/users/{victim}", 204, token=self.admin_token)
            self.call("DELETE", "/api/users/abc", 204, token=self.admin_token)

    def drive_guards(self):
        # Every guarded operation, without a token, with a broken one and, for administrators'
        # operations, with a user's.
        for method, path, op in operations(self.doc):
            if not op.get("security"):
                continue
            concrete = re.sub(r"\{\w+\}", "1", path)
            admin_only = "403" in op["responses"]
            for name, headers, status in [
                ("no header", {}, 401),
                ("lower-case scheme", {"Authorization": "bearer " + self.user_token}, 401),
                ("not a token", {"Authorization": "Bearer not.a.token"}, 401),
                ("user token", {"Authorization": "Bearer " + self.user_token}, 403),
            ]:
                if status == 403 and not admin_only:
                    continue
                with self.subTest(case="guard: " + name, method=method, path=path):
                    r = self.send(method, concrete, b"{}",
                                  dict(headers, **{"Content-Type": "application/json"}))
                    self.assertEqual(r.status, status, r.body.decode("utf-8", "replace"))
                    self.check_reply(method, path, op, r)

    def drive_announcements(self):
        base = "/api/announcements"
        admin = self.admin_token
        with self.subTest(case="empty list"):
            self.call("GET", base, 200)
        ids = {}
        for media in self.BODY_TYPES:
            with self.subTest(case="create", media=media):
                r = self.call("POST", base, 201,
                              {"title": f"공지 <{media}>", "content": "내용 & more"}, media,
                              token=admin)
                ids[media] = r.json()["id"]
        with self.subTest(case="create without content"):
            self.call("POST", base, 400, {"title": "t"}, "application/json", token=admin,
                      refused=True)
        for media in ids:
            with self.subTest(case="edit", media=media):
                self.call("PUT", f"{base}/{ids[media]}", 200, {"title": "고친 제목"}, media,
                          token=admin)
        for name, path, status, body, raw_type in [
            ("nothing to change", f"{base}/{ids['application/json']}", 200, b"{}", None),
            ("null body", f"{base}/{ids['application/json']}", 200, b"null", None),
            ("id that is no number", f"{base}/abc", 404, b"{}", None),
            ("id that does not exist", f"{base}/999999", 404, b"{}", None),
            ("text/plain", f"{base}/999999", 400, b"{}", "text/plain"),
        ]:
            with self.subTest(case="edit: " + name):
                self.call("PUT", path, status, body, raw_type=raw_type or "application/json",
                          token=admin)
        with self.subTest(case="delete"):
            self.call("DELETE", f"{base}/{ids['text/xml']}", 204, token=admin)
            self.call("DELETE", f"{base}/{ids['text/xml']}", 204, token=admin)
            self.call("PUT", f"{base}/{ids['text/xml']}", 404, b"{}",
                      raw_type="application/json", token=admin)
        with self.subTest(case="list"):
            r = self.call("GET", base, 200)
            self.assertEqual(len(r.json()), len(self.BODY_TYPES) - 1)
            self.call("HEAD", base, 200)
            self.call("GET", "/API/Announcements/", 200)

    def drive_download(self):
        path = "/api/download/info"
        with self.subTest(case="nothing stored"):
            self.call("GET", path, 404)
        for media in self.BODY_TYPES:
            with self.subTest(case="replace", media=media):
                r = self.call("PUT", path, 200,
                              {"url": "https://example.com/a?b=1&c=2", "version": "1.0." + media,
                               "fileName": "app.zip", "fileSize": "12 MB"}, media,
                              token=self.admin_token)
                self.assertEqual(r.json()["fileSize"], "12 MB")
        with self.subTest(case="replace without file name and size"):
            self.call("PUT", path, 200, {"url": "u", "version": "v"}, "application/json",
                      token=self.admin_token)
        for name, body in [("no version", {"url": "u"}),
                           ("empty url", {"url": "", "version": "v"}),
                           ("size as a number", {"url": "u", "version": "v", "fileSize": 12})]:
            with self.subTest(case="replace: " + name):
                self.call("PUT", path, 400, body, "application/json", token=self.admin_token,
                          refused=True)
        with self.subTest(case="read"):
            self.call("GET", path, 200)
            self.call("HEAD", path, 200)

    def drive_session_ends(self):
        with self.subTest(case="logout"):
            token = self.user_tokens.get("application/x-www-form-urlencoded", "")
            self.call("POST", "/api/auth/logout", 200, token=token)
            r = self.call("POST", "/api/auth/logout", 401, token=token)
            self.assertEqual(r.json()["error"], "만료되었거나 로그아웃된 세션입니다")
        with self.subTest(case="role change ends the session"):
            name = self.accounts.get("application/xml")
            self.call("PATCH", f"/api/users/{self.users.get(name)}/role", 200, {"role": "admin"},
                      "application/json", token=self.admin_token)
            self.call("POST", "/api/announcements", 401, {"title": "t", "content": "c"},
                      "application/json", token=self.user_tokens.get("application/xml", ""))


if __name__ == "__main__":
    unittest.main(verbosity=2)
