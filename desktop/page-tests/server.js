// Serves the page's own files as the window does: from desktop/ui, with the
// window's content-security policy on every HTML response and the maker's
// site put in place of "@VQ_SITE@" in the text files, so the tests run under
// the same rules as the real window.
'use strict';
const http = require('http');
const fs = require('fs');
const path = require('path');

const UI = path.resolve(__dirname, '../ui');
const SITE = 'https://qor.vexa.invalid';
const CSP = fs.readFileSync(path.resolve(__dirname, '../csp.txt'), 'utf8').trim().replace(/@VQ_SITE@/g, SITE);

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
};

function start() {
  const server = http.createServer((req, res) => {
    let p = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (p === '/' || p === '') p = '/index.html';
    const file = path.join(UI, p);
    const type = TYPES[path.extname(file)];
    if (!file.startsWith(UI + path.sep) || !type || !fs.existsSync(file)) {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('not found');
      return;
    }
    const headers = { 'content-type': type, 'cache-control': 'no-store' };
    if (type.startsWith('text/html')) headers['content-security-policy'] = CSP;
    res.writeHead(200, headers);
    const bytes = fs.readFileSync(file);
    res.end(type.startsWith('text/') ? bytes.toString('utf8').replace(/@VQ_SITE@/g, SITE) : bytes);
  });
  return new Promise(resolve => {
    server.listen(0, '127.0.0.1', () => resolve({ server, url: `http://127.0.0.1:${server.address().port}/` }));
  });
}

module.exports = { start, CSP, SITE };

if (require.main === module) {
  start().then(({ url }) => console.log(`serving the page at ${url}`));
}
