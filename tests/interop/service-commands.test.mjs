// The service commands through their test entry, with stand-ins for the macOS
// tools; the property list is written for real and read by real parsers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, readFileSync, writeFileSync, mkdirSync, chmodSync, existsSync, realpathSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { createServer } from 'node:http';
import { promisify } from 'node:util';

const build = process.env.VANTRY_BUILD_DIR;
const harness = join(build, 'host', 'service_harness');
const execFileP = promisify(execFile);

function setup() {
  const root = mkdtempSync(join(tmpdir(), 'vantry-service-'));
  const calls = join(root, 'calls.log');
  const tool = (name, body) => {
    const path = join(root, name);
    writeFileSync(path, `#!/bin/sh\nprintf '%s' '${name}' >> '${calls}'\nfor a in "$@"; do printf ' %s' "$a" >> '${calls}'; done\necho >> '${calls}'\n${body}\n`);
    chmodSync(path, 0o755);
    return path;
  };
  mkdirSync(join(root, 'LaunchDaemons'));
  mkdirSync(join(root, 'home'));
  const config = {
    launchctl: tool('launchctl', 'exit 0'),
    // The stand-in lint is a real XML parser run on the file handed to it.
    plutil: tool('plutil', 'xmllint --noout "$2" || { echo "$2: not a property list"; exit 1; }'),
    fdesetup: tool('fdesetup', 'echo "FileVault is Off."'),
    socketfilterfw: tool('socketfilterfw', 'echo "Firewall is disabled. (State = 0)"'),
    propertyList: join(root, 'LaunchDaemons', 'it.vtry.server.plist'),
    applications: dirname(realpathSync(harness)),
    ownerUid: process.getuid(), ownerGid: process.getgid(),
    euid: 0,
    lanIpv4: ['192.168.1.20'],
    mdnsHostName: 'vantry-host.local',
    account: { name: 'organizer', home: join(root, 'home'), uid: process.getuid() === 0 ? 4242 : process.getuid(), gid: process.getuid() === 0 ? 4242 : process.getgid() },
  };
  const configPath = join(root, 'config.json');
  const write = () => writeFileSync(configPath, JSON.stringify(config));
  write();
  return {
    root, config, tool,
    calls: () => (existsSync(calls) ? readFileSync(calls, 'utf8') : ''),
    clearCalls: () => writeFileSync(calls, ''),
    async run(args, input = '') {
      write();
      try {
        const child = execFileP(harness, [configPath, 'service', ...args], { encoding: 'utf8' });
        // A command that never reads its input may be gone before it is written.
        child.child.stdin.on('error', () => {});
        child.child.stdin.end(input);
        const { stdout, stderr } = await child;
        return { status: 0, out: stdout, err: stderr };
      } catch (e) {
        return { status: e.code, out: e.stdout, err: e.stderr };
      }
    },
    done: () => rmSync(root, { recursive: true, force: true }),
  };
}

function plist(path) {
  const r = spawnSync('python3', ['-c', 'import plistlib,sys,json; print(json.dumps(plistlib.load(open(sys.argv[1],"rb"))))', path], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

test('dry run prints the property list and nothing else happens', async () => {
  const s = setup();
  try {
    s.config.euid = 501;
    s.config.applications = join(s.root, 'Applications');
    const office = join(s.root, 'home', 'Offices', 'A & B <main>');
    const r = await s.run(['install', '--dry-run', '--office', office]);
    assert.equal(r.status, 0, r.err);
    assert.match(r.err, /^Note: .* is not in .*\/Applications\. Move Vantry to Applications first\.\n$/);
    writeFileSync(join(s.root, 'dry.plist'), r.out);
    const parsed = plist(join(s.root, 'dry.plist'));
    assert.equal(parsed.Label, 'it.vtry.server');
    assert.deepEqual(parsed.ProgramArguments.slice(1), ['serve', '--office', office, '--create', '--wait', '--log-file',
      join(s.root, 'home', 'Library', 'Logs', 'it.vtry.desktop', 'vantry-server.log'), '--restart-on-update']);
    assert.equal(parsed.UserName, 'organizer');
    assert.ok(!existsSync(s.config.propertyList));
    assert.equal(s.calls(), '');
  } finally { s.done(); }
});

test('install, status, start, restart, stop and uninstall', async () => {
  const s = setup();
  const health = createServer((req, res) => { res.writeHead(req.url === '/api/health' ? 200 : 404); res.end('{}'); });
  await new Promise((r) => health.listen(0, '127.0.0.1', r));
  try {
    s.config.probePort = health.address().port;
    const office = join(s.root, 'home', 'office');
    mkdirSync(office);
    writeFileSync(join(office, 'office.json'), JSON.stringify({ office: 1, id: 'abc', name: 'Tenants', createdAt: 1, createdBy: '1.7.1' }));

    const declined = await s.run(['install', '--office', office], 'n\n');
    assert.equal(declined.status, 0, declined.err);
    assert.ok(declined.out.endsWith('Install the service? [y/N] The service is not installed.\n'), declined.out);
    assert.ok(!existsSync(s.config.propertyList));

    const r = await s.run(['install', '--office', office], 'yes\n');
    assert.equal(r.status, 0, r.err);
    const port = s.config.probePort;
    assert.ok(r.out.startsWith(`Vantry Server will serve this office from boot, as organizer:\n  Tenants\n  ${office}\nInstall the service? [y/N] Installed ${s.config.propertyList}.\nServing. Devices on this network open:\n  http://192.168.1.20:${port}\n  http://vantry-host.local:${port}\n`), r.out);
    assert.ok(r.out.endsWith('To keep this Mac awake and starting again after a power cut, run:\n  sudo pmset -a sleep 0 womp 1 autorestart 1\n'));
    assert.equal(statSync(s.config.propertyList).mode & 0o7777, 0o644);
    assert.ok(!plist(s.config.propertyList).ProgramArguments.includes('--create'));
    assert.equal(statSync(join(s.root, 'home', 'Library', 'Logs', 'it.vtry.desktop')).uid, s.config.account.uid);
    assert.equal(s.calls(), `plutil -lint ${s.config.propertyList}.tmp\nlaunchctl bootout system/it.vtry.server\n` +
      `launchctl bootstrap system ${s.config.propertyList}\nfdesetup status\nsocketfilterfw --getglobalstate\n`);

    s.config.launchctl = s.tool('launchctl', 'printf "system/it.vtry.server = {\\n\\tstate = running\\n\\tpid = 412\\n\\tlast exit code = (never exited)\\n}\\n"');
    const status = await s.run(['status']);
    assert.equal(status.status, 0);
    assert.equal(status.out, `State: running (process 412)\nLast exit: (never exited)\nPort ${port}: answering\n`);

    s.config.launchctl = s.tool('launchctl', 'exit 0');
    s.clearCalls();
    assert.equal((await s.run(['start'])).out, 'Started.\n');
    assert.equal((await s.run(['restart'])).out, 'Restarted.\n');
    assert.equal((await s.run(['stop'])).out, 'Stopped. It starts again at the next boot, or with: sudo vantry-server service start\n');
    assert.equal((await s.run(['uninstall'])).out, `Removed ${s.config.propertyList}. The office and the logs stay where they are.\n`);
    assert.equal((await s.run(['uninstall'])).out, 'No service is installed.\n');
    assert.equal(s.calls(), 'launchctl kickstart system/it.vtry.server\nlaunchctl kickstart -k system/it.vtry.server\n' +
      'launchctl kill SIGTERM system/it.vtry.server\nlaunchctl bootout system/it.vtry.server\nlaunchctl bootout system/it.vtry.server\n');
    assert.ok(existsSync(office), 'the office stays');

    s.config.euid = 501;
    const refused = await s.run(['start']);
    assert.equal(refused.status, 2);
    assert.equal(refused.err, 'Run this with sudo.\n');
  } finally { health.close(); s.done(); }
});

test('a property list that fails the lint leaves the installed one in place', async () => {
  const s = setup();
  try {
    writeFileSync(s.config.propertyList, 'previous');
    s.config.plutil = s.tool('plutil', 'echo "$2: Encountered unknown tag"; exit 1');
    const office = join(s.root, 'home', 'new-office');
    const r = await s.run(['install', '--yes', '--office', office]);
    assert.equal(r.status, 1);
    assert.equal(r.err, `${s.config.propertyList}: Encountered unknown tag\n`);
    assert.equal(readFileSync(s.config.propertyList, 'utf8'), 'previous');
    assert.ok(!s.calls().includes('launchctl'));
  } finally { s.done(); }
});
