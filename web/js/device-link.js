// A rule's host or MAC address as a link to its device on the Devices page.
import { h } from './dom.js';

export const deviceLink = (host) => (!host || host === '0.0.0.0' || /^00(:00){5}$/.test(host)
  ? String(host || '') : h('a', { href: `#/devices/${encodeURIComponent(host)}`, class: 'device-link', text: host }));
