// A rule-table page: the switch, the rules with edit, pause and a delete
// that can be undone, and the add form.
import { call, markerFields, postJson, committedVersion } from './api.js';
import { h, clear, section, form, saveForm, submitting, messageLine, setValues, ask, notice, uid, plural, table, empty, loading } from './dom.js';
import { showCounters, addDevicePickers } from './network.js';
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

// Rows with a tick box each and their actions; columns: [[label, row => text]].
export function entryTable({ columns, rows, describe, actions = () => [], empty: none, fixed = () => false }) {
  if (!rows.length) return { node: empty(none), ticked: () => [], rowOf: () => null };
  const boxes = rows.map((row) => h('input', { type: 'checkbox', disabled: fixed(row), 'aria-label': `Select ${describe(row)}` }));
  const node = table([h('th', { class: 'tick' }, h('span', { class: 'sr', text: 'Select' })), ...columns.map(([label]) => label), h('th', { class: 'sr', text: 'Actions' })],
    rows.map((row, i) => [['tick', boxes[i]], ...columns.map(([, get]) => String(get(row) ?? '')), ['row-actions', actions(row)]]));
  // Rows take the focus after an action, not a tab stop each.
  const trs = [...node.querySelectorAll('tbody tr')];
  for (const tr of trs) tr.tabIndex = -1;
  return { node, ticked: () => rows.filter((_, i) => boxes[i].checked), rowOf: (i) => trs[i] };
}

// t: {what, explain, columns, describe(row), fields, check, toRequest(values),
// valuesOf(row), load() -> {enabled, rows}, set, del, pause(row,
// paused), counters (the table in /api/counters), pick (device pickers)}
export function ruleTable(t) {
  const list = loading();
  const listMsg = messageLine();
  const del = h('button', { class: 'danger', text: 'Delete ticked', hidden: true });
  const listBox = h('div', {}, list, h('div', { class: 'actions' }, del, listMsg));
  let shown = { ticked: () => [], rowOf: () => null };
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
        const tr = shown.rowOf(at >= 0 ? at : rows.length - 1);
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

  async function refresh() {
    const loaded = await t.load();
    rows = loaded.rows;
    lastDoc = loaded.doc || {};
    if (t.scheduled) { const m = scheduleMap(lastDoc); for (const r of rows) r.schedule = m.get(ruleKey(r)) || 'always'; }
    if (switchBox.set) switchBox.set(loaded.enabled);
    banner.show(rows.length, loaded.enabled);
    shown = entryTable({ columns: t.columns, rows, describe: t.describe, actions, empty: 'No rules yet.' });
    clear(list, shown.node);
    if (t.counters) showCounters(list, t.counters, rows);
    del.hidden = !rows.length;
    if (t.after) t.after(loaded);
  }

  const addCard = h('section', { class: 'card add', 'aria-labelledby': addTitle.id }, addTitle, t.addNote || null, addForm);
  const node = h('div', { class: 'page' },
    h('p', { class: 'explain', text: t.explain }),
    section(t.listTitle || 'Rules', banner, t.noSwitch ? null : switchBox, listBox),
    addCard);
  return { node, refresh, form: addForm, editing: () => editing, rows: () => rows };
}
