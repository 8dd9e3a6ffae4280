// Type-checks recorded answers as the official client's declared response bodies: `typed`
// maps each fixture file under `fixtures` to its type in '@opensearch-project/opensearch/api',
// compiled strictly with the client installed in `peer`. A type error throws.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';

export function typeCheck(typed, fixtures, peer) {
  // Object literals (not imported JSON) so that "yellow" is checked against the health
  // status union rather than widened to string.
  const names = [...new Set(Object.values(typed))];
  let source = `import type { ${names.join(', ')} } from '@opensearch-project/opensearch/api';\n`;
  Object.entries(typed).forEach(([file, type], i) => {
    source += `export const fixture${i}: ${type} = ${readFileSync(path.join(fixtures, file), 'utf8')};\n`;
  });
  const folder = mkdtempSync(path.join(peer, 'check-'));
  try {
    writeFileSync(path.join(folder, 'fixtures.ts'), source);
    execFileSync(process.execPath, [path.join(peer, 'node_modules/typescript/bin/tsc'), '--noEmit',
      '--strict', '--skipLibCheck', '--module', 'commonjs', '--moduleResolution', 'node',
      '--target', 'es2020', path.join(folder, 'fixtures.ts')], { stdio: 'inherit' });
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}
