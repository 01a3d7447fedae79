'use strict';
// The gateway waits for a DA server that is not there yet, turns every
// value bad while it is gone, and restores them when it is back, without
// the UA session noticing more than the values' status.

const {test, after} = require('node:test');
const assert = require('node:assert/strict');
const {opcua, World, eventually} = require('./harness');

const {AttributeIds, StatusCodes} = opcua;
const ns = 'ns=1;s=';
let world;

after(() => world.close());

async function status(session, item) {
  return (await session.read({nodeId: `${ns}${item}`, attributeId: AttributeIds.Value})).statusCode;
}

test('values follow the DA server going away and coming back', async () => {
  world = new World();
  // The gateway first: it serves an empty tree and keeps trying.
  await world.startGateway();
  const {client, session} = await world.connect();
  const troubles = [];
  for (const what of ['connection_lost', 'session_closed']) client.on(what, () => troubles.push(what));
  assert.equal((await status(session, 'Plant.Line1.Count_2')).value, StatusCodes.BadNodeIdUnknown.value);

  await world.startHost();
  await eventually(async () => (await status(session, 'Plant.Line1.Count_2')).isGood(), {
    what: 'the items once the server is there',
  });

  // CloseServer: the server is gone.
  assert.equal(await world.command('stop'), 'ok 0');
  await eventually(
      async () => (await status(session, 'Plant.Line1.Count_2')).value === StatusCodes.BadNotConnected.value, {
        what: 'BadNotConnected',
      });
  const gone = await session.read({nodeId: `${ns}Plant.Line1.Count_2`});
  assert.equal(gone.value.value, 42, 'the last value stays, marked bad');
  assert.equal((await status(session, 'Yard.North.Level_8')).value, StatusCodes.BadNotConnected.value);

  assert.equal(await world.command('start'), 'ok');
  await eventually(async () => (await status(session, 'Plant.Line1.Count_2')).isGood(), {what: 'good values again'});
  // Level's own quality (communication failure) comes back, not a blanket good.
  assert.equal((await status(session, 'Yard.North.Level_8')).value, StatusCodes.BadNoCommunication.value);
  assert.deepEqual(troubles, []);

  // The host process ends altogether and a new one starts in its place.
  assert.equal(await world.stopHost(), 0);
  await eventually(
      async () => (await status(session, 'Plant.Line1.Count_2')).value === StatusCodes.BadNotConnected.value, {
        what: 'BadNotConnected after the host ended',
      });
  await world.startHost();
  assert.equal(await world.command('push 2 77'), 'ok 0');
  await eventually(async () => (await session.read({nodeId: `${ns}Plant.Line1.Count_2`})).value.value === 77, {
    what: 'the new host\'s value',
  });
  assert.deepEqual(troubles, []);
});
