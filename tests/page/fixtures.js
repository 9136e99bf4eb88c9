// Archives and folders for the page tests, made with the peer tools
// (Python's zipfile, Info-ZIP zip) in a temporary folder.
'use strict';

const childProcess = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const ZIP_WRITER = `
import json, sys, zipfile
spec = json.load(sys.stdin)
with zipfile.ZipFile(spec["file"], "w", zipfile.ZIP_DEFLATED) as z:
    for name, content in spec["entries"]:
        z.writestr(name, "" if content is None else content)
    n = spec.get("generated", 0)
    for i in range(n):
        z.writestr(spec["pattern"] % i, spec.get("fill", ""), zipfile.ZIP_STORED)
`;

function tempDir(prefix = 'sorvik-fixture-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// entries: [name, text] pairs; a name ending in "/" with null text is a folder.
// generated/pattern/fill: add `generated` entries named pattern % i.
function makeZip(file, entries, extra = {}) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  childProcess.execFileSync('python3', ['-c', ZIP_WRITER], {
    input: JSON.stringify({ file, entries, ...extra }),
  });
  return file;
}

// A ZIP whose entries are encrypted with a password (Info-ZIP's zip -P).
function makeEncryptedZip(file, password, files) {
  const src = tempDir('sorvik-enc-');
  for (const [name, text] of files) fs.writeFileSync(path.join(src, name), text);
  childProcess.execFileSync('zip', ['-q', '-P', password, file, ...files.map(([n]) => n)], { cwd: src });
  fs.rmSync(src, { recursive: true, force: true });
  return file;
}

function writeFile(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
  return file;
}

// Names of the entries of a ZIP, read with Python's zipfile.
function zipNames(file) {
  const out = childProcess.execFileSync('python3', [
    '-c',
    'import json,sys,zipfile; print(json.dumps(zipfile.ZipFile(sys.argv[1]).namelist()))',
    file,
  ]);
  return JSON.parse(out.toString());
}

// Files below a folder, as paths relative to it, sorted.
function listFiles(dir) {
  const out = [];
  const walk = (d, rel) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const r = rel ? `${rel}/${e.name}` : e.name;
      if (e.isDirectory()) walk(path.join(d, e.name), r);
      else out.push(r);
    }
  };
  if (fs.existsSync(dir)) walk(dir, '');
  return out.sort();
}

module.exports = { tempDir, makeZip, makeEncryptedZip, writeFile, zipNames, listFiles };
