// Small DOM helpers. Texts always go in as text nodes: nothing that a reply
// carries is ever parsed as HTML.

export function h(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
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
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

export function clear(node, ...children) {
  node.replaceChildren();
  append(node, children);
  return node;
}

// A message line beside a form: the outcome of its last request.
export function messageLine() {
  const node = h('p', { class: 'msg', role: 'status', 'aria-live': 'polite' });
  node.ok = (text) => { node.className = 'msg ok'; node.textContent = text; };
  node.error = (text) => { node.className = 'msg error'; node.textContent = text; };
  node.reset = () => { node.className = 'msg'; node.textContent = ''; };
  return node;
}

// Runs one request for a form: disables its buttons meanwhile and reports
// the outcome on its message line.
export async function submitting(form, msg, work, okText) {
  const buttons = form.querySelectorAll('button');
  buttons.forEach((b) => { b.disabled = true; });
  msg.reset();
  try {
    await work();
    if (okText) msg.ok(okText);
    return true;
  } catch (err) {
    msg.error(err.message);
    return false;
  } finally {
    // A button that the page has locked (a full list) stays disabled.
    buttons.forEach((b) => { b.disabled = b.dataset.locked === '1'; });
  }
}

export function section(title, ...children) {
  return h('section', { class: 'card' }, h('h2', { text: title }), ...children);
}

// One labelled input. desc: {name, label, type, required, maxlength,
// pattern, min, max, placeholder, options, value, hint, title}.
export function input(desc) {
  const id = `f-${desc.name}-${Math.random().toString(36).slice(2, 8)}`;
  let control;
  if (desc.options) {
    control = h('select', { id, name: desc.name },
      desc.options.map(([value, text]) => h('option', { value, text })));
    if (desc.value !== undefined) control.value = desc.value;
  } else if (desc.type === 'checkbox') {
    control = h('input', { id, name: desc.name, type: 'checkbox' });
    control.checked = Boolean(desc.value);
    return h('label', { class: 'check', for: id }, control, desc.label);
  } else {
    control = h('input', {
      id, name: desc.name, type: desc.type || 'text', required: desc.required,
      maxlength: desc.maxlength, minlength: desc.minlength, pattern: desc.pattern,
      min: desc.min, max: desc.max, placeholder: desc.placeholder, title: desc.title,
      inputmode: desc.inputmode, autocomplete: desc.autocomplete || 'off',
    });
    if (desc.value !== undefined) control.defaultValue = desc.value;
  }
  return h('div', { class: 'field' },
    h('label', { for: id, text: desc.label }),
    control,
    desc.hint ? h('small', { text: desc.hint }) : null);
}

// A form whose values reach onSubmit as {name: text}, checkboxes as "1"/"0",
// once the browser's own checks and the optional check(values) have passed.
export function form({ fields, submit, onSubmit, check, extra }) {
  const msg = messageLine();
  const node = h('form', { class: 'form', novalidate: false },
    h('div', { class: 'fields' }, fields.map((f) => (f instanceof Node ? f : input(f)))),
    extra || null,
    h('div', { class: 'actions' }, h('button', { type: 'submit', text: submit }), msg));
  node.msg = msg;
  node.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (!node.reportValidity()) return;
    const values = formValues(node);
    const problem = check ? check(values, node) : '';
    if (problem) { msg.error(problem); return; }
    await onSubmit(values, node, msg);
  });
  return node;
}

export function formValues(node) {
  const values = {};
  for (const el of node.elements) {
    if (!el.name) continue;
    if (el.type === 'checkbox') {
      if (el.dataset.group) {
        values[el.dataset.group] = values[el.dataset.group] || [];
        if (el.checked) values[el.dataset.group].push(el.value);
      } else {
        values[el.name] = el.checked ? '1' : '0';
      }
    } else {
      values[el.name] = el.value.trim();
    }
  }
  return values;
}

// A table of entries with a tick box per row and one delete for all ticked.
// columns: [[label, row => text]]; nameOf(row) gives the row's marker.
export function entryTable({ columns, rows, nameOf, onDelete, empty, caption, msg = messageLine() }) {
  // nameOf(row) is the marker that onDelete receives for a ticked row.
  const boxes = [];
  const body = h('tbody');
  for (const row of rows) {
    const box = h('input', { type: 'checkbox', 'aria-label': 'Select row' });
    box.dataset.marker = nameOf(row);
    boxes.push(box);
    body.append(h('tr', {},
      h('td', { class: 'tick', 'data-label': 'Select' }, box),
      columns.map(([label, get]) => h('td', { 'data-label': label, text: String(get(row) ?? '') }))));
  }
  const table = h('table', { class: 'entries' },
    caption ? h('caption', { text: caption }) : null,
    h('thead', {}, h('tr', {}, h('th', { class: 'tick', text: '' }),
      columns.map(([label]) => h('th', { text: label })))),
    body);
  const del = h('button', { type: 'submit', class: 'danger', text: 'Delete ticked' });
  const node = h('form', { class: 'list' },
    rows.length ? h('div', { class: 'scroll' }, table) : h('p', { class: 'empty', text: empty || 'No entries.' }),
    h('div', { class: 'actions' }, rows.length ? del : null, msg));
  node.addEventListener('submit', async (event) => {
    event.preventDefault();
    const ticked = boxes.filter((b) => b.checked).map((b) => b.dataset.marker);
    if (!ticked.length) { msg.error('Tick the entries to delete first.'); return; }
    await submitting(node, msg, () => onDelete(ticked), `Deleted ${ticked.length}.`);
  });
  return node;
}

// The on/off switch of a table, saved by its own button; set(on) shows the
// stored state.
export function switchForm({ label, onSave }) {
  const node = form({
    fields: [{ name: 'enable', type: 'checkbox', label }],
    submit: 'Save',
    onSubmit: (values, f, msg) => submitting(f, msg, () => onSave(values.enable), 'Saved.'),
  });
  node.set = (on) => { node.elements.enable.checked = on; };
  return node;
}

export function dayBoxes(name, days) {
  return h('fieldset', { class: 'days' }, h('legend', { text: 'Days' }),
    days.map(([value, text]) => {
      const box = h('input', { type: 'checkbox', name: `${name}-${value}`, value });
      box.dataset.group = name;
      return h('label', { class: 'check' }, box, text);
    }));
}

export function lock(button, locked) {
  button.dataset.locked = locked ? '1' : '';
  button.disabled = locked;
}
