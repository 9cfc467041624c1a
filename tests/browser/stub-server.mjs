// A stand-in for webcfgd while developing the pages: the same HTTP API over
// an in-memory store. The browser tests run against the real daemon; this
// one is only used with WEBCFG_STUB=1.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import zlib from 'node:zlib';

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css' };
const ACK = { first: '0', second: 'reserv' };
const s = (v) => String(v);
const hex2 = (mac) => mac.replace(/:/g, '').toUpperCase().match(/../g).join(':');
const range = (a, b) => (a === b ? s(a) : `${a}-${b}`);
const protoText = (c) => (c === 3 ? 'TCP+UDP' : c === 1 ? 'TCP' : 'UDP');

export function createStub({ password, webRoot }) {
  const tokens = new Set();
  const st = {
    firewallType: 0, vpn: { wanPingFilter: 0, l2tpPassThru: 0, pptpPassThru: 0, ipsecPassThru: 0 },
    remoteEnabled: 0, port: 0, dmzEnabled: 0, dmzAddress: '',
    ipEnable: 0, ip: [], macEnable: 0, mac: [], pfEnable: 0, pf: [], urlEnable: 0, url: [],
    qos: { enable: 0, up: 0, dw: 0 }, qosRules: [], macQosEnable: 0, macQos: [], sched: [],
    versions: [],  // each set or delete hook counts as one version, applied at once
  };
  const applyStatus = () => {
    const n = st.versions.length;
    return { committed: n, in_force: n || null, rendered: n, result: n ? 'applied' : 'none', message: '', pending: false, time: new Date().toISOString().replace(/\.\d+Z$/, 'Z') };
  };
  const del = (list, f) => Object.keys(f).filter((k) => /^delRule\d+$/.test(k)).map((k) => Number(k.slice(7)))
    .sort((a, b) => b - a).forEach((k) => { if (k < list.length) list.splice(k, 1); });
  const rows = (list, fn) => list.map((r, i) => ({ idx: s(i + 1), ...fn(r, i), delRuleName: `delRule${i}` }));
  const lan = { lanNetmask: '255.255.255.0', lanIp: '192.168.1.1' };
  const schedKey = (e) => (e.kind === 1 ? `ip ${e.ip} ${e.proto} ${e.from}-${e.to}` : `mac ${e.mac}`);

  const hooks = {
    getFirewallType: () => ({ firewallType: st.firewallType }),
    setFirewallType: (f) => { st.firewallType = parseInt(f.firewallType, 10) || 0; return ACK; },
    getVpnPassCfg: () => ({ ...st.vpn }),
    setVpnPassCfg: (f) => { for (const k of Object.keys(st.vpn)) st.vpn[k] = parseInt(f[k], 10) || 0; return ACK; },
    getRemoteCfg: () => [{ remoteEnabled: s(st.remoteEnabled), port: s(st.port), ruid: '' },
      ...st.pf.map((r) => ({ wanPortFrom: s(r.wf), lanPortFrom: s(r.lf) }))],
    setRemoteCfg: (f) => { st.remoteEnabled = parseInt(f.remoteEnabled, 10) || 0; if (st.remoteEnabled) st.port = parseInt(f.port, 10) || 0; return ACK; },
    getDMZCfg: (f) => ({ dmzEnabled: st.dmzEnabled, dmzAddress: st.dmzAddress, ...lan, stationIp: f.stationIp || '' }),
    setDMZCfg: (f) => { st.dmzEnabled = parseInt(f.dmzEnabled, 10) || 0; if (st.dmzEnabled) st.dmzAddress = f.dmzAddress || ''; return ACK; },
    getIpPortFilterRules: () => [{ enable: s(st.ipEnable), ...lan },
      ...rows(st.ip, (r) => ({ ip: r.ip || '----', proto: protoText(r.proto), portRange: range(r.from, r.to), comment: r.comment }))],
    setIpPortFilterRules: (f) => {
      if (Number(f.addEffect)) { st.ipEnable = parseInt(f.enable, 10) || 0; return ACK; }
      const proto = { TCP: 1, UDP: 2, ALL: 3 }[f.protocol];
      if (!proto) return null;
      const from = parseInt(f.dFromPort, 10) || 0;
      st.ip.push({ ip: f.ipAddress, proto, from, to: f.dToPort ? parseInt(f.dToPort, 10) : from, comment: f.comment || '' });
      return ACK;
    },
    delIpPortFilterRules: (f) => {
      const gone = st.ip.filter((_, i) => `delRule${i}` in f);
      del(st.ip, f);
      st.sched = st.sched.filter((e) => !gone.some((r) => e.kind === 1 && e.ip === r.ip && e.proto === r.proto && e.from === r.from && e.to === r.to));
      return ACK;
    },
    getMacFilterRules: () => [{ enable: s(st.macEnable) }, ...rows(st.mac, (r) => ({ mac: r.mac, comment: r.comment }))],
    setMacFilterRules: (f) => {
      if (Number(f.addEffect)) { st.macEnable = parseInt(f.enable, 10) || 0; return ACK; }
      if (!(f.macAddress || '').replace(/:/g, '')) return null;
      st.mac.push({ mac: hex2(f.macAddress), comment: f.comment || '' });
      return ACK;
    },
    delMacFilterRules: (f) => { del(st.mac, f); return ACK; },
    getPortForwardRules: () => [{ enable: s(st.pfEnable), ...lan, remoteCfg: s(st.port) },
      ...rows(st.pf, (r) => ({ ip: r.ip, proto: protoText(r.proto), wanPortFrom: s(r.wf), wanPortTo: s(r.wt), lanPortFrom: s(r.lf), lanPortTo: s(r.lt), comment: r.comment }))],
    setPortForwardRules: (f) => {
      if (Number(f.addEffect)) { st.pfEnable = parseInt(f.enable, 10) || 0; return ACK; }
      const proto = { TCP: 1, UDP: 2, 'TCP&UDP': 3 }[f.protocol];
      if (!proto) return null;
      const n = (k) => parseInt(f[k], 10) || 0;
      st.pf.push({ ip: f.ipAddress, proto, wf: n('wanPortFrom'), wt: n('wanPortTo'), lf: n('lanPortFrom'), lt: n('lanPortTo'), comment: f.comment || '' });
      return ACK;
    },
    delPortForwardRules: (f) => { del(st.pf, f); return ACK; },
    getUrlFilterRules: () => [{ enable: s(st.urlEnable) }, ...rows(st.url, (u) => ({ url: u }))],
    setUrlFilterRules: (f) => { if (Number(f.addEffect)) st.urlEnable = parseInt(f.enable, 10) || 0; else st.url.push(f.url || ''); return ACK; },
    delUrlFilterRules: (f) => { del(st.url, f); return ACK; },
    getParentalRules: () => [{ enable: s(st.urlEnable) }, ...rows(st.url, (u) => {
      const n = u.length; if (n < 28) return { url: u };
      const mask = Number(u.slice(n - 11, n - 8));
      const days = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'].filter((_, i) => mask & (1 << i)).join(' ');
      const t = (a) => `${u.slice(a, a + 2)}:${u.slice(a + 2, a + 4)}`;
      return { url: [u.slice(0, n - 28), u.slice(n - 28, n - 11), days, t(n - 8), t(n - 4)].join(',') };
    })],
    setParentalRules: (f) => {
      if (Number(f.addEffect)) { st.urlEnable = parseInt(f.enable, 10) || 0; return ACK; }
      st.url.push(`${f.urlKeyword || ''}${s(parseInt(f.week ?? '0', 10) || 0).padStart(3, '0')}${f.startTime ?? '0000'}${f.endTime ?? '2359'}`);
      return ACK;
    },
    delParentalRules: (f) => { del(st.url, f); return ACK; },
    getIpQosRules: () => [{ enable: st.qos.enable, manualUpSpeed: st.qos.up, manualDwSpeed: st.qos.dw, ...lan, gigaBitBt: 1, wanGigabitBt: 0 },
      ...st.qosRules.map((r, i) => ({ idx: i + 1, ip: `${r.a}-${r.b}`, upBandwidth: r.up, dwBandwidth: r.dw, comment: r.comment, delRuleName: `delRule${i}` }))],
    setIpQos: (f) => {
      st.qos.enable = parseInt(f.enable, 10) || 0;
      if (st.qos.enable) { st.qos.up = parseInt(f.manualUplinkSpeed ?? '1000000', 10) || 0; st.qos.dw = parseInt(f.manualDownlinkSpeed ?? '1000000', 10) || 0; }
      return ACK;
    },
    setIpQosRules: (f) => { st.qosRules.push({ a: f.ipStart, b: f.ipEnd, up: parseInt(f.upBandwidth, 10) || 0, dw: parseInt(f.dwBandwidth, 10) || 0, comment: f.comment || '' }); return ACK; },
    delIpQosRules: (f) => { del(st.qosRules, f); return ACK; },
    getMacQosRules: () => {
      const c = { 1: 0, 2: 0 };
      return [{ enable: s(st.macQosEnable) }, ...st.macQos.map((m, i) => ({ idx: s(++c[m.p]), mac: m.mac, priority: m.p === 1 ? 'high' : 'ultra', delRuleName: `delRule${i}` }))];
    },
    setMacQos: (f) => {
      if (Number(f.addEffect)) { st.macQosEnable = parseInt(f.enable, 10) || 0; return { first: '10', second: 'reserv' }; }
      if (!f.macAddress) return null;
      if (st.macQos.length < 8) st.macQos.push({ mac: f.macAddress, p: Number(f.priority ?? '1') });
      return { first: '10', second: 'reserv' };
    },
    delMacQosRules: (f) => { del(st.macQos, f); return ACK; },
    // Pausing is not kept by the stub; the signal is acknowledged.
    delIpportMacRules: () => ACK,
    getScheduleRules: () => ({
      itemList: [
        ...st.ip.map((r, i) => ({ firewallMode: 'IPPORT', ip: r.ip || '0.0.0.0', proto: protoText(r.proto), portRange: `${r.from}-${r.to}`, delRuleName: s(i + 1) })),
        ...st.mac.map((r, i) => ({ firewallMode: 'MAC', mac: r.mac, delRuleName: s(i + 1) })),
      ],
      scheList: st.sched.map((e, p) => (e.kind === 1
        ? { schFirewallMode: 'IPPORT', schIp: e.ip, schProto: protoText(e.proto), schPortRange: range(e.from, e.to), schWeek: e.week, schTime: e.time, schComment: '', schDelRuleName: s(p) }
        : { schFirewallMode: 'MAC', schMac: e.mac, schWeek: e.week, schTime: e.time, schComment: '', schDelRuleName: s(p) })),
    }),
    setScheduleRules: (f) => {
      if (f.actionType === 'add') {
        for (const item of (f.scheduleRulesList || '').split(';')) {
          const x = item.split(','); if (x.length < 6) continue;
          const mask = parseInt(x[2], 10) || 0;
          const week = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'].filter((_, i) => mask & (2 << i)).join(' ');
          const [a, b] = (x[7] || '').split('-').map(Number);
          const e = x[0] === '1'
            ? { kind: 1, ip: x[5], proto: x[6] === 'TCP+UDP' ? 3 : x[6] === 'TCP' ? 1 : 2, from: a, to: b, week, time: x[3] }
            : { kind: 2, mac: hex2(x[5]), week, time: x[3] };
          st.sched = st.sched.filter((o) => schedKey(o) !== schedKey(e));
          st.sched.push(e);
        }
      } else if (f.actionType === 'del') {
        for (const item of (f.scheduleDelRulesList || '').split(';')) {
          const x = item.split(','); if (x.length < 2) continue;
          st.sched.splice(Number(x[1]), 1);
        }
      }
      return ACK;
    },
  };

  const proto = (c) => (c === 1 ? 'TCP' : c === 3 ? 'TCP+UDP' : 'UDP');
  const DAYS = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'];
  function configDocument() {
    return {
      schema: 1,
      settings: {
        firewallType: st.firewallType, ...st.vpn, remoteEnabled: st.remoteEnabled, remotePort: st.port, dmzEnabled: st.dmzEnabled,
        dmzAddress: st.dmzAddress || '0.0.0.0', portForwardEnabled: st.pfEnable, ipPortFilterEnabled: st.ipEnable, macFilterEnabled: st.macEnable,
        urlFilterEnabled: st.urlEnable, ipQosEnabled: st.qos.enable, ipQosUplink: st.qos.up, ipQosDownlink: st.qos.dw, macQosEnabled: st.macQosEnable,
      },
      tables: {
        port_forward: st.pf.map((r) => ({ ipAddress: r.ip || '0.0.0.0', protocol: proto(r.proto), wanPortFrom: r.wf, wanPortTo: r.wt, lanPortFrom: r.lf, lanPortTo: r.lt, comment: r.comment })),
        ip_port_filter: st.ip.map((r) => ({ ipAddr: r.ip || '0.0.0.0', protocol: proto(r.proto), portFrom: r.from, portTo: r.to, enabled: true, comment: r.comment })),
        mac_filter: st.mac.map((r) => ({ macAddr: r.mac.toLowerCase(), enabled: true, comment: r.comment })),
        url_filter: st.url.map((text) => ({ text })),
        ip_qos: st.qosRules.map((r) => ({ ipStart: r.a, ipEnd: r.b, upBandwidth: r.up, dwBandwidth: r.dw, comment: r.comment })),
        schedule: st.sched.map((e) => {
          const [from, to] = e.time.split('-');
          const weekDays = e.week.split(' ').filter(Boolean).map((d) => DAYS.indexOf(d) + 1).join(',');
          return e.kind === 1
            ? { ipAddr: e.ip, protocol: proto(e.proto), portFrom: e.from, portTo: e.to, macAddr: '', weekDays, startTime: from, endTime: to }
            : { ipAddr: '0.0.0.0', protocol: '', portFrom: 0, portTo: 0, macAddr: e.mac.toLowerCase(), weekDays, startTime: from, endTime: to };
        }),
        mac_qos: st.macQos.map((m) => ({ macAddress: m.mac, priority: String(m.p) })),
      },
    };
  }

  function send(res, status, body, type = 'application/json') {
    res.writeHead(status, { 'Content-Type': type });
    res.end(typeof body === 'string' || Buffer.isBuffer(body) ? body : JSON.stringify(body));
  }

  return http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    if (req.method === 'GET' && (url.pathname === '/api/status' || url.pathname === '/api/history')) {
      if (!tokens.has((req.headers.authorization || '').replace(/^Bearer /, ''))) return send(res, 401, { error: 'not logged in' });
      return send(res, 200, url.pathname === '/api/status' ? applyStatus() : { versions: [...st.versions].reverse() });
    }
    // Counters, devices and safe mode: none in the stub (no firewall, no LAN).
    const network = { '/api/safe': { safe: null, outside_lan: false }, '/api/counters': { rules: [] },
      '/api/devices': { interface: 'br0', devices: [] } }[url.pathname];
    if (req.method === 'GET' && network) {
      if (!tokens.has((req.headers.authorization || '').replace(/^Bearer /, ''))) return send(res, 401, { error: 'not logged in' });
      return send(res, 200, network);
    }
    // The configuration document as the daemon writes it, and no problems.
    if (req.method === 'GET' && ['/api/config', '/api/v1/config', '/api/check'].includes(url.pathname)) {
      if (!tokens.has((req.headers.authorization || '').replace(/^Bearer /, ''))) return send(res, 401, { error: 'not logged in' });
      return send(res, 200, url.pathname === '/api/check' ? { problems: [] } : configDocument());
    }
    if (req.method === 'GET') {
      const rel = url.pathname === '/' ? 'index.html' : url.pathname.slice(1);
      const file = path.resolve(webRoot, rel);
      const isFile = (name) => fs.existsSync(name) && fs.statSync(name).isFile();
      if (!file.startsWith(path.resolve(webRoot) + path.sep)) return send(res, 404, { error: 'not found' });
      // Like the daemon: name.gz where name is absent (the device's pages).
      const type = TYPES[path.extname(file)] || 'application/octet-stream';
      if (isFile(file)) return send(res, 200, fs.readFileSync(file), type);
      if (isFile(`${file}.gz`)) return send(res, 200, zlib.gunzipSync(fs.readFileSync(`${file}.gz`)), type);
      return send(res, 404, { error: 'not found' });
    }
    let raw = '';
    req.on('data', (c) => { raw += c; });
    req.on('end', () => {
      if (raw.length > 16 * 1024) return send(res, 413, { error: 'request body over 16 KiB' });
      let body; try { body = JSON.parse(raw || '{}'); } catch { return send(res, 400, { error: 'bad JSON' }); }
      const name = url.pathname.replace(/^\/api\//, '');
      if (name === 'login') {
        if (body.password !== password) return send(res, 401, { error: 'wrong password' });
        const t = crypto.randomBytes(16).toString('hex'); tokens.add(t); return send(res, 200, { token: t });
      }
      const auth = (req.headers.authorization || '').replace(/^Bearer /, '');
      if (!tokens.has(auth)) return send(res, 401, { error: 'not logged in' });
      if (name === 'logout') { tokens.delete(auth); return send(res, 200, {}); }
      const hook = hooks[name];
      if (!hook) return send(res, 404, { error: 'no such hook' });
      const answer = hook(body);
      if (answer === null) return send(res, 422, { error: 'no answer', hook: name, result: 1 });
      if (/^(set|del)/.test(name)) {
        st.versions.push({ version: st.versions.length + 1, time: applyStatus().time, origin: name, summary: name });
      }
      return send(res, 200, answer);
    });
  });
}

if (process.argv[1] && import.meta.url === `file://${process.argv[1]}`) {
  const port = Number(process.argv[2] || 8080);
  createStub({ password: process.env.STUB_PASSWORD || 'admin-pass', webRoot: process.env.WEBCFG_TEST_WEB_ROOT || path.resolve(import.meta.dirname ?? path.dirname(new URL(import.meta.url).pathname), '../../web') })
    .listen(port, '127.0.0.1', () => console.log(`stub on http://127.0.0.1:${port}/`));
}
