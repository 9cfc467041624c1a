// A rule-table page: the table switch (addEffect 1 with enable), the list
// with one delete for all ticked rows (marker fields), and the add form.
import { call, splitList, markerFields } from './api.js';
import { h, clear, section, entryTable, switchForm, form, submitting, messageLine } from './dom.js';
import { showCounters, addDevicePickers } from './network.js';

// table: {get, set, del, switchLabel, info(header), columns, fields,
// check(values), toRequest(values), counters (the table's name in
// /api/counters), pick ({field: 'ip' | 'mac'}: device pickers)}
export function ruleTable(table) {
  const switchBox = switchForm({
    label: table.switchLabel,
    onSave: async (enable) => { await call(table.set, { addEffect: '1', enable }); await refresh(); },
  });
  const info = h('p', { class: 'info' });
  const listBox = h('div');
  const listMsg = messageLine();
  const addForm = form({
    fields: table.fields,
    submit: 'Add',
    check: table.check,
    onSubmit: (values, node, msg) => submitting(node, msg, async () => {
      await call(table.set, { addEffect: '0', ...table.toRequest(values) });
      node.reset();
      await refresh();
    }, 'Added.'),
  });

  if (table.pick) addDevicePickers(addForm, table.pick);

  async function refresh() {
    const { header, rows } = splitList(await call(table.get));
    info.textContent = table.info ? table.info(header) : '';
    switchBox.set(Number(header.enable) !== 0);
    clear(listBox, entryTable({
      columns: table.columns,
      rows,
      nameOf: (row) => row.delRuleName,
      empty: 'No rules yet.',
      msg: listMsg,
      onDelete: async (names) => { await call(table.del, markerFields(names)); await refresh(); },
    }));
    if (table.counters) showCounters(listBox, table.counters, rows);
  }

  const node = h('div', {},
    section('Switch', info, switchBox),
    section('Rules', listBox),
    section('Add a rule', addForm));
  return { node, refresh };
}
