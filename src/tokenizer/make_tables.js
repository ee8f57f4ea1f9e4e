// Turns an encoder file of the tokenizer package (pat_str, special_tokens, bpe_ranks) into the
// compact table the program embeds:
//   "OTK1", u32 pattern length, pattern bytes, u32 token count,
//   then per token: u32 rank, u16 length, bytes               (all little-endian)
// bpe_ranks is a space-separated list of base64 tokens in rank order; "! N" sets the rank of
// the token that follows.
"use strict";
const fs = require("fs");

const [input, output] = process.argv.slice(2);
if (!input || !output) {
  console.error("usage: node make_tables.js <encoder.json> <table.bin>");
  process.exit(2);
}
const enc = JSON.parse(fs.readFileSync(input, "utf8"));
const items = enc.bpe_ranks.split(/\s+/).filter((s) => s.length > 0);
const tokens = [];
let rank = 0;
for (let i = 0; i < items.length; i++) {
  if (items[i] === "!") {
    rank = Number(items[++i]);
    continue;
  }
  tokens.push([rank++, Buffer.from(items[i], "base64")]);
}
const pattern = Buffer.from(enc.pat_str, "utf8");
let size = 4 + 4 + pattern.length + 4;
for (const [, bytes] of tokens) size += 6 + bytes.length;
const out = Buffer.alloc(size);
let at = out.write("OTK1", 0, "latin1");
at = out.writeUInt32LE(pattern.length, at);
at += pattern.copy(out, at);
at = out.writeUInt32LE(tokens.length, at);
for (const [r, bytes] of tokens) {
  if (bytes.length > 0xffff) throw new Error("token too long");
  at = out.writeUInt32LE(r, at);
  at = out.writeUInt16LE(bytes.length, at);
  at += bytes.copy(out, at);
}
fs.writeFileSync(output + ".part", out);
fs.renameSync(output + ".part", output);
