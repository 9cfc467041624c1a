// The daemon's configuration document (GET /api/config) in the shapes the
// pages list: it holds every rule of a full table, which the hooks' list
// replies cannot.
import { getJson, call } from './api.js';
import { lan, setLan } from './checks.js';

export const configDocument = () => getJson('config');

const range = (a, b) => (Number(a) === Number(b) ? String(a) : `${a}-${b}`);
const anyIp = (ip) => (!ip || ip === '0.0.0.0' ? '----' : ip);
const s = (v) => String(v ?? '');
export const DAY_NAMES = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'];

const ROWS = {
  ip_port_filter: (r) => ({ ip: anyIp(r.ipAddr), proto: r.protocol || 'UDP', portRange: range(r.portFrom, r.portTo), comment: s(r.comment), paused: r.enabled === false }),
  mac_filter: (r) => ({ mac: s(r.macAddr || '00:00:00:00:00:00').toUpperCase(), comment: s(r.comment), paused: r.enabled === false }),
  port_forward: (r) => ({ ip: anyIp(r.ipAddress), proto: r.protocol || 'UDP', wanPortFrom: s(r.wanPortFrom), wanPortTo: s(r.wanPortTo),
    lanPortFrom: s(r.lanPortFrom), lanPortTo: s(r.lanPortTo), comment: s(r.comment) }),
  url_filter: (r) => ({ url: s(r.text) }),
  ip_qos: (r) => ({ ip: `${r.ipStart}-${r.ipEnd}`, upBandwidth: r.upBandwidth, dwBandwidth: r.dwBandwidth, comment: s(r.comment) }),
  mac_qos: (r) => ({ mac: s(r.macAddress).toUpperCase(), priority: s(r.priority) === '2' ? 'ultra' : 'high' }),
};
const SWITCH = { ip_port_filter: 'ipPortFilterEnabled', mac_filter: 'macFilterEnabled', port_forward: 'portForwardEnabled',
  url_filter: 'urlFilterEnabled', ip_qos: 'ipQosEnabled', mac_qos: 'macQosEnabled' };

// {enabled, rows} of a table, rows as its hook lists them (with
// delRuleName, the marker of the row's place).
export function tableOf(doc, name) {
  const items = (doc.tables && doc.tables[name]) || [];
  return {
    enabled: Number(doc.settings && doc.settings[SWITCH[name]]) !== 0,
    rows: items.map((r, i) => ({ idx: String(i + 1), ...ROWS[name](r), delRuleName: `delRule${i}` })),
  };
}

// Schedules as the schedule listing shows them.
export function schedulesOf(doc) {
  return ((doc.tables && doc.tables.schedule) || []).map((e, p) => {
    const week = String(e.weekDays || '').split(',').filter(Boolean).map((d) => DAY_NAMES[Number(d) - 1]).join(' ');
    const base = { schWeek: week, schTime: `${e.startTime}-${e.endTime}`, schDelRuleName: String(p) };
    return e.ipAddr && e.ipAddr !== '0.0.0.0'
      ? { schFirewallMode: 'IPPORT', schIp: e.ipAddr, schProto: e.protocol || 'UDP', schPortRange: range(e.portFrom, e.portTo), ...base }
      : { schFirewallMode: 'MAC', schMac: s(e.macAddr).toUpperCase(), ...base };
  });
}

// The LAN the checks compare with, from the router once a page load.
export async function loadLan() {
  if (lan.ip !== null) return;
  const dz = await call('getDMZCfg');
  setLan(dz.lanIp, dz.lanNetmask);
}

// A table's {enabled, rows, doc}.
export function listLoader(table) {
  return async () => {
    const [doc] = await Promise.all([configDocument(), loadLan()]);
    return { ...tableOf(doc, table), doc };
  };
}
