// A local HTTP server of in-memory files with single byte ranges, as the
// JavaScript module's tests need: 206 with Content-Range for a range, 200 with
// the whole file without one (or for every request when `ignoreRanges`), 416
// past the end. It counts requests and records each Range header.
import http from 'node:http';

export async function startRangeServer(files, { ignoreRanges = false } = {}) {
  const log = [];
  const server = http.createServer((req, res) => {
    const name = decodeURIComponent(new URL(req.url, 'http://x').pathname.slice(1));
    const body = files.get(name);
    const range = req.headers.range;
    log.push({ name, range });
    if (!body) {
      res.writeHead(404).end();
      return;
    }
    const m = /^bytes=(\d+)-(\d+)$/.exec(range ?? '');
    if (!m || ignoreRanges) {
      res.writeHead(200, { 'Content-Length': body.length }).end(body);
      return;
    }
    const first = Number(m[1]);
    const last = Math.min(Number(m[2]), body.length - 1);
    if (first >= body.length) {
      res.writeHead(416, { 'Content-Range': `bytes */${body.length}` }).end();
      return;
    }
    res.writeHead(206, { 'Content-Range': `bytes ${first}-${last}/${body.length}`, 'Content-Length': last - first + 1 });
    res.end(body.subarray(first, last + 1));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${server.address().port}/`;
  return { url, log, close: () => new Promise((resolve) => server.close(resolve)) };
}
