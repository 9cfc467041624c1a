// The configuration's history: the versions with what each changed, revert
// after a confirmation, backup download and restore upload.
import { getApi, postApi } from '../api.js';
import { h, clear, section, messageLine, table, plural } from '../dom.js';
import { watchApply } from '../apply-state.js';

const when = (iso) => new Date(iso).toLocaleString();

// The value a JSON path of the document names ("$.tables.mac_filter[2].macAddr").
function valueAt(doc, path) {
  let node = doc;
  for (const [, key, index] of path.replace(/^\$/, '').matchAll(/\.([^.[]+)|\[(\d+)\]/g)) {
    if (node === null || typeof node !== 'object') return undefined;
    node = key !== undefined ? node[key] : node[Number(index)];
  }
  return node;
}

function refusals(doc, errors) {
  const rows = errors.map((e) => {
    const value = valueAt(doc, e.path);
    return [e.path, ['value', value === undefined ? '(missing)' : JSON.stringify(value)], ['problem', e.error]];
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
    const detail = h('div', { class: 'detail' });
    let refresh;

    const revertTo = (version, slot) => {
      const msg = messageLine();
      const yes = h('button', { type: 'button', class: 'danger', text: `Revert to version ${version}` });
      const no = h('button', { type: 'button', text: 'Cancel' });
      clear(slot, h('div', { class: 'confirm' },
        h('p', { text: `Make the configuration of version ${version} the current one? This adds a new version; nothing is lost.` }),
        yes, no, msg));
      no.addEventListener('click', () => clear(slot));
      yes.addEventListener('click', async () => {
        yes.disabled = true;
        try {
          const reply = await postApi('revert', { version });
          watchApply();
          await refresh();
          listMsg.ok(`Reverted: version ${reply.version} holds the configuration of version ${version}.`);
        } catch (err) {
          msg.error(err.message);
          yes.disabled = false;
        }
      });
    };

    const showChanges = async (version) => {
      const v = await getApi(`history/${version}`);
      clear(detail, section(`Version ${v.version}`,
        h('p', { class: 'info', text: `${when(v.time)} · ${v.origin}` }),
        h('ul', { class: 'changes' }, v.changes.map((c) => h('li', { text: c.summary })))));
    };

    refresh = async () => {
      const { versions } = await getApi('history');
      if (!versions.length) { clear(list, h('p', { class: 'empty', text: 'No change has been saved yet.' })); return; }
      const rows = versions.map((v, i) => {
        const slot = h('div');
        const show = h('button', { type: 'button', text: 'Show', onclick: () => showChanges(v.version).catch((e) => listMsg.error(e.message)) });
        const back = i === 0 ? null : h('button', { type: 'button', class: 'danger', text: 'Revert…', onclick: () => revertTo(v.version, slot) });
        return [String(v.version), when(v.time), v.origin, v.summary, ['row-actions', show, back, slot]];
      });
      clear(list, table(['Version', 'Time', 'By', 'What changed', ''], rows));
    };

    // Backup: the configuration document as a file.
    const backupMsg = messageLine();
    const download = h('button', { type: 'button', text: 'Download backup' });
    download.addEventListener('click', async () => {
      try {
        const doc = await getApi('config');
        const link = h('a', { download: `router-config-${new Date().toISOString().slice(0, 10)}.json` });
        link.href = URL.createObjectURL(new Blob([JSON.stringify(doc, null, 2)], { type: 'application/json' }));
        link.click();
        setTimeout(() => URL.revokeObjectURL(link.href), 10000);
        backupMsg.ok('Backup downloaded.');
      } catch (err) { backupMsg.error(err.message); }
    });

    // Restore: a document uploaded, checked whole by the router.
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
        const before = (await getApi('status')).committed;
        const reply = await postApi('config', doc);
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
        h('p', { class: 'info', text: 'A backup holds every setting and rule. Restoring one checks it whole first and changes nothing if any item is refused.' }),
        h('div', { class: 'actions' }, download, backupMsg), restore),
      section('Versions', list, listMsg),
      detail);
    return { node, refresh };
  },
};
