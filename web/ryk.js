// Reading .ryk files in the browser (and in Node): RykFile.open(url) reads the
// directory with range requests; readWindow fetches only the blocks of the
// superblocks a window meets, adjacent blocks in one request, and decodes
// them with the WebAssembly decoder in a pool of Web Workers (on the calling
// thread where there are no Workers).
import {
  FIRST_READ,
  headerBytesNeeded,
  levelsOf,
  parseHeader,
  placeTile,
  planWindow,
  taskBytes,
} from './directory.js';
import { RykError, WasmFile, compileWasm, loadWasm } from './decoder.js';

export { RykError } from './decoder.js';
export { toTerrarium, fromTerrarium, toTerrainRgb, fromTerrainRgb, hillshade } from './pixels.js';
export { mergeRanges, parseHeader, parseIndex, parseOverviews, planWindow } from './directory.js';

function readFailure(name, offset, size, reason) {
  return new RykError(`Failed to read file: ${name} (${size} bytes at offset ${offset})${reason ? `: ${reason}` : ''}`);
}

/** The total size in a Content-Range header ("bytes 0-99/1234", "bytes *\/1234"), or null. */
function totalOfContentRange(value) {
  const m = /\/\s*(\d+)\s*$/.exec(value ?? '');
  return m ? Number(m[1]) : null;
}

/**
 * Fetches bytes [offset, offset + size) of `url`. A server that ignores
 * Range and sends the whole file is served from that body.
 */
async function fetchRange(fetchImpl, url, offset, size) {
  if (size === 0) return new Uint8Array(0);
  let response;
  try {
    response = await fetchImpl(url, { headers: { Range: `bytes=${offset}-${offset + size - 1}` } });
  } catch (e) {
    throw readFailure(url, offset, size, e?.message ?? String(e));
  }
  if (response.status !== 206 && response.status !== 200) {
    throw readFailure(url, offset, size, `HTTP ${response.status}`);
  }
  const body = new Uint8Array(await response.arrayBuffer());
  const bytes = response.status === 200 ? body.subarray(offset, offset + size) : body;
  if (bytes.length !== size) throw readFailure(url, offset, size, 'the server sent a different length');
  return bytes;
}

// ---------------------------------------------------------------------------
// Where decoding runs

/** Decodes on the calling thread with one WebAssembly instance. */
class ThreadDecoder {
  constructor() {
    this.wasm = null;
    this.files = new Map();
  }

  async open(key, message) {
    this.wasm ??= await loadWasm();
    this.files.set(key, new WasmFile(this.wasm, message.name, message.size, message.ranges));
  }

  async decode(key, _open, region, blocks, place) {
    this.files.get(key).decode(region, blocks, place);
  }

  close(key) {
    this.files.get(key)?.close();
    this.files.delete(key);
  }
}

/** Decodes in `size` module Workers, each task on the least busy one. */
class WorkerPool {
  constructor(size) {
    const url = new URL('./decode-worker.js', import.meta.url);
    const compiled = compileWasm();
    this.workers = Array.from({ length: size }, () => {
      const worker = new Worker(url, { type: 'module' });
      // Every message waits for the module to reach the worker first.
      const ready = compiled.then((module) => worker.postMessage({ kind: 'init', module }));
      const entry = { worker, ready, busy: 0, files: new Set() };
      worker.onmessage = ({ data }) => this.#settle(data);
      worker.onerror = (event) => {
        // A worker that cannot start (its script or module failed) fails what it was given.
        event.preventDefault?.();
        for (const [id, p] of this.pending) {
          if (p.entry === entry) this.#settle({ id, error: `decode worker failed: ${event.message ?? 'unknown'}` });
        }
      };
      return entry;
    });
    this.pending = new Map();
    this.nextId = 1;
  }

  open(key, message) {
    const entry = this.workers[0];
    entry.files.add(key);
    return this.#send(entry, { kind: 'open', key, ...message });
  }

  decode(key, openMessage, region, blocks, place) {
    const entry = this.workers.reduce((a, b) => (b.busy < a.busy ? b : a));
    if (!entry.files.has(key)) {
      // The open and the decode are handled in the order sent.
      entry.files.add(key);
      this.#send(entry, { kind: 'open', key, ...openMessage }).catch(() => entry.files.delete(key));
    }
    return this.#send(entry, { kind: 'decode', key, region, blocks }).then((reply) => place(reply.pixels));
  }

  close(key) {
    for (const entry of this.workers) {
      if (entry.files.delete(key)) this.#send(entry, { kind: 'close', key }).catch(() => {});
    }
  }

  #send(entry, message) {
    const id = this.nextId++;
    entry.busy += 1;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, entry });
      entry.ready.then(
        () => entry.worker.postMessage({ id, ...message }),
        (e) => this.#settle({ id, error: e?.message ?? String(e) }),
      );
    });
  }

  #settle(data) {
    const p = this.pending.get(data.id);
    if (!p) return;
    this.pending.delete(data.id);
    p.entry.busy -= 1;
    if (data.error !== undefined) p.reject(new RykError(data.error));
    else p.resolve(data);
  }
}

function defaultWorkerCount() {
  const cores = globalThis.navigator?.hardwareConcurrency ?? 2;
  return Math.max(1, Math.min(4, cores));
}

// One decoder on the calling thread and one pool of workers serve every file
// of the page (files are told apart by key).
let nextFileKey = 1;
let threadDecoder = null;
let workerPool = null;

function decoderFor(workers) {
  if (workers === 0) return (threadDecoder ??= new ThreadDecoder());
  if (!workerPool || workerPool.workers.length !== workers) workerPool = new WorkerPool(workers);
  return workerPool;
}

// ---------------------------------------------------------------------------

/** A .ryk file read over HTTP with range requests. */
export class RykFile {
  /**
   * Opens `url`: reads the first 64 KiB (more for a longer WKT) and the
   * index, and checks them with the decoder. Options: `workers` (decode
   * workers; 0 decodes on the calling thread, the default where there are no
   * Workers), `fetch` (a fetch function, default globalThis.fetch). Throws
   * RykError with the library's message ("Invalid RYK magic signature",
   * "Corrupt RYK: header checksum mismatch", "Failed to read file: ...").
   */
  static async open(url, options = {}) {
    const fetchImpl = options.fetch ?? globalThis.fetch.bind(globalThis);
    const name = String(url);
    const workers = options.workers ?? (typeof Worker === 'undefined' ? 0 : defaultWorkerCount());
    const counter = { requests: 0, bytes: 0 };
    const countingFetch = async (...args) => {
      counter.requests += 1;
      return fetchImpl(...args);
    };

    // The first read also gives the file's size.
    let response;
    try {
      response = await countingFetch(name, { headers: { Range: `bytes=0-${FIRST_READ - 1}` } });
    } catch (e) {
      throw readFailure(name, 0, FIRST_READ, e?.message ?? String(e));
    }
    let size;
    let head;
    let whole = null;
    if (response.status === 206) {
      size = totalOfContentRange(response.headers.get('Content-Range'));
      head = new Uint8Array(await response.arrayBuffer());
      if (size === null) throw readFailure(name, 0, FIRST_READ, 'no file size in the Content-Range header');
    } else if (response.status === 200) {
      whole = new Uint8Array(await response.arrayBuffer());
      size = whole.length;
      head = whole.subarray(0, FIRST_READ);
    } else if (response.status === 416) {
      size = totalOfContentRange(response.headers.get('Content-Range')) ?? 0;
      head = new Uint8Array(0);
    } else {
      throw readFailure(name, 0, FIRST_READ, `HTTP ${response.status}`);
    }
    counter.bytes += head.length;
    const read = whole
      ? async (offset, n) => whole.subarray(offset, offset + n)
      : async (offset, n) => {
          const bytes = await fetchRange(countingFetch, name, offset, n);
          counter.bytes += bytes.length;
          return bytes;
        };

    const needed = headerBytesNeeded(head, size);
    if (needed > head.length) head = await read(0, needed);
    const header = parseHeader(head);
    // An index the header does not place inside the file is not fetched: the
    // decoder then refuses the file with the library's message.
    const ranges = [{ offset: 0, bytes: head }];
    let index = new Uint8Array(0);
    if (header && header.indexOffset > 0 && header.indexOffset < size) {
      index = await read(header.indexOffset, size - header.indexOffset);
      ranges.push({ offset: header.indexOffset, bytes: index });
    }

    const decoder = decoderFor(workers);
    const key = nextFileKey++;
    const openMessage = { name, size, ranges };
    try {
      await decoder.open(key, openMessage);
    } catch (e) {
      decoder.close(key);
      throw e;
    }
    return new RykFile({ name, size, header, index, decoder, key, openMessage, read, counter });
  }

  constructor({ name, size, header, index, decoder, key, openMessage, read, counter }) {
    this.url = name;
    /** Bytes of the file. */
    this.size = size;
    this.width = header.width;
    this.height = header.height;
    this.precision = header.precision;
    /** The NoData value stored in the file (a number, possibly NaN), or null. */
    this.nodata = header.nodata;
    /** GDAL's six geotransform coefficients. */
    this.transform = header.transform;
    this.crsWkt = header.crsWkt;
    /** 0 simple, 1 extended, 2 compact. */
    this.contextModel = header.contextModel;
    this.levels = levelsOf(header, index);
    /** The reduced-resolution levels the file holds: [{width, height}]. */
    this.overviews = this.levels.slice(1).map((l) => ({ width: l.width, height: l.height, precision: l.precision }));
    /** HTTP requests made and body bytes received so far. */
    this.stats = counter;
    this._decoder = decoder;
    this._key = key;
    this._openMessage = openMessage;
    this._read = read;
  }

  /**
   * The window (x, y, width, height) of the grid (or of overview
   * `options.overview`, 0 being the first overview): a Float32Array of
   * width x height elevations, row-major, NaN for NoData and for pixels past
   * the grid's right or bottom edge. The window must start inside the grid.
   * Throws RangeError for a bad window, RykError for a damaged file or a
   * failed read.
   */
  async readWindow(x, y, width, height, options = {}) {
    const level = this.#level(options.overview);
    for (const [label, v] of [['x', x], ['y', y], ['width', width], ['height', height]]) {
      if (!Number.isInteger(v) || v < 0) throw new RangeError(`${label} must be a whole number >= 0, not ${v}`);
    }
    if (width === 0 || height === 0) throw new RangeError('the window must hold at least one pixel');
    if (x >= level.width || y >= level.height) {
      throw new RangeError(`region (${x}, ${y}, ${width}, ${height}) lies outside the ${level.width} x ${level.height} grid`);
    }
    if (x + width > 2147483647 || y + height > 2147483647) {
      throw new RangeError('region must end at or before pixel 2147483647 (x + width, y + height)');
    }
    const plan = planWindow(level, x, y, width, height, this.size);
    const fetched = await Promise.all(
      plan.ranges.map(async (r) => ({ ...r, bytes: await this._read(r.offset, r.size) })),
    );
    // The tasks cover the window's pixels inside the grid; those past its
    // right or bottom edge are NaN.
    const out = new Float32Array(width * height);
    if (x + width > level.width || y + height > level.height) out.fill(NaN);
    await Promise.all(
      plan.tasks.map(async (task) => {
        const region = { level: this.levels.indexOf(level) - 1, x: task.x, y: task.y, width: task.width,
          height: task.height };
        // The decoder hands the task's pixels over to be copied into the window.
        await this._decoder.decode(this._key, this._openMessage, region, taskBytes(level, task, fetched),
          (pixels) => placeTile(out, width, x, y, task, pixels));
      }),
    );
    return out;
  }

  /** Releases the decoders' copies of the file. */
  close() {
    this._decoder.close(this._key);
  }

  #level(overview) {
    if (overview === undefined || overview === null) return this.levels[0];
    if (!Number.isInteger(overview) || overview < 0 || overview >= this.overviews.length) {
      throw new RangeError(`overview ${overview} does not exist: the file has ${this.overviews.length}`);
    }
    return this.levels[overview + 1];
  }
}
