import { call, splitList } from '../api.js';
import { h, clear, section, form, submitting } from '../dom.js';
import { IPV4 } from '../checks.js';
import { addDevicePickers } from '../network.js';

const on = (v) => Number(v) !== 0;

function setValues(node, values) {
  for (const [name, value] of Object.entries(values)) {
    const el = node.elements[name];
    if (!el) continue;
    if (el.type === 'checkbox') el.checked = on(value);
    else el.value = value;
  }
}

function saver(hook, toRequest, after) {
  return (values, node, msg) => submitting(node, msg, async () => {
    await call(hook, toRequest(values));
    if (after) await after();
  }, 'Saved.');
}

export default {
  title: 'Firewall and WAN',
  render() {
    const type = form({
      fields: [{ name: 'firewallType', label: 'Firewall type', type: 'number', min: 0, required: true, inputmode: 'numeric' }],
      submit: 'Save',
      onSubmit: saver('setFirewallType', (v) => ({ firewallType: v.firewallType })),
    });
    const vpn = form({
      fields: [
        { name: 'wanPingFilter', type: 'checkbox', label: 'Filter pings from the WAN' },
        { name: 'l2tpPassThru', type: 'checkbox', label: 'L2TP pass-through' },
        { name: 'pptpPassThru', type: 'checkbox', label: 'PPTP pass-through' },
        { name: 'ipsecPassThru', type: 'checkbox', label: 'IPsec pass-through' },
      ],
      submit: 'Save',
      onSubmit: saver('setVpnPassCfg', (v) => ({
        wanPingFilter: v.wanPingFilter, l2tpPassThru: v.l2tpPassThru,
        pptpPassThru: v.pptpPassThru, ipsecPassThru: v.ipsecPassThru,
      })),
    });
    const forwarded = h('div');
    const remote = form({
      fields: [
        { name: 'remoteEnabled', type: 'checkbox', label: 'Remote management on' },
        { name: 'port', label: 'Port', type: 'number', min: 1, max: 65535, inputmode: 'numeric',
          hint: 'Kept as it was while remote management is off' },
      ],
      submit: 'Save',
      check: (v) => (v.remoteEnabled === '1' && !v.port ? 'Give the port for remote management.' : ''),
      onSubmit: saver('setRemoteCfg', (v) => ({ remoteEnabled: v.remoteEnabled, port: v.port }), () => refresh()),
    });
    const lan = h('p', { class: 'info' });
    const dmz = form({
      fields: [
        { name: 'dmzEnabled', type: 'checkbox', label: 'DMZ on' },
        { name: 'dmzAddress', label: 'DMZ host', pattern: IPV4, placeholder: '192.168.1.100',
          title: 'An IPv4 address such as 192.168.1.100', inputmode: 'decimal',
          hint: 'Kept as it was while the DMZ is off' },
      ],
      submit: 'Save',
      check: (v) => (v.dmzEnabled === '1' && !v.dmzAddress ? 'Give the address of the DMZ host.' : ''),
      onSubmit: saver('setDMZCfg', (v) => ({ dmzEnabled: v.dmzEnabled, dmzAddress: v.dmzAddress })),
    });

    addDevicePickers(dmz, { dmzAddress: 'ip' });

    async function refresh() {
      const [ft, vp, rc, dz] = await Promise.all([
        call('getFirewallType'), call('getVpnPassCfg'), call('getRemoteCfg'), call('getDMZCfg'),
      ]);
      setValues(type, { firewallType: ft.firewallType ?? 0 });
      setValues(vpn, vp);
      const { header, rows } = splitList(rc);
      setValues(remote, { remoteEnabled: header.remoteEnabled, port: Number(header.port) ? header.port : '' });
      clear(forwarded, rows.length
        ? h('p', { class: 'info', text: `Forwarded ports (WAN to LAN): ${rows.map((r) => `${r.wanPortFrom}→${r.lanPortFrom}`).join(', ')}` })
        : null);
      setValues(dmz, { dmzEnabled: dz.dmzEnabled, dmzAddress: dz.dmzAddress || '' });
      lan.textContent = `LAN ${dz.lanIp || '?'} / ${dz.lanNetmask || '?'}`;
    }

    const node = h('div', {},
      section('Firewall type', type),
      section('VPN pass-through and ping filter', vpn),
      section('Remote management', forwarded, remote),
      section('DMZ host', lan, dmz));
    return { node, refresh };
  },
};
