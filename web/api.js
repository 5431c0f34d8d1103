// The API as the console calls it: one fetch wrapper that turns every reply into either its
// parsed body or an ApiError that says how the page should react.
import { apiBase } from "./config.js";

// kind: "signed-out" (a call with a token was refused 401), "busy" (429 or 503), "network"
// (no reply could be read: the server is down, or the browser withheld a cross-origin reply),
// "refused" (any other failure; message is the server's own text).
export class ApiError extends Error {
    constructor(kind, status, message) {
        super(message);
        this.kind = kind;
        this.status = status;
    }
}

// Kept in this module's memory only; see the README for why not in storage.
let token = "";

export function signedIn() {
    return token !== "";
}

async function failureText(reply) {
    const text = await reply.text();
    try {
        const body = JSON.parse(text);
        if (body && typeof body.error === "string") return body.error;
    } catch {
        // Not JSON: the server's own plain-text replies (404, 405, 413, ...) are shown as sent.
    }
    return text || `HTTP ${reply.status}`;
}

async function call(method, path, body) {
    const headers = {};
    const sentToken = token;
    if (sentToken) headers.Authorization = `Bearer ${sentToken}`;
    const init = { method, headers, cache: "no-store" };
    if (body !== undefined) {
        headers["Content-Type"] = "application/json";
        init.body = JSON.stringify(body);
    }
    let reply;
    try {
        reply = await fetch(apiBase + path, init);
    } catch {
        throw new ApiError("network", 0, "The server could not be reached.");
    }
    if (reply.ok) return reply.status === 204 ? null : reply.json();
    const message = await failureText(reply);
    if (reply.status === 401 && sentToken) {
        // Expired, replaced by a login elsewhere, ended by a role change or a deletion: the
        // token is worth nothing any more, whichever it was.
        if (token === sentToken) token = "";
        throw new ApiError("signed-out", 401, message);
    }
    if (reply.status === 429 || reply.status === 503) {
        throw new ApiError("busy", reply.status, message);
    }
    throw new ApiError("refused", reply.status, message);
}

const id = (value) => encodeURIComponent(String(value));

export async function logIn(username, password) {
    token = "";
    const session = await call("POST", "/api/auth/login", { username, password });
    token = session.token;
    return { username: session.username, role: session.role };
}

// Forgets the token even when the server cannot be told: the page is signed out either way.
export async function logOut() {
    try {
        if (token) await call("POST", "/api/auth/logout");
    } finally {
        token = "";
    }
}

export const listUsers = () => call("GET", "/api/users");
export const changeRole = (userId, role) => call("PATCH", `/api/users/${id(userId)}/role`, { role });
export const deleteUser = (userId) => call("DELETE", `/api/users/${id(userId)}`);
export const listAnnouncements = () => call("GET", "/api/announcements");
export const createAnnouncement = (title, content) =>
    call("POST", "/api/announcements", { title, content });
export const updateAnnouncement = (announcementId, title, content) =>
    call("PUT", `/api/announcements/${id(announcementId)}`, { title, content });
export const deleteAnnouncement = (announcementId) =>
    call("DELETE", `/api/announcements/${id(announcementId)}`);
export const getDownloadInfo = () => call("GET", "/api/download/info");
export const replaceDownloadInfo = (info) => call("PUT", "/api/download/info", info);
