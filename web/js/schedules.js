// Rules and schedules meet by the rule's key (address, protocol and ports, or MAC).
import { schedulesOf, DAY_NAMES } from './config.js';
import { zoneText } from './clock.js';

export const full = (range) => (String(range).includes('-') ? String(range) : `${range}-${range}`);

const ipKey = (ip, proto, range) => `ip ${ip} ${proto} ${full(range)}`;
const macKey = (mac) => `mac ${String(mac).toUpperCase()}`;
export const ruleKey = (r) => (r.ip ? ipKey(r.ip, r.proto, r.portRange) : macKey(r.mac));
export const keyOfSchedule = (s) => (s.schFirewallMode === 'IPPORT' ? ipKey(s.schIp, s.schProto, s.schPortRange) : macKey(s.schMac));

// "Mon Wed, 08:00–18:00"; one that ends before it starts runs past midnight.
export function windowText(week, time) {
  const [start = '', end = ''] = String(time).split('-');
  const days = week ? String(week) : 'no day (never in force)';
  const past = end && start && end < start ? ' (ends the next day)' : '';
  return `${days}, ${start}–${end} ${zoneText()}${past}`;
}

export const scheduleMap = (doc) => new Map(schedulesOf(doc).map((s) => [keyOfSchedule(s), windowText(s.schWeek, s.schTime)]));

// One add item of the schedule hook: kind, a flag, day mask, time window, a
// spare field, the rule's key (address, protocol and ports, or the MAC).
export const addItem = (r, mask, window) => (r.ip ? ['1', '1', mask, window, '0', r.ip, r.proto, full(r.portRange)] : ['2', '1', mask, window, '0', r.mac]).join(',');

// Day mask bits of a schedule: Mon=2 .. Sun=128.
export const DAYS = DAY_NAMES.map((d, i) => [String(2 << i), d]);
const bit = new Map(DAYS.map(([b, d]) => [d, Number(b)]));

export const scheduleOfRule = (doc, r) => schedulesOf(doc).find((s) => keyOfSchedule(s) === ruleKey(r));
// The item that attaches schedule s, as listed, to rule r.
export const againItem = (r, s) => addItem(r, String(s.schWeek).split(' ').reduce((m, d) => m + (bit.get(d) || 0), 0), s.schTime);

// A time of day typed in 24-hour form, whatever the browser's locale: a
// time input would show 12-hour clocks in some.
export const timeField = (name, label, value, hint) => ({ name, label, value, required: true, inputmode: 'numeric', autocomplete: 'off',
  check: (t) => (/^([01]\d|2[0-3]):[0-5]\d$/.test(t) ? '' : 'Give the time as hours:minutes, 24-hour, e.g. 21:00.'),
  hint: `${hint ? `${hint} ` : ''}24-hour, the router's time (${zoneText()}).` });
