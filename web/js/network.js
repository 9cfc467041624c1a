// Each rule row's counters, refreshed while the page is visible, and a
// device picker beside the fields that ask for a LAN host.
import { session, getJson } from './api.js';
import { h, clear, plural, badge } from './dom.js';

const REFRESH_MS = 5000;

const scaled = (n, units, base = 1000) => {
  let i = 0;
  while (n >= base && i < units.length - 1) { n /= base; i += 1; }
  const digits = i === 0 || n >= 100 ? 0 : 1;
  return `${n.toFixed(digits).replace(/\.0$/, '')}${units[i]}`;
};
// unit: what a rule counts ("packets"; a port forward's dnat "connections").
const packetsText = (n, unit = 'packets') => (n < 1000 ? plural(n, unit.slice(0, -1)) : `${scaled(n, ['', ' k', ' M', ' G'])} ${unit}`);
const bytesText = (n) => scaled(n, [' B', ' KB', ' MB', ' GB', ' TB']);
function agoText(iso) {
  const s = Math.max(0, Math.round((Date.now() - Date.parse(iso)) / 1000));
  const [n, unit] = [[86400, 'd'], [3600, 'h'], [60, 'min'], [1, 's']].find(([d]) => s >= d) || [1, 's'];
  return `${Math.floor(s / n)} ${unit} ago`;
}

function counterText(entry) {
  if (!entry) return '';
  if (entry.counted === false) return `In force through ${entry.enforced_by}; not counted here`;
  if (!entry.packets) return 'No match yet';
  const last = entry.last_change ? `, last ${agoText(entry.last_change)}` : '';
  return `${packetsText(entry.packets, entry.unit)}, ${bytesText(entry.bytes)}${last}`;
}

const cells = new Set();
let timer = 0;

function paint(reply) {
  const byPlace = new Map(reply.rules.map((r) => [`${r.table}/${r.index}`, r]));
  for (const cell of cells) {
    if (!cell.isConnected) { cells.delete(cell); continue; }
    const entry = byPlace.get(cell.dataset.place);
    const off = Boolean(entry && !entry.in_force);
    const text = off ? entry.reason : counterText(entry);
    // Unchanged, it stays as it is: an explanation opened stays open.
    if (cell.dataset.shown === `${off}${text}`) continue;
    cell.dataset.shown = `${off}${text}`;
    const why = `${text.charAt(0).toUpperCase()}${text.slice(1)}.`;
    if (off) clear(cell, badge('Not in force', why)); else cell.textContent = text;
    cell.classList.toggle('off', off);
  }
}

async function poll() {
  timer = 0;
  for (const cell of cells) if (!cell.isConnected) cells.delete(cell);
  if (!cells.size || document.hidden || !session.token) return;
  try {
    paint(await getJson('counters'));
  } catch (err) {
    for (const cell of cells) { cell.textContent = `The counts could not be read. ${err.message}`; cell.classList.add('off'); delete cell.dataset.shown; }
  }
  if (!timer && cells.size) timer = setTimeout(poll, REFRESH_MS);
}

document.addEventListener('visibilitychange', () => {
  if (document.hidden) { clearTimeout(timer); timer = 0; } else if (!timer) poll();
});

// Adds a "Matched" cell to every row of the entry table in list, whose rows
// are the hook's rows in stored order (their delRuleName counts from 0).
export function showCounters(list, table, rows) {
  const head = list.querySelector('thead tr');
  const lines = list.querySelectorAll('tbody tr');
  if (!head || lines.length !== rows.length) return;
  const label = table === 'port_forward' ? 'Connections' : 'Matched';
  // Before the row's actions, which end each row.
  const actions = head.querySelector('th:last-child.sr');
  head.insertBefore(h('th', { text: label }), actions);
  rows.forEach((row, i) => {
    const place = Number(String(row.delRuleName || '').replace(/^\D+/, '')) + 1;
    const cell = h('td', { class: 'counter', 'data-label': label, 'data-place': `${table}/${place}` });
    cells.add(cell);
    lines[i].insertBefore(cell, lines[i].querySelector('td.row-actions'));
  });
  clearTimeout(timer);
  timer = setTimeout(poll, 0);
}

const deviceLabel = (d) => `${d.name || 'unnamed'} · ${d.ip} · ${d.mac}`;

// wanted: {field: 'ip' | 'mac'}, what of the device fills the field. The
// list is read when it is opened.
export function addDevicePickers(form, wanted) {
  for (const [name, what] of Object.entries(wanted)) {
    const field = form.elements[name];
    if (!field) continue;
    const label = field.labels && field.labels[0] ? field.labels[0].textContent : name;
    const picker = h('select', { class: 'picker', 'aria-label': `Pick a device for ${label}` },
      h('option', { value: '', text: 'Pick a device…' }));
    let devices = [];
    const load = async () => {
      if (picker.dataset.loaded) return;
      picker.dataset.loaded = '1';
      try {
        const got = await getJson('devices');
        devices = got.devices;
        const notes = (got.problems || []).map((p) => `${p}: ${devices.length ? 'devices from the DHCP leases only' : 'no devices known'}`);
        if (!devices.length && !notes.length) notes.push('No devices seen on the LAN');
        picker.append(...notes.map((text) => h('option', { value: '', disabled: true, text })),
          ...devices.map((d, i) => h('option', { value: String(i), text: deviceLabel(d) })));
      } catch (err) {
        picker.append(h('option', { value: '', disabled: true, text: `The devices could not be read. ${err.message}` }));
      }
    };
    picker.addEventListener('focus', load);
    picker.addEventListener('pointerdown', load);
    picker.addEventListener('change', () => {
      const device = devices[Number(picker.value)];
      if (!device || picker.value === '') return;
      field.value = device[what];
      field.dispatchEvent(new Event('input', { bubbles: true }));
      field.dispatchEvent(new Event('change', { bubbles: true }));
      picker.value = '';
    });
    (field.closest('.field') || field.parentNode).append(picker);
  }
}
