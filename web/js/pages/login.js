// The login form, on its own page or in the dialog over a page whose
// session ended. While the router paces attempts it counts down.
import { login } from '../api.js';
import { h, form, submitting } from '../dom.js';

export default function loginForm(onDone) {
  let timer = null;
  const node = form({
    fields: [{ name: 'password', label: 'Password', type: 'password', required: true, autocomplete: 'current-password' }],
    submit: 'Log in',
    onSubmit: (v, f, msg) => submitting(f, msg, async () => {
      try {
        await login(v.password);
      } catch (err) {
        if (err.status === 401) err.message = 'Wrong password.';
        if (err.status === 429) wait(f, err.retryAfter || 1);
        throw err;
      }
      f.clean();
      onDone();
    }, '', 'Checking…'),
  });
  function wait(f, left) {
    const button = f.querySelector('button[type=submit]');
    clearInterval(timer);
    const tick = () => {
      if (left <= 0) { clearInterval(timer); button.dataset.locked = ''; button.disabled = false; f.msg.reset(); return; }
      button.dataset.locked = '1';
      button.disabled = true;
      f.msg.error(`Too many attempts. Please wait ${left} s before trying again.`);
      left -= 1;
    };
    setTimeout(() => { tick(); timer = setInterval(tick, 1000); });
  }
  return node;
}

export function loginCard(onDone) {
  return h('section', { class: 'card login' }, h('h1', { text: 'Log in' }), loginForm(onDone));
}
