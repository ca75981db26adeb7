// Points per second of laz-perf (WASM) decoding a LAZ file, for bench_scan's comparison:
//   node tools/laz-perf-speed.mjs FILE   prints one number
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const lazPerf = await require('laz-perf').createLazPerf();
const buf = readFileSync(process.argv[2]);
const filePtr = lazPerf._malloc(buf.byteLength);
lazPerf.HEAPU8.set(buf, filePtr);
const laszip = new lazPerf.LASZip();
laszip.open(filePtr, buf.byteLength);
const count = laszip.getCount();
const pointPtr = lazPerf._malloc(laszip.getPointLength());
const t0 = performance.now();
for (let i = 0; i < count; i++) laszip.getPoint(pointPtr);
const seconds = (performance.now() - t0) / 1000;
console.log(count / seconds);
