// SPDX-License-Identifier: Apache-2.0
// Reads crash reports back with the parser of @sentry/core, independent of Quildo's own code.
//
//   node read_reports.mjs <folder>
//
// Every "*.envelope" file of the folder goes through parseEnvelope (each item's payload is then
// read as JSON), every "*.json" file through JSON.parse, and every "*.dsn" file through
// dsnFromString. Prints one JSON array with an entry per file, in name order.
import { dsnFromString, parseEnvelope } from '@sentry/core';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

const folder = process.argv[2];
const out = [];
for (const name of readdirSync(folder).sort()) {
  const bytes = readFileSync(join(folder, name));
  if (name.endsWith('.envelope')) {
    const [headers, items] = parseEnvelope(new Uint8Array(bytes));
    out.push({
      name,
      headers,
      items: items.map(([header, payload]) => ({
        header,
        payload: payload instanceof Uint8Array ? JSON.parse(Buffer.from(payload).toString('utf8')) : payload,
      })),
    });
  } else if (name.endsWith('.json')) {
    out.push({ name, event: JSON.parse(bytes.toString('utf8')) });
  } else if (name.endsWith('.dsn')) {
    out.push({ name, dsn: dsnFromString(bytes.toString('utf8').trim()) ?? null });
  }
}
process.stdout.write(JSON.stringify(out));
