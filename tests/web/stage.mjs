// The stage the console is tested on: a private server on the shared test MariaDB with a Redis
// of its own, the console served at the one origin that server allows, a second origin it does
// not allow, and Chromium.
import { spawn, execFileSync } from "node:child_process";
import { createServer } from "node:http";
import { mkdtempSync, mkdirSync, openSync, readFileSync, rmSync, accessSync, constants } from "node:fs";
import { readFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const sourceDir = required("QUARN_SOURCE_DIR");
const services = path.join(sourceDir, "scripts", "services");
const database = "web_console";
const types = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8" };

function required(name) {
    const value = process.env[name];
    if (!value) throw new Error(`${name} is not set: run this test through ctest`);
    return value;
}

function readEnvFile(file) {
    const env = {};
    for (const line of readFileSync(file, "utf8").split("\n")) {
        const at = line.indexOf("=");
        if (at > 0) env[line.slice(0, at)] = line.slice(at + 1);
    }
    return env;
}

// Serves `site(pathname)` (a body, or null for 404) on loopback; resolves to its origin.
function serveSite(site) {
    const server = createServer(async (req, res) => {
        const { pathname } = new URL(req.url, "http://loopback");
        const found = await site(pathname);
        if (found === null) {
            res.writeHead(404, { "Content-Type": "text/plain" }).end("not found");
            return;
        }
        const type = types[path.extname(pathname === "/" ? "/index.html" : pathname)];
        res.writeHead(200, { "Content-Type": type ?? "application/octet-stream",
            "Cache-Control": "no-store" }).end(found);
    });
    return new Promise((resolve, reject) => {
        server.once("error", reject);
        server.listen(0, "127.0.0.1", () =>
            resolve({ server, origin: `http://127.0.0.1:${server.address().port}` }));
    });
}

function consoleSite(apiOrigin) {
    const webDir = path.join(sourceDir, "web");
    const config = `export const apiBase = ${JSON.stringify(apiOrigin)};\n`;
    return async (pathname) => {
        if (pathname === "/config.js") return config;
        const name = pathname === "/" ? "index.html" : pathname.slice(1);
        if (!/^[a-z]+\.(html|js|css)$/.test(name)) return null;
        return readFile(path.join(webDir, name)).catch(() => null);
    };
}

async function waitFor(check, what, seconds) {
    for (let i = 0; i < seconds * 10; i++) {
        if (await check()) return;
        await new Promise((r) => setTimeout(r, 100));
    }
    throw new Error(`gave up waiting for ${what}`);
}

// The Debian package's binary, or QUARN_CHROMIUM. A machine without it fails here, loudly.
function chromiumPath() {
    const named = process.env.QUARN_CHROMIUM;
    const candidates = named ? [named]
        : (process.env.PATH ?? "").split(":").map((dir) => path.join(dir, "chromium"));
    for (const file of candidates) {
        try {
            accessSync(file, constants.X_OK);
            return file;
        } catch {
            // next
        }
    }
    throw new Error(`Chromium not found (${named ? `QUARN_CHROMIUM=${named}` : "no chromium on PATH"}): ` +
        "install it with scripts/deps --browser");
}

export async function startStage() {
    const svc = readEnvFile(path.join(required("QUARN_TEST_SERVICES_DIR"), "env"));
    const dir = mkdtempSync(path.join(tmpdir(), "quarn-console-"));
    const stage = { dir, closers: [] };
    try {
        execFileSync("mariadb", ["--no-defaults", "-uroot", `--socket=${svc.MYSQL_SOCKET}`, "-e",
            `DROP DATABASE IF EXISTS ${database}; CREATE DATABASE ${database} ` +
            "CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci"]);
        // Session keys are account ids, which the other tests' databases reuse.
        const redisDir = path.join(dir, "redis");
        const redisPort = execFileSync(services, ["start-one", "redis", redisDir],
            { encoding: "utf8" }).trim();
        stage.closers.push(() => execFileSync(services, ["stop", redisDir]));

        stage.apiPort = Number(execFileSync(services, ["port"], { encoding: "utf8" }).trim());
        stage.api = `http://127.0.0.1:${stage.apiPort}`;
        const site = await serveSite(consoleSite(stage.api));
        const other = await serveSite(async (pathname) =>
            (pathname === "/" ? "<!doctype html><title>elsewhere</title>" : null));
        stage.closers.push(() => site.server.close(), () => other.server.close());
        stage.consoleOrigin = site.origin;
        stage.otherOrigin = other.origin;

        stage.adminPassword = "console-admin-password";
        const serverDir = path.join(dir, "server");
        mkdirSync(serverDir);
        const out = path.join(dir, "server.out");
        const server = spawn(required("QUARN_BINARY"), [], {
            cwd: serverDir, // empty, so no .env of the developer's applies
            stdio: ["ignore", openSync(out, "a"), openSync(path.join(dir, "server.err"), "a")],
            env: { PATH: process.env.PATH, APP_PORT: String(stage.apiPort), DB_HOST: svc.DB_HOST,
                DB_PORT: svc.DB_PORT, DB_USER: svc.DB_USER, DB_PASSWORD: svc.DB_PASSWORD,
                DB_NAME: database, REDIS_ADDR: `127.0.0.1:${redisPort}`,
                JWT_SECRET: "console-test-secret-0123456789", ADMIN_PASSWORD: stage.adminPassword,
                CORS_ALLOWED_ORIGIN: stage.consoleOrigin },
        });
        let exited = false;
        server.on("exit", () => { exited = true; });
        stage.closers.push(() => server.kill("SIGTERM"));
        await waitFor(() => {
            if (exited) {
                const err = readFileSync(path.join(dir, "server.err"), "utf8");
                throw new Error(`the server exited:\n${err}`);
            }
            return readFileSync(out, "utf8").includes("http://127.0.0.1:");
        }, "the server's banner", 30);

        const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync"];
        // Chromium's sandbox refuses to run as root; anyone else keeps it.
        if (process.getuid() === 0) args.push("--no-sandbox");
        const executablePath = chromiumPath();
        try {
            stage.browser = await chromium.launch({ executablePath, args, timeout: 60000 });
        } catch (error) {
            throw new Error(`Chromium (${executablePath}) did not start: ${error.message}`);
        }
        stage.closers.push(() => stage.browser.close());
        return stage;
    } catch (error) {
        await stopStage(stage);
        throw error;
    }
}

export async function stopStage(stage) {
    for (const close of stage.closers.reverse()) {
        try {
            await close();
        } catch (error) {
            console.error(`cleaning up: ${error.message}`);
        }
    }
    rmSync(stage.dir, { recursive: true, force: true });
}

// A call straight to the API, outside any browser: what the server holds.
export async function callApi(stage, method, pathname, { body, token } = {}) {
    const headers = {};
    if (token) headers.Authorization = `Bearer ${token}`;
    if (body !== undefined) headers["Content-Type"] = "application/json";
    const reply = await fetch(stage.api + pathname, { method, headers,
        body: body === undefined ? undefined : JSON.stringify(body) });
    const text = await reply.text();
    return { status: reply.status, body: text ? JSON.parse(text) : null };
}
