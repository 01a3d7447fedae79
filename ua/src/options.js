'use strict';
// Command line of tagwell-ua.

const USAGE = `usage: tagwell-ua [--listen HOST:PORT] [--server PROGID] [--users FILE]
       tagwell-ua --hash-password   (reads a password on standard input, prints its hash)

Serves the items of this user's OPC DA server over OPC UA.

  --listen HOST:PORT  address to serve on (default 127.0.0.1:4840); on loopback
                      anonymous clients are let in, on any other address only
                      the users of --users over a signed and encrypted channel
  --server PROGID     the OPC DA server to mirror (default ZARNO.TAGDEPOT.DLL)
  --users FILE        users allowed in: lines "NAME:HASH" with HASH from
                      --hash-password
  --help              this text

The server certificate is made on first start in $XDG_DATA_HOME/tagwell-ua/.
`;

const DEFAULT_PROG_ID = 'ZARNO.TAGDEPOT.DLL';

class UsageError extends Error {}

function parseListen(text) {
  const match = /^(?:\[([0-9A-Fa-f:.]+)\]|([^:[\]]+)):([0-9]{1,5})$/.exec(text);
  const port = match ? Number(match[3]) : 0;
  if (!match || port < 1 || port > 65535) throw new UsageError(`--listen needs HOST:PORT, not "${text}"`);
  return {host: match[1] ?? match[2], port};
}

function parseOptions(argv) {
  const options =
      {host: '127.0.0.1', port: 4840, progId: DEFAULT_PROG_ID, usersFile: null, help: false, hashPassword: false};
  for (let i = 0; i < argv.length; ++i) {
    const arg = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new UsageError(`${arg} needs a value`);
      return argv[++i];
    };
    if (arg === '--help' || arg === '-h')
      options.help = true;
    else if (arg === '--hash-password')
      options.hashPassword = true;
    else if (arg === '--listen')
      Object.assign(options, parseListen(value()));
    else if (arg === '--server')
      options.progId = value();
    else if (arg === '--users')
      options.usersFile = value();
    else
      throw new UsageError(`unknown option "${arg}"`);
  }
  if (options.progId === '' || options.progId.length > 256) throw new UsageError('--server needs a ProgID');
  return options;
}

module.exports = {
  USAGE,
  DEFAULT_PROG_ID,
  UsageError,
  parseOptions
};
