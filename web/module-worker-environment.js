// The WebAssembly glue recognises a worker by `importScripts`, which module
// workers lack; taking the worker for neither a page nor a worker, its
// start-up never completes. decode-worker.js imports this module before the
// glue (imports run in order), so the glue sees a worker. The function
// itself is never called: the decoder instantiates the module on its own.
if (typeof globalThis.importScripts === 'undefined') {
  globalThis.importScripts = () => {
    throw new Error('importScripts is not available in a module worker');
  };
}
