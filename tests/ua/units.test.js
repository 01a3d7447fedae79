'use strict';
// The gateway's parsers of outside input and its DA -> UA mappings, without
// processes: tables of cases, and random input that must never throw.

const {test} = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('crypto');
const path = require('path');
const {createRequire} = require('module');

const UA_DIR = process.env.TAGWELL_UA_DIR || path.resolve(__dirname, '../../ua');
const requireUa = createRequire(path.join(UA_DIR, 'package.json'));
const {encodeFrame, FrameDecoder} = requireUa('./src/frame');
const {parseUsers, hashPassword, verifyUser} = requireUa('./src/users');
const {parseRegistry} = requireUa('./src/server_registry');
const {parseOptions} = requireUa('./src/options');
const {statusOfQuality, statusOfHresult, variantOfDa, daValueOfVariant} = requireUa('./src/mapping');
const {folderPathOf} = requireUa('./src/mirror');
const {StatusCodes, DataType, Variant, VariantArrayType} = requireUa('node-opcua');

function frame(bytes) {
  const head = Buffer.alloc(4);
  head.writeUInt32BE(bytes.length, 0);
  return Buffer.concat([head, bytes]);
}

test('frames split and join at any byte boundary; bad frames are reported, not thrown', () => {
  const messages = [{type: 'hello', hresult: 0}, {type: 'event', text: '\u72B6\u6001'.repeat(50)}, {n: 1}];
  const stream = Buffer.concat([
    encodeFrame(messages[0]),
    frame(Buffer.from('[1,2]')),  // JSON, not an object
    encodeFrame(messages[1]),
    frame(Buffer.from('{broken')),
    encodeFrame(messages[2]),
  ]);
  for (const step of [1, 3, 7, stream.length]) {
    const decoder = new FrameDecoder();
    const seen = [];
    for (let at = 0; at < stream.length; at += step) {
      decoder.feed(stream.subarray(at, at + step));
      for (let r = decoder.next(); r !== null; r = decoder.next())
        seen.push(r.message ?? (r.malformed ? 'malformed' : '?'));
    }
    assert.deepEqual(seen, [messages[0], 'malformed', messages[1], 'malformed', messages[2]], `step ${step}`);
  }
  for (const length of [0, 16 * 1024 * 1024 + 1]) {
    const decoder = new FrameDecoder();
    const head = Buffer.alloc(4);
    head.writeUInt32BE(length, 0);
    decoder.feed(Buffer.concat([head, encodeFrame({after: true})]));
    assert.ok(decoder.next().oversized);
    assert.ok(decoder.next().oversized, 'a stream out of step stays so');
  }
  for (let round = 0; round < 2000; ++round) {
    const decoder = new FrameDecoder(4096);
    decoder.feed(crypto.randomBytes(1 + (round % 64)));
    for (let r = decoder.next(), n = 0; r !== null && !r.oversized && n < 100; r = decoder.next(), ++n)
      ;
  }
});

test('users file: hashes verify, everything malformed is refused with its line', async () => {
  const cost = {N: 1024, r: 8, p: 1};
  const users = parseUsers(`# a comment\n\nalice:${hashPassword('pässword', cost)}\nbob:${hashPassword('x', cost)}\n`);
  assert.equal(await verifyUser(users, 'alice', 'pässword'), true);
  assert.equal(await verifyUser(users, 'alice', 'password'), false);
  assert.equal(await verifyUser(users, 'bob', 'pässword'), false);
  assert.equal(await verifyUser(users, 'carol', 'x'), false);
  assert.equal(await verifyUser(users, 'alice', 'p'.repeat(5000)), false);
  const good = hashPassword('x', cost);
  const bad = [
    ['alice:secret', /line 1: the password must be an scrypt hash/],
    [`:${good}`, /line 1: expected NAME/],
    [`alice:${good}\nalice:${good}`, /line 2: user "alice" appears twice/],
    [`alice:${good.replace('$1024$', '$1000$')}`, /bad scrypt cost/],
    [`alice:${good.replace('$1024$', '$4194304$')}`, /bad scrypt cost/],
    ['alice:scrypt$1024$8$1$AA==$AAAA', /bad salt or hash/],
  ];
  for (const [text, error] of bad) assert.throws(() => parseUsers(text), error, text);
  for (let round = 0; round < 500; ++round) {
    try {
      parseUsers(crypto.randomBytes(64).toString('latin1'));
    } catch (error) {
      assert.match(error.message, /^line \d+: /);
    }
  }
});

test('server registry: sections without a valid class id are skipped', () => {
  const text = [
    '[ZARNO.TAGDEPOT.DLL]',
    'clsid={0A1B2C3D-0000-1111-2222-333344445555}',
    'module=/x/libtagdepot.so',
    '[Broken]',
    'clsid=not-a-guid',
    '[]',
    'clsid={0A1B2C3D-0000-1111-2222-333344445556}',
    '[Other]',
    `description=${'d'.repeat(5000)}`,
    'clsid={0a1b2c3d-0000-1111-2222-333344445557}',
  ].join('\n');
  const entries = parseRegistry(text);
  assert.deepEqual(
      entries.map((e) => [e.progId, e.clsid]),
      [
        ['ZARNO.TAGDEPOT.DLL', '{0A1B2C3D-0000-1111-2222-333344445555}'],
        ['Other', '{0A1B2C3D-0000-1111-2222-333344445557}'],
      ],
  );
});

test('options: listen addresses, defaults and mistakes', () => {
  assert.deepEqual(parseOptions([]), {
    host: '127.0.0.1',
    port: 4840,
    progId: 'ZARNO.TAGDEPOT.DLL',
    usersFile: null,
    help: false,
    hashPassword: false,
  });
  assert.equal(parseOptions(['--listen', '[::1]:4841']).host, '::1');
  assert.equal(parseOptions(['--listen', '0.0.0.0:4841']).port, 4841);
  for (const bad
           of [['--listen', '127.0.0.1'], ['--listen', 'h:0'], ['--listen', 'h:65536'], ['--users'], ['--nope']]) {
    assert.throws(() => parseOptions(bad), undefined, bad.join(' '));
  }
});

test('DA qualities and results map to UA status codes', () => {
  const qualities = [
    [0xc0, StatusCodes.Good],
    [0xd8, StatusCodes.GoodLocalOverride],
    [0x40, StatusCodes.Uncertain],
    [0x44, StatusCodes.UncertainLastUsableValue],
    [0x50, StatusCodes.UncertainSensorNotAccurate],
    [0x54, StatusCodes.UncertainEngineeringUnitsExceeded],
    [0x58, StatusCodes.UncertainSubNormal],
    [0x00, StatusCodes.Bad],
    [0x04, StatusCodes.BadConfigurationError],
    [0x08, StatusCodes.BadNotConnected],
    [0x0c, StatusCodes.BadDeviceFailure],
    [0x10, StatusCodes.BadSensorFailure],
    [0x18, StatusCodes.BadNoCommunication],
    [0x1c, StatusCodes.BadOutOfService],
    [0x20, StatusCodes.BadWaitingForInitialData],
  ];
  for (const [quality, status] of qualities)
    assert.equal(statusOfQuality(quality).value, status.value, quality.toString(16));
  // Limit bits ride along.
  assert.equal(statusOfQuality(0xc1).value, StatusCodes.Good.value | 0x100);
  assert.equal(statusOfQuality(0x56).value, StatusCodes.UncertainEngineeringUnitsExceeded.value | 0x200);
  const results = [
    [0, StatusCodes.Good],
    [1, StatusCodes.Good],
    [0xc0040007 | 0, StatusCodes.BadNodeIdUnknown],
    [0xc0040006 | 0, StatusCodes.BadNotWritable],
    [0x80020005 | 0, StatusCodes.BadTypeMismatch],
    [0x80004005 | 0, StatusCodes.BadInternalError],  // E_FAIL never passes as success
    [0x80010108 | 0, StatusCodes.BadNotConnected],
  ];
  for (const [hresult, status] of results)
    assert.equal(statusOfHresult(hresult).value, status.value, hresult.toString(16));
});

test('DA values cross to UA and back; values that do not fit are refused', () => {
  const scalar = (dataType, value) => new Variant({dataType, arrayType: VariantArrayType.Scalar, value});
  const roundTrips = [
    [DataType.Int64, 20, '-9223372036854775808'],
    [DataType.UInt64, 21, '18446744073709551615'],
    [DataType.Float, 4, 'NaN'],
    [DataType.Double, 5, '-Infinity'],
    [DataType.Boolean, 11, true],
    [DataType.String, 8, '\u72B6\u6001'],
    [DataType.Int16, 2, -32768],
  ];
  for (const [dataType, vt, value] of roundTrips) {
    const variant = variantOfDa(dataType, vt, value);
    assert.ok(variant, `${value} as ${DataType[dataType]}`);
    assert.deepEqual(daValueOfVariant(dataType, variant), {vt, value});
  }
  const refused = [
    [DataType.Int64, 20, '9223372036854775808'],
    [DataType.UInt64, 21, '-1'],
    [DataType.Int64, 20, 5],
    [DataType.Int32, 3, 1.5],
    [DataType.Int32, 19, 1],  // the type the item was mirrored with changed
    [DataType.Boolean, 11, 1],
    [DataType.String, 8, null],
  ];
  for (const [dataType, vt, value] of refused) assert.equal(variantOfDa(dataType, vt, value), null, `${value}`);
  assert.equal(daValueOfVariant(DataType.Int32, scalar(DataType.Double, 1)), null);
});

test('items sit in the folders of their branches; box states in their box', () => {
  assert.deepEqual(folderPathOf('B1.G1.Temp_57'), ['B1', 'G1']);
  assert.deepEqual(folderPathOf('B1_\u72B6\u6001'), ['B1']);
  assert.deepEqual(folderPathOf('_\u72B6\u6001'), []);
  assert.deepEqual(folderPathOf('loose'), []);
});

test('an item and a branch of one name both get a node; emptied folders go', async () => {
  const {OPCUAServer} = requireUa('node-opcua');
  const {Mirror} = requireUa('./src/mirror');
  const server = new OPCUAServer({port: 0, hostname: '127.0.0.1'});
  await server.initialize();
  try {
    const mirror = new Mirror(server.engine.addressSpace, 'DA', async () => StatusCodes.Good);
    const ns = server.engine.addressSpace.getOwnNamespace();
    mirror.change({added: [{itemId: 'B1.G1', vt: 3, access: 3}, {itemId: 'B1.G1.X_1', vt: 3, access: 3}]});
    assert.equal(ns.findNode('ns=1;s=B1.G1').nodeClass, 2 /* Variable */);
    assert.equal(ns.findNode('ns=1;s=B1.G1#').browseName.name, 'G1');
    assert.ok(ns.findNode('ns=1;s=B1.G1.X_1'));
    mirror.change({removed: ['B1.G1.X_1']});
    assert.equal(ns.findNode('ns=1;s=B1.G1#'), null, 'the emptied group folder goes');
    assert.ok(ns.findNode('ns=1;s=B1'), 'the box folder still holds B1.G1');
    mirror.change({removed: ['B1.G1']});
    assert.equal(ns.findNode('ns=1;s=B1'), null);
  } finally {
    await server.shutdown(0);
  }
});
