// The router's WAN-side settings, one card each: saving a card sends and
// reloads that card only, so what is typed in the others stays.
import { call } from '../api.js';
import { configDocument, tableOf } from '../config.js';
import { h, section, saveForm, setValues } from '../dom.js';
import { checkLanHost, checkPort, setLan, inRange, LIMITS } from '../checks.js';
import { addDevicePickers } from '../network.js';

// card: {title, explain, fields, load() -> values, save(values: the fields
// by name, as the hook takes them), check, pick}
function card({ title, explain, fields, load, save, check, pick }) {
  const node = saveForm(fields, async (v, f) => { await save(v); setValues(f, await load()); }, check);
  if (pick) addDevicePickers(node, pick);
  return { node: section(title, h('p', { class: 'explain', text: explain }), node),
    refresh: async () => setValues(node, await load()) };
}

export default {
  title: 'Firewall and WAN',
  render() {
    let forwards = [];
    const cards = [
      card({
        title: 'Firewall type',
        explain: 'The firewall profile of the device, by its number; the device\'s documentation names them.',
        fields: [{ name: 'firewallType', label: 'Firewall type', required: true, inputmode: 'numeric',
          check: (t) => (inRange(t, LIMITS.fwType) ? '' : `Give a number from ${LIMITS.fwType.join(' to ')}.`) }],
        load: async () => ({ firewallType: String((await call('getFirewallType')).firewallType ?? 0) }),
        save: (v) => call('setFirewallType', v),
      }),
      card({
        title: 'VPN pass-through and ping filter',
        explain: 'A VPN protocol that is not passed through is dropped when LAN devices use it through the router. '
          + 'With the ping filter on, the router does not answer pings from the Internet.',
        fields: [
          { name: 'wanPingFilter', type: 'checkbox', label: 'Filter pings from the WAN' },
          { name: 'l2tpPassThru', type: 'checkbox', label: 'L2TP pass-through' },
          { name: 'pptpPassThru', type: 'checkbox', label: 'PPTP pass-through' },
          { name: 'ipsecPassThru', type: 'checkbox', label: 'IPsec pass-through' },
        ],
        load: () => call('getVpnPassCfg'),
        save: (v) => call('setVpnPassCfg', v),
      }),
      card({
        title: 'Remote management',
        explain: 'When on, these pages can be reached from the Internet on the port given, and only there.',
        fields: [
          { name: 'remoteEnabled', type: 'checkbox', label: 'Remote management on' },
          { name: 'port', label: 'Port', inputmode: 'numeric', placeholder: '8443', hint: 'Kept as it was while remote management is off.',
            check: (t) => checkPort(t) || (forwards.some((r) => Number(r.wanPortFrom) <= Number(t) && Number(t) <= Math.max(Number(r.wanPortFrom), Number(r.wanPortTo))) ? `Port ${t} is forwarded to a LAN host; choose another.` : '') },
        ],
        check: (v) => (v.remoteEnabled === '1' && !v.port ? 'Give the port for remote management.' : ''),
        load: async () => {
          // The document holds every forward; the hook's list stops at its 4 KiB.
          const doc = await configDocument();
          forwards = tableOf(doc, 'port_forward').rows;
          const { remoteEnabled, remotePort } = doc.settings;
          return { remoteEnabled: remoteEnabled ? '1' : '0', port: Number(remotePort) ? String(remotePort) : '' };
        },
        save: (v) => call('setRemoteCfg', v),
      }),
      card({
        title: 'DMZ host',
        explain: 'When on, connections from the Internet that no port forwarding rule and no router service takes go to this LAN host.',
        fields: [
          { name: 'dmzEnabled', type: 'checkbox', label: 'DMZ on' },
          { name: 'dmzAddress', label: 'DMZ host', placeholder: '192.168.1.100', inputmode: 'decimal', check: (t) => checkLanHost(t),
            hint: 'A LAN host, e.g. 192.168.1.100; kept as it was while the DMZ is off.' },
        ],
        check: (v) => (v.dmzEnabled === '1' && !v.dmzAddress ? 'Give the address of the DMZ host.' : ''),
        load: async () => {
          const dz = await call('getDMZCfg');
          setLan(dz.lanIp, dz.lanNetmask);
          return { dmzEnabled: dz.dmzEnabled, dmzAddress: dz.dmzAddress || '' };
        },
        pick: { dmzAddress: 'ip' },
        save: (v) => call('setDMZCfg', v),
      }),
    ];
    return { node: h('div', { class: 'page' }, cards.map((c) => c.node)), refresh: () => Promise.all(cards.map((c) => c.refresh())) };
  },
};
