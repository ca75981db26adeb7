// Runs the web unit tests: bundles each tests/*.test.ts for node with esbuild, then runs them with
// node's own test runner. Usage: node tools/test.mjs [OUTDIR]
import { build } from 'esbuild';
import { spawnSync } from 'node:child_process';
import { mkdir, readdir, rm } from 'node:fs/promises';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const out = resolve(process.argv[2] ?? join(root, 'node_modules/.cache/unit'));
await rm(out, { recursive: true, force: true });
await mkdir(out, { recursive: true });

const tests = (await readdir(join(root, 'tests'))).filter((f) => f.endsWith('.test.ts')).sort();
if (tests.length === 0) {
  console.error('no web unit tests found');
  process.exit(1);
}
await build({
  entryPoints: tests.map((f) => join(root, 'tests', f)),
  outdir: out,
  outExtension: { '.js': '.mjs' },
  bundle: true,
  platform: 'node',
  format: 'esm',
  target: 'node18',
  sourcemap: 'inline',
  logLevel: 'warning',
});
const files = tests.map((f) => join(out, f.replace(/\.ts$/, '.mjs')));
// Tests that read the native side's fixture files find them from the checkout's root.
const env = { ...process.env, OSTREL_SOURCE_ROOT: resolve(root, '..') };
const run = spawnSync(process.execPath, ['--enable-source-maps', '--test', ...files], { stdio: 'inherit', env });
process.exit(run.status ?? 1);
