// SPDX-License-Identifier: Apache-2.0
#include "sim/demo_page_assets.hpp"

namespace quildo::sim {

// The page shell. The two @ marks in the body's data attributes are replaced by the constructor.
// The page's script reads them back through document.body.dataset, and the table body starts
// empty, to be filled by that script.
const std::string_view DEMO_PAGE_HTML = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Vantrel cloud (simulated)</title>
<link rel="stylesheet" href="/demo/page.css">
</head>
<body data-quildo="@QUILDO@" data-user="@USER@">
<header>
  <h1>Vantrel cloud <span class="tag">simulated</span></h1>
  <p>Signed in as <b id="user"></b>. Quildo at <code id="quildo"></code>: <span id="quildo-state">not asked yet</span></p>
</header>
<main>
  <table id="files">
    <thead><tr><th>File</th><th>Version</th><th>Lock holder</th><th>Desktop app</th><th>Content in the cloud</th></tr></thead>
    <tbody></tbody>
  </table>
  <p class="help">"Edit in desktop app" asks Quildo to open the file with the application your desktop
  associates with it. Save there, then close the file: the new content and version appear here, and the
  lock is released.</p>
</main>
<script src="/demo/page.js"></script>
</body>
</html>
)HTML";

// The script refreshes /demo/files and polls edit status every second, and checks the version
// endpoint every ten seconds. An edit posts to /quildo/edit. On a missing or invalid token it
// signs in through /demo/sign-in and leaves for the oauth URL, keeping the path in sessionStorage
// "resume" so the edit restarts after the redirect back. A "signins" counter stops after two tries
// and is cleared on success. Tokens left out of a status answer mark their file closed.
const std::string_view DEMO_PAGE_JS = R"JS("use strict";
// The browser's side of an edit, as the cloud's web interface runs it: preflighted calls to
// Quildo's edit and status endpoints, and the sign-in through Quildo's oauth when it holds no token.
const QUILDO = document.body.dataset.quildo;
const USER = document.body.dataset.user;
const rows = new Map();  // cloud path -> {tr, version, lock, state, content}
// Edit sessions this tab started, kept across the sign-in's round trip: token -> cloud path.
const sessions = JSON.parse(sessionStorage.getItem("sessions") || "{}");
// What the page knows of each path: {state, text, modified, modifiedAt, status}.
const known = JSON.parse(sessionStorage.getItem("known") || "{}");

function save() {
  sessionStorage.setItem("sessions", JSON.stringify(sessions));
  sessionStorage.setItem("known", JSON.stringify(known));
}

function info(path) {
  if (!known[path]) known[path] = {state: "idle", text: "", modified: false};
  return known[path];
}

function render(path) {
  const row = rows.get(path);
  if (!row) return;
  const k = info(path);
  row.tr.dataset.state = k.state;
  row.tr.dataset.modified = k.modified ? "yes" : "no";
  let text = k.text;
  if (k.modified) text = "modified" + (k.modifiedAt ? " (seen " + k.modifiedAt + ")" : "") + (text ? "; " + text : "");
  row.state.textContent = text;
  row.button.disabled = k.state === "busy" || k.state === "open";
}

function setState(path, state, text) {
  const k = info(path);
  k.state = state;
  k.text = text;
  save();
  render(path);
}

function rowFor(file) {
  let row = rows.get(file.path);
  if (row) return row;
  const tr = document.createElement("tr");
  tr.dataset.path = file.path;
  const cell = (cls) => {
    const td = document.createElement("td");
    td.className = cls;
    tr.appendChild(td);
    return td;
  };
  const name = cell("name");
  name.textContent = file.path;
  const version = cell("version");
  const lock = cell("lock");
  const action = cell("action");
  const button = document.createElement("button");
  button.type = "button";
  button.textContent = "Edit in desktop app";
  button.addEventListener("click", () => edit(file.path));
  const state = document.createElement("div");
  state.className = "state";
  action.append(button, state);
  const content = document.createElement("pre");
  cell("content").appendChild(content);
  document.querySelector("#files tbody").appendChild(tr);
  row = {tr, version, lock, state, content, button};
  rows.set(file.path, row);
  render(file.path);
  return row;
}

async function refreshFiles() {
  let files;
  try {
    const r = await fetch("/demo/files", {cache: "no-store"});
    files = await r.json();
  } catch (e) {
    return;
  }
  for (const f of files) {
    const row = rowFor(f);
    row.version.textContent = String(f.version) + (f.modified_by ? " by " + f.modified_by : "");
    row.lock.textContent = f.locked_by || "\u2014";
    row.tr.dataset.lockedBy = f.locked_by || "";
    row.tr.dataset.version = String(f.version);
    row.content.textContent = f.content === null ? "(" + f.size + " bytes)" : f.content + (f.cut ? "\u2026" : "");
  }
}

async function quildo(method, target, body) {
  const init = {method, headers: {}, cache: "no-store"};
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  const r = await fetch(QUILDO + target, init);
  let data = null;
  try {
    data = await r.json();
  } catch (e) {
    data = null;
  }
  return {status: r.status, data};
}

async function edit(path) {
  setState(path, "busy", "asking Quildo\u2026");
  let a;
  try {
    a = await quildo("POST", "/quildo/edit", {cfs_url: location.origin, fs_path: path, user: USER, type: "CFS"});
  } catch (e) {
    setState(path, "error", "Quildo did not answer this page: is it running, and does this browser trust its certificate?");
    return;
  }
  const d = a.data || {};
  if (a.status === 200 && d.status === "success") {
    sessions[d.token] = path;
    sessionStorage.removeItem("signins");
    const k = info(path);
    k.modified = false;
    k.modifiedAt = "";
    setState(path, "open", "opened in the desktop app");
    return;
  }
  const code = d.errors && d.errors[0] ? d.errors[0].code : "";
  if ((code === "OAUTH_TOKEN_NOT_FOUND" || code === "OAUTH_TOKEN_INVALID") && d.data && d.data.device_id) {
    await signIn(path, d.data.device_id);
    return;
  }
  setState(path, "error", d.reason || "Quildo answered " + a.status + (code ? " " + code : ""));
}

// The cloud's sign-in: the cloud issues a token, and the browser hands it to Quildo, which stores it
// and sends the browser back here, where the edit goes on.
async function signIn(path, deviceId) {
  const tries = Number(sessionStorage.getItem("signins") || "0");
  if (tries >= 2) {
    sessionStorage.removeItem("signins");
    setState(path, "error", "Quildo still has no token after signing in: see its error.log");
    return;
  }
  setState(path, "busy", "signing in to the cloud\u2026");
  let token;
  try {
    const r = await fetch("/demo/sign-in", {
      method: "POST",
      headers: {"Content-Type": "application/json"},
      body: JSON.stringify({user: USER}),
    });
    token = (await r.json()).access_token;
  } catch (e) {
    setState(path, "error", "the cloud's sign-in failed");
    return;
  }
  sessionStorage.setItem("signins", String(tries + 1));
  sessionStorage.setItem("resume", path);
  location.assign(QUILDO + "/quildo/oauth?access_token=" + encodeURIComponent(token) +
                  "&device_id=" + encodeURIComponent(deviceId) + "&redirect_url=" + encodeURIComponent("/"));
}

async function pollStatus() {
  const tokens = Object.keys(sessions).map(Number);
  if (tokens.length === 0) return;
  let a;
  try {
    a = await quildo("POST", "/quildo/status", {tokens});
  } catch (e) {
    return;
  }
  if (!a.data || a.data.status !== "success") return;
  const answered = new Set();
  for (const entry of a.data.file_status) {
    const path = sessions[entry.token];
    if (path === undefined) continue;
    answered.add(String(entry.token));
    const k = info(path);
    if (entry.modified) {
      k.modified = true;
      k.modifiedAt = new Date().toLocaleTimeString();
    }
    setState(path, "open", "Quildo: " + (entry.status || "watching"));
  }
  // A token that Quildo no longer knows: the edit session ended and its local copy is gone.
  for (const token of tokens) {
    if (answered.has(String(token))) continue;
    const path = sessions[token];
    delete sessions[token];
    setState(path, "closed", "closed; Quildo removed its local copy");
  }
}

async function checkQuildo() {
  const el = document.getElementById("quildo-state");
  try {
    const a = await quildo("GET", "/quildo/version");
    el.textContent = a.status === 200 ? "answers" : "answered " + a.status;
  } catch (e) {
    el.textContent = "does not answer this page (is it running, and does this browser trust its certificate?)";
  }
}

async function tick() {
  await Promise.all([refreshFiles(), pollStatus()]);
}

document.getElementById("user").textContent = USER;
document.getElementById("quildo").textContent = QUILDO;
(async () => {
  await refreshFiles();
  checkQuildo();
  const resume = sessionStorage.getItem("resume");
  if (resume) {
    sessionStorage.removeItem("resume");
    await edit(resume);
  }
  setInterval(tick, 1000);
  setInterval(checkQuildo, 10000);
})();
)JS";

// The row colours follow the data-state, data-modified and data-locked-by attributes that the
// script sets on each row. An empty data-locked-by leaves the lock cell unstyled.
const std::string_view DEMO_PAGE_CSS = R"CSS(body { font: 15px/1.4 sans-serif; margin: 0; color: #1d2733; background: #f4f6f9; }
header { background: #2f6fb3; color: white; padding: 12px 24px; }
header h1 { margin: 0 0 4px; font-size: 22px; }
header code { color: #e8f0fa; }
.tag { font-size: 12px; background: #f2b33d; color: #1d2733; border-radius: 4px; padding: 1px 6px; vertical-align: middle; }
main { padding: 16px 24px; }
table { border-collapse: collapse; width: 100%; background: white; }
th, td { text-align: left; vertical-align: top; padding: 8px; border-bottom: 1px solid #dde3ea; }
td.name { font-weight: bold; white-space: nowrap; }
td.content pre { margin: 0; max-height: 12em; max-width: 42em; overflow: auto; font-size: 12px; white-space: pre-wrap; }
.state { font-size: 13px; margin-top: 4px; color: #4a5868; }
tr[data-modified="yes"] .state { color: #1b7a3a; font-weight: bold; }
tr[data-state="error"] .state { color: #b3261e; }
tr[data-locked-by]:not([data-locked-by=""]) td.lock { color: #9a5b00; font-weight: bold; }
button { font: inherit; padding: 4px 10px; cursor: pointer; }
.help { color: #4a5868; font-size: 13px; }
)CSS";

}  // namespace quildo::sim
