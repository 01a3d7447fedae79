'use strict';
// Browse, read, subscribe and write through the gateway against the real
// libtagdepot.so.

const {test, before, after} = require('node:test');
const assert = require('node:assert/strict');
const {opcua, World, eventually, browseTree, BOX_STATE} = require('./harness');

const {DataType, StatusCodes, AttributeIds, AccessLevelFlag} = opcua;
const ns = 'ns=1;s=';
let world;
let session;

before(async () => {
  world = new World();
  await world.startHost();
  await world.startGateway();
  ({session} = await world.connect());
  // Values arrive once the gateway has subscribed.
  await eventually(async () => (await session.read({nodeId: `${ns}Plant.Line1.Count_2`})).statusCode.isGood(), {
    what: 'the first values',
  });
});

after(() => world.close());

test('the tree holds every item under its box and group folders', async () => {
  const objects = await session.browse('ObjectsFolder');
  const root = objects.references.find((r) => r.browseName.name === 'ZARNO.TAGDEPOT.DLL');
  assert.ok(root, 'the DA server\'s folder is under Objects');
  const items = await browseTree(session, root.nodeId);
  const where = Object.fromEntries(items.map((i) => [i.browseName, i.path.join('/')]));
  assert.deepEqual(where, {
    'Plant.Line1.Temp_1': 'Plant/Line1',
    'Plant.Line1.Count_2': 'Plant/Line1',
    'Plant.Line1.Pump_3': 'Plant/Line1',
    'Plant.Line1.Label_4': 'Plant/Line1',
    'Plant.Line1.Total_5': 'Plant/Line1',
    'Plant.Line1.Setpoint_6': 'Plant/Line1',
    'Plant.Line1.Status_7': 'Plant/Line1',
    'Plant.Line1.Small_9': 'Plant/Line1',
    [`Plant${BOX_STATE}`]: 'Plant',
    'Yard.North.Level_8': 'Yard/North',
    [`Yard${BOX_STATE}`]: 'Yard',
    [`Spare${BOX_STATE}`]: 'Spare',
  });
  for (const item of items) assert.equal(item.nodeId, `${ns}${item.browseName}`);
});

test('values, types, access levels and qualities follow the DA items', async () => {
  const cases = [
    // item, UA type, value, status, writable
    ['Plant.Line1.Temp_1', DataType.Float, 21.5, StatusCodes.Good, true],
    ['Plant.Line1.Count_2', DataType.Int32, 42, StatusCodes.Good, true],
    ['Plant.Line1.Pump_3', DataType.Boolean, true, StatusCodes.Good, true],
    ['Plant.Line1.Label_4', DataType.String, 'idle', StatusCodes.Good, true],
    ['Plant.Line1.Total_5', DataType.Int64, [0xffffffff, 0xfffffff9], StatusCodes.Good, true],
    ['Plant.Line1.Setpoint_6', DataType.Double, 2.25, StatusCodes.Good, true],
    ['Plant.Line1.Status_7', DataType.UInt16, 3, StatusCodes.Good, false],
    ['Plant.Line1.Small_9', DataType.Int16, -2, StatusCodes.Good, true],
    // state 2: communication failure
    ['Yard.North.Level_8', DataType.UInt32, 7, StatusCodes.BadNoCommunication, true],
    // box state items start with quality 0x18, and are read-only
    [`Yard${BOX_STATE}`, DataType.Boolean, false, StatusCodes.BadNoCommunication, false],
  ];
  for (const [item, type, value, status, writable] of cases) {
    const nodeId = `${ns}${item}`;
    const [dataValue, dataType, access] = await session.read([
      {nodeId, attributeId: AttributeIds.Value},
      {nodeId, attributeId: AttributeIds.DataType},
      {nodeId, attributeId: AttributeIds.AccessLevel},
    ]);
    assert.equal(dataType.value.value.value, type, `${item} type`);
    assert.equal(dataValue.value.dataType, type, `${item} value type`);
    assert.deepEqual(dataValue.value.value, value, `${item} value`);
    assert.equal(dataValue.statusCode.value, status.value, `${item} status ${dataValue.statusCode}`);
    assert.ok(dataValue.sourceTimestamp instanceof Date, `${item} source timestamp`);
    assert.equal((access.value.value & AccessLevelFlag.CurrentRead) !== 0, true, `${item} readable`);
    assert.equal((access.value.value & AccessLevelFlag.CurrentWrite) !== 0, writable, `${item} writable`);
  }
});

test('a subscription sees a value pushed through WriteData within two publishing intervals', async () => {
  const publishingInterval = 500;
  const subscription = await session.createSubscription2({
    requestedPublishingInterval: publishingInterval,
    requestedMaxKeepAliveCount: 10,
    requestedLifetimeCount: 100,
    publishingEnabled: true,
  });
  const monitored = await subscription.monitor(
      {nodeId: `${ns}Plant.Line1.Count_2`, attributeId: AttributeIds.Value},
      {samplingInterval: 0, queueSize: 10, discardOldest: true},
      opcua.TimestampsToReturn.Both,
  );
  const seen = [];
  monitored.on('changed', (dataValue) => seen.push({at: Date.now(), dataValue}));
  await eventually(() => seen.length > 0, {what: 'the first notification'});
  const pushedAt = Date.now();
  assert.equal(await world.command('push 2 4242'), 'ok 0');
  const change = await eventually(() => seen.find((s) => s.dataValue.value.value === 4242), {what: '4242'});
  assert.ok(change.at - pushedAt <= 2 * publishingInterval, `arrived after ${change.at - pushedAt} ms`);
  assert.ok(change.dataValue.statusCode.isGood());

  // A bad state arrives as a bad status with the value.
  assert.equal(await world.command('push 2 5 7'), 'ok 0');
  const bad = await eventually(() => seen.find((s) => s.dataValue.value.value === 5), {what: '5'});
  assert.equal(bad.dataValue.statusCode.value, StatusCodes.Bad.value);
  await subscription.terminate();
});

test('writes reach the host\'s write callback with the converted value', async () => {
  const cases = [
    ['Plant.Line1.Count_2', DataType.Int32, -99, 'write 2 -99'],
    ['Plant.Line1.Temp_1', DataType.Float, 1.5, 'write 1 1.5'],
    ['Plant.Line1.Pump_3', DataType.Boolean, false, 'write 3 false'],
    ['Plant.Line1.Label_4', DataType.String, 'r\u00e9glage', 'write 4 r\u00e9glage'],
    ['Plant.Line1.Total_5', DataType.Int64, [0xffffffff, 0xfffffffe], 'write 5 -2'],
    ['Plant.Line1.Setpoint_6', DataType.Double, 1e-3, 'write 6 0.001'],
    ['Plant.Line1.Small_9', DataType.Int16, -300, 'write 9 -300'],
  ];
  for (const [item, dataType, value, expected] of cases) {
    const before = world.writes().length;
    const status = await session.write({
      nodeId: `${ns}${item}`,
      attributeId: AttributeIds.Value,
      value: {value: {dataType, arrayType: opcua.VariantArrayType.Scalar, value}},
    });
    assert.equal(status.value, StatusCodes.Good.value, `${item}: ${status}`);
    assert.deepEqual(world.writes().slice(before), [expected]);
  }
});

test('writes the gateway cannot forward fail at the UA client and reach nobody', async () => {
  const before = world.writes().length;
  const readOnly = await session.write({
    nodeId: `${ns}Plant.Line1.Status_7`,
    attributeId: AttributeIds.Value,
    value: {value: {dataType: DataType.UInt16, value: 1}},
  });
  assert.equal(readOnly.value, StatusCodes.BadNotWritable.value);
  const wrongType = await session.write({
    nodeId: `${ns}Plant.Line1.Count_2`,
    attributeId: AttributeIds.Value,
    value: {value: {dataType: DataType.String, value: '12'}},
  });
  assert.equal(wrongType.value, StatusCodes.BadTypeMismatch.value);
  // Refused by the DA server itself: a text longer than the point takes.
  const label = (await session.read({nodeId: `${ns}Plant.Line1.Label_4`})).value.value;
  const tooLong = await session.write({
    nodeId: `${ns}Plant.Line1.Label_4`,
    attributeId: AttributeIds.Value,
    value: {value: {dataType: DataType.String, value: 'x'.repeat(17)}},
  });
  assert.equal(tooLong.value, StatusCodes.BadNotWritable.value);
  assert.equal((await session.read({nodeId: `${ns}Plant.Line1.Label_4`})).value.value, label);
  assert.deepEqual(world.writes().slice(before), []);
});

// The DA server answers E_FAIL when the host's write callback fails; the UA
// client must see the failure too.
test(
    'a write the host could not pass on fails at the UA client',
    async () => {
      assert.equal(await world.command('fail-writes on'), 'ok');
      try {
        const status = await session.write({
          nodeId: `${ns}Plant.Line1.Count_2`,
          attributeId: AttributeIds.Value,
          value: {value: {dataType: DataType.Int32, value: 5}},
        });
        assert.ok(status.isNotGood(), `the write answered ${status}`);
      } finally {
        assert.equal(await world.command('fail-writes off'), 'ok');
      }
    },
);
