// The configuration document in the shapes the pages list: it holds every
// rule of a full table, which the hooks' lists cannot. Schema 1's names are
// read too.
import { getJson, call } from './api.js';
import { lan, setLan } from './checks.js';

export const configDocument = () => getJson('v1/config');

const range = (a, b) => (Number(a) === Number(b) ? String(a) : `${a}-${b}`);
// 0.0.0.0 stands for every LAN host.
const anyIp = (ip) => ip || '0.0.0.0';
const s = (v) => String(v ?? '');
const ipOf = (r) => r.ipAddress ?? r.ipAddr;
const macOf = (r) => s(r.macAddress ?? r.macAddr).toUpperCase();
export const DAY_NAMES = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'];

const ROWS = {
  ip_port_filter: (r) => ({ ip: anyIp(ipOf(r)), proto: r.protocol || 'UDP', portRange: range(r.portFrom, r.portTo), comment: s(r.comment), paused: r.enabled === false }),
  mac_filter: (r) => ({ mac: macOf(r) || '00:00:00:00:00:00', comment: s(r.comment), paused: r.enabled === false }),
  port_forward: (r) => ({ ip: anyIp(r.ipAddress), proto: r.protocol || 'UDP', wanPortFrom: s(r.wanPortFrom), wanPortTo: s(r.wanPortTo),
    lanPortFrom: s(r.lanPortFrom), lanPortTo: s(r.lanPortTo), comment: s(r.comment) }),
  url_filter: (r) => ({ url: s(r.text) }),
  ip_qos: (r) => ({ ip: `${r.ipStart}-${r.ipEnd}`, upBandwidth: r.upBandwidth, dwBandwidth: r.downBandwidth ?? r.dwBandwidth, comment: s(r.comment) }),
  mac_qos: (r) => ({ mac: macOf(r), priority: s(r.priority) === '2' ? 'ultra' : 'high' }),
};
const SWITCH = { ip_port_filter: 'ipPortFilterEnabled', mac_filter: 'macFilterEnabled', port_forward: 'portForwardEnabled',
  url_filter: 'urlFilterEnabled', ip_qos: 'ipQosEnabled', mac_qos: 'macQosEnabled' };

// {enabled, rows} of a table, rows as its hook lists them (with
// delRuleName, the marker of the row's place).
export function tableOf(doc, name) {
  const items = (doc.tables && doc.tables[name]) || [];
  return {
    enabled: Number(doc.settings && doc.settings[SWITCH[name]]) !== 0,
    rows: items.map((r, i) => ({ ...ROWS[name](r), delRuleName: `delRule${i}` })),
  };
}

export function schedulesOf(doc) {
  return ((doc.tables && doc.tables.schedule) || []).map((e, p) => {
    const week = String(e.weekDays || '').split(',').filter(Boolean).map((d) => DAY_NAMES[Number(d) - 1]).join(' ');
    const base = { schWeek: week, schTime: `${e.startTime}-${e.endTime}`, schDelRuleName: String(p) };
    const ip = ipOf(e);
    return ip && ip !== '0.0.0.0'
      ? { schFirewallMode: 'IPPORT', schIp: ip, schProto: e.protocol || 'UDP', schPortRange: range(e.portFrom, e.portTo), ...base }
      : { schFirewallMode: 'MAC', schMac: macOf(e), ...base };
  });
}

// The LAN the checks compare with, from the router once a page load.
export async function loadLan() {
  if (lan.ip !== null) return;
  const dz = await call('getDMZCfg');
  setLan(dz.lanIp, dz.lanNetmask);
}

export function listLoader(table) {
  return async () => {
    const [doc] = await Promise.all([configDocument(), loadLan()]);
    return { ...tableOf(doc, table), doc };
  };
}
