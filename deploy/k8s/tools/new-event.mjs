// Writes one event's overlay (see ../new-event): the example overlay with the
// event's settings, beside copies of the base and the metrics component, and
// the flag; then validates it, and takes it all back when it fails.
import { execFileSync } from "node:child_process";
import { cpSync, existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { isMap, isSeq, parse, parseDocument, stringify } from "yaml";
import { Refusal } from "./manifests.mjs";

// The directories of deploy/k8s an overlay is made of, copied whole; the
// auditor's only when it is asked for.
const PARTS = ["base", "metrics"];
const AUDITOR_PART = "auditor";
// The auditor's options: all of them, or none.
const AUDITOR_OPTIONS = { "--ctfd": "ctfd", "--ctfd-challenge-id": "ctfdChallengeId", "--ctfd-token": "ctfdToken", "--team-key": "teamKey" };
// Where the overlay keeps the auditor's secrets, beside the flag (and out of
// commits, like it).
const TOKEN_FILE = "ctfd-token";
const KEY_FILE = "team.key";
// The team key's least length, as fano takes it.
const KEY_BYTES = 32;

const HEAD = ` One event's overlay, written by deploy/k8s/new-event. base/ and metrics/
 are copies of the repository's made with it, so that the overlay renders
 wherever it is put, and stays the release its image was built from. Check it
 again after any edit, then apply it:
   deploy/k8s/validate DIR && kubectl apply -k DIR
 The flag is the file flag beside this one; .gitignore keeps it out of
 commits. The Secret keeps its name, fano-flag, so that a changed flag
 re-applied reaches the running pods through their mounted directory,
 without a restart.`;

function usage() {
  return [
    "Usage: deploy/k8s/new-event DIR --image IMAGE --tag TAG --namespace NS --port PORT",
    "                            --pow DIFFICULTY --flag FILE [--public-address HOST:PORT]",
    "                            [--proxy-from PREFIX]... [--build DIR]",
    "                            [--ctfd URL --ctfd-challenge-id ID --ctfd-token FILE --team-key FILE]",
    "",
    "Writes a new event's kustomize overlay into DIR (absent or empty), validates it",
    "(deploy/k8s/validate), and removes it again when it does not validate.",
    "  --image IMAGE     the image built for the deployment, without its tag",
    "  --tag TAG         its tag",
    "  --namespace NS    the namespace the event runs in",
    "  --port PORT       the port players connect to (the Service's)",
    "  --pow DIFFICULTY  the proof of work before each session; 0: none",
    "  --flag FILE       the deployment's flag, copied to DIR/flag",
    "  --public-address HOST:PORT  the address the banner tells players to use",
    "  --proxy-from PREFIX  the load balancer's address or prefix: it sends PROXY",
    "                    headers (v1 or v2) naming each player; repeatable",
    "  --build DIR       the build validate uses (default: the checkout's build/)",
    "  --ctfd URL        CTFd's address: adds the auditor (deploy/ctfd/auditor), which",
    "                    reverts shared and forged solves; its pod holds the flag, the",
    "                    team key and the token; needs the three below",
    "  --ctfd-challenge-id ID  the challenge's id in CTFd",
    "  --ctfd-token FILE an admin's access token for CTFd, copied to DIR/ctfd-token",
    "  --team-key FILE   the team key (at least 32 bytes), copied to DIR/team.key",
  ].join("\n");
}

const REQUIRED = ["image", "tag", "namespace", "port", "pow", "flag"];

function parseArguments(argv) {
  const options = { k8sDir: null, directory: null, build: null, publicAddress: null, proxyFrom: [] };
  const names = { "--k8s-dir": "k8sDir", "--build": "build", "--public-address": "publicAddress", ...AUDITOR_OPTIONS };
  for (const name of REQUIRED) names[`--${name}`] = name;
  for (let i = 0; i < argv.length; i += 1) {
    const argument = argv[i];
    if (argument === "-h" || argument === "--help") {
      console.log(usage());
      process.exit(0);
    } else if (argument === "--proxy-from") {
      if (argv[i + 1] === undefined) throw new Refusal(`${argument} needs a value`);
      options.proxyFrom.push(argv[++i]);
    } else if (Object.hasOwn(names, argument)) {
      if (argv[i + 1] === undefined) throw new Refusal(`${argument} needs a value`);
      options[names[argument]] = argv[++i];
    } else if (argument.startsWith("-")) throw new Refusal(`unknown option ${argument}\n${usage()}`);
    else if (options.directory === null) options.directory = argument;
    else throw new Refusal(`one DIR only, not also ${argument}`);
  }
  if (options.directory === null) throw new Refusal(`no DIR\n${usage()}`);
  const missing = REQUIRED.filter((name) => options[name] === undefined);
  if (missing.length > 0) throw new Refusal(`needs ${missing.map((m) => `--${m}`).join(", ")}\n${usage()}`);
  checkValues(options);
  return options;
}

// What must be right to be written at all; every value that the pod reads is
// left to validate, which checks it as the pod will.
function checkValues(options) {
  if (!/^[0-9]+$/.test(options.port) || Number(options.port) < 1 || Number(options.port) > 65535) {
    throw new Refusal(`--port ${options.port}: a TCP port is 1 to 65535`);
  }
  if (options.image === "" || /[@\s]/.test(options.image) || /:[^/]*$/.test(options.image)) {
    throw new Refusal(`--image ${options.image}: an image name without a tag or digest (the tag is --tag)`);
  }
  if (!/^[\w][\w.-]{0,127}$/.test(options.tag)) throw new Refusal(`--tag ${options.tag}: not an image tag`);
  if (!existsSync(options.flag)) throw new Refusal(`--flag ${options.flag}: no such file`);
  checkAuditor(options);
}

function checkAuditor(options) {
  const given = Object.entries(AUDITOR_OPTIONS).filter(([, name]) => options[name] !== undefined);
  if (given.length === 0) return;
  const missing = Object.entries(AUDITOR_OPTIONS).filter(([, name]) => options[name] === undefined);
  if (missing.length > 0) {
    throw new Refusal(`the auditor needs ${missing.map(([option]) => option).join(", ")} too (or none of its options)`);
  }
  if (!/^https?:\/\/[^\s/?#]+(\/[^\s?#]*)?$/.test(options.ctfd)) throw new Refusal(`--ctfd ${options.ctfd}: not an http:// or https:// address`);
  if (!/^[1-9][0-9]{0,9}$/.test(options.ctfdChallengeId)) throw new Refusal(`--ctfd-challenge-id ${options.ctfdChallengeId}: a CTFd id is a positive whole number`);
  for (const option of ["--ctfd-token", "--team-key"]) {
    if (!existsSync(options[AUDITOR_OPTIONS[option]])) throw new Refusal(`${option} ${options[AUDITOR_OPTIONS[option]]}: no such file`);
  }
  if (readFileSync(options.teamKey).length < KEY_BYTES) throw new Refusal(`--team-key ${options.teamKey}: shorter than ${KEY_BYTES} bytes`);
  if (readFileSync(options.ctfdToken).toString().trim() === "") throw new Refusal(`--ctfd-token ${options.ctfdToken}: empty`);
}

// CTFd's port when the address names one the auditor's policy does not open.
function ctfdPort(address) {
  const port = new URL(address).port;
  return port === "" || port === "80" || port === "443" ? null : Number(port);
}

// The auditor's pieces of the kustomization: its component, its Secrets,
// CTFd's address and the challenge's id in its arguments, and CTFd's port
// in its policy when it is not a web port.
function addAuditor(document, options) {
  document.set("components", document.createNode(["metrics", AUDITOR_PART]));
  const secrets = document.get("secretGenerator", true);
  for (const [name, key, file] of [["fano-ctfd-token", "token", TOKEN_FILE], ["fano-team-key", KEY_FILE, KEY_FILE]]) {
    secrets.add(document.createNode({ name, files: [`${key}=${file}`], options: { disableNameSuffixHash: true } }));
  }
  const add = (value) => ({ op: "add", path: "/spec/template/spec/containers/0/args/-", value });
  const patches = document.get("patches", true);
  const args = [add("--ctfd"), add(options.ctfd), add("--challenge-id"), add(options.ctfdChallengeId)];
  const patch = (kind, name, operations, comment) => {
    const text = document.createNode(stringify(operations, { lineWidth: 0 }).trimEnd());
    text.type = "BLOCK_LITERAL";
    const node = document.createNode({ target: { kind, name }, patch: "" });
    node.set("patch", text);
    node.commentBefore = comment;
    patches.add(node);
  };
  patch("Deployment", "fano-ctfd-auditor", args, " The auditor's CTFd and the challenge's id there.");
  const port = ctfdPort(options.ctfd);
  if (port !== null) {
    patch("NetworkPolicy", "fano-ctfd-auditor", [{ op: "add", path: "/spec/egress/-", value: { ports: [{ port, protocol: "TCP" }] } }],
      " CTFd's own port.");
  }
}

function patchOf(document, kind) {
  const patches = document.get("patches", true);
  const item = isSeq(patches) ? patches.items.find((p) => isMap(p) && p.getIn(["target", "kind"]) === kind) : undefined;
  if (!item) throw new Refusal(`the example overlay has no patch of the ${kind}`);
  return { node: item, operations: parse(item.get("patch")) };
}

function setPatch(document, patch, operations) {
  const text = document.createNode(stringify(operations, { lineWidth: 0 }).trimEnd());
  text.type = "BLOCK_LITERAL";
  patch.node.set("patch", text);
}

function argument(value) {
  return { op: "add", path: "/spec/template/spec/containers/0/args/-", value };
}

// The example's kustomization with the event's settings.
function kustomization(example, options) {
  const document = parseDocument(example);
  document.contents.items[0].key.commentBefore = HEAD;
  document.set("namespace", options.namespace);
  document.set("resources", document.createNode(["base"]));
  document.set("components", document.createNode(["metrics"]));
  document.setIn(["images", 0, "newName"], options.image);
  // Quoted, so that a tag such as 1.10 stays a string.
  const tag = document.createNode(options.tag);
  tag.type = "QUOTE_DOUBLE";
  document.setIn(["images", 0, "newTag"], tag);

  const service = patchOf(document, "Service");
  const port = service.operations.find((op) => op.path === "/spec/ports/0/port");
  if (!port) throw new Refusal("the example overlay does not set the Service's port");
  port.value = Number(options.port);
  setPatch(document, service, service.operations);

  const deployment = patchOf(document, "Deployment");
  const pow = deployment.operations.findIndex((op) => op.value === "--pow");
  if (pow < 0 || pow + 1 >= deployment.operations.length) throw new Refusal("the example overlay does not set --pow");
  deployment.operations[pow + 1].value = options.pow;
  deployment.node.commentBefore = ` The proof of work before each session: ${options.pow} steps (0: none).`;
  if (options.publicAddress !== null) {
    deployment.operations.push(argument("--public-address"), argument(options.publicAddress));
  }
  for (const source of options.proxyFrom) {
    deployment.operations.push(argument("--proxy-from"), argument(source));
  }
  setPatch(document, deployment, deployment.operations);
  if (options.ctfd !== undefined) addAuditor(document, options);
  return document.toString({ lineWidth: 0 });
}

function claim(directory) {
  if (existsSync(directory)) {
    if (readdirSync(directory).length > 0) {
      throw new Refusal(`${directory} is not empty: new-event never writes over an overlay; name a new directory`);
    }
    return () => {
      for (const name of readdirSync(directory)) rmSync(join(directory, name), { recursive: true, force: true });
    };
  }
  mkdirSync(directory, { recursive: true });
  return () => rmSync(directory, { recursive: true, force: true });
}

function write(options) {
  const { k8sDir, directory } = options;
  const example = readFileSync(join(k8sDir, "example", "kustomization.yaml"), "utf8");
  const text = kustomization(example, options);
  const auditor = options.ctfd !== undefined;
  for (const part of [...PARTS, ...(auditor ? [AUDITOR_PART] : [])]) {
    cpSync(join(k8sDir, part), join(directory, part), { recursive: true });
  }
  writeFileSync(join(directory, "flag"), readFileSync(options.flag), { mode: 0o600 });
  const secrets = ["flag"];
  if (auditor) {
    writeFileSync(join(directory, TOKEN_FILE), readFileSync(options.ctfdToken), { mode: 0o600 });
    writeFileSync(join(directory, KEY_FILE), readFileSync(options.teamKey), { mode: 0o600 });
    secrets.push(TOKEN_FILE, KEY_FILE);
  }
  writeFileSync(join(directory, ".gitignore"), secrets.map((name) => `/${name}\n`).join(""));
  writeFileSync(join(directory, "kustomization.yaml"), text);
}

function validate(options) {
  const command = [join(options.k8sDir, "validate"), ...(options.build ? ["--build", options.build] : []), options.directory];
  try {
    execFileSync(command[0], command.slice(1), { stdio: ["ignore", "ignore", "inherit"] });
    return true;
  } catch (error) {
    if (error.status === null || error.status === undefined) throw error;
    return false;
  }
}

function main() {
  const options = parseArguments(process.argv.slice(2));
  options.directory = resolve(options.directory);
  const takeBack = claim(options.directory);
  try {
    write(options);
  } catch (error) {
    takeBack();
    throw error;
  }
  if (!validate(options)) {
    takeBack();
    throw new Refusal(`the overlay does not validate (above), so ${options.directory} was not kept`);
  }
  console.log(`new-event: wrote ${options.directory}; it validates. Apply it with: kubectl apply -k ${options.directory}`);
}

try {
  main();
} catch (error) {
  if (!(error instanceof Refusal)) throw error;
  console.error(`new-event: ${error.message}`);
  process.exit(1);
}
