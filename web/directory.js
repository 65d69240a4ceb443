// The directory of a .ryk file as JavaScript sees it (header fields and block
// index), and the planning of a window read: which superblocks it meets,
// which blocks they hold, which byte ranges to fetch, and how the decoded
// pieces are assembled. Nothing here decodes or fetches; the WebAssembly
// decoder validates the directory and reports a damaged one with the
// library's messages, so these functions only read what it has accepted (or
// find out what to fetch before it can).

/** Bytes read first: the header with a WKT of up to about 64 KiB. */
export const FIRST_READ = 64 * 1024;
/** Pixels on a side of a superblock. */
export const SUPERBLOCK = 512;
const WKT_LENGTH_OFFSET = 55;
const LONGEST_HEADER_TAIL = 85 + 8 + 4; // after the WKT: fields, NoData value, checksum
const INDEX_ENTRY_BYTES = 36;

function view(bytes) {
  return new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
}

/**
 * The bytes from offset 0 that hold the whole header (and checksum) of a file
 * of `fileSize` bytes whose first bytes are `head`: the first read, or longer
 * when its WKT is longer.
 */
export function headerBytesNeeded(head, fileSize) {
  const first = Math.min(fileSize, FIRST_READ);
  if (head.length < WKT_LENGTH_OFFSET + 4) return first;
  const wktLength = view(head).getUint32(WKT_LENGTH_OFFSET, true);
  return Math.max(first, Math.min(fileSize, LONGEST_HEADER_TAIL + wktLength));
}

/**
 * The header fields of `bytes` (the file's first bytes), or null where they
 * end before the header does. Nothing is validated.
 */
export function parseHeader(bytes) {
  if (bytes.length < WKT_LENGTH_OFFSET + 4) return null;
  const d = view(bytes);
  const flags = d.getUint16(4, true);
  const transform = [];
  for (let i = 0; i < 6; ++i) transform.push(d.getFloat64(7 + 8 * i, true));
  const L = d.getUint32(WKT_LENGTH_OFFSET, true);
  const hasNodata = (flags & 0x2) !== 0;
  const end = 85 + L + (hasNodata ? 8 : 0);
  if (bytes.length < end) return null;
  const at = 59 + L;
  const contextModel = d.getUint16(at + 16, true);
  return {
    flags,
    pipelineId: d.getUint8(6),
    transform,
    crsWkt: new TextDecoder('utf-8').decode(bytes.subarray(59, 59 + L)),
    width: d.getUint32(at, true),
    height: d.getUint32(at + 4, true),
    precision: d.getFloat64(at + 8, true),
    contextModel,
    // Past 2^53 no file of ours reaches; such an offset lies outside the file.
    indexOffset: Number(d.getBigUint64(at + 18, true)),
    nodata: hasNodata ? d.getFloat64(at + 26, true) : null,
    headerBytes: end + (contextModel === 2 ? 4 : 0),
  };
}

/** The entries of an index (its count, then 36 bytes each), as the decoder has accepted it. */
export function parseIndex(bytes) {
  const d = view(bytes);
  const count = bytes.length >= 4 ? d.getUint32(0, true) : 0;
  const n = Math.min(count, Math.floor(Math.max(0, bytes.length - 4) / INDEX_ENTRY_BYTES));
  const entries = new Array(n);
  for (let i = 0; i < n; ++i) {
    const o = 4 + INDEX_ENTRY_BYTES * i;
    entries[i] = {
      x: d.getUint32(o, true),
      y: d.getUint32(o + 4, true),
      width: d.getUint32(o + 8, true),
      height: d.getUint32(o + 12, true),
      offset: Number(d.getBigUint64(o + 16, true)),
      size: Number(d.getBigUint64(o + 24, true)),
      crc32: d.getUint32(o + 32, true),
    };
  }
  return entries;
}

/**
 * The overview levels listed in the directory extension that may follow an
 * index of `count` entries (docs/cloud-layout.md): [{width, height,
 * precision, entries}], finest first; [] for a file without. Its checksum is
 * the decoder's to check; this reads what the decoder accepts.
 */
export function parseOverviews(bytes, count) {
  const start = 4 + INDEX_ENTRY_BYTES * count;
  if (bytes.length < start + 16) return [];
  const d = view(bytes);
  const magic = String.fromCharCode(bytes[start], bytes[start + 1], bytes[start + 2], bytes[start + 3]);
  if (magic !== 'RYKX' || d.getUint16(start + 4, true) !== 1) return [];
  const end = bytes.length - 4;
  const sections = d.getUint32(start + 8, true);
  let at = start + 12;
  for (let i = 0; i < sections && at + 12 <= end; ++i) {
    const tag = String.fromCharCode(bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]);
    const length = Number(d.getBigUint64(at + 4, true));
    const body = at + 12;
    at = body + length;
    if (tag !== 'OVRV' || at > end) continue;
    const levels = [];
    let p = body + 4;
    for (let l = 0, n = d.getUint32(body, true); l < n && p + 20 <= at; ++l) {
      const width = d.getUint32(p, true);
      const height = d.getUint32(p + 4, true);
      const precision = d.getFloat64(p + 8, true);
      const entries = Math.min(d.getUint32(p + 16, true), Math.floor((at - p - 20) / INDEX_ENTRY_BYTES));
      levels.push({ width, height, precision, entries: parseIndex(indexBytes(bytes, p + 16, entries)) });
      p += 20 + INDEX_ENTRY_BYTES * entries;
    }
    return levels;
  }
  return [];
}

// `count` index entries at `at` (where their count lies) as an index of their own.
function indexBytes(bytes, at, count) {
  const out = new Uint8Array(4 + INDEX_ENTRY_BYTES * count);
  out.set(bytes.subarray(at, at + 4 + INDEX_ENTRY_BYTES * count));
  new DataView(out.buffer).setUint32(0, count, true);
  return out;
}

/**
 * A file's directory: its header and its levels, each a grid of superblocks
 * with its blocks. Level 0 is the full resolution; overviews, when files hold
 * them, are further levels read by the same code.
 */
export function parseDirectory(head, index) {
  const header = parseHeader(head);
  if (header === null) throw new Error('the header is incomplete');
  return { header, levels: levelsOf(header, index) };
}

/** The levels of a file: the full grid (level 0), then its overviews, finest first. */
export function levelsOf(header, index) {
  const entries = parseIndex(index);
  return [
    { ...makeLevel(header.width, header.height, entries), precision: header.precision },
    ...parseOverviews(index, entries.length).map((o) => ({ ...makeLevel(o.width, o.height, o.entries),
      precision: o.precision })),
  ];
}

/** A level: a grid of `width` x `height` pixels and the blocks of its superblocks. */
export function makeLevel(width, height, entries) {
  // Each entry belongs to the superblock that holds its top-left pixel;
  // entries outside the grid belong to none and are never fetched.
  const columns = Math.ceil(width / SUPERBLOCK);
  const bySuperblock = new Map();
  entries.forEach((e, i) => {
    if (e.x >= width || e.y >= height) return;
    const key = Math.floor(e.y / SUPERBLOCK) * columns + Math.floor(e.x / SUPERBLOCK);
    const list = bySuperblock.get(key);
    if (list) list.push(i);
    else bySuperblock.set(key, [i]);
  });
  return { width, height, entries, columns, bySuperblock };
}

/**
 * Ranges sorted by offset, those that touch or overlap joined into one:
 * [{offset, size}]. Empty ranges are dropped.
 */
export function mergeRanges(ranges) {
  const sorted = ranges.filter((r) => r.size > 0).sort((a, b) => a.offset - b.offset || a.size - b.size);
  const merged = [];
  for (const r of sorted) {
    const last = merged[merged.length - 1];
    if (last && r.offset <= last.offset + last.size) {
      last.size = Math.max(last.size, r.offset + r.size - last.offset);
    } else {
      merged.push({ offset: r.offset, size: r.size });
    }
  }
  return merged;
}

/**
 * What reading the window (x, y, width, height) of `level` takes, in a file
 * of `fileSize` bytes: one task per superblock it meets (the part of the
 * window inside that superblock, in grid coordinates, and the indices of the
 * superblock's blocks), and the merged byte ranges of those blocks. A block
 * whose bytes would lie outside the file is not fetched: the decoder refuses
 * it with the library's message. The window must start inside the grid.
 */
export function planWindow(level, x, y, width, height, fileSize) {
  const right = Math.min(x + width, level.width);
  const bottom = Math.min(y + height, level.height);
  const tasks = [];
  const wanted = [];
  for (let sy = Math.floor(y / SUPERBLOCK) * SUPERBLOCK; sy < bottom; sy += SUPERBLOCK) {
    for (let sx = Math.floor(x / SUPERBLOCK) * SUPERBLOCK; sx < right; sx += SUPERBLOCK) {
      const key = (sy / SUPERBLOCK) * level.columns + sx / SUPERBLOCK;
      const blocks = level.bySuperblock.get(key) ?? [];
      const x0 = Math.max(x, sx);
      const y0 = Math.max(y, sy);
      tasks.push({
        x: x0,
        y: y0,
        width: Math.min(right, sx + SUPERBLOCK) - x0,
        height: Math.min(bottom, sy + SUPERBLOCK) - y0,
        blocks,
      });
      for (const i of blocks) {
        const e = level.entries[i];
        if (e.offset <= fileSize && e.size <= fileSize - e.offset) wanted.push({ offset: e.offset, size: e.size });
      }
    }
  }
  return { tasks, ranges: mergeRanges(wanted) };
}

/**
 * The fetched bytes of a task's blocks: [{offset, bytes}], each a copy (so it
 * can go to a worker without the rest of its fetched range). `fetched` holds
 * the merged ranges and their bytes: [{offset, size, bytes}], sorted.
 */
export function taskBytes(level, task, fetched) {
  const out = [];
  for (const i of task.blocks) {
    const e = level.entries[i];
    if (e.size === 0) continue;
    // The last merged range starting at or before the block holds it.
    let lo = 0;
    let hi = fetched.length - 1;
    let found = -1;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      if (fetched[mid].offset <= e.offset) {
        found = mid;
        lo = mid + 1;
      } else {
        hi = mid - 1;
      }
    }
    if (found < 0) continue;
    const r = fetched[found];
    if (e.offset + e.size > r.offset + r.size) continue;
    out.push({ offset: e.offset, bytes: r.bytes.slice(e.offset - r.offset, e.offset - r.offset + e.size) });
  }
  return out;
}

/**
 * Copies a task's decoded pixels (task.width x task.height, row-major) into
 * the window `out` of `outWidth` columns whose top-left pixel is (x, y).
 */
export function placeTile(out, outWidth, x, y, task, pixels) {
  for (let r = 0; r < task.height; ++r) {
    const from = r * task.width;
    out.set(pixels.subarray(from, from + task.width), (task.y - y + r) * outWidth + (task.x - x));
  }
}
