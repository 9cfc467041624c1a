// URL rules and parental rules share one table and one switch: every entry
// is listed once, under the family whose text it has.
import { call } from '../api.js';
import { h, dayBoxes } from '../dom.js';
import { ruleTable } from '../rules.js';
import { macField, macText, LIMITS } from '../checks.js';
import { configDocument, tableOf, DAY_NAMES } from '../config.js';

// Week mask bits of a parental rule: Mon=1 .. Sun=64.
const DAYS = DAY_NAMES.map((d, i) => [String(1 << i), d]);
// A parental text ends in its device, 3 week digits and two HHMM times.
const isParental = (text) => text.length > 28 && /[0-9a-f]{2}([:-][0-9a-f]{2}){5}[0-9]{11}$/i.test(text);
const HINT = 'The domain and all names below it are refused (e.g. ads.example.com); a scheme or path given is ignored.';

// What the name service refuses, as config/field_text.cpp reads it: a
// domain, or a word (no dot) in any name.
export function blocked(text) {
  let t = text.replace(/^.*?:\/\//, '').split(/[/?#]/)[0];
  t = t.slice(t.lastIndexOf('@') + 1).split(':')[0].replace(/\.$/, '').replace(/^www\.(?=.*\.)/i, '');
  return t.length < 254 && t.split('.').every((l) => /^(?!-)[\w-]{1,63}(?<!-)$/.test(l)) ? t.toLowerCase() : '';
}

// The name as the name service refuses it, the text as typed below when it differs.
function blocksCell(text) {
  const name = blocked(text);
  const what = !name ? 'no name' : name.includes('.') ? name : `every name containing "${name}"`;
  return h('span', {}, h('span', { class: 'url-host', text: what }), name === text ? null : h('span', { class: 'url-typed', text: `as typed: ${text}` }));
}

const checkDomain = (name) => (text, form) => {
  const t = blocked(text);
  form.elements[name].parentNode.querySelector('small').textContent = !t || t.includes('.') ? HINT : `Blocks every name containing "${t}".`;
  if (!t) return 'This blocks no name: give a domain such as ads.example.com, or one word of letters, digits, - or _.';
  return isParental(text) ? 'A URL rule may not end in a MAC address and 11 digits.' : '';
};

function parentalParts(t) {
  const n = t.length;
  const mask = Number(t.slice(n - 11, n - 8));
  const clock = (a) => `${t.slice(a, a + 2)}:${t.slice(a + 2, a + 4)}`;
  return { keyword: t.slice(0, n - 28), device: t.slice(n - 28, n - 11), days: DAYS.filter(([bit]) => mask & bit).map(([, d]) => d).join(' '), start: clock(n - 8), end: clock(n - 4) };
}

// One family's rows of the shared table.
async function loadFamily(parental) {
  const { enabled, rows } = tableOf(await configDocument(), 'url_filter');
  const mine = rows.filter((r) => isParental(r.url) === parental);
  return { enabled, rows: parental ? mine.map((r) => ({ ...r, ...parentalParts(r.url) })) : mine };
}

export default {
  title: 'URL filter',
  render() {
    let parentalTable;
    const urlTable = ruleTable({
      what: 'URL filter',
      explain: 'With the URL filter on, the router\'s name service refuses the domains of URL rules for every device, and those '
        + 'of parental rules for one device at the times given. A device using encrypted DNS of its own is not filtered.',
      listTitle: 'URL rules',
      find: 'ads.example.com',
      addTitle: 'Add a URL rule',
      load: () => loadFamily(false),
      after: () => parentalTable && parentalTable.refresh(),
      set: 'setUrlFilterRules',
      counters: 'url_filter',
      del: 'delUrlFilterRules',
      columns: [['Blocks', (r) => blocksCell(r.url), 'wrap']],
      describe: (r) => `URL rule ${r.url}`,
      fields: [{ name: 'url', label: 'Domain', required: true, maxlength: LIMITS.url, check: checkDomain('url'), hint: HINT }],
      toRequest: (v) => ({ url: v.url }),
      valuesOf: (r) => ({ url: r.url }),
    });
    parentalTable = ruleTable({
      what: 'URL filter',
      explain: '',
      noSwitch: true,
      turn: async (enable) => { await call('setUrlFilterRules', { addEffect: '1', enable }); await urlTable.refresh(); },
      listTitle: 'Parental rules',
      find: 'games.example.com, a MAC address or Sat',
      addTitle: 'Add a parental rule',
      load: () => loadFamily(true),
      set: 'setParentalRules',
      counters: 'url_filter',
      pick: { device: 'mac' },
      del: 'delParentalRules',
      columns: [['Domain', (r) => r.keyword], ['Device', (r) => r.device], ['Days', (r) => r.days], ['Time', (r) => `${r.start}–${r.end}`]],
      describe: (r) => `parental rule ${r.keyword} for ${r.device}`,
      fields: [
        { name: 'keyword', label: 'Domain', required: true, maxlength: LIMITS.keyword, check: checkDomain('keyword'), hint: HINT },
        macField('device', 'Device MAC address'),
        { name: 'startTime', label: 'From', type: 'time', required: true, value: '00:00', hint: 'The router\'s local time.' },
        { name: 'endTime', label: 'Until', type: 'time', required: true, value: '23:59', hint: 'To the end of this minute.' },
        dayBoxes('week', DAYS),
      ],
      check: (v) => (v.week.length ? '' : 'Tick at least one day.'),
      toRequest: (v) => ({
        urlKeyword: v.keyword + macText(v.device),
        week: String(v.week.reduce((mask, bit) => mask + Number(bit), 0)),
        startTime: v.startTime.replace(':', ''),
        endTime: v.endTime.replace(':', ''),
      }),
      valuesOf: (r) => ({ keyword: r.keyword, device: r.device, startTime: r.start, endTime: r.end,
        week: DAYS.filter(([, d]) => String(r.days).split(' ').includes(d)).map(([bit]) => bit) }),
    });
    const node = h('div', {}, urlTable.node, parentalTable.node);
    return { node, refresh: () => urlTable.refresh() };
  },
};
