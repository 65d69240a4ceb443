// Directory parsing, range merging and window planning against files the
// library wrote (web/test/data, made by make_fixtures.py).
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { describe, it } from 'node:test';

import {
  headerBytesNeeded,
  makeLevel,
  mergeRanges,
  parseDirectory,
  parseHeader,
  placeTile,
  planWindow,
  taskBytes,
} from '../directory.js';

const data = new URL('./data/', import.meta.url);
const expected = JSON.parse(readFileSync(new URL('expected.json', data)));
const load = (name) => new Uint8Array(readFileSync(new URL(name, data)));

function directoryOf(bytes) {
  const header = parseHeader(bytes);
  return parseDirectory(bytes.subarray(0, 65536), bytes.subarray(header.indexOffset));
}

describe('parseDirectory', () => {
  for (const name of Object.keys(expected)) {
    it(`reads the header and index of ${name}`, () => {
      const bytes = load(name);
      const want = expected[name];
      const { header, levels } = directoryOf(bytes);
      assert.equal(header.width, want.width);
      assert.equal(header.height, want.height);
      assert.equal(header.precision, want.precision);
      assert.equal(header.nodata, want.nodata);
      assert.equal(header.crsWkt, want.wkt);
      assert.equal(levels.length, 1);
      const level = levels[0];
      // The blocks tile the grid: their pixels add up to the grid's, and the
      // last block ends where the index starts.
      const pixels = level.entries.reduce((n, e) => n + e.width * e.height, 0);
      assert.equal(pixels, want.width * want.height);
      const last = level.entries[level.entries.length - 1];
      assert.equal(last.offset + last.size, header.indexOffset);
      // After the index, the file ends or the directory extension ("RYKX") follows.
      const end = header.indexOffset + 4 + 36 * level.entries.length;
      assert.ok(end === bytes.length || String.fromCharCode(...bytes.subarray(end, end + 4)) === 'RYKX');
    });
  }

  it('reads the transform, the NoData value and the checksum length of the compact fixture', () => {
    const header = parseHeader(load('compact_nodata.ryk'));
    assert.deepEqual(header.transform, [500000, 2, 0, 4100000, 0, -2]);
    assert.equal(header.contextModel, 2);
    assert.equal(header.headerBytes, 93 + header.crsWkt.length + 4);
    const simple = parseHeader(load('simple.ryk'));
    assert.equal(simple.contextModel, 0);
    assert.equal(simple.nodata, null);
    assert.equal(simple.headerBytes, 85);
  });

  it('gives no header for bytes that end before it does', () => {
    const bytes = load('compact_nodata.ryk');
    for (const n of [0, 10, 58, 59, 100]) assert.equal(parseHeader(bytes.subarray(0, n)), null, `${n} bytes`);
  });
});

describe('headerBytesNeeded', () => {
  // A header whose WKT length field says L: the first read, or the whole header.
  const withWkt = (L) => {
    const b = new Uint8Array(64);
    new DataView(b.buffer).setUint32(55, L, true);
    return b;
  };
  const cases = [
    // [WKT length, file size, bytes needed]
    [10, 1_000_000, 65536],
    [65536, 1_000_000, 65536 + 97],
    [200_000, 1_000_000, 200_097],
    [200_000, 100_000, 100_000], // never past the file's end
    [10, 500, 500],
  ];
  for (const [L, size, needed] of cases) {
    it(`WKT of ${L} bytes in a file of ${size}`, () => assert.equal(headerBytesNeeded(withWkt(L), size), needed));
  }
});

describe('mergeRanges', () => {
  const cases = [
    ['nothing', [], []],
    ['touching ranges join', [{ offset: 10, size: 5 }, { offset: 15, size: 5 }], [{ offset: 10, size: 10 }]],
    ['a gap keeps them apart', [{ offset: 10, size: 5 }, { offset: 16, size: 5 }], [{ offset: 10, size: 5 }, { offset: 16, size: 5 }]],
    ['unsorted and overlapping', [{ offset: 30, size: 10 }, { offset: 0, size: 12 }, { offset: 5, size: 3 }, { offset: 12, size: 18 }], [{ offset: 0, size: 40 }]],
    ['duplicates and empty ranges', [{ offset: 4, size: 4 }, { offset: 4, size: 4 }, { offset: 100, size: 0 }], [{ offset: 4, size: 4 }]],
  ];
  for (const [label, input, output] of cases) it(label, () => assert.deepEqual(mergeRanges(input), output));
});

describe('planWindow', () => {
  const bytes = load('compact_nodata.ryk');
  const level = directoryOf(bytes).levels[0]; // 600 x 530: superblocks of 512/88 columns, 512/18 rows

  const cases = [
    // [window, tasks as [x, y, width, height, block count]]
    [[0, 0, 600, 530], [[0, 0, 512, 512, 1], [512, 0, 88, 512, 1], [0, 512, 512, 18, 1], [512, 512, 88, 18, 1]]],
    [[500, 0, 200, 100], [[500, 0, 12, 100, 1], [512, 0, 88, 100, 1]]],
    [[10, 10, 5, 5], [[10, 10, 5, 5, 1]]],
    [[599, 529, 50, 50], [[599, 529, 1, 1, 1]]],
  ];
  for (const [window, want] of cases) {
    it(`cuts ${window.join(', ')} into the superblocks it meets`, () => {
      const plan = planWindow(level, ...window, bytes.length);
      assert.deepEqual(plan.tasks.map((t) => [t.x, t.y, t.width, t.height, t.blocks.length]), want);
    });
  }

  it('fetches the blocks of the superblocks met, adjacent ones in one range', () => {
    const [a, b, c, d] = level.entries;
    // Superblocks 0 and 1 are adjacent in the file: one range.
    assert.deepEqual(planWindow(level, 500, 0, 20, 20, bytes.length).ranges, [{ offset: a.offset, size: a.size + b.size }]);
    // Superblocks 0 and 2 are not: two ranges.
    assert.deepEqual(planWindow(level, 0, 500, 20, 20, bytes.length).ranges, [
      { offset: a.offset, size: a.size },
      { offset: c.offset, size: c.size },
    ]);
    // The whole grid: one range from the first block to the index.
    assert.deepEqual(planWindow(level, 0, 0, 600, 530, bytes.length).ranges, [
      { offset: a.offset, size: d.offset + d.size - a.offset },
    ]);
  });

  it('leaves out blocks that the index places outside the file', () => {
    const entries = level.entries.map((e) => ({ ...e }));
    entries[1].size = bytes.length; // reaches past the end
    const plan = planWindow(makeLevel(600, 530, entries), 500, 0, 20, 20, bytes.length);
    assert.deepEqual(plan.ranges, [{ offset: entries[0].offset, size: entries[0].size }]);
    assert.equal(plan.tasks[1].blocks.length, 1); // still the decoder's to refuse
  });

  it('puts entries outside the grid in no superblock', () => {
    const entries = [{ x: 0, y: 0, width: 10, height: 10, offset: 0, size: 1 }, { x: 10, y: 0, width: 1, height: 1, offset: 1, size: 1 }];
    const plan = planWindow(makeLevel(10, 10, entries), 0, 0, 10, 10, 100);
    assert.deepEqual(plan.tasks[0].blocks, [0]);
  });

  it('hands each task the bytes of its blocks, cut from the merged ranges', () => {
    const plan = planWindow(level, 0, 0, 600, 530, bytes.length);
    const fetched = plan.ranges.map((r) => ({ ...r, bytes: bytes.subarray(r.offset, r.offset + r.size) }));
    plan.tasks.forEach((task, i) => {
      const [got] = taskBytes(level, task, fetched);
      const e = level.entries[i];
      assert.equal(got.offset, e.offset);
      assert.deepEqual(got.bytes, bytes.subarray(e.offset, e.offset + e.size));
      assert.equal(got.bytes.buffer.byteLength, e.size); // a copy, not a view of the whole range
    });
  });
});

describe('placeTile', () => {
  it('copies the rows of a piece into its place in the window', () => {
    const out = new Float32Array(4 * 3).fill(NaN);
    placeTile(out, 4, 10, 20, { x: 11, y: 21, width: 2, height: 2 }, Float32Array.of(1, 2, 3, 4));
    assert.deepEqual(Array.from(out), [NaN, NaN, NaN, NaN, NaN, 1, 2, NaN, NaN, 3, 4, NaN]);
  });
});
