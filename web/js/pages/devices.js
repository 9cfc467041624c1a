// Each LAN device with what it may do: pause, bedtime, blocked sites and a
// speed limit, each written as the rules the other pages list.
import { call, getJson, markerFields } from '../api.js';
import { h, clear, loading, section, table, empty, form, modal, dayBoxes, setValues, submitting, ask } from '../dom.js';
import { configDocument, tableOf, DAY_NAMES } from '../config.js';
import { macText, LIMITS } from '../checks.js';
import { addItem, DAYS, scheduleOfRule, windowText, timeField } from '../schedules.js';
import { weekGrid } from '../week.js';
import { routerTime, zoneText } from '../clock.js';

const SCHOOL_NIGHTS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu'];
const bitOf = (d) => DAYS[DAY_NAMES.indexOf(d)][0];
const maskOf = (bits) => String(bits.reduce((m, b) => m + Number(b), 0));
const nameOf = (d) => d.name || `device ${d.ip}`;
const ago = (iso) => {
  const s = Math.max(0, (Date.now() - Date.parse(iso)) / 1000);
  return s < 60 ? 'just now' : s < 3600 ? `${Math.floor(s / 60)} min ago` : `${Math.floor(s / 3600)} h ago`;
};
const rate = (bits) => (bits < 1 ? 'idle' : bits < 1e6 ? `${Math.round(bits / 1000)} kbit/s` : `${(bits / 1e6).toFixed(1)} Mbit/s`);
const mbit = (kbit) => `${Number(kbit) / 1000} Mbit/s`;
const checkMbit = (t) => (/^\d{1,5}(\.\d{1,3})?$/.test(t) && Number(t) <= 10000 ? '' : 'Give Mbit/s from 0 to 10000, e.g. 2.5.');
const checkSite = (t) => (/^[\w-]+(\.[\w-]+)*$/.test(t) ? '' : 'Give a domain such as games.example.com.');

// A form in a dialog; onSubmit(values) does the calls, the page then reads all again.
function dialogForm(title, fields, onSubmit, { submit = 'Save', extra = [], after } = {}) {
  let dialog;
  const f = form({ fields, submit, check: (v) => (v.days && !v.days.length ? 'Tick at least one day.' : ''),
    onSubmit: async (v, node, msg) => { const done = await submitting(node, msg, () => onSubmit(v)); if (done) dialog.end(); return done; } });
  f.querySelector('.actions').append(...extra.map(([text, run]) => h('button', { class: 'plain', text, onclick: async () => {
    if (await submitting(f, f.msg, run)) dialog.end();
  } })), h('button', { class: 'plain', text: 'Cancel', onclick: () => dialog.end() }));
  dialog = modal(title, f);
  if (after) after(f);
  f.elements[0].focus();
  return dialog;
}

export default {
  title: 'Devices',
  render(picked = '') {
    const box = loading();
    const note = h('p', { class: 'msg', role: 'status', tabindex: '-1' });
    let devices = [];
    let doc = {};
    let last = null;
    const cells = new Map();

    const macRows = () => tableOf(doc, 'mac_filter');
    const ruleOf = (d) => macRows().rows.find((r) => r.mac === macText(d.mac));
    const parentalOf = (d) => tableOf(doc, 'url_filter').rows.filter((r) => /\d{11}$/.test(r.url) && r.url.slice(-28, -11).toUpperCase() === macText(d.mac));
    const limitOf = (d) => tableOf(doc, 'ip_qos').rows.find((r) => r.ip === `${d.ip}-${d.ip}`);

    function internetText(d) {
      const r = ruleOf(d);
      if (!r) return 'on';
      const s = scheduleOfRule(doc, r);
      const off = macRows().enabled ? '' : ' (not in force: the MAC filter is off)';
      return (s ? `bedtime ${windowText(s.schWeek, s.schTime)}` : 'paused') + off;
    }

    async function macOn() { if (!macRows().enabled) await call('setMacFilterRules', { addEffect: '1', enable: '1' }); }
    async function addBlock(d, comment) { if (!ruleOf(d)) await call('setMacFilterRules', { addEffect: '0', macAddress: macText(d.mac), comment }); }

    async function done(text) { await refresh(); note.className = 'msg ok'; note.textContent = text; note.focus(); }
    async function run(work, text) {
      try { await work(); await done(text); } catch (err) { note.className = 'msg error'; note.textContent = err.message; note.focus(); }
    }

    async function pause(d) {
      const r = ruleOf(d);
      if (r) { await run(() => call('delMacFilterRules', markerFields([r])), `${nameOf(d)} is back on the Internet.`); return; }
      await run(async () => { await addBlock(d, `paused ${nameOf(d)}`.slice(0, LIMITS.macComment)); await macOn(); }, `${nameOf(d)} is paused: it has no Internet until you resume it.`);
    }

    function bedtime(d) {
      const r = ruleOf(d);
      const s = r && scheduleOfRule(doc, r);
      if (r && !s) { note.className = 'msg error'; note.textContent = `${nameOf(d)} is paused: resume it first.`; note.focus(); return; }
      const [start, end] = s ? s.schTime.split('-') : ['21:00', '07:00'];
      const preview = h('div', { class: 'preview' });
      const draw = (f) => {
        const v = { days: [...f.querySelectorAll('[data-group=days]:checked')].map((b) => DAY_NAMES[DAYS.findIndex(([bit]) => bit === b.value)]) };
        const ok = [f.elements.start, f.elements.end].every((e) => /^([01]\d|2[0-3]):[0-5]\d$/.test(e.value.trim()));
        clear(preview, weekGrid(ok ? [{ days: v.days, start: f.elements.start.value.trim(), end: f.elements.end.value.trim(), label: 'bedtime' }] : [], `Bedtime of ${nameOf(d)}`));
      };
      const preset = (days) => (f) => { setValues(f, { days: days.map(bitOf) }); f.dataset.dirty = '1'; draw(f); };
      const presets = h('div', { class: 'actions presets' });
      dialogForm(`Bedtime for ${nameOf(d)}`, [dayBoxes('days', DAYS), presets,
        timeField('start', 'From', start, 'No Internet from this time.'), timeField('end', 'Until', end, 'To the end of this minute; before the start, the next morning.'), preview],
      async (v) => {
        // The schedule first: the rule then never holds outside its window.
        await call('setScheduleRules', { actionType: 'add', scheduleRulesList: addItem({ mac: macText(d.mac) }, maskOf(v.days), `${v.start}-${v.end}`) });
        await addBlock(d, `bedtime ${nameOf(d)}`.slice(0, LIMITS.macComment));
        await macOn();
        await done(`Bedtime of ${nameOf(d)} saved: ${v.days.map((b) => DAY_NAMES[DAYS.findIndex(([bit]) => bit === b)]).join(' ')}, ${v.start}–${v.end} ${zoneText()}.`);
      }, { extra: s ? [['Remove bedtime', async () => { await call('delMacFilterRules', markerFields([r])); await done(`Bedtime of ${nameOf(d)} removed.`); }]] : [],
        after: (f) => {
          presets.append(h('button', { class: 'plain', text: 'School nights (Sun–Thu)', onclick: () => preset(SCHOOL_NIGHTS)(f) }),
            h('button', { class: 'plain', text: 'Every night', onclick: () => preset(DAY_NAMES)(f) }));
          if (s) setValues(f, { days: s.schWeek.split(' ').map(bitOf) });
          f.addEventListener('input', () => draw(f));
          draw(f);
        } });
    }

    function sites(d) {
      const now = parentalOf(d).map((r) => r.url.slice(0, -28));
      dialogForm(`Block a site for ${nameOf(d)}`, [
        { name: 'site', label: 'Site', required: true, maxlength: LIMITS.keyword, check: checkSite, hint: now.length ? `Blocked now: ${now.join(', ')}.` : 'The site and every name below it.' },
        dayBoxes('days', DAY_NAMES.map((n, i) => [String(1 << i), n])),
        timeField('start', 'From', '00:00', ''), timeField('end', 'Until', '23:59', 'To the end of this minute.')],
      async (v) => {
        await call('setParentalRules', { addEffect: '0', urlKeyword: v.site + macText(d.mac), week: maskOf(v.days), startTime: v.start.replace(':', ''), endTime: v.end.replace(':', '') });
        if (!tableOf(doc, 'url_filter').enabled) await call('setUrlFilterRules', { addEffect: '1', enable: '1' });
        await done(`${v.site} is blocked for ${nameOf(d)}.`);
      }, { submit: 'Block', after: (f) => setValues(f, { days: DAY_NAMES.map((n, i) => String(1 << i)) }) });
    }

    function limit(d) {
      const r = limitOf(d);
      const drop = () => (r ? call('delIpQosRules', markerFields([r])) : null);
      dialogForm(`Limit the speed of ${nameOf(d)}`, [
        { name: 'up', label: 'Upstream (Mbit/s)', required: true, inputmode: 'decimal', value: r ? String(r.upBandwidth / 1000) : '', check: checkMbit, hint: 'To the Internet; 0 is no limit.' },
        { name: 'down', label: 'Downstream (Mbit/s)', required: true, inputmode: 'decimal', value: r ? String(r.dwBandwidth / 1000) : '', check: checkMbit, hint: 'From the Internet; 0 is no limit.' }],
      async (v) => {
        await drop();
        const kbit = (t) => String(Math.round(Number(t) * 1000));
        await call('setIpQosRules', { ipStart: d.ip, ipEnd: d.ip, upBandwidth: kbit(v.up), dwBandwidth: kbit(v.down), comment: nameOf(d).slice(0, 15) });
        await done(`${nameOf(d)} is limited to ${v.up} Mbit/s up, ${v.down} Mbit/s down${tableOf(doc, 'ip_qos').enabled ? '' : '; IP QoS is off: turn it on on the QoS page'}.`);
      }, { extra: r ? [['Remove limit', async () => { await drop(); await done(`${nameOf(d)} has no speed limit.`); }]] : [] });
    }

    function row(d) {
      const name = nameOf(d);
      const r = ruleOf(d);
      const paused = r && !scheduleOfRule(doc, r);
      const l = limitOf(d);
      const traffic = h('span', { text: d.rules.length ? 'measuring…' : 'not counted' });
      cells.set(d.mac, traffic);
      const b = (text, fn, label) => h('button', { class: 'plain', text, 'aria-label': `${label || text} for ${name}`, onclick: () => fn(d) });
      return [d.name || 'unnamed', d.ip, d.mac.toUpperCase(),
        d.last_seen ? h('span', { title: routerTime(Date.parse(d.last_seen), true) }, `${ago(d.last_seen)} (${routerTime(Date.parse(d.last_seen))})`) : d.state === 'lease' ? 'leased, not seen' : 'unknown',
        ['counter', traffic], ['state', internetText(d) + (l ? `; limited ${mbit(l.upBandwidth)} up, ${mbit(l.dwBandwidth)} down` : '')],
        ['row-actions', b(paused ? 'Resume internet' : 'Pause internet', pause), b('Bedtime', bedtime), b('Block sites', sites), b('Limit speed', limit)]];
    }

    // What the device's rules counted since the last reading, per second.
    async function poll() {
      if (!box.isConnected) return;
      if (!document.hidden) {
        try {
          const { rules } = await getJson('counters');
          const bytes = new Map(rules.map((x) => [x.id, x.bytes || 0]));
          const now = { t: Date.now(), by: new Map(devices.map((d) => [d.mac, d.rules.reduce((n, x) => n + (bytes.get(x.id) || 0), 0)])) };
          if (last) for (const d of devices) if (d.rules.length) cells.get(d.mac).textContent = rate(((now.by.get(d.mac) - (last.by.get(d.mac) ?? 0)) * 8000) / (now.t - last.t));
          last = now;
        } catch { /* the next reading tries again */ }
      }
      setTimeout(poll, 5000);
    }

    async function refresh() {
      const [got, d] = await Promise.all([getJson('devices'), configDocument()]);
      devices = got.devices;
      doc = d;
      last = null;
      const problems = [...(got.problems || []), got.leases_error].filter(Boolean);
      clear(box, problems.map((p) => h('p', { class: 'note', text: p })), devices.length
        ? table(['Device', 'Address', 'MAC address', `Last seen (${zoneText()})`, 'Traffic now', 'Internet', h('th', { class: 'sr', text: 'Actions' })], devices.map(row))
        : empty('No devices seen on the LAN.'));
      const at = devices.findIndex((x) => [x.ip, x.mac.toUpperCase()].includes(picked.toUpperCase()));
      const tr = at >= 0 && box.querySelectorAll('tbody tr')[at];
      if (tr) { tr.classList.add('picked'); tr.tabIndex = -1; tr.focus(); }
      if (!poll.started) { poll.started = 1; poll(); }
    }

    const node = h('div', { class: 'page' },
      h('p', { class: 'explain', text: `The devices on the LAN, named as the DHCP server knows them. Bedtime and blocked sites hold in the router's time (${zoneText()}). `
        + 'Traffic now is what the rules naming a device counted in the last seconds.' }),
      note, h('div', { class: 'devices' }, section('On the LAN', box)));
    return { node, refresh };
  },
};
