// Talks to webcfgd: every hook is POST /api/<hook> with a JSON object of
// string fields and the session token as a bearer header.

const TOKEN_KEY = 'webcfg.token';

export class ApiError extends Error {
  constructor(status, message, body) {
    super(message);
    this.status = status;
    this.body = body;
  }
}

export const session = {
  get token() { return sessionStorage.getItem(TOKEN_KEY); },
  set token(value) {
    if (value) sessionStorage.setItem(TOKEN_KEY, value);
    else sessionStorage.removeItem(TOKEN_KEY);
  },
};

// Called on every 401 so that the router can show the login page.
let onUnauthorized = () => {};
export function setUnauthorizedHandler(fn) { onUnauthorized = fn; }

function messageOf(status, body) {
  if (body && typeof body === 'object' && typeof body.error === 'string') {
    if (status === 422) {
      return `The router did not accept this request (${body.hook || 'hook'} gave no answer).`;
    }
    return body.error;
  }
  return `Request failed (HTTP ${status}).`;
}

async function post(path, fields, auth, method = 'POST') {
  const headers = method === 'POST' ? { 'Content-Type': 'application/json' } : {};
  if (auth && session.token) headers.Authorization = `Bearer ${session.token}`;
  let response;
  try {
    response = await fetch(path, method === 'POST' ? { method, headers, body: JSON.stringify(fields) } : { headers });
  } catch {
    throw new ApiError(0, 'The router cannot be reached.');
  }
  const text = await response.text();
  let body = null;
  try { body = text ? JSON.parse(text) : null; } catch { body = null; }
  if (response.status === 401 && auth) {
    session.token = null;
    onUnauthorized();
    throw new ApiError(401, 'Your session has ended; please log in again.', body);
  }
  if (!response.ok) throw new ApiError(response.status, messageOf(response.status, body), body);
  if (body === null) throw new ApiError(response.status, 'The router sent a reply that could not be read.');
  return body;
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
  const reply = await post(`/api/${encodeURIComponent(hook)}`, asTexts(fields), true);
  // A set or delete hook may have changed the configuration: the apply
  // state follows it.
  if (/^(set|del)/.test(hook)) window.dispatchEvent(new Event('webcfg:changed'));
  return reply;
}

// The daemon's own calls: GET /api/<path>, or POST with a JSON body.
export const getApi = (path) => post(`/api/${path}`, null, true, 'GET');
export const postApi = (path, body = {}) => post(`/api/${path}`, body, true);

export async function login(password) {
  const body = await post('/api/login', { password }, false);
  if (!body || typeof body.token !== 'string') throw new ApiError(500, 'The router sent no session.');
  session.token = body.token;
}

export async function logout() {
  try { await call('logout'); } catch { /* the session is dropped either way */ }
  session.token = null;
}

// A list-text reply: first element the table-wide header, then the entries.
export function splitList(reply) {
  const list = Array.isArray(reply) ? reply : [];
  return { header: list[0] || {}, rows: list.slice(1) };
}

// Marker fields that delete the ticked entries of a table.
export function markerFields(names) {
  const fields = {};
  for (const n of names) fields[n] = '1';
  return fields;
}
