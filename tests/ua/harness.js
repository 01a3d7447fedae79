'use strict';
// The gateway's test world: a private folder with the XDG folders, ua_host
// (the real libtagdepot.so) and tagwell-ua as child processes, a free
// loopback port, and UA clients of node-opcua's client package.

const {spawn} = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const {createRequire} = require('module');

const UA_DIR = process.env.TAGWELL_UA_DIR || path.resolve(__dirname, '../../ua');
const requireUa = createRequire(path.join(UA_DIR, 'package.json'));
const opcua = {
  ...requireUa('node-opcua-client'),
  ...requireUa('node-opcua-certificate-manager')
};

const HOST = process.env.UA_HOST;
const GATEWAY = process.env.TAGWELL_UA || path.join(UA_DIR, '..', 'build', 'bin', 'tagwell-ua');
const BOX_STATE = '_\u72B6\u6001';

async function eventually(condition, {timeoutMs = 15000, stepMs = 50, what = 'the condition'} = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, stepMs));
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const {port} = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Lines of a child's output, with waiting for one that matches.
class Lines {
  constructor(stream) {
    this.lines = [];
    this.waiters = [];
    let partial = '';
    stream.setEncoding('utf8');
    stream.on('data', (text) => {
      const parts = (partial + text).split('\n');
      partial = parts.pop();
      for (const line of parts) {
        this.lines.push(line);
        this.waiters = this.waiters.filter((w) => !w.check());
      }
    });
  }
  // The first line at or after `from` matching `pattern`.
  waitFor(pattern, {from = 0, timeoutMs = 30000} = {}) {
    return new Promise((resolve, reject) => {
      const waiter = {
        check: () => {
          const index = this.lines.findIndex((line, i) => i >= from && pattern.test(line));
          if (index < 0) return false;
          clearTimeout(waiter.timer);
          resolve({line: this.lines[index], index});
          return true;
        },
      };
      if (waiter.check()) return;
      waiter.timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== waiter);
        reject(new Error(`timed out waiting for a line matching ${pattern}; got:\n${this.lines.join('\n')}`));
      }, timeoutMs);
      this.waiters.push(waiter);
    });
  }
}

class World {
  constructor() {
    this.folder = fs.mkdtempSync(path.join(os.tmpdir(), 'tagwell-ua-test-'));
    // ua_host points its XDG folders into its own folder; the gateway uses the same.
    this.hostFolder = path.join(this.folder, 'host');
    fs.mkdirSync(path.join(this.hostFolder, 'data'), {recursive: true});
    fs.mkdirSync(path.join(this.hostFolder, 'run'), {recursive: true, mode: 0o700});
    this.env = {
      ...process.env,
      XDG_DATA_HOME: path.join(this.hostFolder, 'data'),
      XDG_RUNTIME_DIR: path.join(this.hostFolder, 'run'),
      HOME: this.folder,
    };
    this.children = [];
    this.clients = [];
  }

  // Starts ua_host and waits for "ready".
  async startHost(args = []) {
    const child = spawn(HOST, [this.hostFolder, ...args], {
      env: this.env,
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    this.children.push(child);
    this.host = {child, out: new Lines(child.stdout)};
    const exited = new Promise(
        (resolve, reject) => child.once(
            'exit', (code, signal) => reject(new Error(`ua_host ended (${code ?? signal}) before it was ready`))),
    );
    await Promise.race([this.host.out.waitFor(/^ready$/, {timeoutMs: 60000}), exited]);
    return this.host;
  }

  // Sends a command to ua_host; resolves with its answer ("ok ..." or "error ...").
  async command(text) {
    const {child, out} = this.host;
    const from = out.lines.length;
    child.stdin.write(`${text}\n`);
    const {line} = await out.waitFor(/^(ok|error)\b/, {from, timeoutMs: 60000});
    return line;
  }

  // The host's "write ID VALUE" lines so far.
  writes() { return this.host.out.lines.filter((line) => line.startsWith('write ')); }

  // Ends ua_host with "quit"; resolves with its exit status (the
  // sanitizers make it non-zero on a fault or a leak).
  async stopHost() {
    const {child} = this.host;
    const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve(code ?? signal)));
    child.stdin.end('quit\n');
    return exited;
  }

  // Starts tagwell-ua and waits until it serves; resolves with the endpoint.
  async startGateway(args = [], {listen} = {}) {
    const port = await freePort();
    const address = listen ? `${listen}:${port}` : `127.0.0.1:${port}`;
    const child = spawn(GATEWAY, ['--listen', address, ...args], {env: this.env, stdio: ['ignore', 'pipe', 'pipe']});
    this.children.push(child);
    const out = new Lines(child.stdout);
    const err = new Lines(child.stderr);
    this.gateway = {child, out, err, port, endpoint: `opc.tcp://127.0.0.1:${port}`};
    await out.waitFor(/serving opc\.tcp:/, {timeoutMs: 60000});
    return this.gateway;
  }

  async connect({endpoint = this.gateway.endpoint, securityMode, securityPolicy, userIdentity} = {}) {
    const client = opcua.OPCUAClient.create({
      endpointMustExist: false,
      connectionStrategy: {maxRetry: 2, initialDelay: 200, maxDelay: 1000},
      securityMode: securityMode ?? opcua.MessageSecurityMode.None,
      securityPolicy: securityPolicy ?? opcua.SecurityPolicy.None,
      clientCertificateManager: new opcua.OPCUACertificateManager({
        rootFolder: path.join(this.folder, 'client-pki'),
        automaticallyAcceptUnknownCertificate: true,
      }),
    });
    this.clients.push(client);
    await client.connect(endpoint);
    const session = await client.createSession(userIdentity);
    return {client, session};
  }

  async close() {
    for (const client of this.clients) await client.disconnect().catch(() => {});
    for (const child of this.children) {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        await new Promise((resolve) => {
          const timer = setTimeout(() => {
            child.kill('SIGKILL');
            resolve();
          }, 10000);
          child.once('exit', () => {
            clearTimeout(timer);
            resolve();
          });
        });
      }
    }
    fs.rmSync(this.folder, {recursive: true, force: true});
  }
}

// Every variable under `nodeId` at any depth: [{nodeId, browseName, path}].
async function browseTree(session, nodeId, prefix = []) {
  const found = [];
  const result = await session.browse({
    nodeId,
    referenceTypeId: 'HierarchicalReferences',
    includeSubtypes: true,
    browseDirection: opcua.BrowseDirection.Forward,
    resultMask: 63,
  });
  for (const ref of result.references || []) {
    if (ref.browseName.namespaceIndex === 0) continue;  // NodeVersion and other standard properties
    const name = ref.browseName.name;
    if (ref.nodeClass === opcua.NodeClass.Variable) {
      found.push({nodeId: ref.nodeId.toString(), browseName: name, path: prefix});
    } else if (ref.nodeClass === opcua.NodeClass.Object) {
      found.push(...(await browseTree(session, ref.nodeId, [...prefix, name])));
    }
  }
  return found;
}

// A subscription on `session` that pushes every value of `valueNodeId` into
// `values` and every change of the server's model-change events ({affected,
// verb}) into `changes`. Resolves to the subscription.
async function watchValueAndModelChanges(session, valueNodeId, values, changes) {
  const subscription = await session.createSubscription2({
    requestedPublishingInterval: 100,
    requestedMaxKeepAliveCount: 10,
    requestedLifetimeCount: 1000,
    publishingEnabled: true,
  });
  const value = await subscription.monitor(
      {nodeId: valueNodeId, attributeId: opcua.AttributeIds.Value},
      {samplingInterval: 0, queueSize: 100},
      opcua.TimestampsToReturn.Both,
  );
  value.on('changed', (dataValue) => values.push(dataValue.value.value));
  const filter = opcua.constructEventFilter(['EventType', 'Changes'], [opcua.ofType('GeneralModelChangeEventType')]);
  const events = await subscription.monitor(
      {nodeId: 'i=2253', attributeId: opcua.AttributeIds.EventNotifier},
      {queueSize: 1000, filter, discardOldest: false},
      opcua.TimestampsToReturn.Neither,
  );
  events.on('changed', (fields) => {
    for (const change of fields[1].value || []) changes.push({affected: change.affected.toString(), verb: change.verb});
  });
  return subscription;
}

module.exports = {
  opcua,
  World,
  eventually,
  browseTree,
  watchValueAndModelChanges,
  BOX_STATE,
  freePort
};
