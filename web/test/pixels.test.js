// Terrarium and terrain-RGB packing, and the hillshade.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { fromTerrainRgb, fromTerrarium, hillshade, toTerrainRgb, toTerrarium } from '../pixels.js';

const rgba = (pixels, i) => Array.from(pixels.subarray(4 * i, 4 * i + 4));

describe('Terrarium', () => {
  const cases = [
    // [elevation, R, G, B]
    [0, 128, 0, 0],
    [-32768, 0, 0, 0],
    [8848.5, 162, 144, 128],
    [-0.25, 127, 255, 192],
    [1.2, 128, 1, 51], // 0.2 * 256 = 51.2, rounded down
    [1e6, 255, 255, 255], // cut at the top
    [-1e6, 0, 0, 0], // and at the bottom
  ];
  for (const [h, r, g, b] of cases) {
    it(`packs ${h}`, () => assert.deepEqual(rgba(toTerrarium([h]), 0), [r, g, b, 255]));
  }
  it('gives back every packed elevation within 1/256', () => {
    const heights = Float32Array.of(-412.37, 0.001, 123.456, 4807.81, 32767.9);
    const px = toTerrarium(heights);
    heights.forEach((h, i) => {
      const back = fromTerrarium(px[4 * i], px[4 * i + 1], px[4 * i + 2]);
      assert.ok(h - back >= 0 && h - back < 1 / 256, `${h} -> ${back}`);
    });
  });
  it('makes NoData transparent', () => assert.deepEqual(rgba(toTerrarium([NaN, 1]), 0), [0, 0, 0, 0]));
});

describe('terrain-RGB', () => {
  const cases = [
    [-10000, 0, 0, 0],
    [0, 1, 134, 160], // 100000 = 0x0186A0
    [8848.46, 2, 224, 69], // 188485 = 0x02E045, rounded from 188484.6
    [-20000, 0, 0, 0],
    [2e6, 255, 255, 255],
  ];
  for (const [h, r, g, b] of cases) {
    it(`packs ${h}`, () => assert.deepEqual(rgba(toTerrainRgb([h]), 0), [r, g, b, 255]));
  }
  it('gives back every packed elevation within 0.05', () => {
    const heights = [-412.37, 0.04, 123.456, 4807.81];
    const px = toTerrainRgb(heights);
    heights.forEach((h, i) => {
      const back = fromTerrainRgb(px[4 * i], px[4 * i + 1], px[4 * i + 2]);
      assert.ok(Math.abs(h - back) <= 0.05 + 1e-9, `${h} -> ${back}`);
    });
  });
  it('makes NoData transparent', () => assert.deepEqual(rgba(toTerrainRgb([NaN]), 0), [0, 0, 0, 0]));
});

describe('hillshade', () => {
  const plane = (w, h, f) => Float32Array.from({ length: w * h }, (_, i) => f(i % w, Math.floor(i / w)));

  it('shades flat ground by the sun altitude alone', () => {
    const px = hillshade(plane(4, 3, () => 100), 4, 3, { altitude: 30 });
    for (let i = 0; i < 12; ++i) assert.deepEqual(rgba(px, i), [128, 128, 128, 255]); // 255 * sin 30°
  });

  it('lights a slope facing the sun and darkens one facing away', () => {
    // Rows run south; ground rising to the west faces east, rising to the east faces west.
    const facingEast = hillshade(plane(5, 5, (x) => -x), 5, 5, { azimuth: 90, altitude: 45 });
    const facingWest = hillshade(plane(5, 5, (x) => x), 5, 5, { azimuth: 90, altitude: 45 });
    assert.equal(facingEast[4 * 12], 255); // 45° slope, sun at 45° in front: full light
    assert.equal(facingWest[4 * 12], 0); // in its own shadow
  });

  it('uses the ground size of a pixel', () => {
    const steep = hillshade(plane(3, 3, (x) => x), 3, 3, { azimuth: 270, cellSize: [1, 1] })[4 * 4];
    const gentle = hillshade(plane(3, 3, (x) => x), 3, 3, { azimuth: 270, cellSize: [100, 100] })[4 * 4];
    assert.ok(gentle < steep, `${gentle} < ${steep}`);
  });

  it('leaves NoData transparent and shades its neighbours as if it were level with them', () => {
    const z = plane(3, 3, () => 5);
    z[4] = NaN;
    const px = hillshade(z, 3, 3);
    assert.deepEqual(rgba(px, 4), [0, 0, 0, 0]);
    assert.deepEqual(rgba(px, 0), rgba(hillshade(plane(3, 3, () => 5), 3, 3), 0));
  });
});
