// Traffic drawn as SVG from the counters' history. trafficCell is what a
// rule row shows for its rule: a small graph of its last hour.
import { h } from './dom.js';

// A cell for the rule with this id; filled once its history arrives.
export function trafficCell(id) {
  return h('span', { className: 'traffic', 'data-id': id });
}
