// Type-checks recorded results against the official client's published schema types.
// `source` is a TypeScript module of `satisfies Schemas[...]` exports; it is compiled strictly
// against this folder's client, and a type error fails the calling check.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

export function typeCheck(source) {
  const folder = mkdtempSync(join(tmpdir(), 'tavolk-qdrant-types-'));
  try {
    writeFileSync(join(folder, 'recorded.ts'), source);
    writeFileSync(
      join(folder, 'tsconfig.json'),
      JSON.stringify({
        compilerOptions: {
          strict: true,
          noEmit: true,
          skipLibCheck: true,
          target: 'es2022',
          module: 'commonjs',
          moduleResolution: 'node10',
          baseUrl: join(here, 'node_modules'),
          types: [],
        },
        files: [join(folder, 'recorded.ts')],
      }),
    );
    const tsc = createRequire(import.meta.url).resolve('typescript/bin/tsc');
    const run = spawnSync(process.execPath, [tsc, '-p', join(folder, 'tsconfig.json')], { encoding: 'utf8' });
    assert.equal(run.status, 0, `tsc:\n${run.stdout}${run.stderr}`);
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}
