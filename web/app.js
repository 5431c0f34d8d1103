// The page: one sign-in form, then the sections the signed-in role may use. Every text from the
// server goes in through textContent, never as markup.
import * as api from "./api.js";

const $ = (selector, root = document) => root.querySelector(selector);
let me = null; // { username, role } while signed in

function el(tag, props = {}, ...children) {
    const node = document.createElement(tag);
    Object.assign(node, props);
    node.append(...children);
    return node;
}

function notify(text, isError = false) {
    const notice = $("#notice");
    notice.textContent = text;
    notice.classList.toggle("error", isError);
    notice.hidden = text === "";
}

// Also drops what the last account was shown, so that nothing of it stays in the page.
function showSignedOut(reason) {
    me = null;
    for (const list of ["#users tbody", "#announcements .cards", "#download dl"]) $(list).replaceChildren();
    for (const form of ["#new-announcement", "#replace-download"]) $(form).reset();
    $("#workspace").hidden = true;
    $("#who").hidden = true;
    $("#sign-in").hidden = false;
    $("#sign-in").reset();
    notify(reason, reason !== "");
}

// The one place a failed call is judged, so that every action reacts alike.
function report(error) {
    if (!(error instanceof api.ApiError)) throw error;
    if (error.kind === "signed-out") {
        showSignedOut(`Signed out: ${error.message}`);
    } else if (error.kind === "busy") {
        notify(`The server is busy; try again later. (${error.message})`, true);
    } else {
        notify(error.message, true);
    }
}

// Runs one user action: clears the last notice and reports a failure. Actions reload what they
// changed before they say so, so that a notice follows the new view.
async function act(work) {
    notify("");
    try {
        await work();
    } catch (error) {
        report(error);
    }
}

function confirmAction(question) {
    const dialog = $("#confirm");
    $("p", dialog).textContent = question;
    dialog.returnValue = "";
    dialog.showModal();
    return new Promise((resolve) => {
        dialog.addEventListener("close", () => resolve(dialog.returnValue === "ok"), { once: true });
    });
}

function fields(form) {
    return Object.fromEntries(new FormData(form).entries());
}

function showTime(record) {
    const edited = record.updatedAt !== record.createdAt ? ` · edited ${record.updatedAt}` : "";
    return `${record.createdAt}${edited}`;
}

function userRow(user) {
    const role = el("select", { ariaLabel: `Role of ${user.username}` },
        el("option", { value: "user", textContent: "user" }),
        el("option", { value: "admin", textContent: "admin" }));
    role.value = user.role;
    const apply = el("button", { type: "button", textContent: "Change role" });
    apply.addEventListener("click", () => act(async () => {
        await api.changeRole(user.id, role.value);
        await loadUsers();
        notify(`${user.username} is now ${role.value}; their session has ended.`);
    }));
    const remove = el("button", { type: "button", className: "danger", textContent: "Delete" });
    remove.addEventListener("click", async () => {
        if (!(await confirmAction(`Delete the account ${user.username}?`))) return;
        await act(async () => {
            await api.deleteUser(user.id);
            await loadUsers();
            notify(`${user.username} was deleted.`);
        });
    });
    const row = el("tr", {},
        el("td", { textContent: String(user.id) }),
        el("td", { textContent: user.username }),
        el("td", {}, role, " ", apply),
        el("td", { textContent: user.createdAt }),
        el("td", {}, remove));
    row.dataset.username = user.username;
    return row;
}

async function loadUsers() {
    const users = await api.listUsers();
    $("#users tbody").replaceChildren(...users.map(userRow));
}

function editForm(item, card) {
    const form = el("form", { ariaLabel: `Edit ${item.title}` },
        el("label", {}, "Title ", el("input", { name: "title", value: item.title })),
        el("label", {}, "Content ", el("textarea", { name: "content", value: item.content, rows: 3 })),
        el("button", { type: "submit", textContent: "Save" }), " ",
        el("button", { type: "button", textContent: "Cancel", onclick: () => act(loadAnnouncements) }));
    form.addEventListener("submit", (event) => {
        event.preventDefault();
        const { title, content } = fields(form);
        act(async () => {
            await api.updateAnnouncement(item.id, title, content);
            await loadAnnouncements();
            notify("Announcement saved.");
        });
    });
    card.replaceChildren(form);
}

function announcementCard(item) {
    const card = el("li", {},
        el("h3", { textContent: item.title }),
        el("p", { textContent: item.content }),
        el("div", { className: "meta", textContent: showTime(item) }));
    card.dataset.id = String(item.id);
    if (me.role === "admin") {
        const edit = el("button", { type: "button", textContent: "Edit" });
        edit.addEventListener("click", () => editForm(item, card));
        const remove = el("button", { type: "button", className: "danger", textContent: "Delete" });
        remove.addEventListener("click", async () => {
            if (!(await confirmAction(`Delete the announcement "${item.title}"?`))) return;
            await act(async () => {
                await api.deleteAnnouncement(item.id);
                await loadAnnouncements();
                notify("Announcement deleted.");
            });
        });
        card.append(edit, " ", remove);
    }
    return card;
}

async function loadAnnouncements() {
    const items = await api.listAnnouncements();
    const list = $("#announcements .cards");
    list.replaceChildren(...items.map(announcementCard));
    if (items.length === 0) list.append(el("li", { className: "meta", textContent: "No announcements." }));
}

async function loadDownload() {
    const list = $("#download dl");
    const form = $("#replace-download");
    let info;
    try {
        info = await api.getDownloadInfo();
    } catch (error) {
        // Nothing stored yet is a normal state, shown in the server's words.
        const missing = error instanceof api.ApiError && error.kind === "refused" && error.status === 404;
        if (!missing) throw error;
        list.replaceChildren(el("dd", { textContent: error.message }));
        return;
    }
    const shown = [["URL", info.url], ["Version", info.version], ["File name", info.fileName],
        ["File size", info.fileSize], ["Updated", info.updatedAt]];
    list.replaceChildren(...shown.flatMap(([name, value]) =>
        [el("dt", { textContent: name }), el("dd", { textContent: value })]));
    for (const name of ["url", "version", "fileName", "fileSize"]) form.elements[name].value = info[name];
}

async function enter(account) {
    me = account;
    $("#who-name").textContent = `${account.username} (${account.role})`;
    const admin = account.role === "admin";
    for (const part of document.querySelectorAll("[data-admin]")) part.hidden = !admin;
    $("#sign-in").hidden = true;
    $("#who").hidden = false;
    $("#workspace").hidden = false;
    await Promise.all([loadAnnouncements(), loadDownload(), admin ? loadUsers() : null]);
}

function wire() {
    $("#sign-in").addEventListener("submit", (event) => {
        event.preventDefault();
        const { username, password } = fields(event.target);
        act(async () => enter(await api.logIn(username, password)));
    });
    $("#sign-out").addEventListener("click", async () => {
        try {
            await api.logOut();
            showSignedOut("");
        } catch (error) {
            if (!(error instanceof api.ApiError)) throw error;
            // The token is forgotten either way. A 401 says the session had ended already; any
            // other failure leaves it live on the server until it expires.
            showSignedOut(error.kind === "signed-out" ? `Signed out: ${error.message}`
                : `Signed out here, but the server may still hold the session: ${error.message}`);
        }
    });
    $("#new-announcement").addEventListener("submit", (event) => {
        event.preventDefault();
        const form = event.target;
        const { title, content } = fields(form);
        act(async () => {
            await api.createAnnouncement(title, content);
            form.reset();
            await loadAnnouncements();
            notify("Announcement published.");
        });
    });
    $("#replace-download").addEventListener("submit", (event) => {
        event.preventDefault();
        act(async () => {
            await api.replaceDownloadInfo(fields(event.target));
            await loadDownload();
            notify("Download information replaced.");
        });
    });
}

wire();
showSignedOut("");
