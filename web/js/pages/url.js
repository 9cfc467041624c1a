// URL filter and parental rules share one table and one switch: every entry
// is listed once, under the family whose text it has.
import { call, splitList, markerFields } from '../api.js';
import { h, clear, section, form, entryTable, switchForm, submitting, messageLine, dayBoxes } from '../dom.js';
import { macField, macText } from '../checks.js';
import { showCounters, addDevicePickers } from '../network.js';

// Week mask bits of a parental rule: Mon=1 .. Sun=64.
const DAYS = [['1', 'Mon'], ['2', 'Tue'], ['4', 'Wed'], ['8', 'Thu'], ['16', 'Fri'], ['32', 'Sat'], ['64', 'Sun']];
// The stored parental text ends in the three week digits and two HHMM times.
const PARENTAL_TAIL = /[0-9]{11}$/;
// The composed text holds at most 63 characters: keyword, 17, 3, 4 and 4.
const KEYWORD_MAX = 63 - 28;

function parentalParts(display) {
  const parts = String(display).split(',');
  if (parts.length < 5) return { keyword: display, device: '', days: '', start: '', end: '' };
  const end = parts.pop(); const start = parts.pop(); const days = parts.pop(); const device = parts.pop();
  return { keyword: parts.join(','), device, days, start, end };
}

const hhmm = (time) => time.replace(':', '');

export default {
  title: 'URL filter and parental rules',
  render() {
    const switchBox = switchForm({
      label: 'URL filter and parental rules on',
      onSave: async (enable) => { await call('setUrlFilterRules', { addEffect: '1', enable }); await refresh(); },
    });
    const urlList = h('div');
    const urlMsg = messageLine();
    const parentalList = h('div');
    const parentalMsg = messageLine();

    const urlForm = form({
      fields: [{ name: 'url', label: 'URL or part of one', required: true, maxlength: 86, hint: 'At most 86 characters' }],
      submit: 'Add',
      check: (v) => (v.url.length >= 28 && PARENTAL_TAIL.test(v.url) ? 'A URL of 28 characters or more may not end in eleven digits.' : ''),
      onSubmit: (v, node, msg) => submitting(node, msg, async () => {
        await call('setUrlFilterRules', { addEffect: '0', url: v.url });
        node.reset();
        await refresh();
      }, 'Added.'),
    });

    const parentalForm = form({
      fields: [
        { name: 'keyword', label: 'Keyword', required: true, maxlength: KEYWORD_MAX, hint: `At most ${KEYWORD_MAX} characters` },
        macField('device', 'Device MAC address'),
        { name: 'startTime', label: 'From', type: 'time', required: true, value: '00:00' },
        { name: 'endTime', label: 'Until', type: 'time', required: true, value: '23:59' },
      ],
      extra: dayBoxes('week', DAYS),
      submit: 'Add',
      check: (v) => (v.week.length ? '' : 'Tick at least one day.'),
      onSubmit: (v, node, msg) => submitting(node, msg, async () => {
        const week = v.week.reduce((mask, bit) => mask + Number(bit), 0);
        await call('setParentalRules', {
          addEffect: '0',
          urlKeyword: v.keyword + macText(v.device),
          week,
          startTime: hhmm(v.startTime),
          endTime: hhmm(v.endTime),
        });
        node.reset();
        await refresh();
      }, 'Added.'),
    });

    addDevicePickers(parentalForm, { device: 'mac' });

    async function refresh() {
      const [urlReply, parentalReply] = await Promise.all([call('getUrlFilterRules'), call('getParentalRules')]);
      const urls = splitList(urlReply);
      const parental = splitList(parentalReply);
      switchBox.set(Number(urls.header.enable) !== 0);
      const isParental = new Set(urls.rows.filter((r) => r.url.length >= 28 && PARENTAL_TAIL.test(r.url)).map((r) => r.idx));
      clear(urlList, entryTable({
        columns: [['#', (r) => r.idx], ['URL', (r) => r.url]],
        rows: urls.rows.filter((r) => !isParental.has(r.idx)),
        nameOf: (r) => r.delRuleName,
        empty: 'No URL rules yet.',
        msg: urlMsg,
        onDelete: async (names) => { await call('delUrlFilterRules', markerFields(names)); await refresh(); },
      }));
      showCounters(urlList, 'url_filter', urls.rows.filter((r) => !isParental.has(r.idx)));
      clear(parentalList, entryTable({
        columns: [
          ['#', (r) => r.idx],
          ['Keyword', (r) => parentalParts(r.url).keyword],
          ['Device', (r) => parentalParts(r.url).device],
          ['Days', (r) => parentalParts(r.url).days],
          ['Time', (r) => { const p = parentalParts(r.url); return p.start ? `${p.start}-${p.end}` : ''; }],
        ],
        rows: parental.rows.filter((r) => isParental.has(r.idx)),
        nameOf: (r) => r.delRuleName,
        empty: 'No parental rules yet.',
        msg: parentalMsg,
        onDelete: async (names) => { await call('delParentalRules', markerFields(names)); await refresh(); },
      }));
      showCounters(parentalList, 'url_filter', parental.rows.filter((r) => isParental.has(r.idx)));
    }

    const node = h('div', {},
      section('Switch', switchBox),
      section('URL filter rules', urlList),
      section('Add a URL rule', urlForm),
      section('Parental rules', parentalList),
      section('Add a parental rule', parentalForm));
    return { node, refresh };
  },
};
