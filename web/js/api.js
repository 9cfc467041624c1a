// Talks to webcfgd: every hook is POST /api/<hook> with a JSON object of
// string fields and the session token as a bearer header; the daemon's own
// calls are plain GET and POST below /api/.

const TOKEN_KEY = 'webcfg.token';
// The daemon ends a session after this long without a call.
export const SESSION_IDLE_MS = 30 * 60 * 1000;

export class ApiError extends Error {
  constructor(status, message, body) {
    super(message);
    this.status = status;
    this.body = body;
    this.field = body && typeof body.field === 'string' ? body.field : '';
  }
}

export const session = {
  get token() { return sessionStorage.getItem(TOKEN_KEY); },
  set token(value) {
    if (value) sessionStorage.setItem(TOKEN_KEY, value);
    else sessionStorage.removeItem(TOKEN_KEY);
  },
  lastCall: Date.now(),
};

// Asked on a 401: resolves once the user has logged in again (the refused
// call is then sent again), rejects when they would not.
let reauthenticate = () => Promise.reject(new ApiError(401, 'Your session has ended; please log in again.'));
export function setReauthenticate(fn) { reauthenticate = fn; }
let onCall = () => {};
export function setCallListener(fn) { onCall = fn; }

// Words for the person at the screen: never a hook's name or a field's ID.
const UNREAD = 'The router could not read this request.';
const NONE = 'The router does not offer this.';
const WORDS = {
  400: UNREAD, 404: NONE, 405: NONE, 409: 'Another change is under way; try again in a moment.',
  413: 'This is too long to send.', 415: UNREAD, 429: 'Too many attempts; please wait a moment.',
};

function messageOf(status, body) {
  const error = body && typeof body.error === 'string' ? body.error : '';
  if (status === 422) return body && body.field ? error : 'The router did not accept these values.';
  if (status === 401) return 'Your session has ended; please log in again.';
  return WORDS[status] || (status >= 500 ? 'The router had a problem; please try again.' : `The router refused this (${status}).`);
}

async function send(method, path, fields, auth) {
  const headers = {};
  if (fields !== undefined) headers['Content-Type'] = 'application/json';
  if (auth && session.token) headers.Authorization = `Bearer ${session.token}`;
  let response;
  try {
    response = await fetch(path, { method, headers, body: fields === undefined ? undefined : JSON.stringify(fields) });
  } catch {
    throw new ApiError(0, 'The router cannot be reached.');
  }
  const text = await response.text();
  let body = null;
  try { body = text ? JSON.parse(text) : null; } catch { body = null; }
  if (!response.ok) {
    const err = new ApiError(response.status, messageOf(response.status, body), body);
    err.retryAfter = Number(response.headers.get('Retry-After')) || 0;
    throw err;
  }
  if (body === null) throw new ApiError(response.status, 'The router sent a reply that could not be read.');
  return body;
}

async function authed(method, path, fields) {
  for (let attempt = 0; ; attempt += 1) {
    try {
      const body = await send(method, path, fields, true);
      session.lastCall = Date.now();
      onCall();
      return body;
    } catch (err) {
      if (err.status !== 401 || attempt > 0) throw err;
      session.token = null;
      await reauthenticate();
    }
  }
}

// Values sent to a hook are always texts.
function asTexts(fields) {
  const out = {};
  for (const [k, v] of Object.entries(fields)) out[k] = String(v);
  return out;
}

// Runs before every hook call; safe mode opens its window there for the
// changes that need one.
let beforeCall = async () => {};
export function setBeforeCall(fn) { beforeCall = fn; }

export async function call(hook, fields = {}) {
  await beforeCall(hook);
  const reply = await authed('POST', `/api/${encodeURIComponent(hook)}`, asTexts(fields));
  // A set or delete hook may have changed the configuration: the apply
  // state follows it.
  if (/^(set|del)/.test(hook)) window.dispatchEvent(new Event('webcfg:changed'));
  return reply;
}

// The daemon's own calls: GET /api/<path>, or POST with a JSON body.
export function getJson(path) { return authed('GET', `/api/${path}`); }
export function postJson(path, body) { return authed('POST', `/api/${path}`, body); }
export const getApi = getJson;
export const postApi = postJson;

export async function login(password) {
  const body = await send('POST', '/api/login', { password }, false);
  if (!body || typeof body.token !== 'string') throw new ApiError(500, 'The router sent no session.');
  session.token = body.token;
  session.lastCall = Date.now();
  onCall();
}

export async function logout() {
  try { await send('POST', '/api/logout', {}, true); } catch { /* the session is dropped either way */ }
  session.token = null;
}

// A list-text reply: first element the table-wide header, then the entries.
export function splitList(reply) {
  const list = Array.isArray(reply) ? reply : [];
  return { header: list[0] || {}, rows: list.slice(1) };
}

// Marker fields that delete the given entries of a table.
export function markerFields(names) {
  const fields = {};
  for (const n of names) fields[n] = '1';
  return fields;
}

// The version now committed, or null where the router keeps no history.
export async function committedVersion() {
  try { return (await getJson('status')).committed ?? null; } catch { return null; }
}
