// RykFile over a local HTTP server with byte ranges, decoding with the
// WebAssembly build (build/web, made by tools/build-web.sh) on the calling
// thread: windows equal the library's own decode (web/test/data/expected.json),
// reads fetch only the blocks they need, and damaged files fail with the
// library's messages.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';

import { startRangeServer } from '../test-support/range_server.js';

const built = new URL('../../build/web/ryk.js', import.meta.url);
const skip = existsSync(built) && existsSync(new URL('ryk-wasm.wasm', built))
  ? false
  : 'build/web is missing: run bash tools/build-web.sh';
const data = new URL('./data/', import.meta.url);
const expected = JSON.parse(readFileSync(new URL('expected.json', data)));
const load = (name) => new Uint8Array(readFileSync(new URL(name, data)));

function digest(pixels) {
  const bits = new Uint32Array(pixels.length);
  const raw = new Uint32Array(pixels.buffer, pixels.byteOffset, pixels.length);
  let nan = 0;
  let sum = 0;
  for (let i = 0; i < pixels.length; ++i) {
    if (Number.isNaN(pixels[i])) {
      bits[i] = 0x7fc00000;
      nan += 1;
    } else {
      bits[i] = raw[i];
      sum += pixels[i];
    }
  }
  return { sha256: createHash('sha256').update(new Uint8Array(bits.buffer)).digest('hex'), nan, sum };
}

// Damaged copies of the compact fixture: [name, change, message].
function damaged() {
  const good = load('compact_nodata.ryk');
  const view = (b) => new DataView(b.buffer, b.byteOffset, b.byteLength);
  const indexOffset = Number(view(good).getBigUint64(77 + view(good).getUint32(55, true), true));
  const firstBlock = Number(view(good).getBigUint64(indexOffset + 4 + 16, true));
  const copy = () => good.slice();
  return [
    ['magic.ryk', (() => { const b = copy(); b[0] = 0x51; return b; })(), 'Invalid RYK magic signature'],
    ['header.ryk', (() => { const b = copy(); b[20] ^= 1; return b; })(), 'Corrupt RYK: header checksum mismatch'],
    ['block.ryk', (() => { const b = copy(); b[firstBlock + 100] ^= 0x40; return b; })(), 'Corrupt RYK: block CRC32 mismatch'],
    ['truncated.ryk', good.slice(0, 40), 'Corrupt RYK: failed to read header'],
    ['empty.ryk', new Uint8Array(0), 'Corrupt RYK: failed to read magic'],
    ['index.ryk', good.slice(0, good.length - 10), 'Corrupt RYK: index exceeds file size'],
  ];
}

describe('RykFile with the WebAssembly decoder', { skip }, () => {
  let server;
  let RykFile;
  before(async () => {
    ({ RykFile } = await import(built));
    const files = new Map(Object.keys(expected).map((n) => [n, load(n)]));
    for (const [name, bytes] of damaged()) files.set(name, bytes);
    server = await startRangeServer(files);
  });
  after(() => server?.close());

  for (const [name, want] of Object.entries(expected)) {
    it(`opens ${name} with two requests and reads its windows as the library does`, async () => {
      server.log.length = 0;
      const f = await RykFile.open(server.url + name);
      assert.equal(server.log.length, 2);
      assert.deepEqual(server.log.map((r) => r.range), ['bytes=0-65535', `bytes=${f.levels[0].entries.at(-1).offset + f.levels[0].entries.at(-1).size}-${want.size - 1}`]);
      assert.equal(f.width, want.width);
      assert.equal(f.height, want.height);
      assert.equal(f.precision, want.precision);
      assert.equal(f.nodata, want.nodata);
      assert.equal(f.crsWkt, want.wkt);
      assert.deepEqual(f.overviews, []);
      for (const w of want.windows) {
        const got = digest(await f.readWindow(...w.window));
        assert.equal(got.nan, w.nan, `${w.window}`);
        assert.equal(got.sha256, w.sha256, `${w.window}`);
        assert.equal(got.sum, w.sum, `${w.window}`);
      }
      f.close();
    });
  }

  it('fetches only the blocks of the superblocks a window meets, adjacent ones in one request', async () => {
    const f = await RykFile.open(server.url + 'compact_nodata.ryk');
    const e = f.levels[0].entries;
    const cases = [
      // [window, ranges requested]
      [[10, 10, 20, 20], [[e[0].offset, e[0].size]]],
      [[500, 10, 20, 20], [[e[0].offset, e[0].size + e[1].size]]],
      [[10, 500, 20, 20], [[e[0].offset, e[0].size], [e[2].offset, e[2].size]]],
      [[550, 520, 5, 5], [[e[3].offset, e[3].size]]],
    ];
    for (const [window, ranges] of cases) {
      server.log.length = 0;
      await f.readWindow(...window);
      const got = server.log.map((r) => r.range).sort();
      assert.deepEqual(got, ranges.map(([o, n]) => `bytes=${o}-${o + n - 1}`).sort(), `${window}`);
    }
  });

  it('reads from a server that ignores ranges', async () => {
    const plain = await startRangeServer(new Map([['a.ryk', load('simple.ryk')]]), { ignoreRanges: true });
    try {
      const f = await RykFile.open(plain.url + 'a.ryk');
      const w = expected['simple.ryk'].windows[0];
      assert.equal(digest(await f.readWindow(...w.window)).sha256, w.sha256);
      assert.equal(plain.log.length, 1); // the whole file came with the first request
    } finally {
      await plain.close();
    }
  });

  for (const [name, , message] of damaged()) {
    it(`reports ${name} with the library's message`, async () => {
      await assert.rejects(async () => {
        const f = await RykFile.open(server.url + name);
        await f.readWindow(0, 0, f.width, f.height);
      }, (e) => e.name === 'RykError' && e.message === message);
    });
  }

  it('names a missing file and its HTTP status', async () => {
    await assert.rejects(RykFile.open(server.url + 'missing.ryk'),
      { message: `Failed to read file: ${server.url}missing.ryk (65536 bytes at offset 0): HTTP 404` });
  });

  it('refuses windows that do not start inside the grid', async () => {
    const f = await RykFile.open(server.url + 'simple.ryk');
    const cases = [
      [[300, 0, 1, 1], 'region (300, 0, 1, 1) lies outside the 300 x 200 grid'],
      [[0, 200, 1, 1], 'region (0, 200, 1, 1) lies outside the 300 x 200 grid'],
      [[0, 0, 0, 5], 'the window must hold at least one pixel'],
      [[-1, 0, 5, 5], 'x must be a whole number >= 0, not -1'],
      [[0, 0.5, 5, 5], 'y must be a whole number >= 0, not 0.5'],
    ];
    for (const [window, message] of cases) await assert.rejects(f.readWindow(...window), { name: 'RangeError', message });
    await assert.rejects(f.readWindow(0, 0, 1, 1, { overview: 0 }), { message: 'overview 0 does not exist: the file has 0' });
  });
});
