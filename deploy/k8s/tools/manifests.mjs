// Reading manifests for validate and podman-args: YAML files as they are,
// kustomize directories as `kubectl kustomize` renders them.
import { execFileSync } from "node:child_process";
import { readFileSync, statSync } from "node:fs";
import { parseAllDocuments } from "yaml";

// A fault the caller reports and stops on, worded for the person at the
// terminal.
export class Refusal extends Error {}

export function render(directory) {
  try {
    return execFileSync("kubectl", ["kustomize", directory], {
      encoding: "utf8",
      stdio: ["ignore", "pipe", "pipe"],
      maxBuffer: 64 * 1024 * 1024,
    });
  } catch (error) {
    if (error.code === "ENOENT") {
      throw new Refusal(
        `${directory}: kubectl is not installed; it renders kustomize directories ` +
          "(`kubectl kustomize`, kubectl 1.27 or later for kustomize 5)",
      );
    }
    const said = String(error.stderr ?? "").trim().split("\n").pop();
    throw new Refusal(`${directory}: kubectl kustomize fails: ${said}`);
  }
}

// The documents of one YAML text; empty documents are skipped.
export function parseDocuments(text, source) {
  const documents = [];
  // YAML 1.1, as the API server reads it: 0400 is octal, yes is true.
  for (const document of parseAllDocuments(text, { version: "1.1" })) {
    if (document.errors.length > 0) {
      throw new Refusal(`${source}: not YAML: ${document.errors[0].message.split("\n")[0]}`);
    }
    const value = document.toJS({ maxAliasCount: -1 });
    if (value === null || value === undefined) continue;
    if (typeof value !== "object" || Array.isArray(value)) {
      throw new Refusal(`${source}: a document is not a mapping`);
    }
    // Where it came from, for the messages; not part of the object.
    Object.defineProperty(value, "source", { value: source, enumerable: false });
    documents.push(value);
  }
  return documents;
}

// Files given together are one set of objects; each directory is a set of
// its own (two overlays are two installations, not one).
export function loadSets(paths) {
  const sets = [];
  const files = { source: paths.filter(isFile).join(" "), documents: [] };
  for (const path of paths) {
    if (isDirectory(path)) {
      sets.push({ source: path, documents: parseDocuments(render(path), path) });
    } else if (isFile(path)) {
      files.documents.push(...parseDocuments(readFileSync(path, "utf8"), path));
    } else {
      throw new Refusal(`${path}: no such file or directory`);
    }
  }
  if (files.source !== "") sets.unshift(files);
  return sets;
}

function isFile(path) {
  try {
    return statSync(path).isFile();
  } catch {
    return false;
  }
}

function isDirectory(path) {
  try {
    return statSync(path).isDirectory();
  } catch {
    return false;
  }
}

// A field path as people write it: containers[0].image,
// metadata.labels["app.kubernetes.io/name"].
export function fieldPath(parts) {
  let text = "";
  for (const part of parts) {
    if (typeof part === "number") text += `[${part}]`;
    else if (/^[A-Za-z_$][\w$-]*$/.test(part)) text += text === "" ? part : `.${part}`;
    else text += `[${JSON.stringify(part)}]`;
  }
  return text;
}

export function describe(object) {
  return `${object.kind ?? "(no kind)"} ${object.metadata?.name ?? "(no name)"}`;
}

// The pod templates of the workloads in a set, with where they are.
export function podTemplates(documents) {
  const templates = [];
  for (const object of documents) {
    const template = object?.spec?.template;
    if (["Deployment", "StatefulSet", "DaemonSet", "ReplicaSet", "Job"].includes(object.kind) && isObject(template)) {
      templates.push({ owner: object, template, at: ["spec", "template"] });
    }
  }
  return templates;
}

export function isObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

export function list(value) {
  return Array.isArray(value) ? value : [];
}
