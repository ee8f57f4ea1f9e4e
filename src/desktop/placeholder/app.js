// Shows the start-up phase until the real front end replaces this page. It calls the host
// through the window's bridge, or over HTTP in browser mode (the token comes in the fragment).
'use strict';

const token = new URLSearchParams(location.hash.slice(1)).get('t');
if (token) history.replaceState(null, '', location.pathname);

const pending = new Map();
let nextId = 1;
window.addEventListener('orvello:reply', (e) => {
  const reply = JSON.parse(e.detail);
  const p = pending.get(reply.id);
  if (!p) return;
  pending.delete(reply.id);
  if (reply.ok) p.resolve(reply.result);
  else p.reject(new Error(reply.error));
});

async function call(method, ...args) {
  if (token) {
    const res = await fetch('/api/call/' + method, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Orvello-Token': token },
      body: JSON.stringify(args),
    });
    const outcome = await res.json();
    if (!outcome.ok) throw new Error(outcome.error);
    return outcome.result;
  }
  return new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    window.dispatchEvent(new CustomEvent('orvello:call', { detail: JSON.stringify({ id, method, args }) }));
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function main() {
  try {
    document.getElementById('version').textContent = 'Version ' + (await call('AppVersion'));
  } catch (e) {
    // The version is only decoration.
  }
  for (;;) {
    try {
      const status = await call('StartupStatus');
      document.getElementById('phase').textContent = status.phase || 'starting';
      const error = document.getElementById('error');
      error.hidden = !status.error;
      error.textContent = status.error || '';
      if (status.ready || status.phase === 'failed') return;
    } catch (e) {
      document.getElementById('phase').textContent = 'waiting for the host';
    }
    await sleep(250);
  }
}

main();
