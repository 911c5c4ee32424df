// Validates Kubernetes manifests against the API's schemas, with the
// kubernetes-models package; no cluster needed.
//
//   node validate.mjs FILE.yaml...
//
// Every document must be of a known kind and valid; the first fault ends the
// run with status 1 and says where.
import { readFileSync } from "node:fs";
import { parseAllDocuments } from "yaml";

let checked = 0;
for (const file of process.argv.slice(2)) {
  for (const document of parseAllDocuments(readFileSync(file, "utf8"))) {
    if (document.errors.length > 0) {
      console.error(`${file}: ${document.errors[0].message}`);
      process.exit(1);
    }
    const manifest = document.toJSON();
    if (manifest === null) continue;
    const where = `${file}: ${manifest.kind} ${manifest.metadata?.name ?? "(no name)"}`;
    let Model;
    try {
      ({ [manifest.kind]: Model } = await import(
        `kubernetes-models/${manifest.apiVersion}/${manifest.kind}`
      ));
    } catch {
      console.error(`${where}: no schema for ${manifest.apiVersion} ${manifest.kind}`);
      process.exit(1);
    }
    try {
      new Model(manifest).validate();
    } catch (error) {
      console.error(`${where}: ${error.message}`);
      process.exit(1);
    }
    checked += 1;
  }
}
console.log(`k8s: ${checked} manifests valid`);
