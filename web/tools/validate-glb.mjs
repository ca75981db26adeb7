// Checks GLB files with the Khronos glTF-Validator: node tools/validate-glb.mjs FILE... (folders are
// searched for *.glb). Prints one line per file with its error, warning and info counts and the
// error messages; exits 1 when any file has an error or none was given.
import { readFile, readdir, stat } from 'node:fs/promises';
import path from 'node:path';
import validator from 'gltf-validator';

async function collect(target, out) {
  const s = await stat(target);
  if (s.isDirectory()) {
    for (const name of (await readdir(target)).sort()) {
      const child = path.join(target, name);
      const cs = await stat(child);
      if (cs.isDirectory() || name.toLowerCase().endsWith('.glb')) await collect(child, out);
    }
  } else {
    out.push(target);
  }
}

const files = [];
for (const arg of process.argv.slice(2)) await collect(arg, files);
if (files.length === 0) {
  console.error('usage: node tools/validate-glb.mjs FILE_OR_FOLDER...');
  process.exit(1);
}

let failed = 0;
for (const file of files) {
  const bytes = new Uint8Array(await readFile(file));
  const report = await validator.validateBytes(bytes, { uri: path.basename(file), maxIssues: 0 });
  const { numErrors, numWarnings, numInfos, messages } = report.issues;
  console.log(`${file}: ${numErrors} errors, ${numWarnings} warnings, ${numInfos} infos`);
  if (numErrors > 0) {
    failed += 1;
    const seen = new Map();
    for (const m of messages) {
      if (m.severity !== 0) continue;
      const first = seen.get(m.code);
      if (first) first.count += 1;
      else seen.set(m.code, { count: 1, message: m.message, pointer: m.pointer ?? m.offset });
    }
    for (const [code, { count, message, pointer }] of seen) {
      console.log(`  ${code} x${count}: ${message} (${pointer})`);
    }
  }
}
process.exit(failed > 0 ? 1 : 0);
