// Points per second of laz-perf (WASM) decoding a LAZ file, for bench_scan's comparison:
//   node tools/laz-perf-speed.mjs FILE [RUNS]   prints one number
// The best of RUNS decodings (3 unless told) of the file's bytes, already in the module's memory:
// the first run also waits on the engine compiling the decoder anew, optimised, part of the way
// in, and a machine shared with other work slows some runs; bench_scan takes its own figure the
// same way.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const lazPerf = await require('laz-perf').createLazPerf();
const buf = readFileSync(process.argv[2]);
const runs = Math.max(1, Number(process.argv[3] ?? 3) || 3);
const filePtr = lazPerf._malloc(buf.byteLength);
lazPerf.HEAPU8.set(buf, filePtr);
let best = 0;
for (let run = 0; run < runs; run++) {
  const laszip = new lazPerf.LASZip();
  laszip.open(filePtr, buf.byteLength);
  const count = laszip.getCount();
  const pointPtr = lazPerf._malloc(laszip.getPointLength());
  const t0 = performance.now();
  for (let i = 0; i < count; i++) laszip.getPoint(pointPtr);
  const seconds = (performance.now() - t0) / 1000;
  best = Math.max(best, count / seconds);
  lazPerf._free(pointPtr);
  laszip.delete();
}
console.log(best);
