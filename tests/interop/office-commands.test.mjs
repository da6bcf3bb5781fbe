// The office commands through the built vantry-server, beside a serving one.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, readFileSync, existsSync, writeFileSync, mkdirSync, readdirSync } from 'node:fs';
import { tmpdir, hostname } from 'node:os';
import { join } from 'node:path';
import { once } from 'node:events';

const build = process.env.VANTRY_BUILD_DIR;
const source = process.env.VANTRY_SOURCE_DIR;
const server = join(build, 'host', 'vantry-server');
const webRoot = join(source, 'web', '.output', 'public');

function run(args) {
  const r = spawnSync(server, args, { encoding: 'utf8', env: { ...process.env, VANTRY_LOG: 'off' } });
  return { status: r.status, out: r.stdout, err: r.stderr };
}

// Serves `dir` until the returned stop() is called; resolves once the ready line is out.
async function serve(dir) {
  const child = spawn(server, ['serve', '--office', dir, '--create', '--http-port', '0', '--ws-port', '0',
    '--no-mdns', '--print-ready', '--web-root', webRoot], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.setEncoding('utf8');
  child.stderr.resume();
  const ready = await new Promise((resolve, reject) => {
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const line = out.split('\n').find((l) => l.startsWith('VANTRY_HOST_SERVICES_READY '));
      if (line) resolve(JSON.parse(line.slice('VANTRY_HOST_SERVICES_READY '.length)));
    });
    child.on('exit', (code) => reject(new Error(`serve ended with ${code}: ${out}`)));
  });
  return {
    ready, pid: child.pid,
    async stop() { child.kill('SIGTERM'); const [code] = await once(child, 'exit'); return code; },
  };
}

test('info, rename and import while an office is served and after', async () => {
  const root = mkdtempSync(join(tmpdir(), 'vantry-office-cmds-'));
  try {
    const dir = join(root, 'office');
    const served = await serve(dir);
    const node = hostname().trim().replace(/(\.local)+$/, '');

    const info = run(['office', 'info', '--office', dir]);
    assert.equal(info.status, 0, info.err);
    assert.match(info.out, /^Office\n  id          [0-9a-z]{10}\n  path        .*\n  created     \d{4}-\d\d-\d\d, by Vantry 1\.7\.1\n  case files  1\n  on disk     .*\n/);
    assert.ok(info.out.endsWith(`  open        in Vantry Server 1.7.1 (process ${served.pid} on ${node}, port ${served.ready.httpPort})\n`), info.out);

    const rename = run(['office', 'rename', '--office', dir, 'Block Club']);
    assert.equal(rename.status, 2);
    assert.equal(rename.err, `This office is open in another Vantry (process ${served.pid} on ${node}). Stop the service first: sudo /Applications/Vantry.app/Contents/MacOS/vantry-server service stop.\n`);

    const busyImport = run(['office', 'import', '--from', dir, '--into', join(root, 'svc', 'office')]);
    assert.equal(busyImport.status, 2);
    assert.ok(!existsSync(join(root, 'svc')), 'nothing is made while the source is held');

    assert.equal(await served.stop(), 0);

    const renamed = run(['office', 'rename', '--office', dir, '  Block Club  ']);
    assert.equal(renamed.status, 0, renamed.err);
    assert.equal(renamed.out, `The office at ${dir} is now called Block Club.\n`);
    assert.equal(JSON.parse(readFileSync(join(dir, 'office.json'), 'utf8')).name, 'Block Club');

    const target = join(root, 'svc', 'office');
    const imported = run(['office', 'import', '--from', dir, '--into', target]);
    assert.equal(imported.status, 0, imported.err);
    assert.ok(imported.out.startsWith('Block Club\n'), imported.out);
    assert.ok(imported.out.endsWith(`The copy at ${dir} is still there. Do not open it in the Vantry app again, or the two will drift apart.\n`));
    assert.ok(existsSync(join(target, 'folders.json')));
    assert.ok(!existsSync(join(target, 'office.lock')));

    const again = run(['office', 'import', '--from', dir, '--into', target]);
    assert.equal(again.status, 2);
    assert.equal(again.err, `${target} already holds an office, Block Club. Pass --replace to set it aside and import over it.\n`);

    const replaced = run(['office', 'import', '--from', dir, '--into', target, '--replace']);
    assert.equal(replaced.status, 0, replaced.err);
    const aside = readdirSync(join(root, 'svc')).find((n) => n.startsWith('office.before-import-'));
    assert.ok(aside && replaced.out.includes(`The office that was there is now at ${join(root, 'svc', aside)}.\n`), replaced.out);

    mkdirSync(join(root, 'hidden'));
    writeFileSync(join(root, 'hidden', '.keep'), '');
    const refused = run(['office', 'import', '--from', dir, '--into', join(root, 'hidden')]);
    assert.equal(refused.status, 78);
    assert.equal(refused.err, `${join(root, 'hidden')} holds files and no office. Import into an empty directory, or an office.\n`);

    const none = run(['office', 'info', '--office', join(root, 'nothing')]);
    assert.equal(none.status, 78);
    assert.equal(none.err, `${join(root, 'nothing')} holds no office.json. Pass --create to make an office there.\n`);
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});
