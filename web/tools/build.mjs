// Bundles the web application into the files that the program's web-file table embeds:
//   index.html, viewer.js, viewer.css   the viewer
//   test.html, test.js, test.css        the shell's test page (copied unchanged)
// Usage: node tools/build.mjs OUTDIR
import { build } from 'esbuild';
import { copyFile, mkdir } from 'node:fs/promises';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const out = resolve(process.argv[2] ?? join(root, 'dist'));
await mkdir(out, { recursive: true });

await build({
  entryPoints: { viewer: join(root, 'src/main.ts') },
  outdir: out,
  bundle: true,
  format: 'iife',
  target: 'es2022',
  minify: true,
  sourcemap: false,
  legalComments: 'none',
  logLevel: 'warning',
  define: { 'process.env.NODE_ENV': '"production"' },
});
await build({
  entryPoints: { viewer: join(root, 'src/style.css') },
  outdir: out,
  bundle: true,
  minify: true,
  logLevel: 'warning',
});

await copyFile(join(root, 'static/index.html'), join(out, 'index.html'));
for (const f of ['test.html', 'test.js', 'test.css']) await copyFile(join(root, 'testpage', f), join(out, f));
