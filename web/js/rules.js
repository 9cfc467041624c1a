// A rule-table page: the switch, the rules with edit, pause and a delete
// that can be undone, and the add form.
import { call, markerFields, postJson, committedVersion } from './api.js';
import { h, clear, section, form, badge, saveForm, submitting, messageLine, setValues, ask, notice, uid, plural, table, empty, loading } from './dom.js';
import { showCounters, addDevicePickers } from './network.js';
import * as graph from './graph.js';
import { scheduleOfRule, againItem, windowText, scheduleMap, ruleKey } from './schedules.js';

const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

// A switch saved by its own button; set(on) shows the stored state.
function switchForm({ label, onSave }) {
  const node = saveForm([{ name: 'enable', type: 'checkbox', label }], (v) => onSave(v.enable));
  node.classList.add('switch');
  node.set = (on) => setValues(node, { enable: on ? '1' : '0' });
  return node;
}

function offBanner(what, turnOn) {
  const text = h('span');
  const button = h('button', { text: `Turn the ${what} on` });
  const node = h('div', { class: 'banner', role: 'status', hidden: true }, text, button);
  button.addEventListener('click', async () => {
    button.disabled = true;
    text.textContent = 'Saving…';
    try { await turnOn(); } catch (err) { text.textContent = err.message; } finally { button.disabled = false; }
  });
  node.show = (count, enabled) => {
    node.hidden = enabled || count === 0;
    text.textContent = `${count === 1 ? 'This rule is' : `These ${count} rules are`} saved but not in force: the ${what} is off.`;
  };
  return node;
}

// Rows with a tick box each and their actions; columns: [[label, row => text
// or node, class]]. sort: {by, down, onSort(column)} makes the heads buttons;
// cells(row): more cells before the actions, under heads.
export function entryTable({ columns, rows, describe, actions = () => [], empty: none, fixed = () => false, sort, heads = [], cells = () => [] }) {
  if (!rows.length) return { node: empty(none), ticked: () => [], rowOf: () => null };
  const boxes = rows.map((row) => h('input', { type: 'checkbox', disabled: fixed(row), 'aria-label': `Select ${describe(row)}` }));
  const head = ([label], i) => {
    if (!sort) return label;
    const by = sort.by === i;
    return h('th', { 'aria-sort': by ? (sort.down ? 'descending' : 'ascending') : null },
      h('button', { class: 'sort', text: label, onclick: () => sort.onSort(i) }));
  };
  // Lines break between words only, never inside one at a dash or a slash.
  // One box of them, which a card's line wraps like any text.
  const words = (v) => (v instanceof Node ? v : h('span', {}, String(v ?? '').split(/(\s+)/).map((w, i) => (i % 2 ? w : w && h('span', { class: 'w', text: w })))));
  const node = table([h('th', { class: 'tick' }, h('span', { class: 'sr', text: 'Select' })), ...columns.map(head), ...heads, h('th', { class: 'sr', text: 'Actions' })],
    rows.map((row, i) => [['tick', boxes[i]], ...columns.map(([, get, kind]) => (kind ? [kind, words(get(row))] : [null, words(get(row))])), ...cells(row), ['row-actions', actions(row)]]));
  // Rows take the focus after an action, not a tab stop each.
  const trs = [...node.querySelectorAll('tbody tr')];
  for (const tr of trs) tr.tabIndex = -1;
  return { node, ticked: () => rows.filter((_, i) => boxes[i].checked), rowOf: (i) => trs[i] };
}

const PAGE_ROWS = 25;
const order = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });
const cellText = (v) => (v instanceof Node ? v.textContent : String(v ?? ''));

// A long list: searched by any of its texts, sorted by a column, shown a
// page at a time. draw(rows, sort) lays out the rows shown.
function listView(columns, describe, draw, example = '192.168.1.20, a MAC address, 443 or a comment') {
  let all = [];
  let texts = [];
  let query = '';
  let sort = { by: -1, down: false };
  let first = 0;
  let shownRows = [];
  const search = h('input', { type: 'search', id: uid('search'), autocomplete: 'off', placeholder: `e.g. ${example}` });
  const label = h('label', { for: search.id, text: 'Search' });
  const count = h('p', { class: 'count-line', role: 'status' });
  const back = h('button', { class: 'plain', text: 'Previous' });
  const next = h('button', { class: 'plain', text: 'Next' });
  const pager = h('div', { class: 'pager' }, back, next);
  const bar = h('div', { class: 'find' }, label, search);

  const matching = () => {
    const q = query.toLowerCase();
    const at = [];
    for (let i = 0; i < all.length; i += 1) if (!q || texts[i].includes(q)) at.push(i);
    if (sort.by >= 0) {
      const get = columns[sort.by][1];
      const keys = new Map(at.map((i) => [i, cellText(get(all[i]))]));
      at.sort((a, b) => order.compare(keys.get(a), keys.get(b)) * (sort.down ? -1 : 1) || a - b);
    }
    return at.map((i) => all[i]);
  };
  function render() {
    const found = matching();
    if (first >= found.length) first = Math.max(0, Math.floor((found.length - 1) / PAGE_ROWS) * PAGE_ROWS);
    shownRows = found.slice(first, first + PAGE_ROWS);
    bar.hidden = all.length <= PAGE_ROWS && !query;
    pager.hidden = found.length <= PAGE_ROWS;
    back.disabled = first === 0;
    next.disabled = first + PAGE_ROWS >= found.length;
    count.textContent = !found.length ? (all.length ? `No rule matches "${query}".` : '')
      : found.length <= PAGE_ROWS ? (query ? `${plural(found.length, 'rule')} of ${all.length} match.` : '')
        : `Rules ${first + 1}–${first + shownRows.length} of ${found.length}${query ? ` matching "${query}"` : ''}`;
    draw(shownRows, { ...sort, onSort });
  }
  function onSort(i) {
    sort = { by: i, down: sort.by === i && !sort.down };
    render();
  }
  search.addEventListener('input', () => { query = search.value.trim(); first = 0; render(); });
  back.addEventListener('click', () => { first = Math.max(0, first - PAGE_ROWS); render(); });
  next.addEventListener('click', () => { first += PAGE_ROWS; render(); });
  return {
    bar, pager, count,
    set(rows) {
      all = rows;
      texts = rows.map((r) => [...columns.map(([, get]) => cellText(get(r))), describe(r), r.comment || ''].join(' ').toLowerCase());
      render();
    },
    // The page that holds this row, for the focus after an add or an edit.
    show(row) {
      const at = matching().indexOf(row);
      if (at < 0) return -1;
      first = at - (at % PAGE_ROWS);
      render();
      return shownRows.indexOf(row);
    },
    shown: () => shownRows,
  };
}

// t: {what, explain, columns, describe(row), fields, check, toRequest(values),
// valuesOf(row), load() -> {enabled, rows}, set, del, pause(row,
// paused), counters (the table in /api/counters), pick (device pickers),
// find (what the search takes, as an example)}
export function ruleTable(t) {
  const list = loading();
  const listMsg = messageLine();
  const del = h('button', { class: 'danger', text: 'Delete ticked', hidden: true });
  let shown = { ticked: () => [], rowOf: () => null };
  const view = listView(t.columns, t.describe, (visible, sort) => {
    shown = entryTable({ columns: t.columns, rows: visible, describe: t.describe, actions, empty: rows.length ? '' : 'No rules yet.', sort,
      heads: [h('th', { text: 'Last hour' })], cells: (r) => [['traffic', graph.trafficCell(r.id)]] });
    clear(list, shown.node);
    if (t.counters) showCounters(list, t.counters, visible);
  }, t.find);
  const listBox = h('div', {}, view.bar, view.count, list, view.pager, h('div', { class: 'actions' }, del, listMsg));
  let rows = [];
  let editing = null;
  let lastDoc = {};

  const turn = t.turn || ((enable) => call(t.set, { addEffect: '1', enable }));
  const switchBox = t.switchBox || switchForm({
    label: `${t.what} on`,
    onSave: async (enable) => { await turn(enable); await refresh(); },
  });
  const banner = offBanner(t.what, async () => {
    await turn('1');
    await refresh();
    if (switchBox.msg) { switchBox.msg.ok(`The ${t.what} is on.`); switchBox.elements.enable.focus(); }
  });

  const addText = t.addTitle || 'Add a rule';
  const addTitle = h('h2', { id: uid('add'), text: addText });
  const cancel = h('button', { class: 'plain', text: 'Cancel edit', hidden: true, onclick: () => edit(null) });
  const addForm = form({
    fields: t.fields,
    submit: 'Add',
    check: t.check,
    onSubmit: async (values, node, msg) => {
      let after = null;
      const done = await submitting(node, msg, async () => {
        const request = t.toRequest(values);
        const isNew = (r) => same(t.toRequest(t.valuesOf(r)), request);
        await call(t.set, { addEffect: '0', ...request });
        let kept = null;
        if (editing) {
          // The old rule goes only once the new one is in (the hook replaced an unchanged one).
          const old = editing;
          const now = await t.load();
          const at = now.rows.findIndex((r) => same(t.valuesOf(r), t.valuesOf(old)));
          if (!now.rows.some(isNew)) throw new Error('The router did not take the change; the rule is as it was.');
          // Deleting it deletes its schedule too: noted first, attached again.
          kept = t.scheduled && at >= 0 ? scheduleOfRule(now.doc, now.rows[at]) : null;
          if (!isNew(old) && at >= 0) await call(t.del, markerFields([now.rows[at]]));
          edit(null);
        } else {
          node.clean();
        }
        await refresh();
        const at = rows.findIndex(isNew);
        if (kept && at >= 0 && !scheduleOfRule(lastDoc, rows[at])) after = await reattach(rows[at], kept);
        const place = view.show(rows[at >= 0 ? at : rows.length - 1]);
        const tr = shown.rowOf(place);
        if (tr) tr.focus();
      }, editing ? 'Saved.' : 'Added.');
      if (done && after) msg[after[0]](after[1]);
      return done;
    },
  });
  addForm.querySelector('.actions').append(cancel);
  if (t.pick) addDevicePickers(addForm, t.pick);
  const submit = addForm.querySelector('button[type=submit]');

  // The edited rule gets the old one's schedule back; the document says if it held.
  async function reattach(row, s) {
    const when = windowText(s.schWeek, s.schTime);
    if (row.ip === '0.0.0.0') return ['error', `Saved. A rule for every LAN host takes no schedule (it had ${when}): it is now in force at all times.`];
    try { await call('setScheduleRules', { actionType: 'add', scheduleRulesList: againItem(row, s) }); } catch { /* the document below tells */ }
    await refresh();
    return scheduleOfRule(lastDoc, row) ? ['ok', `Saved; its schedule (${when}) is attached again.`]
      : ['error', `Saved, but its schedule (${when}) was lost: attach it again on the Schedules page.`];
  }

  // The form edits row, or adds a rule when row is null.
  function edit(row) {
    editing = row;
    addForm.clean();
    addTitle.textContent = row ? `Edit ${t.describe(row)}` : addText;
    submit.textContent = row ? 'Save changes' : 'Add';
    cancel.hidden = !row;
    if (!row) return;
    setValues(addForm, t.valuesOf(row));
    addForm.msg.reset();
    addForm.elements[0].focus();
  }

  function actions(row) {
    const name = t.describe(row);
    const out = [h('button', { class: 'plain', text: 'Edit', 'aria-label': `Edit ${name}`, onclick: () => edit(row) })];
    if (t.pause) {
      const verb = row.paused ? 'Resume' : 'Pause';
      out.push(h('button', { class: 'plain', text: verb, 'aria-label': `${verb} ${name}`,
        onclick: () => submitting(listBox, listMsg, async () => { await t.pause(row, !row.paused); await refresh(); },
          row.paused ? `Resumed ${name}.` : `Paused ${name}: it is kept but not in force.`, row.paused ? 'Resuming…' : 'Pausing…') }));
    }
    return out;
  }

  del.addEventListener('click', async () => {
    const gone = shown.ticked();
    if (!gone.length) { listMsg.error('Tick the rules to delete first.'); listMsg.focus(); return; }
    const n = plural(gone.length, 'rule');
    if (!await ask({ title: `Delete ${n}?`, lines: gone.map(t.describe), ok: `Delete ${n}`, danger: true })) return;
    const before = await committedVersion();
    const done = await submitting(listBox, listMsg, async () => {
      await call(t.del, markerFields(gone));
      await refresh();
    }, `Deleted ${n}.`, 'Deleting…');
    listMsg.focus();
    if (!done) return;
    const after = await committedVersion();
    notice(`Deleted ${n}.`, { label: 'Undo', busy: 'Restoring…', run: () => restore(gone, before, after) });
  });

  // The router's revert keeps the order when nothing else changed since;
  // otherwise the rules join the configuration as it is now, read first.
  async function restore(gone, before, after) {
    if (before !== null && after !== null && await committedVersion() === after) {
      await postJson('revert', { version: before });
    } else {
      await t.load();
      for (const row of gone) await call(t.set, { addEffect: '0', ...t.toRequest(t.valuesOf(row)) });
    }
    await refresh();
    const said = `Restored ${plural(gone.length, 'rule')}.`;
    listMsg.ok(said);
    listMsg.focus();
    return said;
  }

  // The switch and the list show with the banner, once first read: a
  // banner shown above them once drawn would push them down.
  const belowBanner = t.noSwitch ? [listBox] : [switchBox, listBox];
  for (const box of belowBanner) box.hidden = true;
  async function refresh() {
    try { await read(); } finally { for (const box of belowBanner) box.hidden = false; }
  }
  async function read() {
    const loaded = await t.load();
    rows = loaded.rows;
    lastDoc = loaded.doc || {};
    if (t.scheduled) { const m = scheduleMap(lastDoc); for (const r of rows) r.schedule = m.get(ruleKey(r)) || 'always'; }
    if (switchBox.set) switchBox.set(loaded.enabled);
    banner.show(rows.length, loaded.enabled);
    view.set(rows);
    del.hidden = !rows.length;
    if (t.after) t.after(loaded);
  }

  const addCard = h('section', { class: 'card add', 'aria-labelledby': addTitle.id }, addTitle, t.addNote || null, addForm);
  const node = h('div', { class: 'page' },
    t.explain ? h('p', { class: 'explain', text: t.explain }) : null,
    addCard,
    section(t.listTitle || 'Rules', banner, t.noSwitch ? null : switchBox, listBox),
    // A larger graph of a rule chosen from this table, where graph.js draws one.
    t.counters && graph.ruleGraph ? graph.ruleGraph(t.counters) : null);
  return { node, refresh, form: addForm, editing: () => editing, rows: () => rows };
}
