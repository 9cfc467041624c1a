import { login } from '../api.js';
import { h, form, submitting } from '../dom.js';

export default function loginPage(onDone) {
  const node = form({
    fields: [{ name: 'password', label: 'Password', type: 'password', required: true, autocomplete: 'current-password' }],
    submit: 'Log in',
    onSubmit: (v, f, msg) => submitting(f, msg, async () => {
      try {
        await login(v.password);
      } catch (err) {
        if (err.status === 401) err.message = 'Wrong password.';
        throw err;
      }
      onDone();
    }),
  });
  return h('section', { class: 'card login' }, h('h2', { text: 'Log in' }), node);
}
