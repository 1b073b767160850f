"use strict";
// Corrivan from another device: sign in, then the machines with their state and power
// actions, kept current from the engine's event stream.

const stateLabels = {
  stopped: "Stopped", starting: "Starting", running: "Running", paused: "Paused",
  "shutting-down": "Shutting down", stuck: "Not responding", crashed: "Crashed",
};
// Which actions each state allows, as the desktop application offers them.
const actionsByState = {
  stopped: ["start"], crashed: ["start"],
  running: ["shutdown", "pause", "reset", "stop"],
  paused: ["resume", "reset", "stop"],
  starting: ["stop"], "shutting-down": ["stop"], stuck: ["relaunch", "stop"],
};
const actionLabels = {
  start: "Start", shutdown: "Shut down", pause: "Pause", resume: "Resume",
  reset: "Reset", stop: "Force stop", relaunch: "Relaunch",
};

const machines = new Map();
let events = null;

const $ = (id) => document.getElementById(id);

function show(signedIn) {
  $("sign-in").hidden = signedIn;
  $("machines").hidden = !signedIn;
  if (!signedIn) $("password").focus();
}

function notice(text) {
  $("notice").textContent = text || "";
  $("notice").hidden = !text;
}

async function call(method, path, body) {
  const res = await fetch(path, {
    method,
    headers: body === undefined ? {} : { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
    credentials: "same-origin",
  });
  let data = null;
  try { data = await res.json(); } catch (e) { data = null; }
  if (res.status === 401 && path !== "api/login") {
    stopEvents();
    show(false);
  }
  return { status: res.status, data };
}

// Rows are kept and changed in place, so that the focus and a screen reader's place
// outlast the machine events that come about once a second.
const rows = new Map();

function render() {
  const list = $("machine-list");
  for (const [id, item] of rows) {
    if (!machines.has(id)) {
      item.remove();
      rows.delete(id);
    }
  }
  const sorted = [...machines.values()].sort((a, b) => a.name.localeCompare(b.name));
  $("empty").hidden = sorted.length > 0;
  sorted.forEach((vm, i) => {
    let item = rows.get(vm.id);
    if (!item) {
      item = newRow(vm.id);
      rows.set(vm.id, item);
    }
    updateRow(item, vm);
    // Only a row out of place moves: a moved element loses the focus.
    if (list.children[i] !== item) list.insertBefore(item, list.children[i] || null);
  });
}

function newRow(id) {
  const item = document.createElement("li");
  item.className = "machine";
  item.dataset.id = id;
  const name = document.createElement("span");
  name.className = "name";
  const state = document.createElement("span");
  const actions = document.createElement("div");
  actions.className = "actions";
  item.append(name, state, actions);
  return item;
}

function setText(element, text) {
  if (element.textContent !== text) element.textContent = text;
}

function updateRow(item, vm) {
  const [name, state, actions] = item.children;
  setText(name, vm.name);
  const stateClass = "state " + vm.state;
  if (state.className !== stateClass) state.className = stateClass;
  setText(state, stateLabels[vm.state] || vm.state);
  const wanted = actionsByState[vm.state] || [];
  for (const button of [...actions.children]) {
    if (!wanted.includes(button.dataset.action)) button.remove();
  }
  wanted.forEach((action, i) => {
    let button = [...actions.children].find((b) => b.dataset.action === action);
    if (!button) {
      button = document.createElement("button");
      button.type = "button";
      button.dataset.action = action;
      button.textContent = actionLabels[action];
      button.addEventListener("click", () => act(item.dataset.id, action, button));
    }
    const label = actionLabels[action] + " " + vm.name;
    if (button.getAttribute("aria-label") !== label) button.setAttribute("aria-label", label);
    if (actions.children[i] !== button) actions.insertBefore(button, actions.children[i] || null);
  });
}

// The question asked before an action that stops the guest without its own
// shutdown, as the desktop application asks it; null for the others.
function question(vm, action) {
  const lost = " Unsaved work in the guest will be lost and its file systems may need repair.";
  if (action === "stop") return "Force stop " + vm.name + "?\n\nThis is like pulling the power cord." + lost;
  if (action === "reset" && (vm.state === "running" || vm.state === "paused"))
    return "Reset " + vm.name + "?\n\nThe guest restarts at once, as with a reset button, without shutting down." + lost;
  return null;
}

// A button at work is marked, not disabled: disabling the focused button drops the focus.
function setBusy(button, busy) {
  if (busy) button.setAttribute("aria-disabled", "true");
  else button.removeAttribute("aria-disabled");
}

const isBusy = (button) => button.getAttribute("aria-disabled") === "true";

async function act(id, action, button) {
  const vm = machines.get(id);
  if (!vm || isBusy(button)) return;
  const ask = question(vm, action);
  if (ask && !window.confirm(ask)) return;
  setBusy(button, true);
  notice("");
  const r = await call("POST", "api/vms/" + encodeURIComponent(vm.id) + "/actions/" + action, {});
  setBusy(button, false);
  if (r.status >= 400 && r.status !== 401) {
    notice((r.data && r.data.error) || "That didn't work.");
  } else if (r.data && r.data.state && machines.has(vm.id)) {
    machines.get(vm.id).state = r.data.state;
    render();
  }
}

function stopEvents() {
  if (events) {
    events.onclose = null;
    events.close();
    events = null;
  }
}

function followEvents() {
  stopEvents();
  const scheme = location.protocol === "https:" ? "wss://" : "ws://";
  events = new WebSocket(scheme + location.host + "/api/events");
  events.onmessage = (message) => {
    let m;
    try { m = JSON.parse(message.data); } catch (e) { return; }
    if (m.type === "vm" && m.vm) {
      machines.set(m.vm.id, m.vm);
      render();
    } else if (m.type === "vm-removed") {
      machines.delete(m.id);
      render();
    }
  };
  // Reconnect after a drop; a sign-in that ended shows the form through the next load.
  events.onclose = () => { events = null; setTimeout(load, 3000); };
}

async function load() {
  const host = await call("GET", "api/host");
  if (host.status === 401) return;
  if (host.data && host.data.hostname) $("host").textContent = host.data.hostname;
  const list = await call("GET", "api/vms");
  if (list.status !== 200 || !Array.isArray(list.data)) return;
  machines.clear();
  for (const vm of list.data) machines.set(vm.id, vm);
  render();
  show(true);
  followEvents();
}

$("sign-in").addEventListener("submit", async (event) => {
  event.preventDefault();
  const button = $("sign-in-button");
  if (isBusy(button)) return;
  setBusy(button, true);
  $("sign-in-error").hidden = true;
  const r = await call("POST", "api/login", { password: $("password").value });
  setBusy(button, false);
  if (r.status === 200) {
    $("password").value = "";
    load();
    return;
  }
  $("sign-in-error").textContent = (r.data && r.data.error) || "Corrivan couldn't sign you in.";
  $("sign-in-error").hidden = false;
});

show(false);
load();
