// When each IP/port and MAC filter rule is in force; schedules attached and deleted.
import { call } from '../api.js';
import { h, clear, loading, section, form, submitting, messageLine, dayBoxes, ask, plural } from '../dom.js';
import { entryTable } from '../rules.js';
import { anyHost, protocolName, rangeText } from '../checks.js';
import { ruleKey, keyOfSchedule, windowText, addItem, DAYS, full, timeField } from '../schedules.js';
import { weekGrid } from '../week.js';
import { configDocument, tableOf, schedulesOf } from '../config.js';

const keyText = (ip, proto, range) => `${anyHost(ip)} ${protocolName(proto)} port ${rangeText(...full(range).split('-'))}`;
const isIp = (s) => s.schFirewallMode === 'IPPORT';
const kind = (ip) => (ip ? 'IP/port filter' : 'MAC filter');
const ruleText = (r) => (r.ip ? keyText(r.ip, r.proto, r.portRange) : r.mac);
const scheduleText = (s) => (isIp(s) ? keyText(s.schIp, s.schProto, s.schPortRange) : s.schMac);
// A schedule finds its rule by the rule's address; one for every host could
// not be told from a MAC schedule.
const keyless = (r) => r.ip === '0.0.0.0';

export default {
  title: 'Schedules',
  render() {
    const rulesBox = loading();
    const schedBox = loading();
    const weekBox = h('div', { class: 'week-box' });
    const schedMsg = messageLine();
    let ruleList = { ticked: () => [] };
    let schedList = { ticked: () => [] };
    let schedules = [];
    const scheduleOf = (r) => schedules.find((s) => keyOfSchedule(s) === ruleKey(r));

    const attach = form({
      fields: [dayBoxes('days', DAYS),
        timeField('start', 'From', '00:00', ''),
        timeField('end', 'Until', '23:59', 'To the end of this minute; before the start, it runs past midnight into the next day.')],
      submit: 'Attach to ticked rules',
      check: (v) => (!ruleList.ticked().length ? 'Tick the rules to schedule first.' : v.days.length ? '' : 'Tick at least one day.'),
      onSubmit: async (v, f, msg) => {
        const picked = ruleList.ticked();
        const now = picked.filter(scheduleOf);
        if (now.length && !await ask({ title: 'Replace schedules?', ok: 'Replace',
          lines: now.map((r) => `${ruleText(r)} now follows ${windowText(scheduleOf(r).schWeek, scheduleOf(r).schTime)}`) })) return false;
        const mask = v.days.reduce((m, bit) => m + Number(bit), 0);
        const done = await submitting(f, msg, async () => {
          await call('setScheduleRules', { actionType: 'add', scheduleRulesList: picked.map((r) => addItem(r, mask, `${v.start}-${v.end}`)).join(';') });
          await refresh();
        }, 'Schedule attached.');
        if (done) msg.focus();
        return done;
      },
    });
    // The tick boxes are part of what is typed.
    attach.prepend(rulesBox);

    const delButton = h('button', { class: 'danger', text: 'Delete ticked' });
    const schedForm = h('div', {}, schedBox, h('div', { class: 'actions' }, delButton, schedMsg));
    delButton.addEventListener('click', async () => {
      const gone = schedList.ticked();
      if (!gone.length) { schedMsg.error('Tick the schedules to delete first.'); schedMsg.focus(); return; }
      const n = plural(gone.length, 'schedule');
      if (!await ask({ title: `Delete ${n}?`, lines: gone.map((s) => `Schedule of ${scheduleText(s)}: the rule is then always in force`), ok: `Delete ${n}`, danger: true })) return;
      // Each delete item counts positions in the table as the items before
      // it left it, so the highest position goes first.
      const list = gone.map((s) => Number(s.schDelRuleName)).sort((a, b) => b - a).map((p) => `0,${p}`).join(';');
      await submitting(schedForm, schedMsg, async () => {
        await call('setScheduleRules', { actionType: 'del', scheduleDelRulesList: list });
        await refresh();
      }, `Deleted ${n}.`, 'Deleting…');
      schedMsg.focus();
    });

    async function refresh() {
      const doc = await configDocument();
      schedules = schedulesOf(doc);
      const rules = [
        ...tableOf(doc, 'ip_port_filter').rows.map(({ ip, proto, portRange }) => ({ ip, proto, portRange })),
        ...tableOf(doc, 'mac_filter').rows.map((r) => ({ mac: r.mac })),
      ];
      ruleList = entryTable({
        rows: rules, describe: ruleText, fixed: keyless, empty: 'No IP/port or MAC filter rules yet.',
        columns: [['Kind', (r) => kind(r.ip)], ['Rule', ruleText], ['In force', (r) => {
          const s = scheduleOf(r);
          return s ? windowText(s.schWeek, s.schTime) : (keyless(r) ? 'always (a rule for every host takes no schedule)' : 'always');
        }]],
      });
      schedList = entryTable({
        rows: schedules, describe: (s) => `schedule of ${scheduleText(s)}`, empty: 'No schedules yet: every rule is in force at all times.',
        columns: [['Kind', (s) => kind(isIp(s))], ['Rule', scheduleText], ['In force', (s) => windowText(s.schWeek, s.schTime)]],
      });
      clear(rulesBox, ruleList.node);
      clear(schedBox, schedList.node);
      clear(weekBox, weekGrid(schedules.map((s) => ({ days: s.schWeek.split(' ').filter(Boolean), start: s.schTime.split('-')[0], end: s.schTime.split('-')[1],
        label: `${scheduleText(s)}: ${windowText(s.schWeek, s.schTime)}` })), 'When the scheduled rules are in force'));
      delButton.hidden = !schedules.length;
    }

    const node = h('div', { class: 'page' },
      h('p', { class: 'explain', text: 'A filter rule with a schedule is in force only on its days, between its times; without one it is in force at all times (while its filter is on).' }),
      section('The week', weekBox),
      section('Rules and their schedules', attach),
      section('Schedules', schedForm));
    return { node, refresh };
  },
};
