// Writes one event's overlay (see ../new-event): the example overlay with the
// event's settings, beside copies of the base and the metrics component, and
// the flag; then validates it, and takes it all back when it fails.
import { execFileSync } from "node:child_process";
import { cpSync, existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { isMap, isSeq, parse, parseDocument, stringify } from "yaml";
import { KEY_BYTES, KEY_MOST_BYTES, sameText } from "./event.mjs";
import { Refusal } from "./manifests.mjs";

// The directories of deploy/k8s an overlay is made of, copied whole; the
// auditor's only when it is asked for.
const PARTS = ["base", "metrics"];
const AUDITOR_PART = "auditor";
// The auditor's options: all of them, or none; and it needs --team-key.
const AUDITOR_OPTIONS = { "--ctfd": "ctfd", "--ctfd-challenge-id": "ctfdChallengeId", "--ctfd-token": "ctfdToken" };
// The options of team tickets; --team-key turns them on.
const TICKET_OPTIONS = { "--team-key": "teamKey", "--challenge": "challenge", "--per-team": "perTeam", "--gzctf-key": "gzctfKey" };
// Where the overlay keeps the secrets besides the flag (out of commits, like
// it), the Secrets made of them, and where the pods mount them: always a
// directory, so that a changed file re-applied reaches running pods.
const TOKEN_FILE = "ctfd-token";
const KEY_FILE = "team.key";
const GZCTF_FILE = "gzctf.key";
// The base flag before a rotation, for the auditor: empty but during a
// rotation's window (see HEAD).
const PREVIOUS_FILE = "previous-flag";
const TEAM_KEY = { secret: "fano-team-key", volume: "team-key", directory: "/run/secrets/fano-team", file: KEY_FILE };
const GZCTF_KEY = { secret: "fano-gzctf-key", volume: "gzctf-key", directory: "/run/secrets/fano-gzctf", file: GZCTF_FILE };

const HEAD = ` One event's overlay, written by deploy/k8s/new-event. base/ and metrics/
 are copies of the repository's made with it, so that the overlay renders
 wherever it is put, and stays the release its image was built from. Check it
 again after any edit, then apply it:
   deploy/k8s/validate DIR && kubectl apply -k DIR
 The flag is the file flag beside this one; .gitignore keeps it out of
 commits. The Secret keeps its name, fano-flag, so that a changed flag
 re-applied reaches the running pods through their mounted directory,
 without a restart.`;

// What the head adds when tickets are on, and when the auditor is.
function ticketsHead(options) {
  const challenge = options.challenge === undefined ? "" : ` --challenge ${options.challenge}`;
  const mounts = options.ctfd === undefined ? "the challenge's pods mount" : "the challenge's pods and the auditor mount";
  return `
 Tickets are on: the team key is the file team.key (the Secret fano-team-key,
 which ${mounts}); never commit it. Mint a team's ticket with:
   fano ticket --team-key team.key${challenge} TEAM`;
}
const AUDITOR_HEAD = `
 auditor/ is a copy of the repository's too, as base/ and metrics/ are.
 At a rotation, keep the old flag for the auditor while solves made with it
 stand: cp flag previous-flag, write the new flag, kubectl apply -k DIR;
 after the window, empty previous-flag (: > previous-flag) and apply again.`;

function usage() {
  return [
    "Usage: deploy/k8s/new-event DIR --image IMAGE --tag TAG --namespace NS --port PORT",
    "                            --pow DIFFICULTY --flag FILE [--public-address HOST:PORT]",
    "                            [--proxy-from PREFIX]... [--build DIR]",
    "                            [--team-key FILE [--challenge NAME] [--per-team N]] [--gzctf-key FILE]",
    "                            [--ctfd URL --ctfd-challenge-id ID --ctfd-token FILE]",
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
    "  --team-key FILE   the team key (32 to 1024 bytes: head -c 32 /dev/urandom > team.key),",
    "                    copied to DIR/team.key: turns team tickets and team flags on",
    "  --challenge NAME  the name tickets and team flags are bound to (default: the",
    "                    service's, fano); challenges sharing a team key need different names",
    "  --per-team N      with tickets: connections at once per team, 1 to 1048576",
    "                    (default: the service's, 8)",
    "  --gzctf-key FILE  a GZCTF game's Ed25519 public key (base64), copied to DIR/gzctf.key:",
    "                    its team tokens pass as tickets; alone, without --team-key, the",
    "                    base flag is served",
    "  --ctfd URL        CTFd's address: adds the auditor (deploy/ctfd/auditor), which",
    "                    reverts shared and forged solves; its pod holds the flag, the",
    "                    previous flag during a rotation (DIR/previous-flag), the team key",
    "                    and the token; needs --team-key and the two below",
    "  --ctfd-challenge-id ID  the challenge's id in CTFd",
    "  --ctfd-token FILE an admin's access token for CTFd, copied to DIR/ctfd-token",
  ].join("\n");
}

const REQUIRED = ["image", "tag", "namespace", "port", "pow", "flag"];

function parseArguments(argv) {
  const options = { k8sDir: null, directory: null, build: null, publicAddress: null, proxyFrom: [] };
  const names = { "--k8s-dir": "k8sDir", "--build": "build", "--public-address": "publicAddress", ...AUDITOR_OPTIONS, ...TICKET_OPTIONS };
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
  checkTickets(options);
  checkAuditor(options);
}

function existingFile(option, path) {
  if (!existsSync(path)) throw new Refusal(`${option} ${path}: no such file`);
  return readFileSync(path);
}

// The key's length and its difference from the flag are checked here, where
// the files are, and again by validate on the overlay, so that neither an
// edit nor a copy slips past; the rest (the name's alphabet, the range of
// --per-team, the GZCTF key's form) is fano-server's own check, which
// validate runs.
function checkTickets(options) {
  if (options.teamKey === undefined) {
    for (const option of ["--challenge", "--per-team"]) {
      if (options[TICKET_OPTIONS[option]] !== undefined) throw new Refusal(`${option} is for tickets: give --team-key too`);
    }
  } else {
    const key = existingFile("--team-key", options.teamKey);
    if (key.length < KEY_BYTES) throw new Refusal(`--team-key ${options.teamKey}: shorter than ${KEY_BYTES} bytes`);
    if (key.length > KEY_MOST_BYTES) throw new Refusal(`--team-key ${options.teamKey}: longer than ${KEY_MOST_BYTES} bytes`);
    if (sameText(key, readFileSync(options.flag))) {
      throw new Refusal(`--team-key ${options.teamKey}: holds the flag: make a key of its own (head -c 32 /dev/urandom > team.key)`);
    }
  }
  if (options.gzctfKey !== undefined) existingFile("--gzctf-key", options.gzctfKey);
}

function checkAuditor(options) {
  const given = Object.entries(AUDITOR_OPTIONS).filter(([, name]) => options[name] !== undefined);
  if (given.length === 0) return;
  const needed = { ...AUDITOR_OPTIONS, "--team-key": "teamKey" };
  const missing = Object.entries(needed).filter(([, name]) => options[name] === undefined);
  if (missing.length > 0) {
    throw new Refusal(`the auditor needs ${missing.map(([option]) => option).join(", ")} too (or none of its options)`);
  }
  if (!/^https?:\/\/[^\s/?#]+(\/[^\s?#]*)?$/.test(options.ctfd)) throw new Refusal(`--ctfd ${options.ctfd}: not an http:// or https:// address`);
  if (!/^[1-9][0-9]{0,9}$/.test(options.ctfdChallengeId)) throw new Refusal(`--ctfd-challenge-id ${options.ctfdChallengeId}: a CTFd id is a positive whole number`);
  if (existingFile("--ctfd-token", options.ctfdToken).toString().trim() === "") throw new Refusal(`--ctfd-token ${options.ctfdToken}: empty`);
}

function addSecret(document, name, key, file) {
  const secrets = document.get("secretGenerator", true);
  secrets.add(document.createNode({ name, files: [`${key}=${file}`], options: { disableNameSuffixHash: true } }));
}

// A patch of its own, after the example's, with a comment that says what it
// is for.
function addPatch(document, kind, name, operations, comment) {
  const text = document.createNode(stringify(operations, { lineWidth: 0 }).trimEnd());
  text.type = "BLOCK_LITERAL";
  const node = document.createNode({ target: { kind, name }, patch: "" });
  node.set("patch", text);
  node.commentBefore = comment;
  document.get("patches", true).add(node);
}

// A Secret's file mounted as a directory, read-only, in a Deployment's first
// container, and the option that names it.
function mountedSecret(secret, option, mode) {
  const spec = "/spec/template/spec";
  return [
    { op: "add", path: `${spec}/volumes/-`, value: { name: secret.volume, secret: { secretName: secret.secret, defaultMode: mode } } },
    { op: "add", path: `${spec}/containers/0/volumeMounts/-`, value: { name: secret.volume, mountPath: secret.directory, readOnly: true } },
    argument(option),
    argument(`${secret.directory}/${secret.file}`),
  ];
}

// Tickets in the challenge's pods: the keys' Secrets, their mounts (0400,
// as the flag's: the supervisor reads them as the pod's root) and the
// listener's options.
function addTickets(document, options) {
  const operations = [];
  if (options.teamKey !== undefined) {
    addSecret(document, TEAM_KEY.secret, KEY_FILE, KEY_FILE);
    operations.push(...mountedSecret(TEAM_KEY, "--team-key", 0o400));
  }
  if (options.gzctfKey !== undefined) {
    addSecret(document, GZCTF_KEY.secret, GZCTF_FILE, GZCTF_FILE);
    operations.push(...mountedSecret(GZCTF_KEY, "--gzctf-key", 0o400));
  }
  if (operations.length === 0) return;
  for (const option of ["--challenge", "--per-team"]) {
    const value = options[TICKET_OPTIONS[option]];
    if (value !== undefined) operations.push(argument(option), argument(value));
  }
  addPatch(document, "Deployment", "fano-challenge", operations, " Team tickets: the keys' Secrets mounted (mode 256 is 0400, as the flag's), and the listener's options.");
}

// CTFd's port when the address names one the auditor's policy does not open.
function ctfdPort(address) {
  const port = new URL(address).port;
  return port === "" || port === "80" || port === "443" ? null : Number(port);
}

// The auditor's pieces of the kustomization: its component, its Secrets
// (the team key's is the challenge's), CTFd's address, the challenge's id
// and name in its arguments, and CTFd's port in its policy when it is not a
// web port.
function addAuditor(document, options) {
  document.set("components", document.createNode(["metrics", AUDITOR_PART]));
  addSecret(document, "fano-ctfd-token", "token", TOKEN_FILE);
  addSecret(document, "fano-previous-flag", "flag", PREVIOUS_FILE);
  const args = [argument("--ctfd"), argument(options.ctfd), argument("--challenge-id"), argument(options.ctfdChallengeId)];
  if (options.challenge !== undefined) args.push(argument("--challenge"), argument(options.challenge));
  addPatch(document, "Deployment", "fano-ctfd-auditor", args, " The auditor's CTFd and the challenge's id there.");
  const port = ctfdPort(options.ctfd);
  if (port !== null) {
    addPatch(document, "NetworkPolicy", "fano-ctfd-auditor", [{ op: "add", path: "/spec/egress/-", value: { ports: [{ port, protocol: "TCP" }] } }],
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
  const tickets = options.teamKey !== undefined;
  document.contents.items[0].key.commentBefore = HEAD + (tickets ? ticketsHead(options) : "") + (options.ctfd !== undefined ? AUDITOR_HEAD : "");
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
  addTickets(document, options);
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
  const copy = (file, bytes) => {
    writeFileSync(join(directory, file), bytes, { mode: 0o600 });
    secrets.push(file);
  };
  if (options.teamKey !== undefined) copy(KEY_FILE, readFileSync(options.teamKey));
  if (options.gzctfKey !== undefined) copy(GZCTF_FILE, readFileSync(options.gzctfKey));
  if (auditor) {
    copy(TOKEN_FILE, readFileSync(options.ctfdToken));
    copy(PREVIOUS_FILE, Buffer.alloc(0));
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
