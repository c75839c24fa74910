// What the site should receive for each recorded document:
//   node expect.js RECORD.jsonl EXPECT.tsv
//   node expect.js --bodies RECORD.jsonl BODIES.tsv
// RECORD.jsonl is the scoring-server simulator's --record output, one compact
// JSON document a line. Each line of EXPECT.tsv:
//   sequence TAB dataType TAB sha1(compact JSON) TAB sha1(form-encoded compact JSON)
// The form encoding keeps letters, digits and "*-._", writes a space as "+"
// and every other byte of the UTF-8 text as %XX in upper case.
// With --bodies, each line of BODIES.tsv is
//   dataType TAB form-encoded compact JSON
// (the data field of each post, for the burst's serial client, ceiling.lua).
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const readline = require('readline');

const keep = new Uint8Array(256);
for (let b = 0; b < 256; b++) {
    keep[b] = (b >= 48 && b <= 57) || (b >= 65 && b <= 90) || (b >= 97 && b <= 122) || b === 0x2a || b === 0x2d
        || b === 0x2e || b === 0x5f;
}
const HEX = Buffer.from('0123456789ABCDEF');

function formEncode(bytes) {
    const out = Buffer.allocUnsafe(bytes.length * 3);
    let n = 0;
    for (let i = 0; i < bytes.length; i++) {
        const b = bytes[i];
        if (keep[b]) out[n++] = b;
        else if (b === 0x20) out[n++] = 0x2b;
        else {
            out[n++] = 0x25;
            out[n++] = HEX[b >> 4];
            out[n++] = HEX[b & 15];
        }
    }
    return out.subarray(0, n);
}

async function main() {
    const argv = process.argv.slice(2);
    const bodies = argv[0] === '--bodies';
    const [recordPath, outPath] = bodies ? argv.slice(1) : argv;
    const out = fs.createWriteStream(outPath);
    const rl = readline.createInterface({ input: fs.createReadStream(recordPath), crlfDelay: Infinity });
    let lines = 0;
    for await (const line of rl) {
        if (!line) continue;
        const bytes = Buffer.from(line, 'utf8');
        const seq = /"sequence":(\d+)/.exec(line);
        const type = /"dataType":"([a-z]+)"/.exec(line);
        if (!seq || !type) throw new Error(`record line ${lines + 1} has no sequence or dataType`);
        let text;
        if (bodies) {
            text = `${type[1]}\t${formEncode(bytes).toString('latin1')}\n`;
        } else {
            const raw = crypto.createHash('sha1').update(bytes).digest('hex');
            const enc = crypto.createHash('sha1').update(formEncode(bytes)).digest('hex');
            text = `${seq[1]}\t${type[1]}\t${raw}\t${enc}\n`;
        }
        if (!out.write(text)) await new Promise((r) => out.once('drain', r));
        lines++;
    }
    await new Promise((r) => out.end(r));
    process.stdout.write(`${lines}\n`);
}

main().catch((e) => {
    process.stderr.write(`expect.js: ${e.message}\n`);
    process.exit(1);
});
