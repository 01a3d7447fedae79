'use strict';
// The gateway follows the DA server's "namespace" event while staying
// connected: items added, renamed and removed reach the UA namespace with
// model changes, and the UA session and subscriptions stay. The real server
// does not send the event yet, so a stand-in server sends it here.

const {test, before, after} = require('node:test');
const assert = require('node:assert/strict');
const {opcua, World, eventually, watchValueAndModelChanges} = require('./harness');
const {FakeDaServer} = require('./fake_da_server');

const {AttributeIds, StatusCodes, DataType} = opcua;
const ns = 'ns=1;s=';
const NODE_ADDED = 1;
const NODE_DELETED = 2;
let world;
let fake;
let session;
const changes = [];
const values = [];

async function exists(item) {
  return (await session.read({nodeId: `${ns}${item}`})).statusCode.value !== StatusCodes.BadNodeIdUnknown.value;
}
const changed = (item, verb) => changes.some((c) => c.affected === `${ns}${item}` && (c.verb & verb) !== 0);

before(async () => {
  world = new World();
  fake = new FakeDaServer(world.env, 'ZARNO.TAGDEPOT.DLL');
  await fake.start(['B1.G1.Keep_1', 'B1.G1.Old_2', 'B1.G1.Gone_3']);
  await world.startGateway();
  ({session} = await world.connect());
  await watchValueAndModelChanges(session, `${ns}B1.G1.Keep_1`, values, changes);
  await eventually(() => values.includes(0), {what: 'the first value'});
});

after(async () => {
  await world.close();
  await fake.stop();
});

test('added, renamed and removed items follow the event on the same connection', async () => {
  // An id longer than the DA limit is left out; the rest of the batch goes on.
  const tooLong = `B2.G9.${'x'.repeat(1100)}_8`;
  fake.change({
    added: ['B2.G9.New_4', tooLong],
    removed: ['B1.G1.Gone_3'],
    renamed: [{from: 'B1.G1.Old_2', to: 'B1.G1.Renamed_2'}],
  });
  await eventually(async () => (await exists('B1.G1.Renamed_2')) && (await exists('B2.G9.New_4')), {
    what: 'the new and renamed items',
  });
  assert.equal(await exists('B1.G1.Old_2'), false);
  assert.equal(await exists('B1.G1.Gone_3'), false);
  assert.equal(await exists(tooLong), false);
  await eventually(
      () => changed('B1.G1.Renamed_2', NODE_ADDED) && changed('B2.G9.New_4', NODE_ADDED) &&
          changed('B1.G1.Old_2', NODE_DELETED) && changed('B1.G1.Gone_3', NODE_DELETED),
      {what: 'the model changes'},
  );
  // The new items are subscribed and writable; the old subscription lives.
  // The DA time stamp becomes the source time stamp; the quality its status.
  fake.push('B2.G9.New_4', 44, '2020-01-02T03:04:05.1234567Z', 0x44);
  const pushed = await eventually(async () => {
    const dataValue = await session.read({nodeId: `${ns}B2.G9.New_4`});
    return dataValue.value.value === 44 && dataValue;
  }, {what: 'the new item\'s value'});
  assert.equal(pushed.sourceTimestamp.toISOString(), '2020-01-02T03:04:05.123Z');
  assert.equal(pushed.statusCode.value, StatusCodes.UncertainLastUsableValue.value);
  const status = await session.write({
    nodeId: `${ns}B1.G1.Renamed_2`,
    attributeId: AttributeIds.Value,
    value: {value: {dataType: DataType.Int32, value: 9}},
  });
  assert.ok(status.isGood(), status.toString());
  assert.deepEqual(fake.writes, ['B1.G1.Renamed_2=9']);
  fake.push('B1.G1.Keep_1', 11);
  await eventually(() => values.includes(11), {what: 'the old subscription\'s value'});
  assert.equal(fake.connectionCount, 1, 'the gateway stayed connected');
});

test('a namespace too large for one browse reply is browsed branch by branch', async () => {
  fake.replyLimit = 3;  // the whole namespace has 6 items, no box more than 2
  fake.change({added: ['B3.G1.A_5', 'B3.G2.B_6', 'Loose_7']});
  for (const item of ['B3.G1.A_5', 'B3.G2.B_6', 'Loose_7', 'B1.G1.Keep_1', 'B1.G1.Renamed_2', 'B2.G9.New_4']) {
    await eventually(() => exists(item), {what: item});
  }
  await eventually(() => ['B3.G1.A_5', 'B3.G2.B_6', 'Loose_7'].every((item) => changed(item, NODE_ADDED)), {
    what: 'the model changes of the added items',
  });
  fake.replyLimit = Infinity;
  assert.equal(fake.connectionCount, 1);
});

test('events that say nothing new change nothing, and a burst costs one browse or two', async () => {
  const before = changes.length;
  const browsesBefore = fake.browseCount;
  for (let i = 0; i < 5; ++i) fake.change({});
  fake.push('B1.G1.Keep_1', 12);
  await eventually(() => values.includes(12), {what: 'a value after the empty event'});
  assert.equal(changes.length, before);
  assert.equal(fake.connectionCount, 1);
  await eventually(() => fake.browseCount > browsesBefore, {what: 'a browse'});
  assert.ok(fake.browseCount - browsesBefore <= 2, `${fake.browseCount - browsesBefore} browses`);
});
