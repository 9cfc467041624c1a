// Talks to webcfgd: a hook is POST /api/<hook> with an object of texts; the
// session token goes as a bearer header.

const TOKEN_KEY = 'webcfg.token';
// The daemon ends a session after this long without a call.
export const SESSION_IDLE_MS = 30 * 60 * 1000;

export class ApiError extends Error {
  constructor(status, message, body) {
    super(message);
    this.status = status;
    this.body = body;
    // The hook's field, or the first error's pointer into what was sent.
    this.field = typeof body?.field === 'string' ? body.field : String(body?.errors?.[0]?.pointer || '').split('/')[1] || '';
  }
}

export const session = {
  get token() { return sessionStorage.getItem(TOKEN_KEY); },
  set token(value) {
    if (value) sessionStorage.setItem(TOKEN_KEY, value);
    else sessionStorage.removeItem(TOKEN_KEY);
  },
  lastCall: Date.now(),
  // The version of what the page shows: changes are sent on condition of it.
  etag: null,
};

// Asked on a 401: resolves once logged in again (the call is then sent
// again), rejects when the user would not.
const ENDED = 'Your session has ended; please log in again.';
let reauthenticate = () => Promise.reject(new ApiError(401, ENDED));
export function setReauthenticate(fn) { reauthenticate = fn; }
let onCall = () => {};
export function setCallListener(fn) { onCall = fn; }
// Asked on a 412 before the page hears of it: reloads what it shows.
let onStale = async () => {};
export function setStaleListener(fn) { onStale = fn; }

// Words for the person at the screen: never a hook's name or a field's ID.
const UNREAD = 'The router could not read this request.';
const NONE = 'The router does not offer this.';
const WORDS = {
  400: UNREAD, 404: NONE, 405: NONE, 409: 'Another change is under way; try again in a moment.',
  412: 'The configuration was changed elsewhere since this page read it, so nothing was saved. The page now shows it as it is, with what you typed kept: check it and try again.',
  413: 'This is too long to send.', 415: UNREAD, 429: 'Too many attempts; please wait a moment.',
};

// A refusal is a problem (RFC 9457) whose detail is written for people,
// but a hook's that names no field, which may speak of the router's insides.
function messageOf(status, body, field) {
  let detail = body && [body.detail, body.error].find((t) => typeof t === 'string' && t);
  if (detail && (field || !body.hook)) detail = detail[0].toUpperCase() + detail.slice(1) + (/[.!?]$/.test(detail) ? '' : '.');
  else detail = '';
  if (status === 409 && detail) return detail;
  if (status === 422) return detail || 'The router did not accept these values.';
  if (status === 401) return ENDED;
  return WORDS[status] || (status >= 500 ? 'The router had a problem; please try again.' : `The router refused this (${status}).`);
}

// The calls of the configuration: hooks (in camel case), the document,
// revert, the resources but tokens. Every reply has an ETag; only theirs
// date what a page shows.
const ofConfig = (path) => /^\/api\/(v1\/(?!tokens)|config$|revert$|[a-z]+[A-Z])/.test(path);
const changes = (method, path) => method !== 'GET' && ofConfig(path) && !path.startsWith('/api/get');

async function send(method, path, fields, auth) {
  const headers = {};
  if (fields !== undefined) headers['Content-Type'] = 'application/json';
  if (auth && session.token) headers.Authorization = `Bearer ${session.token}`;
  if (session.etag && changes(method, path)) headers['If-Match'] = session.etag;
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
    const err = new ApiError(response.status, '', body);
    err.message = messageOf(response.status, body, err.field);
    err.retryAfter = Number(response.headers.get('Retry-After')) || 0;
    throw err;
  }
  const tag = response.headers.get('ETag');
  if (tag && ofConfig(path)) session.etag = tag;
  if (response.status === 204) return {};
  if (body === null) throw new ApiError(response.status, 'The router sent a reply that could not be read.');
  return body;
}

async function authed(method, path, fields) {
  for (let attempt = 0; ; attempt += 1) {
    const sentWith = session.token;
    try {
      const body = await send(method, path, fields, true);
      session.lastCall = Date.now();
      onCall();
      return body;
    } catch (err) {
      if (err.status === 412) { session.etag = null; await onStale(); }
      if (err.status !== 401 || attempt > 0) throw err;
      // Logged in again while this call was under way: it goes again with
      // the new session, rather than asking for a second login.
      if (session.token && session.token !== sentWith) continue;
      session.token = null;
      await reauthenticate();
    }
  }
}

// Safe mode opens its window here for the changes that need one.
let beforeCall = async () => {};
export function setBeforeCall(fn) { beforeCall = fn; }

export async function call(hook, fields = {}) {
  await beforeCall(hook);
  const reply = await authed('POST', `/api/${encodeURIComponent(hook)}`, Object.fromEntries(Object.entries(fields).map(([k, v]) => [k, String(v)])));
  if (/^(set|del)/.test(hook)) window.dispatchEvent(new Event('webcfg:changed'));
  return reply;
}

export const getJson = (path) => authed('GET', `/api/${path}`);
export const postJson = (path, body) => authed('POST', `/api/${path}`, body);
export const deleteJson = (path) => authed('DELETE', `/api/${path}`);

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

// The fields that delete these rows of a table.
export const markerFields = (rows) => Object.fromEntries(rows.map((r) => [r.delRuleName, '1']));

// The version now committed, or null where the router keeps no history.
export async function committedVersion() {
  try { return (await getJson('status')).committed ?? null; } catch { return null; }
}
