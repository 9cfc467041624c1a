// When each filter rule is in force, as its schedule says: rules and
// schedules meet by the rule's key (address, protocol and ports, or MAC).
import { schedulesOf } from './config.js';

const full = (range) => (String(range).includes('-') ? String(range) : `${range}-${range}`);

export const ipKey = (ip, proto, range) => `ip ${ip === '----' ? '0.0.0.0' : ip} ${proto} ${full(range)}`;
export const macKey = (mac) => `mac ${String(mac).toUpperCase()}`;
export const keyOfSchedule = (s) => (s.schFirewallMode === 'IPPORT' ? ipKey(s.schIp, s.schProto, s.schPortRange) : macKey(s.schMac));

// "Mon Wed 08:00–18:00"; a window that ends before it starts runs past
// midnight.
export function windowText(week, time) {
  const [start = '', end = ''] = String(time).split('-');
  const days = week ? String(week) : 'no day (never in force)';
  const past = end && start && end < start ? ' (ends the next day)' : '';
  return `${days}, ${start}–${end}${past}`;
}

// Rule key -> when its schedule has the rule in force.
export const scheduleMap = (doc) => new Map(schedulesOf(doc).map((s) => [keyOfSchedule(s), windowText(s.schWeek, s.schTime)]));
