'use strict';
// tagwell-ua with 100,000 items of the real libtagdepot.so (ua_host):
//  - start-up: gateway start to the first browse that finds every item;
//  - resident memory per item: the gateway's RSS with the items, less its
//    RSS serving nothing, over the item count;
//  - at RATE DA changes per second (WriteData), the delay to the UA
//    client's data change, against the delay a DA client of the same socket
//    sees in the same run (the floor): median and 99th percentile.
// Environment: UA_HOST, TAGWELL_UA (as for the tests); UA_BENCH_ITEMS,
// UA_BENCH_RATE, UA_BENCH_SECONDS to change the load.

const fs = require('fs');
const path = require('path');
const {performance} = require('perf_hooks');
const {createRequire} = require('module');
const {opcua, World, eventually} = require('../../tests/ua/harness');

const UA_DIR = process.env.TAGWELL_UA_DIR || path.resolve(__dirname, '../../ua');
const requireUa = createRequire(path.join(UA_DIR, 'package.json'));
const {DaConnection} = requireUa('./src/da_connection');
const {findServerSocket} = requireUa('./src/server_registry');

const ITEMS = Number(process.env.UA_BENCH_ITEMS || 100000);
const RATE = Number(process.env.UA_BENCH_RATE || 10000);
const SECONDS = Number(process.env.UA_BENCH_SECONDS || 10);
// Items watched by both clients: the first groups of the first box.
const WATCHED = Math.min(ITEMS, 10000);

function nowMicros() { return Math.round((performance.timeOrigin + performance.now()) * 1000); }

// The delay of a value that is its push's time in microseconds modulo 1e9.
function delayMs(value, at) {
  let d = (at % 1e9) - value;
  if (d < 0) d += 1e9;
  return d / 1000;
}

function percentile(sorted, p) { return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))]; }

function rssKiB(pid) {
  // The launcher execs node, so the pid is node's.
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
}

function itemId(id) {
  const index = id - 1;
  const box = Math.floor(index / 10000);
  const group = Math.floor((index % 10000) / 1000);
  return `Box${box}.Group${group}.P_${id}`;
}

async function browseAll(session, root) {
  let count = 0;
  const boxes = await session.browse(root);
  for (const box of boxes.references) {
    const groups = await session.browse(box.nodeId);
    for (const group of groups.references) {
      if (group.nodeClass !== opcua.NodeClass.Object) continue;
      let result = await session.browse({nodeId: group.nodeId, referenceTypeId: 'Organizes', resultMask: 63});
      count += result.references.length;
      while (result.continuationPoint) {
        result = await session.browseNext(result.continuationPoint, false);
        count += result.references.length;
      }
    }
  }
  return count;
}

async function main() {
  const world = new World();
  try {
    // The floor for memory: the gateway serving nothing.
    const gateway = await world.startGateway();
    await new Promise((resolve) => setTimeout(resolve, 2000));
    const emptyRss = rssKiB(gateway.child.pid);

    await world.startHost(['--points', String(ITEMS)]);
    const started = performance.now();
    const {session} = await world.connect();
    const objects = await session.browse('ObjectsFolder');
    const root = objects.references.find((r) => r.browseName.name === 'ZARNO.TAGDEPOT.DLL').nodeId;
    // Items announced so far; the mirror is complete when all are there.
    await eventually(async () => (await session.read({nodeId: `ns=1;s=${itemId(ITEMS)}`})).statusCode.isGood(), {
      timeoutMs: 600000,
      stepMs: 100,
      what: 'the last item',
    });
    const browsed = await browseAll(session, root);
    const startupMs = performance.now() - started;
    if (browsed < ITEMS) throw new Error(`browse found ${browsed} of ${ITEMS} items`);
    global.gc?.();
    await new Promise((resolve) => setTimeout(resolve, 2000));
    const fullRss = rssKiB(gateway.child.pid);

    // The DA client: subscribes the watched items on the same socket.
    const da = await DaConnection.open(findServerSocket('ZARNO.TAGDEPOT.DLL', world.env));
    const ids = Array.from({length: WATCHED}, (_, i) => itemId(i + 1));
    const added = await da.call('addItems', {items: ids.map((id) => ({itemId: id}))});
    const handles = added.result.results.map((r) => r.handle);
    const daDelays = [];
    let measuring = false;
    da.on('event', (event) => {
      if (event.event !== 'datachange' || !measuring) return;
      const at = nowMicros();
      for (const state of event.items) daDelays.push(delayMs(state.value, at));
    });
    await da.call('subscribe', {rate: 10, handles, clientHandles: handles.map((_, i) => i + 1)});

    // The UA client: the same items on one subscription, as fast as it goes.
    const subscription = await session.createSubscription2({
      requestedPublishingInterval: 10,
      requestedMaxKeepAliveCount: 100,
      requestedLifetimeCount: 1000,
      maxNotificationsPerPublish: 0,
      publishingEnabled: true,
    });
    const group = opcua.ClientMonitoredItemGroup.create(
        subscription,
        ids.map((id) => ({nodeId: `ns=1;s=${id}`, attributeId: opcua.AttributeIds.Value})),
        {samplingInterval: 0, queueSize: 10, discardOldest: true},
        opcua.TimestampsToReturn.Neither,
    );
    const uaDelays = [];
    group.on('changed', (_item, dataValue) => {
      if (measuring) uaDelays.push(delayMs(dataValue.value.value, nowMicros()));
    });
    await new Promise((resolve) => group.on('initialized', resolve));
    await new Promise((resolve) => setTimeout(resolve, 3000));  // initial values settle

    measuring = true;
    const answer = await world.command(`stream ${RATE} ${SECONDS}`);
    await new Promise((resolve) => setTimeout(resolve, 1000));  // the last changes arrive
    measuring = false;
    da.shutdown('done');

    const sorted = (list) => [...list].sort((a, b) => a - b);
    const ua = sorted(uaDelays);
    const floor = sorted(daDelays);
    // The stream goes round the points in id order; the watched ones come first.
    const total = RATE * SECONDS;
    const expected = Math.floor(total / ITEMS) * WATCHED + Math.min(total % ITEMS, WATCHED);
    const f = (x) => x.toFixed(1);
    console.log(`items ${ITEMS}, host ${answer}, ${RATE} changes/s for ${SECONDS} s, ${WATCHED} items watched`);
    const mirrored = gateway.err.lines.find((line) => line.includes('items mirrored in'));
    if (mirrored) console.log(mirrored);
    console.log(`start-up to the first full browse: ${f(startupMs)} ms (${browsed} items)`);
    console.log(`resident memory: ${emptyRss} KiB empty, ${fullRss} KiB with the items: ${
        f(((fullRss - emptyRss) * 1024) / ITEMS)} bytes per item`);
    console.log(
        `changes seen: DA client ${floor.length}, UA client ${ua.length} (${expected} pushed to watched items)`);
    if (ua.length === 0 || floor.length === 0) throw new Error('no changes measured');
    const [uaMedian, uaP99, daMedian, daP99] =
        [percentile(ua, 50), percentile(ua, 99), percentile(floor, 50), percentile(floor, 99)];
    console.log(`WriteData -> DA client:  median ${f(daMedian)} ms, p99 ${f(daP99)} ms (floor)`);
    console.log(`WriteData -> UA client:  median ${f(uaMedian)} ms, p99 ${f(uaP99)} ms`);
    console.log(`ratio UA/DA: median ${(uaMedian / daMedian).toFixed(2)}, p99 ${(uaP99 / daP99).toFixed(2)}`);
  } finally {
    await world.close();
  }
}

main().catch((error) => {
  console.error(`bench_ua: ${error.stack || error.message}`);
  process.exit(1);
});
