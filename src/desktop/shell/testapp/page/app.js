// Drives the shell's window bridge from inside the page and reports what it saw through the
// bound method Report; the test reads the reports from the test program's output.
'use strict';

const pending = new Map();
let nextId = 1;
const received = [];

window.addEventListener('orvello:reply', (e) => {
  const reply = JSON.parse(e.detail);
  const p = pending.get(reply.id);
  if (!p) return;
  pending.delete(reply.id);
  if (reply.ok) p.resolve(reply.result);
  else p.reject(new Error(reply.error));
});

window.addEventListener('orvello:emit', (e) => {
  for (const event of JSON.parse(e.detail)) received.push(event);
});

function call(method, ...args) {
  return new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    const detail = JSON.stringify({ id, method, args });
    window.dispatchEvent(new CustomEvent('orvello:call', { detail }));
  });
}

const report = (name, value) => call('Report', name, value === undefined ? null : value);

async function rejection(promise) {
  try {
    await promise;
    return null;
  } catch (e) {
    return e.message;
  }
}

function checkBurst(events) {
  const seqs = events.map((e) => e.seq);
  let contiguous = true;
  for (let i = 1; i < seqs.length; i++) if (seqs[i] !== seqs[i - 1] + 1) contiguous = false;
  const last = new Map();
  let perThread = true;
  for (const e of events) {
    const prev = last.has(e.value.t) ? last.get(e.value.t) : -1;
    if (e.value.i !== prev + 1) perThread = false;
    last.set(e.value.t, e.value.i);
  }
  return { count: events.length, contiguous, per_thread_in_order: perThread };
}

async function waitOpened(url) {
  for (let i = 0; i < 500; i++) {
    const opened = await call('Opened');
    if (opened.includes(url)) return true;
  }
  return false;
}

async function relaunch() {
  await report('stored', localStorage.getItem('probe'));
}

async function first() {
  await report('early', received.length > 0 ? received[0] : null);
  await report('echo', await call('Echo', 'h\u00e9llo \u2713', [1, 2.5, { a: null }]));
  await report('unknown', await rejection(call('Missing')));
  await report('arity', await rejection(call('Echo', 'only one')));
  await report('host_error', await rejection(call('Fail')));

  const emitted = await call('EmitBurst', 4, 250);
  const burst = received.filter((e) => e.name === 'burst');
  await report('burst', Object.assign({ emitted }, checkBurst(burst)));

  const w = window.webkit;
  await report('page_world', {
    handler: typeof (w && w.messageHandlers && w.messageHandlers.orvello),
    deliver: typeof globalThis.__orvelloDeliver,
  });

  const index = await fetch('/index.html');
  const missing = await fetch('/no/such/file.js');
  await report('fetch', {
    index_status: index.status,
    csp: index.headers.get('content-security-policy'),
    nosniff: index.headers.get('x-content-type-options'),
    referrer: index.headers.get('referrer-policy'),
    missing_status: missing.status,
  });

  const opened = window.open('https://example.test/new-window');
  const seen = { window_open_null: opened === null };
  seen.new_window = await waitOpened('https://example.test/new-window');
  // A frame cannot load another origin at all; the page itself leaving for a web address
  // goes to the system browser instead; file:, javascript: and other origins go nowhere.
  const frame = document.createElement('iframe');
  frame.src = 'https://example.test/frame';
  document.body.appendChild(frame);
  location.href = 'https://example.test/navigate';
  seen.navigate = await waitOpened('https://example.test/navigate');
  location.href = 'file:///etc/';
  location.href = 'javascript:void 0';
  location.href = 'orvello://other/';
  await call('Opened');
  seen.opened = await call('Opened');
  seen.location = location.href;
  await report('navigation', seen);

  const value = 'kept-' + (await call('Nonce'));
  localStorage.setItem('probe', value);
  await report('stored_set', value);
}

async function main() {
  window.dispatchEvent(new CustomEvent('orvello:listen', { detail: JSON.stringify({ after: 0 }) }));
  document.getElementById('status').textContent = 'running';
  try {
    const phase = await call('Phase');
    if (phase === 'idle') {
      await report('ready', true);
      return;  // stays until the program is told to quit
    }
    if (phase === 'relaunch') await relaunch();
    else await first();
  } catch (e) {
    await report('page_error', String(e && e.stack ? e.stack : e));
  }
  document.getElementById('status').textContent = 'done';
  await call('Done');
}

main();
