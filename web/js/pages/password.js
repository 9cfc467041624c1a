import { postJson } from '../api.js';
import { h, form, submitting } from '../dom.js';

const MIN = 8;

export default {
  title: 'Password',
  render() {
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
      }, 'Password changed. Other sessions have been signed out.'),
    });
    return { node: h('section', { class: 'card narrow' }, h('h2', { text: 'Change the password' }), node), refresh: async () => {} };
  },
};
