// DOM helpers. Texts go in as text nodes: nothing a reply carries is parsed as HTML.

let ids = 0;
export const uid = (stem) => `${stem}-${++ids}`;

export function h(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  // A button submits only when it says so.
  if (tag === 'button') node.type = 'button';
  for (const [key, value] of Object.entries(props)) {
    if (value == null || value === false) continue;
    if (key === 'class') node.className = value;
    else if (key === 'text') node.textContent = value;
    else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else if (key in node && typeof value !== 'string') node[key] = value;
    else node.setAttribute(key, value === true ? '' : value);
  }
  append(node, children);
  return node;
}

function append(node, children) {
  for (const child of children.flat(Infinity)) {
    if (child == null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

export function clear(node, ...children) {
  node.replaceChildren();
  append(node, children);
}

// The outcome of a form's last action.
export function messageLine() {
  const node = h('p', { class: 'msg', role: 'status', tabindex: '-1' });
  const set = (kind, text) => { node.className = `msg ${kind}`; node.textContent = text; };
  for (const kind of ['ok', 'error', 'busy']) node[kind] = (text) => set(kind, text);
  node.reset = () => set('', '');
  return node;
}

// One request for a form, its buttons locked meanwhile; a refusal that names
// a field is shown beside it.
export async function submitting(form, msg, work, okText, busyText = 'Saving…') {
  const buttons = [...form.querySelectorAll('button')];
  buttons.forEach((b) => { b.disabled = true; });
  msg.busy(busyText);
  form.setAttribute('aria-busy', 'true');
  try {
    await work();
    if (okText) msg.ok(okText); else msg.reset();
    return true;
  } catch (err) {
    const field = err.field && form.elements && form.elements[err.field];
    if (field && field.showProblem) { field.showProblem(err.message); field.focus(); msg.error('Please correct the marked field.'); } else { msg.error(err.message); msg.focus(); }
    return false;
  } finally {
    form.removeAttribute('aria-busy');
    // A button that the page has locked (a full list) stays disabled.
    buttons.forEach((b) => { b.disabled = b.dataset.locked === '1'; });
  }
}

export const when = (t) => (t ? new Date(t).toLocaleString() : 'never');
export const empty = (text) => h('p', { class: 'empty', text });
// A box for what a page has yet to read.
export const loading = () => h('div', {}, empty('Loading…'));

export const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;

// Heads are texts or th nodes; each cell is labelled by its column for the
// narrow layout; a cell [class, ...content] gets the class.
export function table(heads, rows, caption) {
  const labels = heads.map((t) => (t instanceof Node ? t.textContent : t));
  const cell = (label, c) => (Array.isArray(c) ? h('td', { 'data-label': label, class: c[0] }, c.slice(1)) : h('td', { 'data-label': label }, c));
  return h('div', { class: 'scroll' }, h('table', { class: 'entries' }, caption,
    h('thead', {}, h('tr', {}, heads.map((t) => (t instanceof Node ? t : h('th', { text: t }))))),
    h('tbody', {}, rows.map((cells) => h('tr', {}, cells.map((c, i) => cell(labels[i], c)))))));
}

// A short word with its explanation shown on demand.
export function badge(text, why) {
  const note = h('span', { class: 'why', id: uid('why'), hidden: true, text: why });
  const button = h('button', { class: 'badge', text, 'aria-expanded': 'false', 'aria-controls': note.id });
  button.addEventListener('click', () => { note.hidden = !note.hidden; button.setAttribute('aria-expanded', String(!note.hidden)); });
  return h('span', { class: 'badged' }, button, note);
}

export function section(title, ...children) {
  return h('section', { class: 'card' }, h('h2', { text: title }), ...children);
}

const bytes = (text) => new TextEncoder().encode(text).length;

// One labelled control. desc: {name, label, type, required, maxlength (in
// bytes), placeholder, options, value, hint, inputmode,
// check(value, form) -> problem or ''}.
export function input(desc) {
  const id = uid(`f-${desc.name}`);
  if (desc.type === 'checkbox') return h('label', { class: 'check', for: id }, h('input', { id, name: desc.name, type: 'checkbox' }), desc.label);
  const control = desc.options
    ? h('select', { id, name: desc.name }, desc.options.map(([value, text]) => h('option', { value, text })))
    : h('input', {
      id, name: desc.name, type: desc.type || 'text', required: desc.required, placeholder: desc.placeholder && `e.g. ${desc.placeholder}`, inputmode: desc.inputmode, autocomplete: desc.autocomplete || 'off',
    });
  if (desc.value !== undefined) { control.value = desc.value; control.defaultValue = desc.value; }
  const hint = desc.hint ? h('small', { id: `${id}-hint`, text: desc.hint }) : null;
  const count = desc.maxlength ? h('small', { id: `${id}-count`, class: 'count', 'aria-live': 'polite' }) : null;
  const problem = h('small', { id: `${id}-problem`, class: 'problem' });
  control.setAttribute('aria-describedby', [hint, count, problem].filter(Boolean).map((n) => n.id).join(' '));
  control.showProblem = (text) => {
    problem.textContent = text || '';
    if (text) control.setAttribute('aria-invalid', 'true'); else control.removeAttribute('aria-invalid');
  };
  control.validate = () => {
    const value = control.value.trim();
    let text = '';
    if (desc.required && value === '') text = `${desc.label}: this is needed.`;
    else if (desc.maxlength && bytes(value) > desc.maxlength) text = `At most ${desc.maxlength} characters.`;
    else if (desc.check && value !== '') text = desc.check(value, control.form) || '';
    control.showProblem(text);
    return text;
  };
  const recount = () => {
    if (!count) return;
    const left = desc.maxlength - bytes(control.value);
    count.textContent = left >= 0 ? `${left} characters left` : `${-left} characters too many`;
    count.classList.toggle('over', left < 0);
  };
  let edited = false;
  control.addEventListener('input', () => { edited = true; recount(); if (control.getAttribute('aria-invalid')) control.validate(); });
  // Not toward the submit (which checks): the message would shift it away.
  control.addEventListener('focusout', (e) => { if (edited && !(e.relatedTarget && e.relatedTarget.type === 'submit')) control.validate(); edited = false; });
  control.recount = recount;
  recount();
  return h('div', { class: 'field' }, h('label', { for: id, text: desc.label }), control, hint, count, problem);
}

// The first field at fault gets the focus.
export function validate(form) {
  let first = null;
  for (const el of form.elements) {
    if (el.validate && el.validate() && !first) first = el;
  }
  if (first) first.focus();
  return !first;
}

// Its values (checkboxes "1"/"0") reach onSubmit once every check passed.
export function form({ fields, submit, onSubmit, check }) {
  const msg = messageLine();
  const node = h('form', { class: 'form', novalidate: true },
    h('div', { class: 'fields' }, fields.map((f) => (f instanceof Node ? f : input(f)))),
    h('div', { class: 'actions' }, h('button', { type: 'submit', text: submit }), msg));
  node.msg = msg;
  node.addEventListener('input', () => { node.dataset.dirty = '1'; });
  node.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (!validate(node)) { msg.error('Please correct the marked fields.'); return; }
    const values = formValues(node);
    const problem = check ? check(values, node) : '';
    if (problem) { msg.error(problem); msg.focus(); return; }
    if (await onSubmit(values, node, msg) !== false) delete node.dataset.dirty;
  });
  node.clean = () => {
    node.reset();
    delete node.dataset.dirty;
    for (const el of node.elements) { if (el.showProblem) el.showProblem(''); if (el.recount) el.recount(); }
  };
  return node;
}

export const saveForm = (fields, save, check) => form({ fields, check, submit: 'Save', onSubmit: (v, f, msg) => submitting(f, msg, () => save(v, f), 'Saved.') });

export function formValues(node) {
  const values = {};
  for (const el of node.elements) {
    const { group } = el.dataset;
    if (group) {
      values[group] ||= [];
      if (el.checked) values[group].push(el.value);
    } else if (el.name) {
      values[el.name] = el.type === 'checkbox' ? (el.checked ? '1' : '0') : el.value.trim();
    }
  }
  return values;
}

// As if freshly loaded: not dirty.
export function setValues(node, values) {
  for (const [name, value] of Object.entries(values)) {
    if (Array.isArray(value)) {
      for (const box of node.elements) if (box.dataset.group === name) box.checked = value.includes(box.value);
      continue;
    }
    const el = node.elements[name];
    if (!el) continue;
    if (el.type === 'checkbox') { el.checked = Number(value) !== 0; el.defaultChecked = el.checked; } else { el.value = value; el.defaultValue = value; }
    if (el.recount) el.recount();
  }
  delete node.dataset.dirty;
}

export function dayBoxes(name, days) {
  return h('fieldset', { class: 'days' }, h('legend', { text: 'Days' }),
    days.map(([value, text]) => {
      const box = h('input', { type: 'checkbox', name: `${name}-${value}`, value });
      box.dataset.group = name;
      return h('label', { class: 'check' }, box, text);
    }));
}

// Escape does not close it by itself; end() removes it.
export function modal(heading, ...body) {
  const title = h('h2', { id: uid('dlg'), text: heading });
  const dialog = h('dialog', { class: 'card ask', 'aria-labelledby': title.id }, title, ...body);
  dialog.addEventListener('cancel', (e) => e.preventDefault());
  dialog.end = () => { dialog.close(); dialog.remove(); };
  document.body.append(dialog);
  dialog.showModal();
  return dialog;
}

// Resolves true when the user confirms; declined (Escape too), the focus
// goes back where it was. It opens on Cancel: an Enter pressed on the way
// in declines.
export function ask({ title, lines, ok, danger }) {
  const back = document.activeElement;
  return new Promise((resolve) => {
    const done = (answer) => { dialog.end(); if (!answer) back.focus(); resolve(answer); };
    const no = h('button', { class: 'plain', text: 'Cancel', onclick: () => done(false) });
    const dialog = modal(title, h('ul', {}, lines.map((t) => h('li', { text: t }))),
      h('div', { class: 'actions' }, h('button', { class: danger && 'danger', text: ok, onclick: () => done(true) }), no));
    dialog.addEventListener('cancel', () => done(false));
    no.focus();
  });
}

// At the foot of the screen, its action offered for some seconds.
export function notice(text, action) {
  document.querySelector('.notice')?.remove();
  const said = h('span', { text });
  const button = h('button', { text: action.label });
  const node = h('div', { class: 'notice', role: 'status' }, said, button);
  button.addEventListener('click', async () => {
    button.disabled = true;
    said.textContent = action.busy;
    try { said.textContent = await action.run(); } catch (err) { said.textContent = err.message; }
    button.remove();
    setTimeout(() => node.remove(), 5000);
  });
  setTimeout(() => { if (!button.disabled) node.remove(); }, 10000);
  document.body.append(node);
}
