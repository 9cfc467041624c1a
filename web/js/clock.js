// The router's clock and zone: schedules hold in the router's zone, which
// need not be the browser's, so every time the pages show says its zone.
import { getJson } from './api.js';

const clock = { skew: 0, offset: null, abbr: '', zone: '' };
const pad = (n) => String(n).padStart(2, '0');
const offsetText = (m) => `UTC${m < 0 ? '−' : '+'}${pad(Math.floor(Math.abs(m) / 60))}:${pad(Math.abs(m) % 60)}`;

export async function loadClock() {
  const { clock: c } = await getJson('status');
  if (!c) return;
  clock.skew = Date.parse(c.now) - Date.now();
  clock.offset = c.utc_offset_minutes;
  clock.abbr = c.abbreviation;
  clock.zone = c.zone;
}

// "CET": the zone's short name, or its offset when it has none but digits.
export const zoneText = () => (clock.offset === null ? 'router\'s zone' : /^[A-Z]{2,5}$/.test(clock.abbr) ? clock.abbr : offsetText(clock.offset));
export const zoneLong = () => (clock.offset === null ? 'the router\'s time zone' : `${clock.zone} (${offsetText(clock.offset)})`);
// A moment as the router's wall clock shows it: "Sat 06:36 CET".
export function routerTime(ms = Date.now() + clock.skew, seconds = false) {
  const t = new Date(ms + (clock.offset || 0) * 60000);
  const day = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'][t.getUTCDay()];
  return `${day} ${pad(t.getUTCHours())}:${pad(t.getUTCMinutes())}${seconds ? `:${pad(t.getUTCSeconds())}` : ''} ${zoneText()}`;
}

// The header's clock, read again every ten minutes (a change of zone or of
// summer time shows), ticking in between.
export function mountClock(node) {
  let read = Date.now();
  const tick = async () => {
    if (Date.now() - read > 600000) { read = Date.now(); try { await loadClock(); } catch { read = 0; } }
    if (clock.offset === null) return;
    node.hidden = false;
    node.textContent = `Router: ${routerTime()}`;
    node.title = `The router's clock, ${zoneLong()}: schedules hold in this zone.`;
  };
  setInterval(tick, 15000);
  return tick();
}
