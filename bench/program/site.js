// A stand-in of the results site for the whole-program benchmark that costs
// what a real site costs: for every POST it decodes the whole form
// (application/x-www-form-urlencoded), checks the fields, parses the
// document and hashes it before it answers 200 "OK" over keep-alive HTTP/1.1
// (https or http; with --h2, an https server that also speaks HTTP/2 to a
// client that offers it). It notes for each POST the monotonic time at which
// its body had fully arrived.
//
//   node site.js --scheme https|http [--h2] --cert C --key K --user U --password P
//                --expect EXPECT.tsv --out RECORDS.tsv --mismatch MISMATCH.jsonl
//                [--delay-ms N]
//
// --delay-ms: each answer leaves N ms after its body arrived, as over a
// venue's uplink (the posts in flight on other connections are not held).
// SIGUSR2 resets every connection open (the uplink workload's outage).
// Prints "PORT n" once listening, then "N documents" (distinct sequences
// posted) at most every 100 ms while posts arrive. Closing its standard input makes it write RECORDS.tsv and
// exit. Node core modules only.
//
// EXPECT.tsv has one line per document the scoring server will send:
//   sequence TAB dataType TAB sha1(compact JSON) TAB sha1(form-encoded compact JSON)
// Each post: every field of the form decoded, "username", "password" and
// "data" each present once, the account's values, the data field parsed as
// JSON, its "sequence" and "dataType" against the page posted to, and the
// SHA-1 of its decoded bytes against the record's. A data field whose bytes
// differ is written to MISMATCH.jsonl for a check of its parsed value after
// the run (another JSON writer may order or space it otherwise).
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const querystring = require('querystring');

const args = {};
for (let i = 2; i < process.argv.length; i++) {
    const a = process.argv[i];
    if (a === '--h2') args.h2 = true;
    else args[a.replace(/^--/, '')] = process.argv[++i];
}
const scheme = args.scheme || 'https';
const expectedUser = args.user || '';
const expectedPassword = args.password || '';
const delayMs = Number(args['delay-ms'] || 0);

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
// Documents received at least once: a document posted twice (after an
// outage, say) must not end a run before the last one has arrived.
const seen = new Set();
let lastPrinted = 0;
const connections = new Set();

// One value of the form, decoded by Node's own form decoder: "+" is a space,
// "%XX" a byte.
function formDecode(buf, from, to) {
    return querystring.unescapeBuffer(buf.toString('latin1', from, to), true);
}

function sha1(buf) {
    return crypto.createHash('sha1').update(buf).digest('hex');
}

// Verdict of one POST body: ok | encoding (the data field is intact once
// decoded, its encoding is not the canonical one) | mismatch (decoded data
// differs: its parsed value is checked after the run) | json (not a JSON
// object with a sequence) | account | page | form | unknown.
function check(path, body) {
    // The whole form, decoded as a site's framework does before its handler
    // runs.
    const fields = new Map();
    let dataAt = null;
    let start = 0;
    while (start < body.length) {
        let end = body.indexOf(0x26, start);
        if (end < 0) end = body.length;
        const eq = body.indexOf(0x3d, start);
        if (eq < 0 || eq > end) return { verdict: 'form', seq: -1 };
        const name = formDecode(body, start, eq).toString('utf8');
        if (fields.has(name)) return { verdict: 'form', seq: -1 };
        fields.set(name, formDecode(body, eq + 1, end));
        if (name === 'data') dataAt = [eq + 1, end];
        start = end + 1;
    }
    const u = fields.get('username'), p = fields.get('password'), d = fields.get('data');
    if (!u || !p || !d) return { verdict: 'form', seq: -1 };
    const user = u.toString('utf8');
    const password = p.toString('utf8');
    let doc;
    try {
        doc = JSON.parse(d.toString('utf8'));
    } catch (e) {
        return { verdict: 'json', seq: -1 };
    }
    if (doc === null || typeof doc !== 'object' || !Number.isInteger(doc.sequence))
        return { verdict: 'json', seq: -1 };
    const seq = doc.sequence;
    const digest = sha1(d);
    const exp = expected.get(seq);
    let verdict;
    if (!exp) {
        verdict = 'unknown';
    } else if (digest !== exp[1]) {
        verdict = 'mismatch';
        if (args.mismatch) {
            if (mismatchFd < 0) mismatchFd = fs.openSync(args.mismatch, 'a');
            fs.writeSync(mismatchFd, JSON.stringify({ seq, data: d.toString('utf8') }) + '\n');
        }
    } else {
        // The bench's own check, beyond what a site does: the field was
        // encoded canonically (letters, digits and "*-._" as they are, space
        // as "+", every other byte %XX in upper case), which the record's
        // encoded hash tells in one more pass.
        verdict = sha1(body.subarray(dataAt[0], dataAt[1])) === exp[2] ? 'ok' : 'encoding';
    }
    if (user !== expectedUser || password !== expectedPassword) verdict = 'account';
    else if (!path.endsWith('/' + pageOfType[doc.dataType]) || (exp && doc.dataType !== exp[0])) verdict = 'page';
    return { verdict, seq };
}

function answer(res) {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=UTF-8', 'Content-Length': '2' });
    res.end('OK');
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
            if (r.seq >= 1) seen.add(r.seq);
        }
        const proto = req.httpVersion === '2.0' ? 'h2' : 'h1';
        records.push(`${t}\t${path}\t${r.seq}\t${r.verdict}\t${proto}\t${body.length}`);
        if (delayMs > 0) setTimeout(answer, delayMs, res);
        else answer(res);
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
// The uplink workload's outage, on SIGUSR2: every connection open is
// dropped at once with a reset, which the bench's rules keep from the
// bridges, as a site forgets the connections of a venue whose line came back
// with another address. The bridges learn it from their next packet.
const raw = new Set();
server.on('connection', (s) => {
    raw.add(s);
    s.on('close', () => raw.delete(s));
});
process.on('SIGUSR2', () => {
    const n = raw.size;
    for (const s of raw) s.resetAndDestroy();
    process.stdout.write(`FORGOT ${n}\n`);
});
let alpn = new Set();
server.on('secureConnection', (s) => alpn.add(s.alpnProtocol || 'none'));

setInterval(() => {
    if (seen.size !== lastPrinted) {
        lastPrinted = seen.size;
        process.stdout.write(`N ${seen.size}\n`);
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
