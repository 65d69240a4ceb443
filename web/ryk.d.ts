// TypeScript declarations of ryk.js, the .ryk reader for the browser and Node.

/** An error of the library, with its message ("Corrupt RYK: block CRC32 mismatch", "Failed to read file: ..."). */
export class RykError extends Error {
  constructor(message: string);
}

export interface OpenOptions {
  /** Decode workers; 0 decodes on the calling thread (the default where there are no Workers). */
  workers?: number;
  /** The fetch function to read with (default globalThis.fetch). */
  fetch?: typeof fetch;
}

export interface ReadOptions {
  /** Read overview `overview` (0 = the first) instead of the full grid. */
  overview?: number;
}

export interface Overview {
  width: number;
  height: number;
  /** The level's quantization step. */
  precision: number;
}

/** A .ryk file read over HTTP with range requests. */
export class RykFile {
  /** Reads the header and the index (two range requests, three for a WKT over 64 KiB). Throws RykError. */
  static open(url: string | URL, options?: OpenOptions): Promise<RykFile>;
  readonly url: string;
  /** Bytes of the file. */
  readonly size: number;
  readonly width: number;
  readonly height: number;
  /** The quantization step: every elevation is a multiple of it. */
  readonly precision: number;
  /** The NoData value stored in the file (possibly NaN), or null when it has none. */
  readonly nodata: number | null;
  /** GDAL's six geotransform coefficients. */
  readonly transform: [number, number, number, number, number, number];
  /** The coordinate reference system as WKT; empty when the file has none. */
  readonly crsWkt: string;
  /** 0 simple, 1 extended, 2 compact. */
  readonly contextModel: number;
  /** The reduced-resolution levels the file holds. */
  readonly overviews: Overview[];
  /** HTTP requests made and body bytes received so far. */
  readonly stats: { requests: number; bytes: number };
  /**
   * The window of width x height pixels at (x, y): elevations row-major, NaN for NoData and past the
   * grid's right or bottom edge. The window must start inside the grid (RangeError otherwise); a
   * damaged file or a failed read throws RykError.
   */
  readWindow(x: number, y: number, width: number, height: number, options?: ReadOptions): Promise<Float32Array>;
  /** Releases the decoders' copies of the file. */
  close(): void;
}

export interface ByteRange {
  offset: number;
  size: number;
}

/** Ranges sorted by offset, those that touch or overlap joined into one. */
export function mergeRanges(ranges: ByteRange[]): ByteRange[];

/** Elevations (NaN = NoData) as Terrarium RGBA pixels: R * 256 + G + B / 256 - 32768; NoData transparent. */
export function toTerrarium(elevations: ArrayLike<number>): Uint8ClampedArray;
export function fromTerrarium(r: number, g: number, b: number): number;
/** Elevations as terrain-RGB (Mapbox) RGBA pixels: -10000 + (R * 65536 + G * 256 + B) * 0.1; NoData transparent. */
export function toTerrainRgb(elevations: ArrayLike<number>): Uint8ClampedArray;
export function fromTerrainRgb(r: number, g: number, b: number): number;

export interface HillshadeOptions {
  /** Sun direction, degrees clockwise from north (default 315). */
  azimuth?: number;
  /** Sun height above the horizon in degrees (default 45). */
  altitude?: number;
  /** Ground size of a pixel [x, y] in the elevations' unit (default [1, 1]). */
  cellSize?: [number, number];
  /** Relief exaggeration (default 1). */
  zFactor?: number;
}

/** A grey hillshade of a width x height grid as RGBA pixels; NoData transparent. */
export function hillshade(
  elevations: ArrayLike<number>,
  width: number,
  height: number,
  options?: HillshadeOptions,
): Uint8ClampedArray;
