// Checks as the user types: the daemon's limits, in the user's words.

// The router's LAN, as the last reply told it.
export const lan = { ip: null, mask: null };
export function setLan(ip, mask) {
  const a = parseIp(ip || ''); const m = parseIp(mask || '');
  if (a !== null && m !== null) { lan.ip = a; lan.mask = m; }
}

export function parseIp(text) {
  const parts = String(text).split('.');
  if (parts.length !== 4) return null;
  let n = 0;
  for (const p of parts) {
    if (!/^(0|[1-9][0-9]{0,2})$/.test(p) || Number(p) > 255) return null;
    n = n * 256 + Number(p);
  }
  return n;
}

const dotted = (n) => [24, 16, 8, 0].map((s) => Math.floor(n / 2 ** s) % 256).join('.');
const network = (a) => a - (a % (2 ** 32 - lan.mask));
const bits = () => { let b = 0; for (let m = lan.mask; m >= 2 ** 31; m = (m * 2) % 2 ** 32) b += 1; return b; };
const lanText = () => (lan.ip === null ? '' : `${dotted(network(lan.ip))}/${bits()}`);

export function checkIp(text) {
  return parseIp(text) === null ? 'Give an IPv4 address of four numbers from 0 to 255, such as 192.168.1.20.' : '';
}

// A LAN host other than the router; with anyOk, 0.0.0.0 stands for every host.
export function checkLanHost(text, anyOk = false) {
  const a = parseIp(text);
  if (a === null) return checkIp(text);
  if (a === 0) return anyOk ? '' : 'Give the address of one LAN host.';
  if (lan.ip === null) return '';
  if (network(a) !== network(lan.ip)) return `${text} is outside the LAN (${lanText()}).`;
  if (a === lan.ip) return `${text} is the router itself.`;
  const size = 2 ** 32 - lan.mask;
  if (size > 2 && a === network(lan.ip) + size - 1) return `${text} is the LAN's broadcast address.`;
  if (size > 2 && a === network(lan.ip)) return `${text} is the LAN's network address.`;
  return '';
}

// A MAC in any common form (aa:bb:cc:dd:ee:ff, aa-bb-..., aabb.ccdd.eeff,
// twelve digits, any case) as AA:BB:CC:DD:EE:FF, or null.
function normalizeMac(text) {
  const t = String(text).trim();
  if (!/^([0-9a-f]{2}([:-]?)[0-9a-f]{2}(\2[0-9a-f]{2}){4}|[0-9a-f]{4}\.[0-9a-f]{4}\.[0-9a-f]{4})$/i.test(t)) return null;
  return t.replace(/[^0-9a-f]/gi, '').toUpperCase().match(/../g).join(':');
}

function checkMac(text) {
  const mac = normalizeMac(text);
  if (!mac) return 'Give a MAC address of 12 hex digits, such as 00:11:22:AA:BB:CC.';
  if (mac === '00:00:00:00:00:00') return 'This is no device\'s address.';
  if (mac === 'FF:FF:FF:FF:FF:FF') return 'This is the broadcast address, not a device\'s.';
  if (parseInt(mac.slice(0, 2), 16) & 1) return 'This is a group (multicast) address, not a device\'s.';
  return '';
}

// As config/model.cpp has them (tests/config compares).
export const LIMITS = { fwType: [0, 255], port: [0, 65535], ipComment: 62, macComment: 51, url: 86, keyword: 35 };

export const inRange = (t, [lo, hi]) => /^[0-9]{1,5}$/.test(t) && t >= lo && t <= hi;
export const checkPort = (t, r = [1, 65535]) => (inRange(t, r) ? '' : `Give a port from ${r.join(' to ')}.`);

export function notBelow(first, range) {
  return (text, form) => {
    const from = form && form.elements[first] ? form.elements[first].value.trim() : '';
    return checkPort(text, range) || (from !== '' && Number(text) < Number(from) ? 'The last port must not be below the first.' : '');
  };
}

export const ipField = (name, label, extra = {}) => ({ name, label, required: true, placeholder: '192.168.1.20', inputmode: 'decimal',
  check: (v) => checkLanHost(v, extra.anyOk), ...extra });

export const macField = (name, label) => ({ name, label, required: true, placeholder: '00:11:22:AA:BB:CC', check: checkMac,
  hint: 'Any common form: 00:11:22:aa:bb:cc, 00-11-22-AA-BB-CC, 0011.22aa.bbcc or 12 digits.' });

export const portField = (name, label, extra = {}) => ({ name, label, required: true, inputmode: 'numeric', placeholder: '80', check: checkPort, ...extra });

export const commentField = (limit) => ({ name: 'comment', label: 'Comment', maxlength: limit, hint: 'A note for yourself, e.g. who this is for.' });

// The MAC as the hooks list it.
export const macText = (value) => normalizeMac(value) || value;

export const protocolName = (p) => (['TCP+UDP', 'ALL', 'TCP&UDP'].includes(p) ? 'TCP and UDP' : p);
export const rangeText = (a, b = a) => (String(b) === '' || String(a) === String(b) ? String(a) : `${a}–${b}`);
export const anyHost = (ip) => (!ip || ip === '0.0.0.0' ? 'any LAN host' : ip);
