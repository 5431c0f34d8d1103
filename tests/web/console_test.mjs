// The administrator's console in Chromium against a real server: each scenario checks what the
// page shows and what the API holds afterwards.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { callApi, startStage, stopStage } from "./stage.mjs";

const SESSION_ENDED = "만료되었거나 로그아웃된 세션입니다";
const WRONG_LOGIN = "아이디 또는 비밀번호가 올바르지 않습니다";
const USER_PASSWORD = "user-password";
let stage;
let auditorToken; // an administrator of the tests' own, so that checks never end the console's session

async function register(username) {
    const reply = await callApi(stage, "POST", "/api/auth/register",
        { body: { username, password: USER_PASSWORD } });
    assert.equal(reply.status, 201, JSON.stringify(reply.body));
}

async function apiToken(username, password = USER_PASSWORD) {
    const reply = await callApi(stage, "POST", "/api/auth/login", { body: { username, password } });
    assert.equal(reply.status, 200, JSON.stringify(reply.body));
    return reply.body.token;
}

async function accounts() {
    const reply = await callApi(stage, "GET", "/api/users", { token: auditorToken });
    assert.equal(reply.status, 200);
    return reply.body;
}

// A page of its own browser context (its own cookies and memory), signed in through the form.
async function signedInPage(username, password = USER_PASSWORD) {
    const context = await stage.browser.newContext({ viewport: { width: 1100, height: 760 } });
    const page = await context.newPage();
    page.on("pageerror", (error) => assert.fail(`script error on the page: ${error.message}`));
    await page.goto(stage.consoleOrigin + "/");
    await page.getByLabel("Username").fill(username);
    await page.getByLabel("Password").fill(password);
    await page.getByRole("button", { name: "Sign in" }).click();
    await page.locator("#who-name").filter({ hasText: username }).waitFor();
    return page;
}

async function notice(page, text) {
    await page.locator("#notice").filter({ hasText: text }).waitFor();
}

async function answerDialog(page, button) {
    const dialog = page.locator("#confirm");
    await dialog.waitFor();
    await dialog.getByRole("button", { name: button }).click();
    await dialog.waitFor({ state: "hidden" });
}

before(async () => {
    stage = await startStage();
    for (const name of ["auditor", "carol", "dave", "erin"]) await register(name);
    const users = (await callApi(stage, "GET", "/api/users",
        { token: await apiToken("admin", stage.adminPassword) })).body;
    const auditor = users.find((u) => u.username === "auditor");
    const promoted = await callApi(stage, "PATCH", `/api/users/${auditor.id}/role`,
        { token: await apiToken("admin", stage.adminPassword), body: { role: "admin" } });
    assert.equal(promoted.status, 200);
    auditorToken = await apiToken("auditor");
});

after(async () => {
    if (stage) await stopStage(stage);
});

describe("the administrator", () => {
    let page;
    before(async () => {
        page = await signedInPage("admin", stage.adminPassword);
    });
    after(async () => page?.context().close());

    test("sees every account and the administrator's forms", async () => {
        await page.locator("#users tbody tr").nth(4).waitFor();
        const names = await page.locator("#users tbody tr td:nth-child(2)").allTextContents();
        assert.deepEqual(names, (await accounts()).map((u) => u.username));
        assert.deepEqual(names, ["admin", "auditor", "carol", "dave", "erin"]);
        for (const form of ["#new-announcement", "#replace-download"]) {
            assert.equal(await page.locator(form).isVisible(), true, form);
        }
    });

    test("creates, edits and deletes an announcement", async () => {
        const form = page.locator("#new-announcement");
        await form.getByLabel("Title").fill("Maintenance <Friday>");
        await form.getByLabel("Content").fill("The service stops at 22:00 & comes back at 23:00.");
        await form.getByRole("button", { name: "Publish" }).click();
        const card = page.locator("#announcements .cards li").filter({ hasText: "Maintenance <Friday>" });
        await card.waitFor();
        let [stored] = (await callApi(stage, "GET", "/api/announcements")).body;
        assert.equal(stored.title, "Maintenance <Friday>");
        assert.equal(stored.content, "The service stops at 22:00 & comes back at 23:00.");
        assert.equal(await card.locator("p").textContent(), stored.content);

        await card.getByRole("button", { name: "Edit" }).click();
        const edit = page.getByRole("form", { name: "Edit Maintenance <Friday>" });
        await edit.getByLabel("Title").fill("Maintenance moved");
        await edit.getByRole("button", { name: "Save" }).click();
        const edited = page.locator("#announcements .cards li").filter({ hasText: "Maintenance moved" });
        await edited.waitFor();
        [stored] = (await callApi(stage, "GET", "/api/announcements")).body;
        assert.equal(stored.title, "Maintenance moved");
        assert.equal(stored.content, "The service stops at 22:00 & comes back at 23:00.");

        // Cancelling the confirmation deletes nothing.
        await edited.getByRole("button", { name: "Delete" }).click();
        await answerDialog(page, "Cancel");
        assert.equal(await edited.count(), 1);
        assert.equal((await callApi(stage, "GET", "/api/announcements")).body.length, 1);
        await edited.getByRole("button", { name: "Delete" }).click();
        await answerDialog(page, "Delete");
        await notice(page, "Announcement deleted.");
        await edited.waitFor({ state: "detached" });
        assert.deepEqual((await callApi(stage, "GET", "/api/announcements")).body, []);
    });

    test("replaces the download information", async () => {
        const info = { url: "https://dl.quarn.example/quarn-2.1.0.tar.gz", version: "2.1.0",
            fileName: "quarn-2.1.0.tar.gz", fileSize: "12 MB" };
        const form = page.locator("#replace-download");
        await form.getByLabel("URL").fill(info.url);
        await form.getByLabel("Version").fill(info.version);
        await form.getByLabel("File name").fill(info.fileName);
        await form.getByLabel("File size").fill(info.fileSize);
        await form.getByRole("button", { name: "Replace" }).click();
        await notice(page, "Download information replaced.");
        const stored = (await callApi(stage, "GET", "/api/download/info")).body;
        assert.deepEqual({ url: stored.url, version: stored.version, fileName: stored.fileName,
            fileSize: stored.fileSize }, info);
        const shown = await page.locator("#download dd").allTextContents();
        assert.deepEqual(shown.slice(0, 4), Object.values(info));
    });

    test("an empty version is refused in the server's words and nothing changes", async () => {
        const before = (await callApi(stage, "GET", "/api/download/info")).body;
        const form = page.locator("#replace-download");
        // The form's own check would stop the browser; the server's is the one under test.
        await form.evaluate((f) => { f.noValidate = true; });
        await form.getByLabel("Version").fill("");
        await form.getByRole("button", { name: "Replace" }).click();
        await notice(page, "url과 version은 필수입니다");
        assert.deepEqual((await callApi(stage, "GET", "/api/download/info")).body, before);
        await form.evaluate((f, version) => {
            f.noValidate = false;
            f.elements.version.value = version;
        }, before.version);
    });

    test("changes a role, which takes effect on that user's next call", async () => {
        const shared = await callApi(stage, "POST", "/api/announcements",
            { token: auditorToken, body: { title: "For everyone", content: "Read only." } });
        assert.equal(shared.status, 201);
        const carol = await signedInPage("carol");
        try {
            // An ordinary user reads what anyone may read and is offered no change.
            const card = carol.locator("#announcements .cards li").filter({ hasText: "For everyone" });
            await card.waitFor();
            assert.equal(await card.getByRole("button").count(), 0);
            assert.equal(await carol.locator("#download dd").first().textContent(),
                "https://dl.quarn.example/quarn-2.1.0.tar.gz");
            for (const part of ["#users", "#new-announcement", "#replace-download"]) {
                assert.equal(await carol.locator(part).isVisible(), false, part);
            }
            const row = page.locator("#users tbody tr[data-username=carol]");
            await row.getByRole("combobox").selectOption("admin");
            await row.getByRole("button", { name: "Change role" }).click();
            await notice(page, "carol is now admin");
            assert.equal((await accounts()).find((u) => u.username === "carol").role, "admin");

            // Carol's session ended with the change: her next call signs her out.
            await carol.getByRole("button", { name: "Sign out" }).click();
            await notice(carol, `Signed out: ${SESSION_ENDED}`);
            await carol.getByLabel("Username").fill("carol");
            await carol.getByLabel("Password").fill(USER_PASSWORD);
            await carol.getByRole("button", { name: "Sign in" }).click();
            await carol.locator("#who-name").filter({ hasText: "carol (admin)" }).waitFor();
            await carol.locator("#users tbody tr[data-username=erin]").waitFor();
        } finally {
            await carol.context().close();
            await callApi(stage, "DELETE", `/api/announcements/${shared.body.id}`, { token: auditorToken });
        }
    });

    test("deletes a user after a confirmation, which signs that user out", async () => {
        const dave = await signedInPage("dave");
        try {
            const row = page.locator("#users tbody tr[data-username=dave]");
            await row.getByRole("button", { name: "Delete" }).click();
            await answerDialog(page, "Delete");
            await notice(page, "dave was deleted.");
            await row.waitFor({ state: "detached" });
            assert.equal((await accounts()).some((u) => u.username === "dave"), false);

            await dave.getByRole("button", { name: "Sign out" }).click();
            await notice(dave, `Signed out: ${SESSION_ENDED}`);
            const login = await callApi(stage, "POST", "/api/auth/login",
                { body: { username: "dave", password: USER_PASSWORD } });
            assert.deepEqual([login.status, login.body.error], [401, WRONG_LOGIN]);
        } finally {
            await dave.context().close();
        }
    });

    test("says 'try again later' when the server is overloaded", async () => {
        await page.route("**/api/announcements", (route) =>
            route.request().method() === "POST"
                ? route.fulfill({ status: 503, contentType: "text/plain",
                    headers: { "Access-Control-Allow-Origin": stage.consoleOrigin },
                    body: "The connection cannot be served because Server.Concurrency limit exceeded" })
                : route.continue());
        const form = page.locator("#new-announcement");
        try {
            await form.getByLabel("Title").fill("busy");
            await form.getByLabel("Content").fill("busy");
            await form.getByRole("button", { name: "Publish" }).click();
            await notice(page, "try again later");
            assert.equal(await page.locator("#who").isVisible(), true, "still signed in");
        } finally {
            await page.unrouteAll();
            await form.evaluate((f) => f.reset());
        }
    });

    test("is signed out on the next call once the same account signs in elsewhere", async () => {
        const form = page.locator("#new-announcement");
        await form.getByLabel("Title").fill("Version 2.1.0 is out");
        await form.getByLabel("Content").fill("Download it from the link below.");
        await form.getByRole("button", { name: "Publish" }).click();
        await notice(page, "Announcement published.");
        // The README's picture of the console.
        await page.evaluate(() => window.scrollTo(0, 0));
        await page.screenshot({ path: process.env.QUARN_CONSOLE_SCREENSHOT || `${stage.dir}/console.png` });

        const elsewhere = await signedInPage("admin", stage.adminPassword);
        await elsewhere.context().close();
        await form.getByLabel("Title").fill("from the old session");
        await form.getByLabel("Content").fill("must not be stored");
        await form.getByRole("button", { name: "Publish" }).click();
        await notice(page, `Signed out: ${SESSION_ENDED}`);
        assert.equal(await page.getByRole("form", { name: "Sign in" }).isVisible(), true);
        assert.equal(await page.locator("#workspace").isVisible(), false);
        assert.equal(await page.locator("#users tbody tr").count(), 0, "the accounts stay in the page");
        const titles = (await callApi(stage, "GET", "/api/announcements")).body.map((a) => a.title);
        assert.deepEqual(titles, ["Version 2.1.0 is out"]);
    });
});

// Requests a page makes with fetch, as a script at either origin would.
async function fetchFrom(page, method, url, token, body) {
    return page.evaluate(async ({ method, url, token, body }) => {
        const headers = {};
        if (token) headers.Authorization = `Bearer ${token}`;
        if (body) headers["Content-Type"] = "application/json";
        try {
            const reply = await fetch(url, { method, headers, body: body && JSON.stringify(body) });
            return { status: reply.status, text: await reply.text() };
        } catch (error) {
            return { failed: error.name };
        }
    }, { method, url, token, body });
}

describe("the cross-origin policy, seen from a page", () => {
    let pages;
    before(async () => {
        const context = await stage.browser.newContext();
        pages = { allowed: await context.newPage(), other: await context.newPage() };
        await pages.allowed.goto(stage.consoleOrigin + "/");
        await pages.other.goto(stage.otherOrigin + "/");
    });
    after(async () => pages?.allowed.context().close());

    test("lets the console's origin read every kind of reply and no other origin any", async () => {
        const token = await apiToken("erin");
        const calls = [
            ["GET", "/api/announcements", null, undefined, 200],
            ["GET", "/api/download/info", null, undefined, 200],
            ["POST", "/api/auth/login", null, { username: "erin", password: "wrong" }, 401],
            ["GET", "/api/users", token, undefined, 403],
            ["GET", "/nothing", null, undefined, 404],
        ];
        for (const [method, route, bearer, body, status] of calls) {
            const allowed = await fetchFrom(pages.allowed, method, stage.api + route, bearer, body);
            assert.equal(allowed.status, status,
                `${method} ${route} from the console: ${JSON.stringify(allowed)}`);
            const other = await fetchFrom(pages.other, method, stage.api + route, bearer, body);
            assert.deepEqual(other, { failed: "TypeError" }, `${method} ${route} from elsewhere`);
        }
    });

    test("PATCH passes the preflight from the console's origin and from no other", async () => {
        const token = await apiToken("carol"); // an administrator since the role change above
        const erin = (await accounts()).find((u) => u.username === "erin");
        const url = `${stage.api}/api/users/${erin.id}/role`;
        const other = await fetchFrom(pages.other, "PATCH", url, token, { role: "admin" });
        assert.deepEqual(other, { failed: "TypeError" });
        // The preflight failed, so the request itself was never sent.
        assert.equal((await accounts()).find((u) => u.username === "erin").role, "user");
        const allowed = await fetchFrom(pages.allowed, "PATCH", url, token, { role: "admin" });
        assert.equal(allowed.status, 200, JSON.stringify(allowed));
        assert.equal((await accounts()).find((u) => u.username === "erin").role, "admin");
    });
});
