// Input shapes that the hooks take, as HTML pattern texts (anchored whole).

const octet = '(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])';
export const IPV4 = `${octet}(\\.${octet}){3}`;
export const MAC = '[0-9A-Fa-f]{2}(:?[0-9A-Fa-f]{2}){5}';

export function ipField(name, label, extra = {}) {
  return { name, label, required: true, pattern: IPV4, placeholder: '192.168.1.20',
    title: 'An IPv4 address such as 192.168.1.20', inputmode: 'decimal', ...extra };
}

export function macField(name, label, extra = {}) {
  return { name, label, required: true, pattern: MAC, placeholder: '00:11:22:AA:BB:CC',
    title: '12 hex digits, with or without colons', ...extra };
}

export function portField(name, label, extra = {}) {
  return { name, label, type: 'number', min: 1, max: 65535, required: true, inputmode: 'numeric', ...extra };
}

export function commentField(limit) {
  return { name: 'comment', label: 'Comment', maxlength: limit, hint: `At most ${limit} characters` };
}

// The MAC as 12 upper-case hex digits joined in pairs by colons.
export function macText(value) {
  const digits = value.replace(/:/g, '').toUpperCase();
  return digits.match(/../g).join(':');
}

export function portOrder(from, to) {
  return to !== '' && Number(to) < Number(from) ? 'The last port must not be below the first.' : '';
}

export const onOff = (value) => (Number(value) ? 'on' : 'off');
