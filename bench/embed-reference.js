// The reference side of bench_embed: onnxruntime-node running the same graph file on the
// same token ids with the same intra-op thread count, everything else left at the
// library's defaults, as a user of it would.
//
//   node embed-reference.js MODEL THREADS NAME:FILE:BATCH:SEQUENCE...
//
// Each FILE holds BATCH x SEQUENCE little-endian int64 token ids, then as many mask values.
// The tensors are made once and every run reuses them. Once the session is open and every
// input has run once, one JSON line {"version", "cls": {NAME: [[...], ...]}} gives the first
// token's vector of each text. Then every line "run NAME COUNT" on standard input runs that
// input COUNT times one after another and answers {"seconds": [...]}; end of input ends it.
'use strict';

const fs = require('fs');
const readline = require('readline');

let ort;
try {
  ort = require('onnxruntime-node');
} catch (e) {
  console.log(JSON.stringify({ missing: true }));
  process.exit(0);
}

const [model, threads, ...specs] = process.argv.slice(2);

function readInput(spec) {
  const [name, file, batch, sequence] = spec.split(':');
  const dims = [Number(batch), Number(sequence)];
  const count = dims[0] * dims[1];
  const bytes = fs.readFileSync(file);
  if (bytes.length !== 16 * count) throw new Error(`${file}: ${bytes.length} bytes, not ${16 * count}`);
  const values = new BigInt64Array(bytes.buffer, bytes.byteOffset, 2 * count);
  return {
    name,
    dims,
    feeds: {
      input_ids: new ort.Tensor('int64', values.slice(0, count), dims),
      attention_mask: new ort.Tensor('int64', values.slice(count), dims),
    },
  };
}

function firstTokens(output, dims) {
  const [batch, sequence] = dims;
  const width = output.dims[2];
  const rows = [];
  for (let b = 0; b < batch; b++) {
    const start = b * sequence * width;
    rows.push(Array.from(output.data.subarray(start, start + width)));
  }
  return rows;
}

(async () => {
  const session = await ort.InferenceSession.create(model, {
    intraOpNumThreads: Number(threads),
  });
  const inputs = new Map(specs.map((spec) => [spec.split(':')[0], readInput(spec)]));
  const cls = {};
  for (const input of inputs.values()) {
    const out = await session.run(input.feeds);
    cls[input.name] = firstTokens(out.last_hidden_state, input.dims);
  }
  console.log(JSON.stringify({ version: ort.env.versions.node, cls }));

  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    const [command, name, count] = line.trim().split(/\s+/);
    if (command !== 'run' || !inputs.has(name)) {
      console.log(JSON.stringify({ error: `unknown command: ${line}` }));
      continue;
    }
    const { feeds } = inputs.get(name);
    const seconds = [];
    for (let i = 0; i < Math.min(Number(count), 1000); i++) {
      const start = process.hrtime.bigint();
      await session.run(feeds);
      seconds.push(Number(process.hrtime.bigint() - start) / 1e9);
    }
    console.log(JSON.stringify({ seconds }));
  }
})().catch((e) => {
  console.log(JSON.stringify({ error: String(e && e.stack ? e.stack : e) }));
  process.exit(1);
});
