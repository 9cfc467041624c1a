// The versions in the administrator's words: when on the router's clock, who,
// what changed with before and after; undo, revert; backup and a restore
// that shows what it would change before it does.
import { getJson, postJson, session } from '../api.js';
import { h, clear, empty, section, messageLine, table, plural, ask } from '../dom.js';
import { watchApply } from '../apply-state.js';
import { configDocument } from '../config.js';

const DAYS = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

// "Saturday 2 Jan 2027, 09:34 CET": the router's clock (local), else UTC.
export function routerTime(v) {
  const [date, clock] = String(v.local || v.time || '').split('T');
  if (!clock) return 'unknown';
  const [y, m, d] = date.split('-').map(Number);
  const day = DAYS[new Date(Date.UTC(y, m - 1, d)).getUTCDay()];
  return `${day} ${d} ${MONTHS[m - 1]} ${y}, ${clock.slice(0, 5)} ${v.local ? v.zone : 'UTC'}`;
}

// The names the router gives a rule's fields, in words.
const FIELDS = { ipAddress: 'address', macAddress: 'MAC address', portFrom: 'first port', portTo: 'last port', wanPortFrom: 'first WAN port',
  wanPortTo: 'last WAN port', lanPortFrom: 'first LAN port', lanPortTo: 'last LAN port', weekDays: 'days', startTime: 'from', endTime: 'until',
  upBandwidth: 'upload', downBandwidth: 'download', ipStart: 'first address', ipEnd: 'last address', createTime: 'made' };
const FIELD_NAMES = new RegExp(`\\b(${Object.keys(FIELDS).join('|')})\\b`, 'g');
const said = (text) => String(text).replace(FIELD_NAMES, (n) => FIELDS[n]);
// A setting's name ("wanPingFilter") in words ("WAN ping filter").
const ACRONYMS = /^(wan|lan|ip|dmz|url|mac|qos|l2tp|pptp|ipsec|ruid)$/;
const settingWords = (name) => name.replace(/([a-z0-9])([A-Z])/g, '$1 $2').toLowerCase().split(' ')
  .map((w, i) => (ACRONYMS.test(w) ? w.toUpperCase() : i ? w : w[0].toUpperCase() + w.slice(1))).join(' ');

const WHO = { rollback: 'rollback (Auto-undo)', 'factory settings': 'factory settings' };
const who = (v) => WHO[v.by] || v.by || WHO[v.origin] || 'not recorded';
const HOW = { revert: 'Revert: ', import: 'Restore: ' };
const what = (v) => (HOW[v.origin] || '') + said(v.summary);

const TABLES = { port_forward: 'Port forwarding', ip_port_filter: 'IP/port filter', mac_filter: 'MAC filter', url_filter: 'URL filter',
  ip_qos: 'IP QoS', mac_qos: 'MAC QoS', schedule: 'Schedules' };
const show = (x) => (typeof x === 'boolean' ? (x ? 'on' : 'off') : x === undefined || x === '' ? '(none)' : String(x));
// A rule as its values, without the router's own bookkeeping.
const rowText = (r) => Object.entries(r).filter(([k]) => k !== 'id' && k !== 'raw').map(([k, x]) => `${said(k)} ${show(x)}`).join(', ');

// What a restore of doc would change in the configuration now, one line an item.
export function differences(now, doc) {
  const lines = [];
  const a = now.settings || {}, b = doc.settings || {};
  for (const k of Object.keys({ ...a, ...b })) if (JSON.stringify(a[k]) !== JSON.stringify(b[k])) lines.push(`${settingWords(k)}: ${show(a[k])} → ${show(b[k])}`);
  for (const t of Object.keys({ ...now.tables, ...doc.tables })) {
    const was = ((now.tables || {})[t] || []).map(rowText), is = ((doc.tables || {})[t] || []).map(rowText);
    const name = TABLES[t] || settingWords(t);
    for (const r of was) if (!is.includes(r)) lines.push(`${name}: removed ${r}`);
    for (const r of is) if (!was.includes(r)) lines.push(`${name}: added ${r}`);
  }
  return lines;
}

// The value an RFC 6901 pointer names in the document ("/tables/mac_filter/2/macAddress").
function valueAt(doc, pointer) {
  let node = doc;
  for (const key of pointer.split('/').slice(1)) {
    if (node === null || typeof node !== 'object') return undefined;
    node = node[key.replace(/~1/g, '/').replace(/~0/g, '~')];
  }
  return node;
}

// Each refused item named as a person would: "IP/port filter, rule 1: first port".
function itemName(pointer) {
  const [, kind, name, index, field] = pointer.split('/');
  if (kind === 'settings') return settingWords(name || '');
  if (kind === 'tables' && name) return [TABLES[name] || name, index !== undefined && `rule ${Number(index) + 1}`, field && said(field)].filter(Boolean).join(', ');
  return 'the file';
}

function refusals(doc, errors) {
  const rows = errors.map((e) => {
    const pointer = String(e.pointer || '');
    const value = valueAt(doc, pointer);
    return [itemName(pointer), ['value', value === undefined ? '(missing)' : JSON.stringify(value)], ['problem', e.detail]];
  });
  const node = table(['Item', 'Value', 'Problem'], rows, h('caption', { text: `The backup was not restored: ${plural(errors.length, 'item')} refused. Nothing changed.` }));
  node.classList.add('refusals');
  return node;
}

// Before and after of each change of one version.
function changesTable(v) {
  const rows = v.changes.map((c) => [said(c.summary), ['before', said(c.before ?? '') || '—'], ['after', said(c.after ?? '') || '—']]);
  return rows.length ? table(['Change', 'Before', 'After'], rows) : empty('This version changed nothing.');
}

export default {
  title: 'History',
  render() {
    const listMsg = messageLine();
    const list = h('div', { class: 'versions' });
    const undo = h('button', { text: 'Undo last change', hidden: true });
    let refresh;
    let versions = [];

    const revertTo = async (version, title, lines, ok) => {
      if (!await ask({ title, ok, danger: true, lines })) return;
      try {
        const reply = await postJson('revert', { version });
        watchApply();
        await refresh();
        listMsg.ok(`Done: version ${reply.version} holds the configuration of version ${version}.`);
      } catch (err) {
        listMsg.error(err.message);
      }
      listMsg.focus();
    };
    const keep = 'This adds a new version; nothing is lost.';

    undo.addEventListener('click', () => {
      const [last, previous] = versions;
      revertTo(previous.version, 'Undo the last change?',
        [`Undone: ${what(last)} (${who(last)}, ${routerTime(last)}).`, `The configuration goes back to version ${previous.version}. ${keep}`], 'Undo it');
    });

    // The details open in a row of their own, right under the version's.
    const toggle = async (button, tr, v) => {
      const open = tr.nextElementSibling?.classList.contains('details') ? tr.nextElementSibling : null;
      if (open) { open.remove(); button.setAttribute('aria-expanded', 'false'); return; }
      try {
        const full = await getJson(`history/${v.version}`);
        const id = `details-${v.version}`;
        const cell = h('td', { colspan: tr.children.length, id }, h('h3', { text: `Version ${v.version}: ${routerTime(full)} · ${who(full)}` }), changesTable(full));
        tr.after(h('tr', { class: 'details' }, cell));
        button.setAttribute('aria-controls', id);
        button.setAttribute('aria-expanded', 'true');
      } catch (err) { listMsg.error(err.message); }
    };

    refresh = async () => {
      ({ versions } = await getJson('history'));
      // A revert or restore is meant on the newest version listed.
      session.etag = versions.length ? `"${versions[0].version}"` : null;
      undo.hidden = versions.length < 2;
      if (!versions.length) { clear(list, empty('No change has been saved yet.')); return; }
      const zone = versions[0].local ? versions[0].zone : 'UTC';
      const rows = versions.map((v, i) => {
        const details = h('button', { class: 'plain', text: 'Details', 'aria-expanded': 'false', 'aria-label': `Details of version ${v.version}` });
        const back = i === 0 ? null : h('button', { class: 'danger', text: `Revert to version ${v.version}…`,
          onclick: () => revertTo(v.version, `Revert to version ${v.version}?`,
            [`The configuration of version ${v.version} (${routerTime(v)}) becomes the current one. ${keep}`], `Revert to version ${v.version}`) });
        return [String(v.version), ['when', routerTime(v)], who(v), what(v), ['row-actions', details, back]];
      });
      const node = table(['Version', `When (router's clock, ${zone})`, 'Who', 'What changed', h('th', {}, h('span', { class: 'sr', text: 'Actions' }))], rows);
      node.querySelectorAll('tbody tr').forEach((tr, i) => {
        const button = tr.querySelector('button');
        button.addEventListener('click', () => toggle(button, tr, versions[i]));
      });
      clear(list, node);
    };

    const backupMsg = messageLine();
    const download = h('button', { text: 'Download backup' });
    download.addEventListener('click', async () => {
      try {
        const doc = await configDocument();
        const link = h('a', { download: `router-config-${new Date().toISOString().slice(0, 10)}.json` });
        link.href = URL.createObjectURL(new Blob([JSON.stringify(doc, null, 2)], { type: 'application/json' }));
        link.click();
        setTimeout(() => URL.revokeObjectURL(link.href), 10000);
        backupMsg.ok('Backup downloaded.');
      } catch (err) { backupMsg.error(err.message); }
    });

    const file = h('input', { type: 'file', accept: '.json,application/json', 'aria-label': 'Backup file' });
    const restoreMsg = messageLine();
    const report = h('div');
    const restore = h('form', { class: 'form' },
      h('div', { class: 'fields' }, h('div', { class: 'field' }, h('label', { text: 'Backup file' }), file)),
      h('div', { class: 'actions' }, h('button', { type: 'submit', text: 'Restore…' }), restoreMsg), report);
    restore.addEventListener('submit', async (event) => {
      event.preventDefault();
      clear(report);
      restoreMsg.reset();
      if (!file.files.length) { restoreMsg.error('Choose a backup file first.'); return; }
      let doc;
      try { doc = JSON.parse(await file.files[0].text()); } catch { restoreMsg.error('This file is not a configuration backup (not JSON).'); return; }
      try {
        const now = await configDocument();
        const lines = differences(now, doc);
        if (!lines.length) { restoreMsg.ok('The backup equals the current configuration: nothing to restore.'); return; }
        const shown = lines.length > 12 ? [...lines.slice(0, 11), `and ${lines.length - 11} more changes`] : lines;
        if (!await ask({ title: `Restore this backup? ${plural(lines.length, 'change')}`, ok: 'Replace the configuration', danger: true,
          lines: [...shown, `The backup replaces the whole configuration, as a new version. ${keep}`] })) { restoreMsg.ok('Not restored: nothing changed.'); return; }
        const before = (await getJson('status')).committed;
        const reply = await postJson('config', doc);
        if (reply.version === before) restoreMsg.ok('The backup equals the current configuration: nothing changed.');
        else { restoreMsg.ok(`Restored as version ${reply.version}.`); watchApply(); }
        await refresh();
      } catch (err) {
        if (err.status === 422 && err.body && Array.isArray(err.body.errors)) clear(report, refusals(doc, err.body.errors));
        else restoreMsg.error(err.message);
      }
    });

    const node = h('div', {},
      section('Versions', h('div', { class: 'actions' }, undo, listMsg), list),
      section('Backup and restore',
        h('p', { text: 'A backup holds every setting and rule. Restoring one shows first what it would change, then checks it whole and changes nothing if any item is refused.' }),
        h('div', { class: 'actions' }, download, backupMsg), restore));
    return { node, refresh };
  },
};
