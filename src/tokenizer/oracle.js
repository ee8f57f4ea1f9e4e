// Reference counts for the tokenizer tests and benchmark: reads {"encoding", "texts": [base64]}
// on standard input and prints the ordinary-encoding token count of each text as a JSON array.
// With "repeat": N it also times N encodings of every text and prints {"counts", "seconds"}.
"use strict";
const path = require("path");
const { get_encoding } = require(path.join(__dirname, "../../third_party/tiktoken/node_modules/tiktoken"));

let input = "";
process.stdin.setEncoding("utf8");
process.stdin.on("data", (d) => (input += d));
process.stdin.on("end", () => {
  const req = JSON.parse(input);
  const enc = get_encoding(req.encoding);
  const texts = req.texts.map((t) => Buffer.from(t, "base64").toString("utf8"));
  const counts = texts.map((t) => enc.encode_ordinary(t).length);
  if (req.repeat) {
    const start = process.hrtime.bigint();
    for (let r = 0; r < req.repeat; r++) for (const t of texts) enc.encode_ordinary(t);
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    process.stdout.write(JSON.stringify({ counts, seconds }));
  } else {
    process.stdout.write(JSON.stringify(counts));
  }
  enc.free();
});
