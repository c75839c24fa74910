// A fast stand-in of the results site for the whole-program benchmark: it
// accepts every POST, answers 200 "OK" over keep-alive HTTP/1.1 (https or
// http; with --h2, an https server that also speaks HTTP/2 to a client that
// offers it), and notes for each POST the monotonic time at which its body
// had fully arrived.
//
//   node site.js --scheme https|http [--h2] --cert C --key K --user U --password P
//                --expect EXPECT.tsv --out RECORDS.tsv --mismatch MISMATCH.jsonl
//
// Prints "PORT n" once listening, then "N count" at most every 100 ms while
// posts arrive. Closing its standard input makes it write RECORDS.tsv and
// exit. Node core modules only.
//
// EXPECT.tsv has one line per document the scoring server will send:
//   sequence TAB dataType TAB sha1(compact JSON) TAB sha1(form-encoded compact JSON)
// Each received data field is checked against it: first its form-encoded
// bytes (the fast path), then, if they differ, its decoded bytes; a data
// field whose decoded bytes differ is written to MISMATCH.jsonl for a check
// of its parsed value after the run.
'use strict';

const crypto = require('crypto');
const fs = require('fs');

const args = {};
for (let i = 2; i < process.argv.length; i++) {
    const a = process.argv[i];
    if (a === '--h2') args.h2 = true;
    else args[a.replace(/^--/, '')] = process.argv[++i];
}
const scheme = args.scheme || 'https';
const expectedUser = args.user || '';
const expectedPassword = args.password || '';

// sequence -> [dataType, sha1 raw, sha1 encoded]
const expected = new Map();
if (args.expect) {
    for (const line of fs.readFileSync(args.expect, 'latin1').split('\n')) {
        if (!line) continue;
        const f = line.split('\t');
        expected.set(Number(f[0]), [f[1], f[2], f[3]]);
    }
}
const pageOfType = { ranking: 'updateranking.php', position: 'updatepositions.php', matches: 'updatematches.php' };

const records = [];
let mismatchFd = -1;
let count = 0;
let lastPrinted = 0;
const connections = new Set();

function hexValue(c) {
    if (c >= 48 && c <= 57) return c - 48;
    if (c >= 65 && c <= 70) return c - 55;
    if (c >= 97 && c <= 102) return c - 87;
    return -1;
}

// Form decoding of one value: "+" is a space, "%XX" a byte. Returns the
// bytes and whether the text was exactly the canonical encoding (letters,
// digits and "*-._" as they are, space as "+", every other byte %XX in
// upper case).
function formDecode(buf, from, to) {
    const out = Buffer.allocUnsafe(to - from);
    let n = 0;
    let canonical = true;
    for (let i = from; i < to; i++) {
        const c = buf[i];
        if (c === 0x25 && i + 2 < to) {
            const h = hexValue(buf[i + 1]);
            const l = hexValue(buf[i + 2]);
            if (h < 0 || l < 0) { out[n++] = c; canonical = false; continue; }
            const b = h * 16 + l;
            if ((buf[i + 1] >= 97) || (buf[i + 2] >= 97)) canonical = false;
            if ((b >= 48 && b <= 57) || (b >= 65 && b <= 90) || (b >= 97 && b <= 122) || b === 0x2a || b === 0x2d
                || b === 0x2e || b === 0x5f || b === 0x20)
                canonical = false;
            out[n++] = b;
            i += 2;
        } else if (c === 0x2b) {
            out[n++] = 0x20;
        } else {
            if (!((c >= 48 && c <= 57) || (c >= 65 && c <= 90) || (c >= 97 && c <= 122) || c === 0x2a || c === 0x2d
                  || c === 0x2e || c === 0x5f))
                canonical = false;
            out[n++] = c;
        }
    }
    return { bytes: out.subarray(0, n), canonical };
}

const SEQ_ENCODED = Buffer.from('%22sequence%22%3A');

function sequenceOf(buf, from, to) {
    const at = buf.indexOf(SEQ_ENCODED, from);
    if (at < 0 || at >= to) return -1;
    let i = at + SEQ_ENCODED.length;
    let v = 0;
    let digits = 0;
    while (i < to && buf[i] >= 48 && buf[i] <= 57) { v = v * 10 + (buf[i] - 48); i++; digits++; }
    return digits ? v : -1;
}

function sha1(buf) {
    return crypto.createHash('sha1').update(buf).digest('hex');
}

// Verdict of one POST body: ok | encoding (the decoded data is intact, its
// encoding is not the canonical one) | mismatch (decoded data differs: its
// parsed value is checked after the run) | account | form | unknown.
function check(path, body) {
    const fields = {};
    let start = 0;
    while (start <= body.length) {
        let end = body.indexOf(0x26, start);
        if (end < 0) end = body.length;
        const eq = body.indexOf(0x3d, start);
        if (eq < 0 || eq > end) return { verdict: 'form', seq: -1 };
        fields[body.toString('latin1', start, eq)] = [eq + 1, end];
        start = end + 1;
    }
    const u = fields.username, p = fields.password, d = fields.data;
    if (!u || !p || !d) return { verdict: 'form', seq: -1 };
    const user = formDecode(body, u[0], u[1]).bytes.toString('utf8');
    const password = formDecode(body, p[0], p[1]).bytes.toString('utf8');
    let seq = sequenceOf(body, d[0], d[1]);
    let exp = expected.get(seq);
    let verdict = 'ok';
    if (!exp || sha1(body.subarray(d[0], d[1])) !== exp[2]) {
        const decoded = formDecode(body, d[0], d[1]);
        if (!exp) {
            try {
                seq = Number(JSON.parse(decoded.bytes.toString('utf8')).sequence);
            } catch (e) {
                seq = -1;
            }
            exp = expected.get(seq);
        }
        if (!exp) {
            verdict = 'unknown';
        } else if (sha1(decoded.bytes) === exp[1]) {
            verdict = 'encoding';
        } else {
            verdict = 'mismatch';
            if (args.mismatch) {
                if (mismatchFd < 0) mismatchFd = fs.openSync(args.mismatch, 'a');
                fs.writeSync(mismatchFd, JSON.stringify({ seq, data: decoded.bytes.toString('utf8') }) + '\n');
            }
        }
    }
    if (user !== expectedUser || password !== expectedPassword) verdict = 'account';
    else if (exp && !path.endsWith('/' + pageOfType[exp[0]])) verdict = 'page';
    return { verdict, seq };
}

function handler(req, res) {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
        const t = process.hrtime.bigint();
        const body = chunks.length === 1 ? chunks[0] : Buffer.concat(chunks);
        const path = req.url;
        let r = { verdict: 'other', seq: -1 };
        if (req.method === 'POST' && /\/update(ranking|positions|matches)\.php$/.test(path)) {
            r = check(path, body);
            count++;
        }
        const proto = req.httpVersion === '2.0' ? 'h2' : 'h1';
        records.push(`${t}\t${path}\t${r.seq}\t${r.verdict}\t${proto}\t${body.length}`);
        res.writeHead(200, { 'Content-Type': 'text/html; charset=UTF-8', 'Content-Length': '2' });
        res.end('OK');
    });
}

let server;
if (scheme === 'http') {
    server = require('http').createServer(handler);
} else if (args.h2) {
    server = require('http2').createSecureServer(
        { cert: fs.readFileSync(args.cert), key: fs.readFileSync(args.key), allowHTTP1: true }, handler);
} else {
    server = require('https').createServer({ cert: fs.readFileSync(args.cert), key: fs.readFileSync(args.key) },
                                           handler);
}
// A keep-alive connection stays open as long as a real site's would.
server.keepAliveTimeout = 65000;
server.headersTimeout = 66000;
server.on(scheme === 'http' ? 'connection' : 'secureConnection', (s) => {
    connections.add(s);
    s.on('close', () => connections.delete(s));
});
let alpn = new Set();
server.on('secureConnection', (s) => alpn.add(s.alpnProtocol || 'none'));

setInterval(() => {
    if (count !== lastPrinted) {
        lastPrinted = count;
        process.stdout.write(`N ${count}\n`);
    }
}, 100).unref();

server.listen(Number(args.port || 0), '127.0.0.1', () => {
    process.stdout.write(`PORT ${server.address().port}\n`);
});

process.stdin.resume();
process.stdin.on('end', () => {
    if (args.out) fs.writeFileSync(args.out, records.join('\n') + (records.length ? '\n' : ''));
    process.stdout.write(`DONE ${count} alpn=${[...alpn].join(',') || 'none'}\n`);
    for (const s of connections) s.destroy();
    process.exit(0);
});
// Bounded: never outlives its run by long.
setTimeout(() => process.exit(3), Number(args['max-seconds'] || 3600) * 1000).unref();
