// The WebAssembly decoder (ryk-wasm.wasm, built by tools/build-web.sh) behind
// a small JavaScript class. Used by the decode workers and, where there are
// no workers, on the main thread. It only receives bytes: fetching is the
// caller's.

import createRykWasm from './ryk-wasm.js';

/** An error of the library, with its message ("Corrupt RYK: block CRC32 mismatch", ...). */
export class RykError extends Error {
  constructor(message) {
    super(message);
    this.name = 'RykError';
  }
}

const inNode = typeof process === 'object' && !!process.versions?.node && typeof window === 'undefined';

/**
 * The compiled WebAssembly module. Compiled once by the page and handed to
 * each worker: a worker of a headless browser with virtual time fetches
 * nothing, and one compilation serves them all.
 */
export async function compileWasm() {
  const wasmUrl = new URL('./ryk-wasm.wasm', import.meta.url);
  if (inNode) {
    const { readFile } = await import('node:fs/promises');
    return WebAssembly.compile(await readFile(wasmUrl));
  }
  const response = await fetch(wasmUrl);
  if (!response.ok) throw new RykError(`Failed to load ${wasmUrl}: HTTP ${response.status}`);
  // Compiled while it downloads where the server says what it is; browsers
  // then also keep the optimised code with the cached file, so that a page
  // opened again decodes at full speed from its first window.
  if (typeof WebAssembly.compileStreaming === 'function' &&
      (response.headers.get('Content-Type') ?? '').startsWith('application/wasm')) {
    return WebAssembly.compileStreaming(response);
  }
  return WebAssembly.compile(await response.arrayBuffer());
}

/** An instance of the WebAssembly module (one per thread that decodes). */
export async function loadWasm(module) {
  const compiled = module ?? (await compileWasm());
  // Instantiated here rather than by the glue, which finds neither a page nor
  // a classic worker in a module worker, and whose Node code is no ES module.
  let failed;
  const failure = new Promise((_, reject) => {
    failed = reject;
  });
  const instance = createRykWasm({
    instantiateWasm(imports, done) {
      WebAssembly.instantiate(compiled, imports).then((i) => done(i, compiled), failed);
      return {};
    },
  });
  return Promise.race([instance, failure]);
}

/**
 * One open file in one WebAssembly instance. `ranges` are the directory's
 * bytes: [{offset, bytes}], the file's first bytes and its index. Throws
 * RykError with the reader's message when the file does not open.
 */
export class WasmFile {
  constructor(wasm, name, fileSize, ranges) {
    this.wasm = wasm;
    const nameBytes = wasm.lengthBytesUTF8(name) + 1;
    const namePtr = wasm._malloc(nameBytes);
    wasm.stringToUTF8(name, namePtr, nameBytes);
    this.handle = wasm._ryk_file_create(fileSize, namePtr);
    wasm._free(namePtr);
    if (!this.handle) throw new RykError(`not a file size: ${fileSize}`);
    try {
      this.#addRanges(ranges);
      this.#check(wasm._ryk_file_open(this.handle));
    } catch (e) {
      this.close();
      throw e;
    } finally {
      if (this.handle) wasm._ryk_file_clear_ranges(this.handle);
    }
  }

  /**
   * Decodes the region {x, y, width, height} (inside one superblock, or any
   * region whose superblocks' blocks are all in `blocks`) from the blocks'
   * bytes [{offset, bytes}]: a Float32Array of width x height elevations, NaN
   * for NoData. With `place`, that array is instead handed to place(pixels)
   * as a view of the WebAssembly memory, valid during the call only, and
   * decode returns nothing: a caller on the same thread copies the pixels
   * once, to where they go. Throws RykError with the decoder's message.
   */
  decode(region, blocks, place) {
    const wasm = this.wasm;
    const n = region.width * region.height;
    let out = 0;
    try {
      this.#addRanges(blocks);
      out = wasm._malloc(n * 4);
      if (!out) throw new RykError(`out of memory for a window of ${region.width} x ${region.height} pixels`);
      const level = region.level ?? -1;  // -1: the full grid; k: overview k
      this.#check(wasm._ryk_file_decode(this.handle, level, region.x, region.y, region.width, region.height, out));
      // The heap may have grown (and moved) during the decode: view it afresh.
      const pixels = new Float32Array(wasm.HEAPU8.buffer, out, n);
      if (!place) return pixels.slice();
      place(pixels);
      return undefined;
    } finally {
      if (out) wasm._free(out);
      wasm._ryk_file_clear_ranges(this.handle);
    }
  }

  close() {
    if (this.handle) this.wasm._ryk_file_destroy(this.handle);
    this.handle = 0;
  }

  #addRanges(ranges) {
    const wasm = this.wasm;
    for (const { offset, bytes } of ranges) {
      const ptr = wasm._malloc(Math.max(1, bytes.length));
      if (!ptr) throw new RykError(`out of memory for ${bytes.length} bytes`);
      try {
        wasm.HEAPU8.set(bytes, ptr);
        this.#check(wasm._ryk_file_add_range(this.handle, offset, ptr, bytes.length));
      } finally {
        wasm._free(ptr);
      }
    }
  }

  #check(status) {
    if (status !== 0) throw new RykError(this.wasm.UTF8ToString(this.wasm._ryk_file_error(this.handle)));
  }
}
