// The checker itself: the shipped manifests pass, and a copy of them with one fault fails
// the check that is meant to catch that fault.
import assert from "node:assert/strict";
import { cpSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { check, readDocuments, schemaErrors, typeErrors } from "./check.mjs";

const manifests = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "kubernetes");

async function withCopy(edit, run) {
  const dir = mkdtempSync(path.join(os.tmpdir(), "manifests-"));
  try {
    cpSync(manifests, dir, { recursive: true });
    edit(dir);
    return await run(dir);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

function replaceIn(dir, file, from, to) {
  const p = path.join(dir, file);
  const text = readFileSync(p, "utf8");
  assert.ok(text.includes(from), `${file} holds ${from}`);
  writeFileSync(p, text.replace(from, to));
}

test("the shipped manifests pass every check", async () => {
  const { docs, errors } = await check([manifests]);
  assert.deepEqual(errors, []);
  assert.deepEqual(docs.map((d) => d.value.kind).sort(),
    ["ConfigMap", "Deployment", "HorizontalPodAutoscaler", "PodDisruptionBudget", "Service"]);
});

test("a mode written in octal reads as Kubernetes reads it", () => {
  const { docs } = readDocuments(path.join(manifests, "deployment.yaml"));
  const volumes = docs[0].value.spec.template.spec.volumes;
  assert.equal(volumes[0].secret.defaultMode, 0o444);
});

const faults = [
  // [what, file, from, to, caught by the schema, caught by the types]
  ["an unknown field in a container", "deployment.yaml", "          imagePullPolicy: IfNotPresent\n",
    "          imagePullPolicy: IfNotPresent\n          readinesProbe: {}\n", false, true],
  ["a number written as text", "deployment.yaml", "terminationGracePeriodSeconds: 20",
    "terminationGracePeriodSeconds: \"20\"", true, true],
  ["a single value where a list belongs", "deployment.yaml", "              drop:\n                - ALL\n",
    "              drop: ALL\n", true, true],
  ["a missing required field", "hpa.yaml", "  maxReplicas: 10\n", "", true, true],
];

for (const [what, file, from, to, bySchema, byTypes] of faults) {
  test(`${what} fails the check`, async () => {
    await withCopy((dir) => replaceIn(dir, file, from, to), async (dir) => {
      const { docs, errors } = readDocuments(path.join(dir, file));
      assert.deepEqual(errors, []);
      assert.equal((await schemaErrors(docs)).length > 0, bySchema, "schema");
      assert.equal(typeErrors(docs).length > 0, byTypes, "types");
    });
  });
}

test("a kustomization must list every manifest beside it, and only existing ones", async () => {
  await withCopy((dir) => replaceIn(dir, "kustomization.yaml", "  - pdb.yaml\n", "  - gone.yaml\n"), async (dir) => {
    const { errors } = await check([dir]);
    assert.ok(errors.some((e) => e.includes('"gone.yaml" is not a file beside it')), errors.join("\n"));
    assert.ok(errors.some((e) => e.includes("pdb.yaml is not listed")), errors.join("\n"));
  });
});
