// What validate checks against what the pod will do, rather than against the
// API: the container's arguments as serve and the listener read them, the
// flag by the rule the service and `fano flag` share, names as Kubernetes
// takes them, and the copies of the flag an event holds.
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, posix } from "node:path";
import { Refusal, describe, isObject, list, parseDocuments } from "./manifests.mjs";

// The team key's lengths, as fano-server takes it.
export const KEY_BYTES = 32;
export const KEY_MOST_BYTES = 1024;

// Two secrets the same but for a line end at the end of a file: a key
// written as a copy of the flag file, or the other way round.
export function sameText(a, b) {
  const trimmed = (bytes) => bytes.subarray(0, bytes.length - (bytes.at(-1) === 0x0a ? 1 : 0));
  return trimmed(a).equals(trimmed(b));
}

// The programs of a build: fano for the flag rule, fano-server for the
// listener's ranges. Looked for only when a check needs one.
export class Build {
  constructor(directory) {
    this.directory = directory;
  }

  tool(name) {
    const path = join(this.directory, name);
    if (!existsSync(path)) {
      throw new Refusal(
        `no ${path}: build it (cmake -S . -B build && cmake --build build --target fano fano-server), ` +
          "or name a build with --build DIR",
      );
    }
    return path;
  }
}

function run(program, args) {
  try {
    return { status: 0, out: execFileSync(program, args, { stdio: ["ignore", "pipe", "pipe"] }) };
  } catch (error) {
    if (error.status === null || error.status === undefined) throw error;
    return { status: error.status, said: String(error.stderr).trim().split("\n").pop() };
  }
}

// The flag as players submit it, or what is wrong with it, from `fano flag`.
// `problem` completes "the flag ...", as in "the flag is empty".
export function flagOfFile(build, file) {
  const result = run(build.tool("fano"), ["flag", file]);
  if (result.status === 0) return { text: result.out.toString("utf8") };
  const prefix = `fano: the flag in ${file} `;
  return { problem: result.said.startsWith(prefix) ? `the flag ${result.said.slice(prefix.length)}` : result.said };
}

export function flagOfBytes(build, bytes) {
  const directory = mkdtempSync(join(tmpdir(), "validate-flag-"));
  try {
    const file = join(directory, "flag");
    writeFileSync(file, bytes, { mode: 0o600 });
    return flagOfFile(build, file);
  } finally {
    rmSync(directory, { recursive: true, force: true });
  }
}

// The Python re pattern CTFd matches every team's flag of `text` with, as
// ctfd-challenge --tickets writes it (`fano team-flag --regex`).
export function teamFlagPattern(build, text) {
  const directory = mkdtempSync(join(tmpdir(), "validate-flag-"));
  try {
    const file = join(directory, "flag");
    writeFileSync(file, text + "\n", { mode: 0o600 });
    const result = run(build.tool("fano"), ["team-flag", "--flag", file, "--regex"]);
    return result.status === 0 ? result.out.toString("utf8").trim() : null;
  } finally {
    rmSync(directory, { recursive: true, force: true });
  }
}

// The containers that run the image's own entrypoint, serve: those that set
// no command of their own.
function challengeContainers(entry) {
  const spec = entry.template.spec ?? {};
  return ["containers", "initContainers"].flatMap((field) =>
    list(spec[field])
      .map((container, i) => ({ container, at: [...entry.at, "spec", field, i] }))
      .filter(({ container }) => isObject(container) && container.command === undefined),
  );
}

// serve checks its own options and hands the rest to the listener's check:
// the ranges are the programs' own, never copied here.
export function checkArguments(entry, build, serve, fault) {
  for (const { container, at } of challengeContainers(entry)) {
    const args = list(container.args).map(String);
    const result = run(serve, ["--check-args", build.tool("fano-server"), ...args]);
    if (result.status !== 0) fault(entry.owner, [...at, "args"], result.said);
  }
}

// An RFC 1123 label, as Kubernetes names namespaces.
const LABEL = /^[a-z0-9]([-a-z0-9]{0,61}[a-z0-9])?$/;
const LABEL_RULE = "lower-case letters, digits and '-', at most 63, starting and ending with a letter or digit";

// Once per name, on the first object that carries it: kustomize's namespace
// lands on every object.
export function checkNamespaces(documents, fault) {
  const bad = new Map();
  for (const object of documents) {
    const fields = [["metadata", "namespace"]];
    if (object.kind === "Namespace" && object.apiVersion === "v1") fields.push(["metadata", "name"]);
    for (const at of fields) {
      const name = object.metadata?.[at[1]];
      if (typeof name !== "string" || LABEL.test(name)) continue;
      if (!bad.has(name)) bad.set(name, { object, at, count: 0 });
      bad.get(name).count += 1;
    }
  }
  for (const [name, { object, at, count }] of bad) {
    const others = count > 1 ? `; ${count} objects name it` : "";
    fault(object, at, `${JSON.stringify(name)} is not a namespace name (${LABEL_RULE})${others}`);
  }
}

function lastValue(args, option) {
  let value;
  args.forEach((argument, i) => {
    if (argument === option && i + 1 < args.length) value = args[i + 1];
    else if (argument.startsWith(`${option}=`)) value = argument.slice(option.length + 1);
  });
  return value;
}

// Where the file a container's option names comes from: a key of a Secret
// mounted as a directory. Undefined when the option is not given, null when
// the file is not a Secret's.
function secretFile(container, volumes, option) {
  const path = lastValue(list(container.args).map(String), option);
  if (path === undefined) return undefined;
  const mounts = list(container.volumeMounts)
    .filter((m) => typeof m?.mountPath === "string" && path.startsWith(posix.join(m.mountPath, "/")))
    .sort((a, b) => b.mountPath.length - a.mountPath.length);
  if (mounts.length === 0 || mounts[0].subPath) return null;
  const secret = volumes.find((v) => v?.name === mounts[0].name)?.secret;
  if (!isObject(secret)) return null;
  const file = posix.relative(mounts[0].mountPath, path);
  const items = list(secret.items);
  const key = items.length === 0 ? file : items.find((item) => item?.path === file)?.key;
  return key === undefined ? null : { secretName: secret.secretName, key, path };
}

// The bytes of a Secret's file a container reads, or null when the Secret
// is not in the set (made elsewhere, or refused by the references' check).
function secretBytes(documents, found) {
  const secret = documents.find((d) => d.kind === "Secret" && d.metadata?.name === found.secretName);
  if (!secret) return null;
  return { secret, value: secretValue(secret, found.key) };
}

function secretValue(secret, key) {
  if (typeof secret.data?.[key] === "string") return { bytes: Buffer.from(secret.data[key], "base64"), at: ["data", key] };
  if (typeof secret.stringData?.[key] === "string") return { bytes: Buffer.from(secret.stringData[key]), at: ["stringData", key] };
  return null;
}

// The flags a set's pods serve, each checked by the flag rule and against the
// example's placeholder. Returns the copies, for the comparison.
export function checkSetFlags(documents, templates, context, fault) {
  const seen = new Set();
  const copies = [];
  for (const entry of templates) {
    for (const { container } of challengeContainers(entry)) {
      const found = secretFile(container, list(entry.template.spec?.volumes), "--flag");
      if (!found || seen.has(`${found.secretName}/${found.key}`)) continue;
      seen.add(`${found.secretName}/${found.key}`);
      const { secret, value } = secretBytes(documents, found) ?? {};
      if (!secret) continue;
      if (!value) {
        fault(secret, ["data"], `has no key ${found.key}, which container ${container.name} reads as --flag ${found.path}`);
        continue;
      }
      const flag = flagOfBytes(context.build, value.bytes);
      if (flag.problem) fault(secret, value.at, flag.problem);
      else if (flag.text === context.placeholder()) {
        fault(secret, value.at, "is the example's placeholder flag: put the event's own flag in the overlay's file flag");
      } else {
        copies.push({ where: `${secret.source}: ${describe(secret)}: ${value.at.join(".")}`, name: `the overlay's ${describe(secret)} (${secret.source})`, texts: [flag.text] });
      }
    }
  }
  return copies;
}

// With tickets on, the team key the listener reads: a Secret's file, of the
// lengths fano-server takes, and not the flag (which every sandbox reads).
// No message quotes either.
export function checkTeamKeys(documents, templates, fault) {
  for (const entry of templates) {
    for (const { container, at } of challengeContainers(entry)) {
      const volumes = list(entry.template.spec?.volumes);
      const found = secretFile(container, volumes, "--team-key");
      if (found === undefined) continue;
      if (found === null) {
        const path = lastValue(list(container.args).map(String), "--team-key");
        fault(entry.owner, [...at, "args"], `--team-key ${path}: tickets are on but the key is no Secret's: mount the Secret ` +
          "that holds it as a directory (new-event --team-key makes fano-team-key)");
        continue;
      }
      const { secret, value } = secretBytes(documents, found) ?? {};
      if (!secret) continue;
      if (!value) {
        fault(secret, ["data"], `has no key ${found.key}, which container ${container.name} reads as --team-key ${found.path}`);
        continue;
      }
      const problem = keyProblem(value.bytes, documents, container, volumes);
      if (problem) fault(secret, value.at, problem);
    }
  }
}

function keyProblem(key, documents, container, volumes) {
  if (key.length < KEY_BYTES) return `the team key is ${key.length} bytes: at least ${KEY_BYTES} (head -c 32 /dev/urandom > team.key)`;
  if (key.length > KEY_MOST_BYTES) return `the team key is ${key.length} bytes: at most ${KEY_MOST_BYTES}`;
  const flag = secretFile(container, volumes, "--flag");
  const flagBytes = flag ? secretBytes(documents, flag)?.value?.bytes : undefined;
  if (flagBytes && sameText(key, flagBytes)) {
    return "the team key is the flag: the sandboxes read the flag, so make a key of its own (head -c 32 /dev/urandom > team.key)";
  }
  return null;
}

// The auditor's previous flag (any container's --previous-flag): empty, or
// a flag fano takes, else every pass of the auditor fails.
export function checkPreviousFlags(documents, templates, build, fault) {
  for (const entry of templates) {
    for (const container of list(entry.template.spec?.containers)) {
      const found = secretFile(container, list(entry.template.spec?.volumes), "--previous-flag");
      const { secret, value } = (found && secretBytes(documents, found)) ?? {};
      if (!value || value.bytes.toString().trim() === "") continue;
      const flag = flagOfBytes(build, value.bytes);
      if (flag.problem) fault(secret, value.at, `${flag.problem} (a previous flag, or empty for none)`);
    }
  }
}

// The deployment's own flag file, as a copy to compare.
export function deploymentCopy(directory, build, faults) {
  const file = join(directory, "flag");
  if (!existsSync(file)) {
    faults.push(`${file}: no such file (--deployment names a directory with the flag)`);
    return null;
  }
  const flag = flagOfFile(build, file);
  if (flag.problem) {
    faults.push(`${file}: ${flag.problem}`);
    return null;
  }
  return { where: file, name: `the deployment's flag (${file})`, texts: [flag.text] };
}

// challenge.yml's flags, in either of ctfcli's forms: a string, or a mapping
// with content; a mapping of type regex (team flags, from --tickets) is a
// pattern, which agrees with a flag whose team flags it matches.
export function ctfdCopy(file, faults) {
  let documents;
  try {
    documents = parseDocuments(readFileSync(file, "utf8"), file);
  } catch (error) {
    if (error instanceof Refusal) throw error;
    throw new Refusal(`${file}: ${error.code === "ENOENT" ? "no such file" : error.message}`);
  }
  const flags = list(documents[0]?.flags).filter((f) => typeof (isObject(f) ? f.content : f) === "string");
  const regex = (f) => isObject(f) && f.type === "regex";
  const texts = flags.filter((f) => !regex(f)).map((f) => (isObject(f) ? f.content : f));
  const patterns = flags.filter(regex).map((f) => f.content);
  if (texts.length + patterns.length === 0) {
    faults.push(`${file}: flags: none`);
    return null;
  }
  return { where: `${file}: flags`, name: `challenge.yml's flags (${file})`, texts, patterns };
}

function agree(a, b) {
  const shared = (x, y) => (x ?? []).some((item) => (y ?? []).includes(item));
  return shared(a.texts, b.texts) || shared(a.patterns, b.patterns);
}

// Names the copy that differs when the others agree; otherwise every pair
// that disagrees. When a copy holds team flags' patterns, each other copy's
// flags are compared by their patterns too (`patternOf`).
export function compareCopies(given, faults, patternOf) {
  const copies = given.some((c) => c.patterns?.length > 0)
    ? given.map((c) => (c.patterns ? c : { ...c, patterns: c.texts.map(patternOf).filter((p) => p !== null) }))
    : given;
  const odd = copies.filter((c) => copies.every((other) => other === c || !agree(c, other)));
  const rest = copies.filter((c) => !odd.includes(c));
  const restAgrees = rest.every((a) => rest.every((b) => agree(a, b)));
  if (copies.length >= 3 && odd.length > 0 && rest.length >= 2 && restAgrees) {
    for (const copy of odd) {
      faults.push(`${copy.where}: differs from ${rest.map((c) => c.name).join(" and ")}`);
    }
    return;
  }
  copies.forEach((a, i) => {
    for (const b of copies.slice(i + 1)) if (!agree(a, b)) faults.push(`${a.where}: differs from ${b.name}`);
  });
}
