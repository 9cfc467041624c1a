// A week as a grid of days by hours, in the router's zone; a window that
// ends before it starts runs past midnight into the next day's row.
import { DAY_NAMES } from './config.js';
import { zoneText } from './clock.js';

const NS = 'http://www.w3.org/2000/svg';
function s(tag, attrs, text) {
  const node = document.createElementNS(NS, tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
  if (text) node.textContent = text;
  return node;
}
const minutes = (hhmm) => { const [a, b] = String(hhmm).split(':'); return Number(a) * 60 + Number(b); };

// Day d (0 Monday) from start to end: the pieces [day, from, to] in minutes;
// the end minute counts (until 07:00 holds to 07:00:59).
export function pieces(d, start, end) {
  const a = minutes(start), b = minutes(end) + 1;
  return a < b ? [[d, a, b]] : [[d, a, 1440], [(d + 1) % 7, 0, b]];
}

const LEFT = 40, TOP = 18, HOUR = 20, ROW = 22;
// windows: [{days: ['Mon', ...], start: 'HH:MM', end: 'HH:MM', label}].
export function weekGrid(windows, title) {
  const width = LEFT + 24 * HOUR, height = TOP + 7 * ROW;
  const label = `${title}, in ${zoneText()}: ${windows.length ? windows.map((w) => w.label).join('; ') : 'nothing scheduled'}`;
  const svg = s('svg', { viewBox: `0 0 ${width + 20} ${height + 2}`, class: 'week', role: 'img', 'aria-label': label });
  for (let hr = 0; hr <= 24; hr += 3) {
    svg.append(s('line', { x1: LEFT + hr * HOUR, x2: LEFT + hr * HOUR, y1: TOP, y2: height, class: hr % 6 ? 'tick' : 'hour' }));
    if (hr % 6 === 0) svg.append(s('text', { x: LEFT + hr * HOUR, y: 12, 'text-anchor': 'middle' }, `${String(hr).padStart(2, '0')}:00`));
  }
  DAY_NAMES.forEach((d, i) => {
    svg.append(s('text', { x: 2, y: TOP + i * ROW + 15 }, d), s('line', { x1: LEFT, x2: width, y1: TOP + (i + 1) * ROW, y2: TOP + (i + 1) * ROW, class: 'tick' }));
  });
  windows.forEach((w, k) => {
    for (const d of w.days) {
      for (const [day, a, b] of pieces(DAY_NAMES.indexOf(d), w.start, w.end)) {
        const bar = s('rect', { x: LEFT + (a / 60) * HOUR, y: TOP + day * ROW + 3, width: ((b - a) / 60) * HOUR, height: ROW - 6, rx: 3, class: `on c${k % 4}`, 'data-day': DAY_NAMES[day] });
        bar.append(s('title', {}, `${w.label} (${zoneText()})`));
        svg.append(bar);
      }
    }
  });
  return svg;
}
