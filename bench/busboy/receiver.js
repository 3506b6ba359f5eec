// The upload peer of the benchmarks: a small multipart receiver on busboy
// that streams the field "file" into a ".tmp" beside its target in the given
// folder and renames it into place once the whole body has arrived.
// Usage: node receiver.js PORT FOLDER (listens on 127.0.0.1 only).
'use strict';

const http = require('http');
const fs = require('fs');
const path = require('path');
const busboy = require('busboy');

const port = Number(process.argv[2]);
const folder = process.argv[3];

function answer(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

function handleUpload(req, res) {
  let bb;
  try {
    bb = busboy({ headers: req.headers });
  } catch (err) {
    answer(res, 400, { error_code: 'NO_FILE', message: 'No file provided' });
    return;
  }
  let saving = null;  // { tmp, target, done: Promise<number> }
  let failed = false;
  bb.on('file', (field, stream, info) => {
    if (field !== 'file' || saving) {
      stream.resume();
      return;
    }
    const name = path.basename(info.filename || '');
    if (!name || name.startsWith('.')) {
      stream.resume();
      return;
    }
    const target = path.join(folder, name);
    const tmp = target + '.tmp';
    const out = fs.createWriteStream(tmp, { flags: 'wx' });
    saving = {
      tmp,
      target,
      done: new Promise((resolve, reject) => {
        out.on('finish', () => resolve(out.bytesWritten));
        out.on('error', reject);
        stream.on('error', reject);
      }),
    };
    stream.pipe(out);
  });
  bb.on('error', () => {
    failed = true;
  });
  bb.on('close', async () => {
    if (failed || !saving) {
      if (saving) fs.rm(saving.tmp, { force: true }, () => {});
      answer(res, 400, { error_code: 'NO_FILE', message: 'No file provided' });
      return;
    }
    try {
      const size = await saving.done;
      await fs.promises.rename(saving.tmp, saving.target);
      answer(res, 200, { name: path.basename(saving.target), size });
    } catch (err) {
      fs.rm(saving.tmp, { force: true }, () => {});
      answer(res, 500, { error_code: 'SAVE_FILE_ERROR', message: 'Failed to save file: ' + err.message });
    }
  });
  req.pipe(bb);
}

const server = http.createServer((req, res) => {
  if (req.method === 'POST' && req.url === '/upload') {
    handleUpload(req, res);
    return;
  }
  if (req.method === 'GET' && req.url === '/ping') {
    answer(res, 200, { ok: true });
    return;
  }
  answer(res, 404, { error_code: 'NOT_FOUND', message: 'Not found' });
});
server.requestTimeout = 0;  // a 1 GiB body may take longer than the default limit
server.listen(port, '127.0.0.1');
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => server.close(() => process.exit(0)));
