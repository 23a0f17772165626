// Offline checks of Kubernetes manifests, with no API server:
//   - schema: every document validated against the API's OpenAPI schema (kubernetes-models);
//   - types: every document written as a typed TypeScript literal and compiled with
//     `tsc --noEmit --strict` (kubernetes-types), which also rejects fields the API does
//     not have;
//   - kustomization: every file it lists exists, and every manifest beside it is listed.
//
//   node check.mjs DIR|FILE...     exit status 0 when every check passes, 1 otherwise
import { spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { parseAllDocuments } from "yaml";

const here = path.dirname(fileURLToPath(import.meta.url));

// Kubernetes reads YAML 1.1 (a mode of 0444 is octal there, 292), so the documents are too.
export function readDocuments(file) {
  const docs = [];
  const errors = [];
  parseAllDocuments(readFileSync(file, "utf8"), { version: "1.1" }).forEach((doc, index) => {
    const where = `${file}#${index}`;
    for (const e of doc.errors) errors.push(`${where}: YAML: ${e.message}`);
    const value = doc.toJS();
    if (value === null || value === undefined) return;
    if (typeof value !== "object" || typeof value.apiVersion !== "string" || typeof value.kind !== "string") {
      errors.push(`${where}: not a Kubernetes object (apiVersion and kind are required)`);
      return;
    }
    docs.push({ where, value });
  });
  return { docs, errors };
}

// "apps/v1" -> "apps/v1", "v1" -> "v1": kubernetes-models' folders follow the API groups.
function groupVersion(apiVersion) {
  return /^[a-z0-9.-]+(\/[a-z0-9]+)?$/.test(apiVersion) ? apiVersion : null;
}

function validKind(kind) {
  return /^[A-Z][A-Za-z0-9]*$/.test(kind);
}

export async function schemaErrors(docs) {
  const errors = [];
  for (const { where, value } of docs) {
    const gv = groupVersion(value.apiVersion);
    const file = gv && validKind(value.kind) ? path.join(here, "node_modules", "kubernetes-models", gv, `${value.kind}.mjs`) : null;
    if (!file || !existsSync(file)) {
      errors.push(`${where}: schema: no model for ${value.apiVersion} ${value.kind}`);
      continue;
    }
    const Model = (await import(file))[value.kind];
    try {
      new Model(value).validate();
    } catch (e) {
      errors.push(`${where}: schema: ${e.message}`);
    }
  }
  return errors;
}

// kubernetes-types names its modules "core/v1" for the core group.
function typesModule(apiVersion) {
  const gv = groupVersion(apiVersion);
  if (!gv) return null;
  const [group, version] = gv.includes("/") ? gv.split("/") : ["core", gv];
  return `kubernetes-types/${group}/${version}`;
}

export function typeErrors(docs) {
  const dir = mkdtempSync(path.join(here, ".typecheck-"));
  try {
    const files = [];
    const errors = [];
    docs.forEach(({ where, value }, index) => {
      const module = typesModule(value.apiVersion);
      if (!module || !validKind(value.kind)) {
        errors.push(`${where}: types: no type for ${value.apiVersion} ${value.kind}`);
        return;
      }
      const file = path.join(dir, `doc${index}.ts`);
      const body = JSON.stringify(value, null, 2);
      writeFileSync(file, `// ${where}\nimport type { ${value.kind} } from "${module}";\n` +
        `export const doc: ${value.kind} = ${body};\n`);
      files.push({ file, where });
    });
    if (files.length === 0) return errors;
    const tsc = path.join(here, "node_modules", "typescript", "bin", "tsc");
    const run = spawnSync(process.execPath, [tsc, "--noEmit", "--strict", "--target", "es2022", "--module", "esnext",
      "--moduleResolution", "bundler", "--pretty", "false", ...files.map((f) => f.file)],
    { encoding: "utf8", cwd: dir, timeout: 120_000 });
    if (run.status !== 0) {
      const text = `${run.stdout}${run.stderr}`.trim() || `tsc ended with ${run.status ?? run.signal}`;
      for (const line of text.split("\n")) {
        const owner = files.find((f) => line.startsWith(path.basename(f.file)) || line.startsWith(f.file));
        errors.push(`${owner ? owner.where : "tsc"}: types: ${line}`);
      }
    }
    return errors;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// The files a kustomization lists, and the errors of the listing itself.
export function kustomizationFiles(dir) {
  const file = path.join(dir, "kustomization.yaml");
  const errors = [];
  const { docs, errors: readErrors } = readDocuments(file);
  errors.push(...readErrors);
  const listed = docs.length === 1 && Array.isArray(docs[0].value.resources) ? docs[0].value.resources : [];
  if (listed.length === 0) errors.push(`${file}: lists no resources`);
  for (const name of listed) {
    if (typeof name !== "string" || name.includes("/") || !existsSync(path.join(dir, name))) {
      errors.push(`${file}: resource ${JSON.stringify(name)} is not a file beside it`);
    }
  }
  for (const name of readdirSync(dir)) {
    if (/\.ya?ml$/.test(name) && name !== "kustomization.yaml" && !listed.includes(name)) {
      errors.push(`${file}: ${name} is not listed in resources`);
    }
  }
  return { files: listed.filter((n) => typeof n === "string").map((n) => path.join(dir, n)), errors };
}

export async function check(targets) {
  const errors = [];
  const docs = [];
  for (const target of targets) {
    let files = [target];
    if (statSync(target).isDirectory()) {
      const k = kustomizationFiles(target);
      errors.push(...k.errors);
      files = k.files.filter((f) => existsSync(f));
    }
    for (const file of files) {
      const read = readDocuments(file);
      errors.push(...read.errors);
      docs.push(...read.docs);
    }
  }
  errors.push(...(await schemaErrors(docs)));
  errors.push(...typeErrors(docs));
  return { docs, errors };
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const targets = process.argv.slice(2);
  if (targets.length === 0) {
    console.error("usage: node check.mjs DIR|FILE...");
    process.exit(2);
  }
  const { docs, errors } = await check(targets);
  for (const e of errors) console.error(e);
  if (errors.length > 0) {
    console.error(`${errors.length} fault(s) in ${docs.length} document(s)`);
    process.exit(1);
  }
  console.log(`${docs.length} document(s) checked: schema, strict types and kustomization`);
}
