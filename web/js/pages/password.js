// The password, and beside it the API tokens that stand in for it.
import { postJson, getJson, deleteJson } from '../api.js';
import { h, clear, empty, when, form, submitting, section, table, messageLine, ask } from '../dom.js';

const MIN = 8;

function passwordCard() {
  const node = form({
    fields: [
      { name: 'old', label: 'Current password', type: 'password', required: true, autocomplete: 'current-password' },
      { name: 'new', label: 'New password', type: 'password', required: true, autocomplete: 'new-password',
        hint: `At least ${MIN} characters; a few words are easy to remember and hard to guess.`,
        check: (t, f) => (t.length < MIN ? `Use at least ${MIN} characters.` : t === f.elements.old.value ? 'The new password must differ from the current one.' : '') },
      { name: 'again', label: 'New password again', type: 'password', required: true, autocomplete: 'new-password',
        check: (t, f) => (t !== f.elements.new.value ? 'The two new passwords differ.' : '') },
    ],
    submit: 'Change password',
    onSubmit: (v, f, msg) => submitting(f, msg, async () => {
      try {
        await postJson('password', { old: v.old, new: v.new });
      } catch (err) {
        if (err.status === 403 || (err.status === 422 && !err.field)) err.message = 'The current password is not right.';
        throw err;
      }
      f.clean();
    }, 'Password changed. Other sessions have been signed out; tokens stay valid.'),
  });
  return h('section', { class: 'card narrow' }, h('h2', { text: 'Change the password' }), node);
}

function tokensCard() {
  const list = h('div');
  const listMsg = messageLine();
  const made = h('div');

  // The password stays usable when the tokens cannot be read.
  async function refresh() {
    let items;
    try { ({ items } = await getJson('v1/tokens')); } catch (err) { clear(list, empty(`The tokens could not be read. ${err.message}`)); return; }
    clear(list, items.length ? table(['Name', 'Scope', 'Created', 'Last used', h('th', { class: 'sr', text: 'Actions' })], items.map((t) => [t.name, t.scope, when(t.created), when(t.lastUsed),
      ['row-actions', h('button', { class: 'danger', text: 'Revoke…', 'aria-label': `Revoke token ${t.name}`, onclick: () => revoke(t.name) })]]))
      : empty('No tokens yet.'));
  }

  async function revoke(name) {
    if (!await ask({ title: `Revoke token ${name}?`, ok: 'Revoke', danger: true,
      lines: ['Every program that uses it is refused from now on. This cannot be undone.'] })) return;
    try {
      await deleteJson(`v1/tokens/${encodeURIComponent(name)}`);
      await refresh();
      listMsg.ok(`Token ${name} revoked.`);
    } catch (err) { listMsg.error(err.message); }
    listMsg.focus();
  }

  // The secret exists only in this reply: it is shown until dismissed.
  function showSecret(reply) {
    const secret = h('input', { class: 'secret', readonly: true, value: reply.token });
    const copyMsg = messageLine();
    const copy = h('button', { text: 'Copy', onclick: async () => {
      secret.select();
      try { await navigator.clipboard.writeText(reply.token); copyMsg.ok('Copied.'); } catch { copyMsg.error('The browser would not copy: the token is selected, copy it with the keyboard.'); }
    } });
    const done = h('button', { class: 'plain', text: 'I have copied it', onclick: () => { clear(made); maker.elements.name.focus(); } });
    clear(made, h('div', { class: 'banner', role: 'alert' },
      h('strong', { text: `Copy the token ${reply.name} now: it will not be shown again.` }),
      h('label', { class: 'field' }, `Token ${reply.name} (${reply.scope})`, secret),
      copy, done, copyMsg));
    copy.focus();
  }

  const maker = form({
    fields: [
      { name: 'name', label: 'Name', required: true, placeholder: 'backup', hint: 'What uses it, e.g. backup or monitoring.' },
      { name: 'scope', label: 'May', options: [['read', 'Read only'], ['admin', 'Administrator: may change everything']] },
    ],
    submit: 'Make token',
    onSubmit: (v, f, msg) => submitting(f, msg, async () => {
      const reply = await postJson('v1/tokens', v);
      f.clean();
      await refresh();
      showSecret(reply);
    }, 'Token made.', 'Making…'),
  });

  const node = section('API tokens',
    h('p', { class: 'explain', text: 'A token lets a program (a backup script, the webcfg command) in without the password; a read-only one changes nothing. '
      + 'A password change does not end tokens: revoke them here.' }),
    list, listMsg, h('h3', { text: 'Make a token' }), maker, made);
  return { node, refresh };
}

export default {
  title: 'Password and tokens',
  render() {
    const tokens = tokensCard();
    return { node: h('div', { class: 'page' }, passwordCard(), tokens.node), refresh: tokens.refresh };
  },
};
