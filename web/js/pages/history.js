// The versions with what each changed and revert; backup and restore.
import { getJson, postJson, session } from '../api.js';
import { h, clear, empty, when, section, messageLine, table, plural, ask } from '../dom.js';
import { watchApply } from '../apply-state.js';
import { configDocument } from '../config.js';

// The value an RFC 6901 pointer names in the document ("/tables/mac_filter/2/macAddress").
function valueAt(doc, pointer) {
  let node = doc;
  for (const key of pointer.split('/').slice(1)) {
    if (node === null || typeof node !== 'object') return undefined;
    node = node[key.replace(/~1/g, '/').replace(/~0/g, '~')];
  }
  return node;
}

function refusals(doc, errors) {
  const rows = errors.map((e) => {
    const pointer = String(e.pointer || '');
    const value = valueAt(doc, pointer);
    return [pointer, ['value', value === undefined ? '(missing)' : JSON.stringify(value)], ['problem', e.detail]];
  });
  const node = table(['Item', 'Value', 'Problem'], rows, h('caption', { text: `The backup was not restored: ${plural(errors.length, 'item')} refused. Nothing changed.` }));
  node.classList.add('refusals');
  return node;
}

export default {
  title: 'History',
  render() {
    const listMsg = messageLine();
    const list = h('div');
    const detail = h('div');
    let refresh;

    const revertTo = async (version) => {
      if (!await ask({ title: `Revert to version ${version}?`, ok: `Revert to version ${version}`, danger: true,
        lines: [`The configuration of version ${version} becomes the current one. This adds a new version; nothing is lost.`] })) return;
      try {
        const reply = await postJson('revert', { version });
        watchApply();
        await refresh();
        listMsg.ok(`Reverted: version ${reply.version} holds the configuration of version ${version}.`);
      } catch (err) {
        listMsg.error(err.message);
      }
      listMsg.focus();
    };

    const showChanges = async (version) => {
      const v = await getJson(`history/${version}`);
      clear(detail, section(`Version ${v.version}`,
        h('p', { class: 'info', text: `${when(v.time)} · ${v.origin}` }),
        h('ul', { class: 'changes' }, v.changes.map((c) => h('li', { text: c.summary })))));
    };

    refresh = async () => {
      const { versions } = await getJson('history');
      // A revert or restore is meant on the newest version listed.
      session.etag = versions.length ? `"${versions[0].version}"` : null;
      if (!versions.length) { clear(list, empty('No change has been saved yet.')); return; }
      const rows = versions.map((v, i) => {
        const show = h('button', { text: 'Show', onclick: () => showChanges(v.version).catch((e) => listMsg.error(e.message)) });
        const back = i === 0 ? null : h('button', { class: 'danger', text: 'Revert…', onclick: () => revertTo(v.version) });
        return [String(v.version), when(v.time), v.origin, v.summary, ['row-actions', show, back]];
      });
      clear(list, table(['Version', 'Time', 'By', 'What changed', h('th', { class: 'sr', text: 'Actions' })], rows));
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
      h('div', { class: 'actions' }, h('button', { type: 'submit', text: 'Restore' }), restoreMsg), report);
    restore.addEventListener('submit', async (event) => {
      event.preventDefault();
      clear(report);
      restoreMsg.reset();
      if (!file.files.length) { restoreMsg.error('Choose a backup file first.'); return; }
      let doc;
      try { doc = JSON.parse(await file.files[0].text()); } catch { restoreMsg.error('This file is not a configuration backup (not JSON).'); return; }
      try {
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
      section('Backup and restore',
        h('p', { text: 'A backup holds every setting and rule. Restoring one checks it whole first and changes nothing if any item is refused.' }),
        h('div', { class: 'actions' }, download, backupMsg), restore),
      section('Versions', list, listMsg),
      detail);
    return { node, refresh };
  },
};
