// Elevations to the pixels web maps read: Terrarium and terrain-RGB (Mapbox)
// encodings, and a grey hillshade. Inputs are Float32Array (or any array of
// numbers) grids, row-major; NaN is NoData and becomes a transparent pixel.
// Outputs are RGBA Uint8ClampedArray, ready for an ImageData.

/**
 * Terrarium: elevation = R * 256 + G + B / 256 - 32768. Heights are offset by
 * 32768 and cut to [0, 65536 - 1/256], so elevations from -32768 m to about
 * 32767.996 m are held in steps of 1/256 m (rounded down, as the format's
 * tiles are).
 */
export function toTerrarium(elevations) {
  const out = new Uint8ClampedArray(elevations.length * 4);
  for (let i = 0; i < elevations.length; ++i) {
    const h = elevations[i];
    if (Number.isNaN(h)) continue; // transparent
    const v = Math.min(Math.max(Math.floor((h + 32768) * 256), 0), 256 * 65536 - 1);
    out[4 * i] = v >> 16;
    out[4 * i + 1] = (v >> 8) & 0xff;
    out[4 * i + 2] = v & 0xff;
    out[4 * i + 3] = 255;
  }
  return out;
}

/** The elevation of a Terrarium pixel. */
export function fromTerrarium(r, g, b) {
  return r * 256 + g + b / 256 - 32768;
}

/**
 * Terrain-RGB (Mapbox): elevation = -10000 + (R * 65536 + G * 256 + B) * 0.1.
 * Heights are rounded to the nearest 0.1 m and cut to [-10000, 1667721.5] m.
 */
export function toTerrainRgb(elevations) {
  const out = new Uint8ClampedArray(elevations.length * 4);
  for (let i = 0; i < elevations.length; ++i) {
    const h = elevations[i];
    if (Number.isNaN(h)) continue;
    const v = Math.min(Math.max(Math.round((h + 10000) * 10), 0), 0xffffff);
    out[4 * i] = v >> 16;
    out[4 * i + 1] = (v >> 8) & 0xff;
    out[4 * i + 2] = v & 0xff;
    out[4 * i + 3] = 255;
  }
  return out;
}

/** The elevation of a terrain-RGB pixel. */
export function fromTerrainRgb(r, g, b) {
  return -10000 + (r * 65536 + g * 256 + b) * 0.1;
}

/**
 * A grey hillshade of a width x height grid: the cosine of the angle between
 * the surface normal (Horn's slopes over the 3 x 3 neighbours, the grid's
 * edges repeated, NoData neighbours replaced by the centre) and the sun at
 * `azimuth` degrees clockwise from north and `altitude` degrees above the
 * horizon. `cellSize` is the pixel's ground size [x, y] in the elevations'
 * unit; `zFactor` exaggerates the relief.
 */
export function hillshade(elevations, width, height, options = {}) {
  const { azimuth = 315, altitude = 45, cellSize = [1, 1], zFactor = 1 } = options;
  const out = new Uint8ClampedArray(width * height * 4);
  const zenith = ((90 - altitude) * Math.PI) / 180;
  // Azimuth turned from compass degrees to the mathematical angle.
  const sun = ((360 - azimuth + 90) * Math.PI) / 180;
  const cosZ = Math.cos(zenith);
  const sinZ = Math.sin(zenith);
  const dx = 8 * Math.abs(cellSize[0]);
  const dy = 8 * Math.abs(cellSize[1]);
  for (let r = 0; r < height; ++r) {
    const up = r > 0 ? r - 1 : r;
    const down = r < height - 1 ? r + 1 : r;
    for (let c = 0; c < width; ++c) {
      const centre = elevations[r * width + c];
      if (Number.isNaN(centre)) continue;
      const left = c > 0 ? c - 1 : c;
      const right = c < width - 1 ? c + 1 : c;
      const z = (rr, cc) => {
        const v = elevations[rr * width + cc];
        return Number.isNaN(v) ? centre : v;
      };
      const a = z(up, left), b = z(up, c), cc = z(up, right);
      const d = z(r, left), f = z(r, right);
      const g = z(down, left), h = z(down, c), i = z(down, right);
      const dzdx = (zFactor * (cc + 2 * f + i - (a + 2 * d + g))) / dx;
      const dzdy = (zFactor * (g + 2 * h + i - (a + 2 * b + cc))) / dy;
      const slope = Math.atan(Math.hypot(dzdx, dzdy));
      const aspect = Math.atan2(dzdy, -dzdx);
      const shade = cosZ * Math.cos(slope) + sinZ * Math.sin(slope) * Math.cos(sun - aspect);
      const v = Math.round(255 * Math.max(0, shade));
      const o = 4 * (r * width + c);
      out[o] = out[o + 1] = out[o + 2] = v;
      out[o + 3] = 255;
    }
  }
  return out;
}
