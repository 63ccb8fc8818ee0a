// File servers on 127.0.0.1 for the file-transfer tests: HTTP, HTTPS and
// FTP (Debian's python3-pyftpdlib), each on a free port, serving a folder
// of its own (tests/support/transfer_server.py).
//
//   const http = await FileServer.start('http');
//   http.put('fw.bin', bytes);  http.url('/fw.bin');  http.log();  await http.stop();
//   const ftp = await FileServer.start('ftp', { users: ['diag:p@ss'] });
//   const tls = selfSignedCertificate(dir);  // { cert, key } for 127.0.0.1
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const { waitFor } = require('./station');

const SCRIPT = path.join(__dirname, '..', '..', 'support', 'transfer_server.py');

class FileServer {
  // kind: 'http', 'https' (needs tls: { cert, key }) or 'ftp' (users: ['name:password']).
  static async start(kind, { users = [], tls = null } = {}) {
    const server = new FileServer(kind);
    const args = [SCRIPT, kind === 'ftp' ? 'ftp' : 'http', '--root', server.root, '--log', server.logPath];
    for (const user of users) args.push('--user', user);
    if (kind === 'https') args.push('--cert', tls.cert, '--key', tls.key);
    server.proc = spawn('/usr/bin/python3', args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    server.proc.stdout.setEncoding('utf8');
    server.proc.stdout.on('data', (chunk) => { out += chunk; });
    server.proc.stderr.resume();
    await waitFor(() => /^port \d+\n/.test(out) || server.proc.exitCode !== null, 20000, `the ${kind} server`);
    if (server.proc.exitCode !== null) throw new Error(`the ${kind} file server ended`);
    server.port = Number(/^port (\d+)/.exec(out)[1]);
    return server;
  }

  constructor(kind) {
    this.kind = kind;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'station-files-'));
    this.root = path.join(this.dir, 'files');
    this.logPath = path.join(this.dir, 'requests.log');
    fs.mkdirSync(this.root);
  }

  url(file, credentials = '') {
    return `${this.kind}://${credentials ? `${credentials}@` : ''}127.0.0.1:${this.port}${file}`;
  }

  put(name, bytes) {
    fs.mkdirSync(path.dirname(path.join(this.root, name)), { recursive: true });
    fs.writeFileSync(path.join(this.root, name), bytes);
  }

  // Request lines ("GET /fw.bin") or logins ("LOGIN diag p@ss"), in order.
  log() {
    return fs.existsSync(this.logPath) ? fs.readFileSync(this.logPath, 'utf8').split('\n').filter(Boolean) : [];
  }

  async stop() {
    if (this.proc && this.proc.exitCode === null) {
      const ended = new Promise((resolve) => this.proc.on('exit', resolve));
      this.proc.kill('SIGTERM');
      await ended;
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// A self-signed certificate for 127.0.0.1 in `dir`: { cert, key }.
function selfSignedCertificate(dir) {
  const cert = path.join(dir, 'server.pem');
  const key = path.join(dir, 'server.key');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1'],
  { stdio: 'ignore' });
  return { cert, key };
}

// An EC signing key in `dir` and its public key: { key, pub }.
function signingKey(dir, name) {
  const key = path.join(dir, `${name}.key`);
  const pub = path.join(dir, `${name}.pub`);
  execFileSync('openssl', ['ecparam', '-name', 'prime256v1', '-genkey', '-noout', '-out', key], { stdio: 'ignore' });
  execFileSync('openssl', ['ec', '-in', key, '-pubout', '-out', pub], { stdio: 'ignore' });
  return { key, pub };
}

// The detached SHA-256 signature of the bytes with the key.
function sign(key, bytes) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'station-sign-'));
  try {
    fs.writeFileSync(path.join(dir, 'in'), bytes);
    execFileSync('openssl', ['dgst', '-sha256', '-sign', key, '-out', path.join(dir, 'sig'), path.join(dir, 'in')]);
    return fs.readFileSync(path.join(dir, 'sig'));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

module.exports = { FileServer, selfSignedCertificate, signingKey, sign };
