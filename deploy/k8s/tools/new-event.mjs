// Writes one event's overlay (see ../new-event): the example overlay with the
// event's settings, beside copies of the base and the metrics component, and
// the flag; then validates it, and takes it all back when it fails.
import { execFileSync } from "node:child_process";
import { cpSync, existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { isMap, isSeq, parse, parseDocument, stringify } from "yaml";
import { Refusal } from "./manifests.mjs";

// The directories of deploy/k8s an overlay is made of, copied whole.
const PARTS = ["base", "metrics"];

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
  ].join("\n");
}

const REQUIRED = ["image", "tag", "namespace", "port", "pow", "flag"];

function parseArguments(argv) {
  const options = { k8sDir: null, directory: null, build: null, publicAddress: null, proxyFrom: [] };
  const names = { "--k8s-dir": "k8sDir", "--build": "build", "--public-address": "publicAddress" };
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
  for (const part of PARTS) cpSync(join(k8sDir, part), join(directory, part), { recursive: true });
  writeFileSync(join(directory, "flag"), readFileSync(options.flag), { mode: 0o600 });
  writeFileSync(join(directory, ".gitignore"), "/flag\n");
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
