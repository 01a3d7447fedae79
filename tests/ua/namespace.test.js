'use strict';
// Items added, renamed and deleted on the live DA server appear in the UA
// namespace with model-change events, while the UA session and its
// subscriptions stay.

const {test, before, after} = require('node:test');
const assert = require('node:assert/strict');
const {opcua, World, eventually, watchValueAndModelChanges} = require('./harness');

const {AttributeIds, StatusCodes} = opcua;
const ns = 'ns=1;s=';
const NODE_ADDED = 1;
const NODE_DELETED = 2;

let world;
let session;
let client;
let subscription;
let values = [];
let changes = [];
let sessionTroubles = [];

async function exists(item) {
  const dataValue = await session.read({nodeId: `${ns}${item}`});
  return dataValue.statusCode.value !== StatusCodes.BadNodeIdUnknown.value;
}

function changed(item, verb) { return changes.some((c) => c.affected === `${ns}${item}` && (c.verb & verb) !== 0); }

// The pushed value arrives: the subscription made before the change still works.
async function subscriptionStillWorks(value) {
  assert.equal(await world.command(`push 2 ${value}`), 'ok 0');
  await eventually(() => values.includes(value), {what: `value ${value} on the old subscription`});
}

before(async () => {
  world = new World();
  await world.startHost();
  await world.startGateway();
  ({client, session} = await world.connect());
  for (const what of ['connection_lost', 'backoff', 'session_closed', 'connection_reestablished']) {
    client.on(what, () => sessionTroubles.push(what));
  }
  subscription = await watchValueAndModelChanges(session, `${ns}Plant.Line1.Count_2`, values, changes);
  await eventually(() => values.includes(42), {what: 'the first value'});
});

after(() => world.close());

test('an added item appears with a model change and the session keeps its subscriptions', async () => {
  const sessionId = session.sessionId.toString();
  assert.equal(await world.command('add 100 Line1 50 Added 204'), 'ok 1');
  await eventually(() => exists('Plant.Line1.Added_50'), {what: 'the added item'});
  await eventually(() => changed('Plant.Line1.Added_50', NODE_ADDED), {what: 'the NodeAdded change'});
  // The new item is live: its pushes arrive.
  assert.equal(await world.command('push 50 -5'), 'ok 0');
  await eventually(async () => (await session.read({nodeId: `${ns}Plant.Line1.Added_50`})).value.value === -5, {
    what: 'the new item\'s value',
  });
  await subscriptionStillWorks(4100);
  assert.equal(session.sessionId.toString(), sessionId);
  assert.deepEqual(sessionTroubles, []);
});

test('a deleted item disappears with a model change and the session keeps its subscriptions', async () => {
  assert.equal(await world.command('delete 1'), 'ok 3');
  await eventually(async () => !(await exists('Plant.Line1.Temp_1')), {what: 'the item to go'});
  await eventually(() => changed('Plant.Line1.Temp_1', NODE_DELETED), {what: 'the NodeDeleted change'});
  await subscriptionStillWorks(4200);
  assert.deepEqual(sessionTroubles, []);
});

// The DA server announces renames with its "namespace" event.
test('a renamed item appears under its new id with model changes', async () => {
  assert.equal(await world.command('rename 6 Target'), 'ok 0');
  await eventually(() => exists('Plant.Line1.Target_6'), {what: 'the new name'});
  assert.equal(await exists('Plant.Line1.Setpoint_6'), false);
  await eventually(
      () => changed('Plant.Line1.Target_6', NODE_ADDED) && changed('Plant.Line1.Setpoint_6', NODE_DELETED), {
        what: 'the rename\'s changes',
      });
  await subscriptionStillWorks(4300);
  assert.deepEqual(sessionTroubles, []);
});
