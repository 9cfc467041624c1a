// Schedules of the IP/port and MAC filter rules: each rule with the schedule
// it follows, attaching one by days and times, and deleting schedules.
import { call } from '../api.js';
import { h, clear, section, submitting, messageLine, dayBoxes, formValues, ask } from '../dom.js';
import { anyHost, protocolName, rangeText } from '../checks.js';
import { ipKey, macKey, keyOfSchedule, windowText } from '../schedules.js';
import { configDocument, tableOf, schedulesOf } from '../config.js';

// Day mask bits of a schedule: Mon=2 .. Sun=128.
const DAYS = [['2', 'Mon'], ['4', 'Tue'], ['8', 'Wed'], ['16', 'Thu'], ['32', 'Fri'], ['64', 'Sat'], ['128', 'Sun']];
const fullRange = (range) => (String(range).includes('-') ? String(range) : `${range}-${range}`);
const isIpRule = (rule) => rule.firewallMode === 'IPPORT';
const keyOfRule = (r) => (isIpRule(r) ? ipKey(r.ip, r.proto, r.portRange) : macKey(r.mac));

const keyText = (ip, proto, range) => `${anyHost(ip)} ${protocolName(proto)} port ${rangeText(...fullRange(range).split('-'))}`;
const ruleText = (r) => (isIpRule(r) ? keyText(r.ip, r.proto, r.portRange) : r.mac);
const scheduleRuleText = (s) => (s.schFirewallMode === 'IPPORT' ? keyText(s.schIp, s.schProto, s.schPortRange) : s.schMac);

// One add item: kind, a flag, day mask, time window, a spare field, the
// rule's key (address, protocol and ports, or the MAC).
function addItem(rule, mask, window) {
  return isIpRule(rule)
    ? ['1', '1', mask, window, '0', rule.ip, rule.proto, fullRange(rule.portRange)].join(',')
    : ['2', '1', mask, window, '0', rule.mac].join(',');
}

export default {
  title: 'Schedules',
  render() {
    const rulesBox = h('div', {}, h('p', { class: 'empty', text: 'Loading…' }));
    const schedBox = h('div', {}, h('p', { class: 'empty', text: 'Loading…' }));
    const attachMsg = messageLine();
    const schedMsg = messageLine();
    let rules = [];
    let schedules = [];

    const attach = h('form', { class: 'form', novalidate: true, 'aria-label': 'Attach a schedule' },
      rulesBox,
      h('div', { class: 'fields' },
        dayBoxes('days', DAYS),
        h('div', { class: 'field' }, h('label', { for: 'sch-start', text: 'From' }),
          h('input', { id: 'sch-start', name: 'start', type: 'time', required: true, value: '00:00', 'aria-describedby': 'sch-hint' })),
        h('div', { class: 'field' }, h('label', { for: 'sch-end', text: 'Until' }),
          h('input', { id: 'sch-end', name: 'end', type: 'time', required: true, value: '23:59', 'aria-describedby': 'sch-hint' })),
        h('small', { id: 'sch-hint', class: 'wide', text: 'The router\'s local time, to the end of the "Until" minute. An end before the start runs past midnight into the next day.' })),
      h('div', { class: 'actions' }, h('button', { type: 'submit', text: 'Attach to ticked rules' }), attachMsg));
    attach.addEventListener('input', () => { attach.dataset.dirty = '1'; });

    attach.addEventListener('submit', async (event) => {
      event.preventDefault();
      const v = formValues(attach);
      const picked = rules.filter((_, i) => (v.rules || []).includes(String(i)));
      if (!picked.length) { attachMsg.error('Tick the rules to schedule first.'); attachMsg.focus(); return; }
      if (!(v.days || []).length) { attachMsg.error('Tick at least one day.'); attachMsg.focus(); return; }
      if (!v.start || !v.end) { attachMsg.error('Give both times.'); attachMsg.focus(); return; }
      const now = picked.map((r) => [r, schedules.find((s) => keyOfSchedule(s) === keyOfRule(r))]).filter(([, s]) => s);
      if (now.length && !await ask({ title: 'Replace schedules?', ok: 'Replace',
        lines: now.map(([r, s]) => `${ruleText(r)} now follows ${windowText(s.schWeek, s.schTime)}`) })) return;
      const mask = v.days.reduce((m, bit) => m + Number(bit), 0);
      const list = picked.map((rule) => addItem(rule, mask, `${v.start}-${v.end}`)).join(';');
      if (await submitting(attach, attachMsg, async () => {
        await call('setScheduleRules', { actionType: 'add', scheduleRulesList: list });
        await refresh();
      }, 'Schedule attached.')) { delete attach.dataset.dirty; attachMsg.focus(); }
    });

    const delButton = h('button', { type: 'button', class: 'danger', text: 'Delete ticked' });
    const schedForm = h('div', {}, schedBox, h('div', { class: 'actions' }, delButton, schedMsg));
    delButton.addEventListener('click', async () => {
      const ticked = [...schedBox.querySelectorAll('input:checked')].map((b) => Number(b.value));
      if (!ticked.length) { schedMsg.error('Tick the schedules to delete first.'); schedMsg.focus(); return; }
      const n = ticked.length === 1 ? '1 schedule' : `${ticked.length} schedules`;
      if (!await ask({ title: `Delete ${n}?`, lines: ticked.map((p) => `Schedule of ${scheduleRuleText(schedules[p])}: the rule is then always in force`), ok: `Delete ${n}`, danger: true })) return;
      // Each delete item counts positions in the table as the items before
      // it left it, so the highest position goes first.
      const list = ticked.sort((a, b) => b - a).map((p) => `0,${schedules[p].schDelRuleName}`).join(';');
      await submitting(schedForm, schedMsg, async () => {
        await call('setScheduleRules', { actionType: 'del', scheduleDelRulesList: list });
        await refresh();
      }, `Deleted ${n}.`, 'Deleting…');
      schedMsg.focus();
    });

    const table = (head, rows) => h('div', { class: 'scroll' }, h('table', { class: 'entries' },
      h('thead', {}, h('tr', {}, head.map((t, i) => h('th', i ? { text: t } : { class: 'tick' }, i ? null : h('span', { class: 'sr', text: t }))))),
      h('tbody', {}, rows)));

    async function refresh() {
      const doc = await configDocument();
      rules = [
        ...tableOf(doc, 'ip_port_filter').rows.map((r) => ({ firewallMode: 'IPPORT', ip: r.ip === '----' ? '0.0.0.0' : r.ip, proto: r.proto, portRange: r.portRange })),
        ...tableOf(doc, 'mac_filter').rows.map((r) => ({ firewallMode: 'MAC', mac: r.mac })),
      ];
      schedules = schedulesOf(doc);
      const byKey = new Map(schedules.map((s) => [keyOfSchedule(s), s]));
      clear(rulesBox, rules.length ? table(['Select', 'Kind', 'Rule', 'In force'], rules.map((rule, i) => {
        const sched = byKey.get(keyOfRule(rule));
        // A schedule finds its rule by the rule's address; one for every
        // host could not be told from a MAC schedule.
        const keyless = isIpRule(rule) && rule.ip === '0.0.0.0';
        const box = h('input', { type: 'checkbox', name: `rule-${i}`, value: String(i), disabled: keyless, 'aria-label': `Select ${ruleText(rule)}` });
        box.dataset.group = 'rules';
        return h('tr', {},
          h('td', { class: 'tick', 'data-label': 'Select' }, box),
          h('td', { 'data-label': 'Kind', text: isIpRule(rule) ? 'IP/port filter' : 'MAC filter' }),
          h('td', { 'data-label': 'Rule', text: ruleText(rule) }),
          h('td', { 'data-label': 'In force', text: sched ? windowText(sched.schWeek, sched.schTime) : (keyless ? 'always (a rule for every host takes no schedule)' : 'always') }));
      })) : h('p', { class: 'empty', text: 'No IP/port or MAC filter rules yet.' }));
      clear(schedBox, schedules.length ? table(['Select', 'Kind', 'Rule', 'In force'], schedules.map((s, p) => h('tr', {},
        h('td', { class: 'tick', 'data-label': 'Select' }, h('input', { type: 'checkbox', value: String(p), 'aria-label': `Select schedule of ${scheduleRuleText(s)}` })),
        h('td', { 'data-label': 'Kind', text: s.schFirewallMode === 'IPPORT' ? 'IP/port filter' : 'MAC filter' }),
        h('td', { 'data-label': 'Rule', text: scheduleRuleText(s) }),
        h('td', { 'data-label': 'In force', text: windowText(s.schWeek, s.schTime) }))))
        : h('p', { class: 'empty', text: 'No schedules yet: every rule is in force at all times.' }));
      delButton.hidden = !schedules.length;
    }

    const node = h('div', { class: 'page' },
      h('p', { class: 'explain', text: 'A filter rule with a schedule is in force only on its days, between its times; without one it is in force at all times (while its filter is on).' }),
      section('Rules and their schedules', attach),
      section('Schedules', schedForm));
    return { node, refresh };
  },
};
