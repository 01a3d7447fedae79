'use strict';
// The OPC UA server: anonymous and unsecured on loopback only; on any other
// address only users of the users file, over signed and encrypted channels,
// with a certificate made on first start in the user's data folder.

const fs = require('fs');
const net = require('net');
const path = require('path');
const {
  OPCUAServer,
  OPCUACertificateManager,
  MessageSecurityMode,
  SecurityPolicy,
  makeRoles,
  WellKnownRoles,
} = require('node-opcua');
const {userDataFolder} = require('./server_registry');
const {verifyUser} = require('./users');

const SECURE_POLICIES =
    [SecurityPolicy.Basic256Sha256, SecurityPolicy.Aes128_Sha256_RsaOaep, SecurityPolicy.Aes256_Sha256_RsaPss];

function isLoopback(host) {
  if (host === 'localhost' || host === '::1') return true;
  return net.isIPv4(host) && host.startsWith('127.');
}

function gatewayDataFolder(env = process.env) { return path.join(userDataFolder(env), 'tagwell-ua'); }

// `users` is a Map from loadUsers, or null.
async function createUaServer({host, port, users, env = process.env, version = '1.0.0'}) {
  const loopback = isLoopback(host);
  if (!loopback && !users) throw new Error('serving off loopback needs --users FILE');
  const folder = gatewayDataFolder(env);
  fs.mkdirSync(folder, {recursive: true, mode: 0o700});
  const serverCertificateManager = new OPCUACertificateManager({
    rootFolder: path.join(folder, 'pki'),
    // Clients prove who they are with user names and passwords; their
    // application certificates only set up the encrypted channel.
    automaticallyAcceptUnknownCertificate: true,
  });
  const userManager = users ? {
    isValidUserAsync(
        userName, password,
        callback) { verifyUser(users, userName, password).then((ok) => callback(null, ok), callback); },
    getUserRoles: () => makeRoles([WellKnownRoles.AuthenticatedUser, WellKnownRoles.Operator]),
  } :
                              undefined;
  const anyAddress = host === '0.0.0.0' || host === '::';
  const server = new OPCUAServer({
    host,
    port,
    hostname: anyAddress ? undefined : host,
    serverCertificateManager,
    securityModes: loopback ? [MessageSecurityMode.None, MessageSecurityMode.SignAndEncrypt] :
                              [MessageSecurityMode.SignAndEncrypt],
    securityPolicies: loopback ? [SecurityPolicy.None, ...SECURE_POLICIES] : SECURE_POLICIES,
    allowAnonymous: loopback,
    userManager,
    // Keeps an unsecured channel for GetEndpoints only: clients learn the
    // secure endpoints and the certificate there; sessions need a secure one.
    disableDiscovery: false,
    maxConnectionsPerEndpoint: 100,
    serverInfo: {applicationName: {text: 'tagwell-ua'}, applicationUri: 'urn:tagwell:ua-gateway'},
    buildInfo: {productName: 'tagwell-ua', manufacturerName: 'Tagwell', softwareVersion: version},
  });
  await server.initialize();
  return server;
}

module.exports = {
  createUaServer,
  isLoopback,
  gatewayDataFolder
};
