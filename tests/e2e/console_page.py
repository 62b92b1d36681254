"""Scripts that end-to-end tests run in the console window's page to watch
the session events it receives."""

CONSOLE_TITLE = "Orvanel Console (Beta)"

# Records every "console://event" payload in window.__events.
LISTEN = """
const done = arguments[arguments.length - 1];
window.__events = [];
window.__ORV_IPC__.listen('console://event', e => window.__events.push(e.payload))
  .then(() => done('ok'), e => done('error: ' + e));
"""

# The recorded payloads of one session.
EVENTS = "return window.__events.filter(p => p.id === arguments[0]);"

# The session's device output as the page received it: Base64 decoded.
DATA = """
return window.__events.filter(p => p.id === arguments[0] && p.type === 'data')
  .map(p => atob(p.b64)).join('');
"""
