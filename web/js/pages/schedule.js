// Schedules of the IP/port and MAC filter rules: each rule with the schedule
// it carries, attaching one by days and times, and deleting schedules.
import { call } from '../api.js';
import { h, clear, section, entryTable, submitting, messageLine, dayBoxes, formValues } from '../dom.js';

// Day mask bits of a schedule: Mon=2 .. Sun=128.
const DAYS = [['2', 'Mon'], ['4', 'Tue'], ['8', 'Wed'], ['16', 'Thu'], ['32', 'Fri'], ['64', 'Sat'], ['128', 'Sun']];

const fullRange = (range) => (String(range).includes('-') ? String(range) : `${range}-${range}`);

const isIpRule = (rule) => rule.firewallMode === 'IPPORT';

function ruleText(rule) {
  return isIpRule(rule) ? `${rule.ip} ${rule.proto} ${rule.portRange}` : rule.mac;
}

function scheduleOf(rule, schedules) {
  return schedules.find((s) => (isIpRule(rule)
    ? s.schFirewallMode === 'IPPORT' && s.schIp === rule.ip && s.schProto === rule.proto
      && fullRange(s.schPortRange) === fullRange(rule.portRange)
    : s.schFirewallMode === 'MAC' && s.schMac === rule.mac));
}

const when = (s) => `${s.schWeek || 'no day'} ${s.schTime}`;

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
    const rulesBox = h('div');
    const schedBox = h('div');
    const attachMsg = messageLine();
    const schedMsg = messageLine();
    let rules = [];

    const attach = h('form', { class: 'form' },
      rulesBox,
      h('div', { class: 'fields' },
        dayBoxes('days', DAYS),
        h('div', { class: 'field' }, h('label', { for: 'sch-start', text: 'From' }),
          h('input', { id: 'sch-start', name: 'start', type: 'time', required: true, value: '00:00' })),
        h('div', { class: 'field' }, h('label', { for: 'sch-end', text: 'Until' }),
          h('input', { id: 'sch-end', name: 'end', type: 'time', required: true, value: '23:59' }))),
      h('div', { class: 'actions' }, h('button', { type: 'submit', text: 'Attach to ticked rules' }), attachMsg));

    attach.addEventListener('submit', async (event) => {
      event.preventDefault();
      if (!attach.reportValidity()) return;
      const v = formValues(attach);
      const picked = rules.filter((_, i) => (v.rules || []).includes(String(i)));
      if (!picked.length) { attachMsg.error('Tick the rules to schedule first.'); return; }
      if (!(v.days || []).length) { attachMsg.error('Tick at least one day.'); return; }
      const mask = v.days.reduce((m, bit) => m + Number(bit), 0);
      const list = picked.map((rule) => addItem(rule, mask, `${v.start}-${v.end}`)).join(';');
      await submitting(attach, attachMsg, async () => {
        await call('setScheduleRules', { actionType: 'add', scheduleRulesList: list });
        await refresh();
      }, 'Schedule attached.');
    });

    async function refresh() {
      const reply = await call('getScheduleRules');
      rules = Array.isArray(reply.itemList) ? reply.itemList : [];
      const schedules = Array.isArray(reply.scheList) ? reply.scheList : [];
      const body = h('tbody', {}, rules.map((rule, i) => {
        const sched = scheduleOf(rule, schedules);
        // A schedule is keyed by the rule's address; without one it cannot
        // be told from a MAC schedule.
        const keyless = isIpRule(rule) && rule.ip === '0.0.0.0';
        const box = h('input', { type: 'checkbox', name: `rule-${i}`, value: String(i), disabled: keyless, 'aria-label': 'Select rule' });
        box.dataset.group = 'rules';
        return h('tr', {},
          h('td', { class: 'tick', 'data-label': 'Select' }, box),
          h('td', { 'data-label': 'Kind', text: isIpRule(rule) ? 'IP/port' : 'MAC' }),
          h('td', { 'data-label': 'Rule', text: ruleText(rule) }),
          h('td', { 'data-label': 'Schedule', text: keyless ? 'needs an address' : (sched ? when(sched) : 'always') }));
      }));
      clear(rulesBox, rules.length
        ? h('div', { class: 'scroll' }, h('table', { class: 'entries' },
          h('thead', {}, h('tr', {}, ['', 'Kind', 'Rule', 'Schedule'].map((t) => h('th', { text: t })))), body))
        : h('p', { class: 'empty', text: 'No IP/port or MAC filter rules yet.' }));

      clear(schedBox, entryTable({
        columns: [
          ['Kind', (s) => (s.schFirewallMode === 'IPPORT' ? 'IP/port' : 'MAC')],
          ['Rule', (s) => (s.schFirewallMode === 'IPPORT' ? `${s.schIp} ${s.schProto} ${s.schPortRange}` : s.schMac)],
          ['Days', (s) => s.schWeek],
          ['Time', (s) => s.schTime],
        ],
        rows: schedules,
        nameOf: (s) => s.schDelRuleName,
        empty: 'No schedules yet.',
        msg: schedMsg,
        onDelete: async (positions) => {
          // Each delete item counts positions in the table as the items
          // before it left it, so the highest position goes first.
          const list = positions.map(Number).sort((a, b) => b - a).map((p) => `0,${p}`).join(';');
          await call('setScheduleRules', { actionType: 'del', scheduleDelRulesList: list });
          await refresh();
        },
      }));
    }

    const node = h('div', {},
      section('Rules and their schedules', attach),
      section('Schedules', schedBox));
    return { node, refresh };
  },
};
