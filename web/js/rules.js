// A rule-table page: the table switch (addEffect 1 with enable), the list
// with one delete for all ticked rows (marker fields), and the add form.
import { call, splitList, markerFields } from './api.js';
import { h, clear, section, entryTable, switchForm, form, submitting, messageLine, lock } from './dom.js';

// spec: {get, set, del, switchLabel, columns, fields, check, toRequest,
// info(header), addTitle, limit(rows)}
export function ruleTable(spec) {
  const switchBox = switchForm({
    label: spec.switchLabel,
    onSave: async (enable) => { await call(spec.set, { addEffect: '1', enable }); await refresh(); },
  });
  const listBox = h('div');
  const listMsg = messageLine();
  const info = h('p', { class: 'info' });
  const addForm = form({
    fields: spec.fields,
    submit: 'Add',
    check: (values, node) => full || (spec.check ? spec.check(values, node) : ''),
    onSubmit: (values, node, msg) => submitting(node, msg, async () => {
      await call(spec.set, { addEffect: '0', ...spec.toRequest(values) });
      node.reset();
      await refresh();
    }, 'Added.'),
  });
  const addNote = h('p', { class: 'note' });
  let full = '';

  async function refresh() {
    const { header, rows } = splitList(await call(spec.get));
    info.textContent = spec.info ? spec.info(header) : '';
    switchBox.set(Number(header.enable) !== 0);
    clear(listBox, entryTable({
      columns: spec.columns,
      rows,
      nameOf: (row) => row.delRuleName,
      empty: 'No rules yet.',
      msg: listMsg,
      onDelete: async (names) => { await call(spec.del, markerFields(names)); await refresh(); },
    }));
    full = spec.limit ? spec.limit(rows) : '';
    addNote.textContent = full;
    lock(addForm.querySelector('button[type=submit]'), Boolean(full));
  }

  const node = h('div', {},
    section('Switch', info, switchBox),
    section('Rules', listBox),
    section(spec.addTitle || 'Add a rule', addNote, addForm));
  return { node, refresh };
}
