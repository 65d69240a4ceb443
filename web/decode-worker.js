// A decode worker: one WebAssembly instance, the files opened in it by key,
// and a message loop. The first message is {kind: 'init', module}, the
// compiled WebAssembly module; then {id, kind: 'open', key, name, size, ranges},
// {id, kind: 'decode', key, region, blocks}, {id, kind: 'close', key}. Each
// is answered with {id} (open, close), {id, pixels} (decode) or {id, error}.
import './module-worker-environment.js';
import { WasmFile, loadWasm } from './decoder.js';

let wasmReady = null;
const files = new Map();
// Messages are handled one after another, in the order they came.
let queue = Promise.resolve();

async function handle(message) {
  const wasm = await wasmReady;
  switch (message.kind) {
    case 'open':
      files.get(message.key)?.close();
      files.set(message.key, new WasmFile(wasm, message.name, message.size, message.ranges));
      return {};
    case 'decode': {
      const file = files.get(message.key);
      if (!file) throw new Error(`file ${message.key} is not open in this worker`);
      return { pixels: file.decode(message.region, message.blocks) };
    }
    case 'close':
      files.get(message.key)?.close();
      files.delete(message.key);
      return {};
    default:
      throw new Error(`unknown message ${message.kind}`);
  }
}

self.onmessage = ({ data }) => {
  if (data.kind === 'init') {
    wasmReady = loadWasm(data.module);
    wasmReady.catch(() => {}); // reported with each message that needs it
    return;
  }
  queue = queue.then(async () => {
    try {
      const reply = await handle(data);
      self.postMessage({ id: data.id, ...reply }, reply.pixels ? [reply.pixels.buffer] : []);
    } catch (e) {
      self.postMessage({ id: data.id, error: String(e?.message ?? e) });
    }
  });
};
