// URL rules and parental rules share one table and one switch: every entry
// is listed once, under the family whose text it has.
import { call } from '../api.js';
import { h, dayBoxes } from '../dom.js';
import { ruleTable } from '../rules.js';
import { macField, macText } from '../checks.js';
import { configDocument, tableOf, DAY_NAMES } from '../config.js';

// Week mask bits of a parental rule: Mon=1 .. Sun=64.
const DAYS = DAY_NAMES.map((d, i) => [String(1 << i), d]);
// A stored parental text ends in three week digits and two HHMM times.
const PARENTAL_TAIL = /[0-9]{11}$/;
const isParental = (text) => text.length >= 28 && PARENTAL_TAIL.test(text);
// The composed text holds at most 63 characters: keyword, 17, 3, 4 and 4.
const KEYWORD_MAX = 63 - 28;
const DOMAIN = /^([a-z0-9]([a-z0-9-]*[a-z0-9])?\.)+[a-z]{2,63}$/i;

// What the name service can refuse: the domain of a URL.
function checkDomain(text) {
  const domain = text.replace(/^[a-z]+:\/\//i, '').replace(/^[^@/]*@/, '').split(/[/:?#]/)[0];
  if (!DOMAIN.test(domain)) return 'Give a domain such as ads.example.com; a word without a dot blocks nothing.';
  if (isParental(text)) return 'A text this long may not end in 11 digits; remove the digits at its end.';
  return '';
}

// The parts of a stored parental text, from its end.
function parentalParts(t) {
  const n = t.length;
  const mask = Number(t.slice(n - 11, n - 8));
  const clock = (a) => `${t.slice(a, a + 2)}:${t.slice(a + 2, a + 4)}`;
  return { keyword: t.slice(0, n - 28), device: t.slice(n - 28, n - 11), days: DAYS.filter(([bit]) => mask & bit).map(([, d]) => d).join(' '), start: clock(n - 8), end: clock(n - 4) };
}

async function loadBoth() {
  const { enabled, rows } = tableOf(await configDocument(), 'url_filter');
  return { enabled, urls: rows.filter((r) => !isParental(r.url)),
    parental: rows.filter((r) => isParental(r.url)).map((r) => ({ ...r, ...parentalParts(r.url) })) };
}

export default {
  title: 'URL filter',
  render() {
    let parentalTable;
    const urlTable = ruleTable({
      what: 'URL filter',
      explain: 'With the URL filter on, the router\'s name service refuses the domains of URL rules for every device, and those '
        + 'of parental rules for one device at the times given. It holds for devices that ask the router for names; '
        + 'a device using encrypted DNS of its own is not filtered.',
      listTitle: 'URL rules',
      addTitle: 'Add a URL rule',
      async load() { const both = await loadBoth(); return { enabled: both.enabled, rows: both.urls }; },
      after: () => parentalTable && parentalTable.refresh(),
      set: 'setUrlFilterRules',
      counters: 'url_filter',
      del: 'delUrlFilterRules',
      columns: [['Domain', (r) => r.url]],
      describe: (r) => `URL rule ${r.url}`,
      fields: [{ name: 'url', label: 'Domain', required: true, maxlength: 86, check: checkDomain, placeholder: 'ads.example.com',
        hint: 'The domain and all names below it are refused; a scheme or path given is ignored.' }],
      toRequest: (v) => ({ url: v.url }),
      valuesOf: (r) => ({ url: r.url }),
    });
    parentalTable = ruleTable({
      what: 'URL filter',
      explain: '',
      noSwitch: true,
      turn: async (enable) => { await call('setUrlFilterRules', { addEffect: '1', enable }); await urlTable.refresh(); },
      listTitle: 'Parental rules',
      addTitle: 'Add a parental rule',
      async load() { const both = await loadBoth(); return { enabled: both.enabled, rows: both.parental }; },
      set: 'setParentalRules',
      counters: 'url_filter',
      pick: { device: 'mac' },
      del: 'delParentalRules',
      columns: [['Domain', (r) => r.keyword], ['Device', (r) => r.device], ['Days', (r) => r.days], ['Time', (r) => `${r.start}–${r.end}`]],
      describe: (r) => `parental rule ${r.keyword} for ${r.device}`,
      fields: [
        { name: 'keyword', label: 'Domain', required: true, maxlength: KEYWORD_MAX, check: checkDomain, placeholder: 'games.example.com' },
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
