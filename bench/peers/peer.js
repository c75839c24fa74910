// A plain bridge in Node's core modules, to compare the program with.
//
// Listens for the scoring server's UDP announcement (port 5433, else 5434),
// connects to the announced host and port over TCP, cuts the stream into
// documents at 0x04 (line feeds dropped), and posts each document to the
// results site at once, up to six at a time over keep-alive connections:
// "username=U&password=P&data=<compact JSON>" to URL + /updateranking.php,
// /updatepositions.php or /updatematches.php by the document's "dataType".
// Reading the stream pauses while 64 posts wait. Ends when the server closes
// the connection and every post is answered.
//
//   node peer.js --url https://127.0.0.1:PORT/merlox --user U --password-file F
'use strict';

const dgram = require('dgram');
const fs = require('fs');
const net = require('net');

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const url = new URL(args.url);
const client = url.protocol === 'https:' ? require('https') : require('http');
const agent = new client.Agent({ keepAlive: true, maxSockets: Number(process.env.PEER_SOCKETS || 6) });
const pages = { ranking: '/updateranking.php', position: '/updatepositions.php', matches: '/updatematches.php' };

// Letters, digits and "*-._" as they are, space as "+", every other byte of
// the UTF-8 text as %XX (encodeURIComponent also keeps "!'()~").
function form(value) {
    return encodeURIComponent(value)
        .replace(/[!'()~]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase())
        .replace(/%20/g, '+');
}
const account = 'username=' + form(args.user) + '&password=' + form(fs.readFileSync(args['password-file'], 'utf8'));

let waiting = 0;
let ended = false;
let stream = null;

function post(page, data) {
    const body = Buffer.from(account + '&data=' + form(data), 'latin1');
    waiting++;
    const req = client.request({
        agent, method: 'POST', hostname: url.hostname, port: url.port, path: url.pathname + page,
        headers: { 'Content-Type': 'application/x-www-form-urlencoded', 'Content-Length': body.length },
    }, (res) => {
        res.resume();
        res.on('end', done);
    });
    req.on('error', (e) => {
        process.stderr.write(`post failed: ${e.message}\n`);
        done();
    });
    req.end(body);
}

function done() {
    waiting--;
    if (waiting < 32 && stream && stream.isPaused()) stream.resume();
    if (ended && waiting === 0) process.exit(0);
}

function onDocument(frame) {
    let doc;
    try {
        doc = JSON.parse(frame.toString('utf8'));
    } catch (e) {
        process.stderr.write('not JSON: frame dropped\n');
        return;
    }
    const page = doc && pages[doc.dataType];
    if (!page) {
        process.stderr.write('unknown document type\n');
        return;
    }
    post(page, JSON.stringify(doc));
}

function connect(host, port) {
    let pending = Buffer.alloc(0);
    stream = net.connect(port, host);
    stream.on('data', (block) => {
        pending = pending.length ? Buffer.concat([pending, block]) : block;
        let end;
        while ((end = pending.indexOf(4)) >= 0) {
            let frame = pending.subarray(0, end);
            // Line feeds out, byte for byte (latin1 maps each byte to one character).
            if (frame.indexOf(10) >= 0) frame = Buffer.from(frame.toString('latin1').replace(/\n/g, ''), 'latin1');
            pending = pending.subarray(end + 1);
            onDocument(frame);
        }
        if (waiting >= 64) stream.pause();
    });
    stream.on('close', () => {
        ended = true;
        if (waiting === 0) process.exit(0);
    });
    stream.on('error', (e) => process.stderr.write(`scoring server: ${e.message}\n`));
}

function listen(port) {
    const udp = dgram.createSocket('udp4');
    udp.on('message', (msg) => {
        const fields = msg.toString('utf8').split('\0')[0].split(',');
        if (stream || fields.length < 6 || !/^\d+$/.test(fields[5].trim())) return;
        udp.close();
        connect(fields[3], Number(fields[5]));
    });
    udp.once('error', (e) => {
        udp.close();
        if (port === 5433) listen(5434);
        else process.stderr.write(`no UDP port: ${e.message}\n`);
    });
    udp.bind(port);
}
listen(5433);
