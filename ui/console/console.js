// Console page: the terminal, the connection form and the session's events.
// Everything reaches a device through the native console commands; the page
// itself only talks to window.__ORV_IPC__.
"use strict";

const AUTH_ACK = "kelvo.console.native.authAck.v1";
const TELNET_ACK = "kelvo.console.native.telnetAck.v1";
const AUTH_CLAUSE = "Only connect to devices and networks you own or are authorized to access. You're responsible for every command you send.";
const TELNET_WARNING = "Telnet is not encrypted. Anyone on the network path can read everything you type, including usernames and passwords. Use SSH when the device supports it.";
const LOG_WARNING = "Session logs can capture passwords and secrets you type at prompts. The log is saved only on this PC (Documents\\KELVO Console Logs); it's never uploaded, synced or sent to Kelvo IT's AI.";
const SYNC_SHEET_TITLE = "Sign in coming with sync";
const SYNC_SHEET_BODY = "Soon you'll sign in with your email to keep your work in sync across devices. Your racks and settings stay on this PC for now.";
const BAUDS = [1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600];

const $ = (id) => document.getElementById(id);
const invoke = (cmd, args) => window.__ORV_IPC__.invoke(cmd, args);

const state = {
  kind: "ssh",
  auth: "password",
  id: null,
  connecting: false,
  pendingLog: false,
  logging: false,
  ports: [],
  device: null,
};

// ---- small DOM helpers ----

function el(tag, props, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (k === "className") e.className = v;
    else if (k === "text") e.textContent = v;
    else if (k === "testid") e.dataset.testid = v;
    else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c);
  return e;
}
const para = (text) => el("p", { text });
const hint = (text) => el("p", { className: "hint", text });
const mono = (text) => el("span", { className: "mono", text });
const linkButton = (text, onclick) => el("button", { type: "button", className: "link", text, onclick });

function errorText(e) {
  if (typeof e === "string") return e;
  if (e && typeof e.message === "string") return e.message;
  return String(e);
}

function setErr(e) {
  $("err").textContent = e === undefined || e === null ? "" : errorText(e);
}

// ---- status line ----

let statusText = "Not connected";
let statusConnected = false;
let noteTimer = 0;

// The bar may cut the status short; its tooltip keeps the whole text.
function renderStatus() {
  const s = $("status");
  s.textContent = statusText;
  s.title = statusText;
  s.classList.toggle("connected", statusConnected);
}

function setStatus(text, connected) {
  statusText = text;
  statusConnected = !!connected;
  if (!noteTimer) renderStatus();
}

function setStatusNote(text) {
  clearTimeout(noteTimer);
  const s = $("status");
  s.textContent = text;
  s.title = text;
  s.classList.remove("connected");
  noteTimer = setTimeout(() => {
    noteTimer = 0;
    renderStatus();
  }, 1200);
}

// ---- dialogs ----

// One sheet at a time: a dialog asked for while another is open waits for
// it to close.
let modalQueue = Promise.resolve();

function modal(title, body, actions) {
  const shown = modalQueue.then(() => showModal(title, body, actions));
  modalQueue = shown.then(() => undefined, () => undefined);
  return shown;
}

function showModal(title, body, actions) {
  return new Promise((resolve) => {
    const overlay = $("modal");
    const bodyEl = $("modal-body");
    const actionsEl = $("modal-actions");
    const behind = [document.querySelector("header"), document.querySelector(".row")];
    const before = document.activeElement;
    $("modal-title").textContent = title;
    bodyEl.replaceChildren(...(Array.isArray(body) ? body : [body]));
    actionsEl.replaceChildren();
    // A body taller than its room takes the focus in turn, so that the
    // keys scroll it: the buttons, which have it at first, are outside it.
    const reachable = () => {
      if (bodyEl.scrollHeight > bodyEl.clientHeight) bodyEl.tabIndex = 0;
      else bodyEl.removeAttribute("tabindex");
    };
    const close = (value) => {
      document.removeEventListener("keydown", onKey, true);
      window.removeEventListener("resize", reachable);
      bodyEl.removeAttribute("tabindex");
      overlay.hidden = true;
      bodyEl.replaceChildren();
      actionsEl.replaceChildren();
      for (const b of behind) b.inert = false;
      if (state.id !== null) term.focus();
      else if (before && before.isConnected && typeof before.focus === "function") before.focus();
      resolve(value);
    };
    const onKey = (e) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopPropagation();
      close(null);
    };
    for (const a of actions) {
      const b = el("button", { type: "button", text: a.text, onclick: () => close(a.value) });
      if (a.style) b.className = a.style;
      if (a.testid) b.dataset.testid = a.testid;
      actionsEl.append(b);
    }
    for (const b of behind) b.inert = true;
    document.addEventListener("keydown", onKey, true);
    window.addEventListener("resize", reachable);
    overlay.hidden = false;
    // A tall body opens at its top (the newest activity, the first pins),
    // wherever the last one was left; the buttons below it are in view.
    bodyEl.scrollTop = 0;
    reachable();
    const last = actionsEl.lastElementChild;
    if (last) last.focus();
  });
}

// ---- terminal ----

const term = new Terminal({
  cursorBlink: true,
  fontFamily: "Cascadia Mono, Consolas, ui-monospace, monospace",
  fontSize: 14,
  scrollback: 5000,
  theme: { background: "#000000" },
});
const fitAddon = new FitAddon.FitAddon();
term.loadAddon(fitAddon);
term.open($("term"));
// Sized before the first line, so that line is not wrapped at the widget's
// default width.
try {
  fitAddon.fit();
} catch (_) {
  // Measured again by refit.
}
term.writeln("\x1b[38;5;141mTamsel Console (Beta)\x1b[0m  SSH, Telnet and COM ports. Choose a connection on the left.");

function refit() {
  try {
    fitAddon.fit();
  } catch (_) {
    // A terminal that cannot be measured yet keeps its size.
  }
  if (state.id !== null) invoke("console_resize", { id: state.id, cols: term.cols, rows: term.rows }).catch(() => {});
}

// Device output arrives as Base64. The engine's own decoder where it has one;
// otherwise atob, whose binary string goes to the terminal as it is when it
// holds only ASCII (the common case for terminal text).
const NON_ASCII = /[\x80-\xff]/;
const decodeB64 = typeof Uint8Array.fromBase64 === "function"
  ? (b64) => Uint8Array.fromBase64(b64)
  : (b64) => {
    const s = atob(b64);
    if (!NON_ASCII.test(s)) return s;
    const bytes = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) bytes[i] = s.charCodeAt(i);
    return bytes;
  };

// Output is decoded into buffers that come back here once the terminal has
// parsed what they held, so that a flood does not leave a new byte array
// per chunk for the engine to collect. Chunks are at most 64 KiB; a larger
// one gets a buffer of its own.
const OUTPUT_BUFFER = 64 * 1024;
const spareBuffers = [];
const decodeInto = typeof Uint8Array.prototype.setFromBase64 === "function"
  ? (b64) => {
    const size = Math.ceil(b64.length / 4) * 3;
    const buffer = (size <= OUTPUT_BUFFER && spareBuffers.pop()) || new Uint8Array(Math.max(size, OUTPUT_BUFFER));
    return { buffer, data: buffer.subarray(0, buffer.setFromBase64(b64).written) };
  }
  : (b64) => ({ buffer: null, data: decodeB64(b64) });

// Resolves once the terminal has parsed the chunk: the native side counts it
// as consumed only then.
function writeOutput(b64) {
  let out;
  try {
    out = decodeInto(b64);
  } catch (_) {
    return undefined;
  }
  return new Promise((resolve) => term.write(out.data, () => {
    if (out.buffer && out.buffer.length === OUTPUT_BUFFER && spareBuffers.length < 64) spareBuffers.push(out.buffer);
    resolve();
  }));
}

// While a session is shown the keyboard belongs to the device: a bar control
// that kept it would take the next Enter or space for itself.
function backToTerminal() {
  if (state.id !== null) term.focus();
}

function copySel() {
  const sel = term.getSelection();
  if (!sel) return;
  try {
    navigator.clipboard.writeText(sel).catch(() => {});
  } catch (_) {
    // No clipboard: nothing to report.
  }
  setStatusNote("Copied");
}

async function paste() {
  if (state.id === null) return;
  const id = state.id;
  let text = "";
  try {
    text = await navigator.clipboard.readText();
  } catch (_) {
    text = "";
  }
  if (!text) return;
  invoke("console_send", { id, data: text.replace(/\r?\n/g, "\r") }).catch(setErr);
}

term.onData((data) => {
  if (state.id === null) return;
  invoke("console_send", { id: state.id, data }).catch(setErr);
});

term.attachCustomKeyEventHandler((e) => {
  if (!(e.ctrlKey && e.shiftKey) || e.altKey || e.metaKey) return true;
  if (e.code !== "KeyC" && e.code !== "KeyV") return true;
  if (e.type === "keydown") {
    e.preventDefault();
    if (e.code === "KeyC") copySel();
    else paste();
  }
  return false;
});

// ---- connection form ----

let portTyped = false;
let secretTimer = 0;
let secretRun = 0;

function portField(fallback) {
  const n = Number($("port").value);
  return n ? n : fallback;
}

// Highlights the chosen button of a segmented control.
function highlight(attribute, value) {
  for (const b of document.querySelectorAll("[data-" + attribute + "]")) {
    const on = b.dataset[attribute] === value;
    b.classList.toggle("on", on);
    b.setAttribute("aria-pressed", on ? "true" : "false");
  }
}

function setKind(kind) {
  state.kind = kind;
  highlight("kind", kind);
  $("f-net").hidden = kind === "serial";
  $("f-serial").hidden = kind !== "serial";
  for (const e of document.querySelectorAll(".ssh-only")) e.hidden = kind !== "ssh";
  for (const e of document.querySelectorAll(".telnet-only")) e.hidden = kind !== "telnet";
  if (!portTyped) $("port").value = kind === "telnet" ? "23" : "22";
  if (kind === "serial") refreshPorts();
  scheduleSecretHint();
}

function setAuth(auth) {
  state.auth = auth;
  highlight("auth", auth);
  for (const e of document.querySelectorAll(".auth-password")) e.hidden = auth !== "password";
  for (const e of document.querySelectorAll(".auth-key")) e.hidden = auth !== "key";
  scheduleSecretHint();
}

function scheduleSecretHint() {
  clearTimeout(secretTimer);
  secretTimer = setTimeout(secretHint, 300);
}

async function secretHint() {
  const run = ++secretRun;
  const line = $("secret-hint");
  line.textContent = "";
  if (state.kind !== "ssh") return;
  const auth = state.auth;
  const host = $("host").value.trim();
  const username = $("username").value.trim();
  const keyPath = $("keyPath").value.trim();
  if (auth === "password" ? !(host && username) : !keyPath) return;
  let saved = false;
  try {
    saved = (await invoke("console_has_secret", { kind: auth, username, host, port: portField(22), keyPath })) === true;
  } catch (_) {
    saved = false;
  }
  // A later run owns the line.
  if (!saved || run !== secretRun) return;
  line.textContent = auth === "password"
    ? "A saved password for this host is in Windows Credential Manager. Leave the field empty to use it."
    : "A saved passphrase for this key is in Windows Credential Manager.";
}

let portsRun = 0;

async function refreshPorts() {
  const run = ++portsRun;
  const list = $("comPort");
  const remembered = list.value;
  let reply = null;
  try {
    reply = await invoke("console_ports");
  } catch (e) {
    setErr(e);
  }
  if (run !== portsRun) return;
  const ports = reply && Array.isArray(reply.ports) ? reply.ports : [];
  const hints = reply && Array.isArray(reply.hints) ? reply.hints : [];
  state.ports = ports;
  if (ports.length === 0) {
    list.replaceChildren(el("option", { value: "", text: "No COM ports found" }));
  } else {
    list.replaceChildren(...ports.map((p) => {
      const o = el("option", { value: p.name, text: p.friendly });
      if (p.name === remembered) o.selected = true;
      return o;
    }));
  }
  portMeta();
  $("driver-hints").replaceChildren(...hints.map((h) => el("div", { className: "warn" },
    el("div", { text: h.message }),
    linkButton("Official " + h.chip.vendor + " driver page", () => {
      invoke("console_open_url", { url: h.chip.driver_url }).catch(setErr);
    }))));
}

function portMeta() {
  const line = $("port-meta");
  const name = $("comPort").value;
  const port = name ? state.ports.find((p) => p.name === name) : undefined;
  if (!port) {
    line.textContent = "Plug in your USB console cable, then Refresh.";
    return;
  }
  const parts = [];
  if (port.vid_pid) parts.push("USB " + port.vid_pid);
  if (port.chip) {
    parts.push(port.chip.vendor + " " + port.chip.family +
      (port.chip.windows_update ? " (driver via Windows Update)" : " (driver from the vendor's site)"));
  }
  line.textContent = parts.join(" · ");
}

function serialSettings() {
  return {
    baudRate: Number($("baudRate").value),
    dataBits: Number($("dataBits").value),
    parity: $("parity").value,
    stopBits: Number($("stopBits").value),
    flowControl: $("flowControl").value,
  };
}

// ---- connect ----

// Sessions that reported "closed" while their connect call was outstanding.
let closedWhileConnecting = new Set();

async function confirmFirstUse() {
  if (localStorage.getItem(AUTH_ACK)) return true;
  const ok = await modal("Before you connect", [para(AUTH_CLAUSE), hint("Console tools follow the Orvanel Terms.")], [
    { text: "Cancel", value: false },
    { text: "I'm authorized", value: true, style: "primary", testid: "auth-ack" },
  ]);
  if (ok !== true) return false;
  localStorage.setItem(AUTH_ACK, new Date().toISOString());
  return true;
}

async function confirmTelnet(host) {
  if (sessionStorage.getItem(TELNET_ACK) === "1") return true;
  const ok = await modal("Telnet is plain text", [
    para(TELNET_WARNING),
    hint("Connecting to " + (host || "this host") + " over Telnet."),
  ], [
    { text: "Cancel", value: false },
    { text: "Connect anyway", value: true, style: "primary", testid: "telnet-ack" },
  ]);
  if (ok !== true) return false;
  sessionStorage.setItem(TELNET_ACK, "1");
  return true;
}

async function connect() {
  setErr();
  $("hostkey-alert").hidden = true;
  $("algos").hidden = true;
  if (state.id !== null) return;
  if (!(await confirmFirstUse())) return;

  const kind = state.kind;
  const req = { kind, cols: term.cols, rows: term.rows, deviceId: state.device ? state.device.id : null };
  if (kind === "serial") {
    req.comPort = $("comPort").value;
    req.serial = serialSettings();
  } else {
    req.host = $("host").value.trim();
    req.port = portField(kind === "ssh" ? 22 : 23);
  }
  if (kind === "telnet" && !(await confirmTelnet(req.host))) return;
  if (kind === "ssh") {
    req.username = $("username").value.trim();
    req.auth = state.auth;
    req.password = $("password").value || null;
    req.keyPath = $("keyPath").value.trim();
    req.passphrase = $("passphrase").value || null;
    req.saveSecret = $("saveSecret").checked;
  }

  // The new session's first lines land at the bottom, where the view must be.
  term.scrollToBottom();
  $("btn-connect").disabled = true;
  state.connecting = true;
  state.pendingLog = $("logToggle").checked;
  closedWhileConnecting = new Set();
  let id;
  try {
    id = await invoke("console_connect", { req });
  } catch (e) {
    state.connecting = false;
    state.pendingLog = false;
    setErr(e);
    $("btn-connect").disabled = false;
    return;
  }
  state.connecting = false;
  if ((state.id !== null && state.id !== id) || closedWhileConnecting.has(id)) return;
  state.id = id;
  $("password").value = "";
  $("passphrase").value = "";
  $("btn-disconnect").disabled = false;
  term.focus();
}

function disconnect() {
  if (state.id === null) return;
  invoke("console_disconnect", { id: state.id }).catch(setErr);
}

// ---- events ----

function onEvent(e) {
  const p = e && e.payload;
  if (!p || typeof p !== "object") return undefined;
  if (state.id === null && state.connecting) state.id = p.id;
  if (p.id !== state.id) return undefined;
  switch (p.type) {
    case "data":
      return writeOutput(p.b64);
    case "status":
      setStatus(p.message, false);
      break;
    case "connected":
      setStatus("Connected: " + p.label, true);
      if (state.pendingLog) {
        state.pendingLog = false;
        syncLog();
      }
      break;
    case "host_key_pinned":
      term.writeln("\r\n\x1b[33mFirst connection to " + p.host + ":" + p.port + ". Host key pinned: " +
        p.algorithm + " " + p.fingerprint + "\x1b[0m");
      break;
    case "host_key_changed":
      hostKeyChanged(p);
      break;
    case "algorithms":
      $("algos").textContent = "kex " + p.kex + " · host key " + p.host_key + " · cipher " + p.cipher +
        " · mac " + p.mac_client;
      $("algos").hidden = false;
      break;
    case "closed":
      term.writeln("\r\n\x1b[90m[Disconnected: " + p.reason + "]\x1b[0m");
      if (state.connecting) closedWhileConnecting.add(p.id);
      state.id = null;
      setStatus("Not connected", false);
      $("btn-connect").disabled = false;
      $("btn-disconnect").disabled = true;
      if (state.logging) {
        state.logging = false;
        $("log-badge").hidden = true;
      }
      break;
    default:
      break;
  }
  return undefined;
}

function hostKeyChanged(p) {
  const alert = $("hostkey-alert");
  const where = p.host + ":" + p.port;
  const forget = el("button", { type: "button", className: "danger", text: "I replaced this device: forget the old key" });
  forget.addEventListener("click", async () => {
    const ok = await modal("Forget the saved host key?", [
      para("Only do this if you know the device was replaced or re-keyed. The next connection pins the new key."),
      el("p", {}, mono(where)),
    ], [
      { text: "Cancel", value: false },
      { text: "Forget key", value: true, style: "danger" },
    ]);
    if (ok !== true) return;
    try {
      await invoke("console_known_host_remove", { host: p.host, port: p.port });
    } catch (e) {
      setErr(e);
    }
    alert.hidden = true;
  });
  alert.replaceChildren(
    el("p", {}, el("strong", { text: "WARNING: the host key for " + where + " has changed. Connection refused." })),
    para("This can mean someone is intercepting the connection (man-in-the-middle), or the device was replaced or re-keyed. Nothing was sent: no password or key was offered."),
    el("p", {}, "Pinned: ", mono(p.expected)),
    el("p", {}, "Now:    ", mono(p.algorithm + " " + p.got)),
    forget);
  alert.hidden = false;
}

// ---- session logging ----

// The log follows the user's last choice. One start or stop is asked for at
// a time; when it is answered, the box as it is then decides whether
// another is needed, so a choice made while a start waited behind a busy
// store is kept: unticked meanwhile, the log that opened is stopped again.
let logBusy = false;
// The warning is open: the box is ticked but nothing is chosen yet.
let logAsking = false;

function logWanted() {
  return $("logToggle").checked && !logAsking;
}

async function syncLog() {
  if (logBusy) return;
  logBusy = true;
  try {
    while (state.id !== null && logWanted() !== state.logging) {
      // A start that fails unticks the box, which ends the loop.
      if (state.logging) await stopLog();
      else await startLog();
    }
  } finally {
    logBusy = false;
  }
}

async function startLog() {
  const id = state.id;
  const label = (state.kind === "serial" ? $("comPort").value : $("host").value.trim()) || state.kind;
  let path;
  try {
    path = await invoke("console_log_start", { id, label });
  } catch (e) {
    setErr(e);
    $("logToggle").checked = false;
    return;
  }
  // The session ended while the log was being opened: nothing will close
  // that log but a stop.
  if (state.id !== id) {
    invoke("console_log_stop", { id }).catch(() => {});
    return;
  }
  state.logging = true;
  // Unticked meanwhile: the log is stopped next, never shown as on.
  if (!logWanted()) return;
  $("log-badge").hidden = false;
  term.writeln("\r\n\x1b[33m[Logging to " + path + "]\x1b[0m");
}

async function stopLog() {
  let path = null;
  try {
    path = await invoke("console_log_stop", { id: state.id });
  } catch (_) {
    path = null;
  }
  state.logging = false;
  $("log-badge").hidden = true;
  if (path) term.writeln("\r\n\x1b[90m[Log saved: " + path + "]\x1b[0m");
}

async function onLogToggle() {
  const box = $("logToggle");
  if (box.checked) {
    logAsking = true;
    const ok = await modal("Turn on session logging?", el("p", { id: "log-warning", text: LOG_WARNING }), [
      { text: "Cancel", value: false },
      { text: "Turn on logging", value: true, style: "primary", testid: "log-ack" },
    ]);
    logAsking = false;
    if (ok !== true) box.checked = false;
  }
  syncLog();
}

// ---- saved profiles ----

// The lists the native side keeps; one that cannot be had shows as empty.
async function listOf(command) {
  try {
    const reply = await invoke(command);
    return Array.isArray(reply) ? reply : [];
  } catch (_) {
    return [];
  }
}

async function loadProfiles() {
  let list = await listOf("console_profiles");
  if (state.device) {
    const mine = list.filter((p) => p.deviceId === state.device.id);
    list = mine.concat(list.filter((p) => p.deviceId !== state.device.id));
  }
  const box = $("profiles");
  if (list.length === 0) {
    box.replaceChildren(el("div", { className: "row-item muted", text: "No saved profiles yet." }));
    return;
  }
  box.replaceChildren(...list.map((p) => {
    let line = p.kind === "serial"
      ? (p.comPort || "COM") + " " + (p.serial ? p.serial.baudRate : "")
      : String(p.kind).toUpperCase() + " " + p.host + ":" + p.port;
    if (p.deviceName) line += " · " + p.deviceName;
    return el("div", { className: "row-item" },
      el("div", { className: "grow" }, el("div", { className: "name", text: p.name }), el("div", { className: "muted", text: line })),
      linkButton("Use", () => applyProfile(p)),
      linkButton("Delete", async () => {
        try {
          await invoke("console_profile_delete", { id: p.id });
        } catch (e) {
          setErr(e);
        }
        loadProfiles();
      }));
  }));
}

function applyProfile(p) {
  setKind(p.kind);
  $("host").value = p.host || "";
  $("port").value = String(p.port || (p.kind === "telnet" ? 23 : 22));
  portTyped = true;
  $("username").value = p.username || "";
  $("keyPath").value = p.keyPath || "";
  setAuth(p.auth === "key" ? "key" : "password");
  const s = p.serial;
  if (s && s.baudRate) {
    const bauds = $("baudRate");
    const rate = String(s.baudRate);
    if (![...bauds.options].some((o) => o.value === rate)) bauds.append(el("option", { value: rate, text: rate }));
    bauds.value = rate;
    $("dataBits").value = String(s.dataBits);
    $("parity").value = s.parity;
    $("stopBits").value = String(s.stopBits);
    $("flowControl").value = s.flowControl;
  }
  if (p.comPort) {
    setTimeout(() => {
      $("comPort").value = p.comPort;
      portMeta();
    }, 300);
  }
}

function currentProfile(name) {
  const port = Number($("port").value);
  return {
    id: "",
    name,
    kind: state.kind,
    host: $("host").value.trim(),
    port: port || 0,
    username: $("username").value.trim(),
    auth: state.auth,
    keyPath: $("keyPath").value.trim(),
    comPort: $("comPort").value,
    serial: serialSettings(),
    deviceId: state.device ? state.device.id : null,
    deviceName: state.device ? state.device.name : null,
    updatedAt: "",
  };
}

async function saveProfile() {
  const prefill = state.device ? state.device.name : ($("host").value.trim() || $("comPort").value);
  const field = el("input", { type: "text", maxlength: "60", spellcheck: "false" });
  field.value = prefill;
  let note = "Saves connection settings only, on this PC. Passwords, keys and passphrases are never saved in profiles.";
  if (state.device) note += " Linked to Tamsel device " + state.device.name + ".";
  const ok = await modal("Save profile", [el("label", {}, "Name", field), hint(note)], [
    { text: "Cancel", value: false },
    { text: "Save", value: true, style: "primary" },
  ]);
  if (ok !== true) return;
  try {
    await invoke("console_profile_save", { profile: currentProfile(field.value.trim()) });
  } catch (e) {
    setErr(e);
    return;
  }
  loadProfiles();
}

// ---- header dialogs and forgetting credentials ----

async function forgetAll() {
  const ok = await modal("Forget all console credentials?",
    para("Removes every console password and key passphrase Orvanel saved in Windows Credential Manager. Profiles and pinned host keys stay."),
    [
      { text: "Cancel", value: false },
      { text: "Forget all", value: true, style: "danger", testid: "forget-confirm" },
    ]);
  if (ok !== true) return;
  let n;
  try {
    n = await invoke("console_forget_all");
  } catch (e) {
    setErr(e);
    return;
  }
  modal("Done", para(n + " saved credential" + (n === 1 ? "" : "s") + " removed from Windows Credential Manager."),
    [{ text: "Close", value: true, style: "primary" }]);
  scheduleSecretHint();
}

// The store's key: the host alone for port 22, "[host]:port" otherwise.
function parseHostKey(key) {
  const m = /^\[(.*)\]:(\d+)$/.exec(key);
  return m ? { host: m[1], port: Number(m[2]) } : { host: key, port: 22 };
}

function table(headings, rows) {
  return el("table", { className: "list" },
    el("thead", {}, el("tr", {}, ...headings.map((h) => el("th", { text: h })))),
    el("tbody", {}, ...rows));
}

// A host name breaks after its dots first (then anywhere, like an address).
const breakable = (text) => String(text).split(/(?<=\.)/).flatMap((p, i) => i ? [el("wbr"), p] : [p]);

// The key type never breaks, and the fingerprint only after its own
// separators ("SHA256:"): a broken word could be misread for another key.
// A piece longer than any real one (a damaged store) breaks anywhere, so
// that the table still fits its sheet.
function keyCell(algorithm, fingerprint) {
  const whole = (text) => el("span", { className: text.length <= 48 ? "whole" : "overlong", text });
  const pieces = String(fingerprint).split(/(?<=:)/).flatMap((p, i) => i ? [el("wbr"), whole(p)] : [whole(p)]);
  return el("td", { className: "key" }, el("span", { className: "mono" }, whole(algorithm), " ", ...pieces));
}

async function knownHosts() {
  const list = await listOf("console_known_hosts");
  const body = list.length === 0
    ? para("No hosts pinned yet. The first SSH connection to a host pins its key.")
    : table(["Host", "Key", ""], list.map((row) => {
      const tr = el("tr", {}, el("td", { className: "wrap" }, ...breakable(row.host)), keyCell(row.algorithm, row.fingerprint));
      tr.append(el("td", {}, linkButton("Remove", async () => {
        try {
          await invoke("console_known_host_remove", parseHostKey(row.host));
        } catch (e) {
          setErr(e);
        }
        tr.remove();
      })));
      return tr;
    }));
  modal("Known hosts (pinned SSH keys)", body, [{ text: "Close", value: true, style: "primary" }]);
}

function whenText(at) {
  const seconds = Number(at);
  if (at !== "" && Number.isFinite(seconds) && seconds !== 0) return new Date(seconds * 1000).toLocaleString();
  return at;
}

async function activity() {
  const list = await listOf("console_audit");
  const body = list.length === 0
    ? para("No activity yet.")
    : table(["When", "What", "Target"], list.map((a) => el("tr", {},
      el("td", { text: whenText(a.at) }),
      el("td", { text: String(a.action).replace(/_/g, " ") + (a.kind ? " · " + a.kind : "") }),
      el("td", { className: "wrap", text: a.target + (a.note !== undefined && a.note !== null ? " (" + a.note + ")" : "") }))));
  modal("Console activity (this PC only)", body, [{ text: "Close", value: true, style: "primary" }]);
}

function signIn() {
  modal(SYNC_SHEET_TITLE, el("div", { id: "signin-sheet" }, para(SYNC_SHEET_BODY)),
    [{ text: "Close", value: true, style: "primary", testid: "signin-sheet-close" }]);
}

// ---- linked device ----

// Another front end may hand the page a device; nothing in this program does.
function readDevice() {
  const d = window.__KELVO_DEVICE;
  if (d && typeof d === "object" && d.id !== undefined && d.id !== null && String(d.id) !== "") {
    const id = String(d.id);
    const name = d.name === undefined || d.name === null ? "" : String(d.name);
    state.device = { id, name: name || id };
  } else {
    state.device = null;
  }
  const label = $("device");
  label.textContent = state.device ? "Device: " + state.device.name : "";
  label.hidden = !state.device;
}

// ---- start ----

$("baudRate").replaceChildren(...BAUDS.map((b) => el("option", { value: String(b), text: String(b) })));
$("baudRate").value = "9600";

window.__ORV_IPC__.listen("console://event", onEvent).catch(setErr);

for (const b of document.querySelectorAll("[data-kind]")) b.addEventListener("click", () => setKind(b.dataset.kind));
for (const b of document.querySelectorAll("[data-auth]")) b.addEventListener("click", () => setAuth(b.dataset.auth));
for (const id of ["host", "username", "keyPath"]) $(id).addEventListener("input", scheduleSecretHint);
$("port").addEventListener("input", () => {
  portTyped = true;
  scheduleSecretHint();
});
$("comPort").addEventListener("change", portMeta);
$("btn-refresh").addEventListener("click", refreshPorts);
$("btn-connect").addEventListener("click", connect);
$("btn-disconnect").addEventListener("click", disconnect);
$("logToggle").addEventListener("change", onLogToggle);
$("btn-logs").addEventListener("click", () => invoke("console_open_logs").catch(setErr));
$("btn-copy").addEventListener("click", copySel);
$("btn-paste").addEventListener("click", paste);
$("btn-clear").addEventListener("click", () => term.clear());
for (const id of ["logToggle", "btn-logs", "btn-copy", "btn-paste", "btn-clear"]) $(id).addEventListener("click", backToTerminal);
$("btn-save-profile").addEventListener("click", saveProfile);
$("btn-forget").addEventListener("click", forgetAll);
$("btn-hosts").addEventListener("click", knownHosts);
$("btn-audit").addEventListener("click", activity);
$("header-signin").addEventListener("click", signIn);
window.addEventListener("kelvo-device", () => {
  readDevice();
  loadProfiles();
});

new ResizeObserver(() => refit()).observe($("term"));
setTimeout(refit, 50);

setKind("ssh");
setAuth("password");
readDevice();
loadProfiles();
