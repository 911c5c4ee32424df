// Checks Kubernetes manifests strictly, with no cluster (see ../validate).
//
//   node validate.mjs --k8s-dir DIR [OPTIONS] PATH...
//
// Every field is looked up in the API's own types (client-node's models,
// generated from the v1.33 OpenAPI): a field they do not have is a fault
// anywhere, as the API server's strict field validation would say. The
// kubernetes-models schemas then check values: types, required fields, enums.
// Then the references between the objects of a set: selectors, ports,
// Secrets, the autoscaler's target and bounds, the seccomp profile, and the
// image placeholder that the base ships. Last, what the pod will do with them
// (event.mjs): its arguments, its flag, its team key, its namespace.
import { existsSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import {
  Build,
  checkArguments,
  checkNamespaces,
  checkSetFlags,
  checkPreviousFlags,
  checkTeamKeys,
  compareCopies,
  ctfdCopy,
  deploymentCopy,
  flagOfFile,
  teamFlagPattern,
} from "./event.mjs";
import { Refusal, describe, fieldPath, isObject, list, loadSets, podTemplates } from "./manifests.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const modelsDir = join(here, "node_modules/@kubernetes/client-node/dist/gen/models");
const PLACEHOLDER_IMAGE = "fano-challenge-image-unset";

function usage() {
  return [
    "Usage: deploy/k8s/validate [OPTIONS] PATH...",
    "",
    "Checks YAML files and kustomize directories (rendered with kubectl kustomize).",
    "  --external-secret NAME  a Secret made outside these manifests, which volumes",
    "                          may name; repeatable",
    "  --build DIR             the build whose fano and fano-server check the flag and",
    "                          the container's arguments (default: the checkout's build/)",
    "  --deployment DIR        the deployment: its flag must be the overlay's",
    "  --ctfd FILE             the challenge.yml written for CTFd: its flags must hold",
    "                          the overlay's",
  ].join("\n");
}

function parseArguments(argv) {
  const options = { k8sDir: null, external: new Set(), paths: [], build: null, deployment: null, ctfd: null };
  const value = (i) => {
    if (argv[i + 1] === undefined) throw new Refusal(`${argv[i]} needs a value`);
    return argv[i + 1];
  };
  for (let i = 0; i < argv.length; i += 1) {
    const argument = argv[i];
    if (argument === "--k8s-dir") options.k8sDir = value(i++);
    else if (argument === "--external-secret") options.external.add(value(i++));
    else if (argument === "--build") options.build = value(i++);
    else if (argument === "--deployment") options.deployment = value(i++);
    else if (argument === "--ctfd") options.ctfd = value(i++);
    else if (argument === "-h" || argument === "--help") {
      console.log(usage());
      process.exit(0);
    } else if (argument.startsWith("-")) throw new Refusal(`unknown option ${argument}\n${usage()}`);
    else options.paths.push(argument);
  }
  if (options.paths.length === 0) throw new Refusal(`no PATH to check\n${usage()}`);
  options.build = new Build(resolve(options.build ?? join(options.k8sDir, "../../build")));
  return options;
}

// ---- The API's types ----

const typeMaps = new Map();

async function attributes(className) {
  if (!typeMaps.has(className)) {
    const file = join(modelsDir, `${className}.js`);
    let map = null;
    if (existsSync(file)) {
      const module = await import(pathToFileURL(file));
      map = new Map(module[className].getAttributeTypeMap().map((a) => [a.baseName, a]));
    }
    typeMaps.set(className, map);
  }
  return typeMaps.get(className);
}

function parseType(text, format = "") {
  const array = /^Array<(.+)>$/.exec(text);
  if (array) return { array: parseType(array[1]) };
  const map = /^\{ \[key: string\]: (.+); \}$/.exec(text);
  if (map) return { map: parseType(map[1]) };
  return { name: text, format };
}

// The model class of a kind: client-node names classes by version and kind,
// with the group in front where two groups share a kind (CoreV1Event).
async function rootClass(apiVersion, kind) {
  const [group, version] = apiVersion.includes("/") ? apiVersion.split("/") : ["", apiVersion];
  const groupName = group === "" ? "Core" : capitalize(group.split(".")[0]);
  for (const name of [`${groupName}${capitalize(version)}${kind}`, `${capitalize(version)}${kind}`]) {
    if (await attributes(name)) return name;
  }
  return null;
}

async function schemaModel(apiVersion, kind) {
  try {
    const module = await import(`kubernetes-models/${apiVersion}/${kind}`);
    return module[kind] ?? null;
  } catch {
    return null;
  }
}

function capitalize(word) {
  return word.charAt(0).toUpperCase() + word.slice(1);
}

function suggestion(name, known) {
  const lower = name.toLowerCase();
  const close = known.find((k) => k.toLowerCase() === lower) ?? known.find((k) => distance(k, name) <= 2);
  return close ? ` (did you mean ${close}?)` : "";
}

function distance(a, b) {
  let previous = Array.from({ length: b.length + 1 }, (_, j) => j);
  for (let i = 1; i <= a.length; i += 1) {
    const current = [i];
    for (let j = 1; j <= b.length; j += 1) {
      current[j] = Math.min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (a[i - 1] === b[j - 1] ? 0 : 1));
    }
    previous = current;
  }
  return previous[b.length];
}

// Walks a value along its type. Scalars that may be written two ways (a
// Quantity as 2 or "2") are left to the schemas.
async function walk(value, type, at, report) {
  if (value === null || value === undefined) return;
  if (type.array) {
    if (!Array.isArray(value)) return report(at, "must be a list");
    for (let i = 0; i < value.length; i += 1) await walk(value[i], type.array, [...at, i], report);
    return;
  }
  if (type.map) {
    if (!isObject(value)) return report(at, "must be a mapping");
    for (const [key, item] of Object.entries(value)) await walk(item, type.map, [...at, key], report);
    return;
  }
  switch (type.name) {
    case "any":
      return;
    case "string":
    case "Date":
      if (typeof value === "object" || typeof value === "boolean") report(at, "must be a string");
      return;
    case "boolean":
      if (typeof value !== "boolean") report(at, "must be true or false");
      return;
    case "number":
      if (typeof value !== "number") report(at, "must be a number");
      else if (type.format.startsWith("int") && !Number.isInteger(value)) report(at, "must be an integer");
      return;
    case "IntOrString":
      if (!(typeof value === "string" || Number.isInteger(value))) report(at, "must be an integer or a name");
      return;
    default:
      return walkObject(value, type.name, at, report);
  }
}

async function walkObject(value, className, at, report) {
  if (!isObject(value)) return report(at, "must be a mapping");
  const known = await attributes(className);
  if (!known) throw new Error(`no model ${className} in client-node`);
  for (const [key, item] of Object.entries(value)) {
    const attribute = known.get(key);
    if (!attribute) report([...at, key], `unknown field${suggestion(key, [...known.keys()])}`);
    else await walk(item, parseType(attribute.type, attribute.format), [...at, key], report);
  }
}

// A Secret's data as the API server reads it: its base64 skips line ends,
// and kubectl kustomize folds a long value (an access token) into lines,
// which the schema's "byte" format alone would refuse.
function unfolded(object) {
  if (object.kind !== "Secret" || !isObject(object.data)) return object;
  const data = Object.entries(object.data).map(([key, value]) => [key, typeof value === "string" ? value.replaceAll("\n", "") : value]);
  return { ...object, data: Object.fromEntries(data) };
}

// kubernetes-models' schema faults, as paths and plain words.
function schemaFaults(Model, object) {
  try {
    new Model(unfolded(object)).validate();
    return [];
  } catch (error) {
    if (!Array.isArray(error.errors)) throw error;
    return error.errors.map((e) => {
      const at = e.instancePath
        .split("/")
        .slice(1)
        .map((s) => s.replaceAll("~1", "/").replaceAll("~0", "~"))
        .map((s) => (/^\d+$/.test(s) ? Number(s) : s));
      if (e.keyword === "required") return { at: [...at, e.params.missingProperty], message: "required, missing" };
      if (e.keyword === "enum") return { at, message: `must be one of ${e.params.allowedValues.join(", ")}` };
      if (e.keyword === "type") return { at, message: `must be ${e.params.type === "integer" ? "an integer" : `a ${e.params.type}`}` };
      return { at, message: e.message };
    });
  }
}

async function checkFields(object, fault) {
  if (typeof object.apiVersion !== "string" || typeof object.kind !== "string") {
    return fault([], "needs apiVersion and kind");
  }
  const className = await rootClass(object.apiVersion, object.kind);
  const Model = await schemaModel(object.apiVersion, object.kind);
  if (!className || !Model) return fault(["apiVersion"], `no ${object.kind} in ${object.apiVersion} (Kubernetes 1.33)`);
  const flagged = new Set();
  await walkObject(object, className, [], (at, message) => {
    flagged.add(fieldPath(at));
    fault(at, message);
  });
  for (const { at, message } of schemaFaults(Model, object)) {
    if (!flagged.has(fieldPath(at))) fault(at, message);
  }
  if (typeof object.metadata?.name !== "string" || object.metadata.name === "") fault(["metadata", "name"], "required, missing");
}

// ---- References between objects ----

function selects(selector, labels) {
  if (!isObject(selector)) return false;
  const have = isObject(labels) ? labels : {};
  for (const [key, value] of Object.entries(selector.matchLabels ?? {})) {
    if (have[key] !== value) return false;
  }
  for (const expression of list(selector.matchExpressions)) {
    const present = Object.hasOwn(have, expression.key);
    const among = list(expression.values).includes(have[expression.key]);
    const holds = {
      In: present && among,
      NotIn: !present || !among,
      Exists: present,
      DoesNotExist: !present,
    }[expression.operator];
    if (!holds) return false;
  }
  return true;
}

function podLabels(entry) {
  return entry.template.metadata?.labels ?? {};
}

function containersOf(entry) {
  const spec = entry.template.spec ?? {};
  return [
    ...list(spec.containers).map((c, i) => ({ container: c, at: [...entry.at, "spec", "containers", i] })),
    ...list(spec.initContainers).map((c, i) => ({ container: c, at: [...entry.at, "spec", "initContainers", i] })),
  ];
}

function portMatches(wanted, ports, protocol = "TCP") {
  return ports.some(
    (p) => (p.protocol ?? "TCP") === protocol && (typeof wanted === "string" ? p.name === wanted : p.containerPort === wanted),
  );
}

function checkPlaceholderImage(entry, fault) {
  for (const { container, at } of containersOf(entry)) {
    const name = String(container.image ?? "").split("@")[0].replace(/:[^:/]*$/, "");
    if (name.split("/").pop() === PLACEHOLDER_IMAGE) {
      fault(entry.owner, [...at, "image"], `is the placeholder ${PLACEHOLDER_IMAGE}: an overlay names the image (images: newName, newTag)`);
    }
  }
}

function checkSelector(entry, fault) {
  const selector = entry.owner.spec?.selector;
  if (entry.owner.kind === "Job" && selector === undefined) return;
  if (!selects(selector, podLabels(entry))) {
    fault(entry.owner, ["spec", "selector"], `does not select the pod template's labels ${JSON.stringify(podLabels(entry))}`);
  }
}

function checkProbePorts(entry, fault) {
  for (const { container, at } of containersOf(entry)) {
    const ports = list(container.ports);
    for (const probe of ["startupProbe", "livenessProbe", "readinessProbe"]) {
      for (const handler of ["httpGet", "tcpSocket", "grpc"]) {
        const port = container[probe]?.[handler]?.port;
        if (port !== undefined && !portMatches(port, ports)) {
          fault(entry.owner, [...at, probe, handler, "port"], `${JSON.stringify(port)} is not a port of container ${container.name}`);
        }
      }
    }
  }
}

function checkSecretReferences(entry, secrets, external, fault) {
  const missing = (name) => !secrets.has(name) && !external.has(name);
  const pod = entry.template.spec ?? {};
  const says = (name) => `Secret ${name} is not in the set (make it there, or name it with --external-secret)`;
  list(pod.volumes).forEach((volume, i) => {
    const at = [...entry.at, "spec", "volumes", i];
    const secret = volume?.secret;
    if (secret && !secret.optional && missing(secret.secretName)) fault(entry.owner, [...at, "secret", "secretName"], says(secret.secretName));
    list(volume?.projected?.sources).forEach((source, j) => {
      const ref = source?.secret;
      if (ref && !ref.optional && missing(ref.name)) fault(entry.owner, [...at, "projected", "sources", j, "secret", "name"], says(ref.name));
    });
  });
  for (const { container, at } of containersOf(entry)) {
    list(container.env).forEach((variable, i) => {
      const ref = variable?.valueFrom?.secretKeyRef;
      if (ref && !ref.optional && missing(ref.name)) fault(entry.owner, [...at, "env", i, "valueFrom", "secretKeyRef", "name"], says(ref.name));
    });
    list(container.envFrom).forEach((source, i) => {
      const ref = source?.secretRef;
      if (ref && !ref.optional && missing(ref.name)) fault(entry.owner, [...at, "envFrom", i, "secretRef", "name"], says(ref.name));
    });
  }
}

// A Secret mounted through subPath is a copy made once: rotations never
// reach the pod.
function checkSecretSubPaths(entry, fault) {
  const secretVolumes = new Set(list(entry.template.spec?.volumes).filter((v) => v?.secret).map((v) => v.name));
  for (const { container, at } of containersOf(entry)) {
    list(container.volumeMounts).forEach((mount, i) => {
      if (secretVolumes.has(mount?.name) && (mount.subPath || mount.subPathExpr)) {
        fault(entry.owner, [...at, "volumeMounts", i, "subPath"], `mounts Secret volume ${mount.name} by subPath: mount its directory, or rotations never reach the pod`);
      }
    });
  }
}

function checkSeccompProfiles(entry, profilesDir, fault) {
  const contexts = [
    { context: entry.template.spec?.securityContext, at: [...entry.at, "spec", "securityContext"] },
    ...containersOf(entry).map(({ container, at }) => ({ context: container.securityContext, at: [...at, "securityContext"] })),
  ];
  for (const { context, at } of contexts) {
    const profile = context?.seccompProfile;
    if (profile?.type === "Localhost" && !existsSync(join(profilesDir, String(profile.localhostProfile)))) {
      fault(entry.owner, [...at, "seccompProfile", "localhostProfile"], `no profile ${profile.localhostProfile} in deploy/k8s/seccomp to copy to the nodes`);
    }
  }
}

// The option by which the listener takes PROXY headers from a balancer.
const PROXY_OPTION = "--proxy-from";

function takesProxyHeaders(entry) {
  return containersOf(entry).some(({ container }) => list(container.args).map(String).includes(PROXY_OPTION));
}

// A Service that reaches pods from outside the cluster through every node
// (externalTrafficPolicy Cluster, the API's default) hands the pods the
// node's address, not the player's: every player would share one per-peer
// cap. Local keeps it, and so does a balancer that speaks PROXY to pods
// that read it.
function checkPlayersAddresses(service, selected, fault) {
  if (!["LoadBalancer", "NodePort"].includes(service.spec?.type)) return;
  const policy = service.spec?.externalTrafficPolicy ?? "Cluster";
  if (policy === "Local" || selected.every(takesProxyHeaders)) return;
  fault(
    service,
    ["spec", "externalTrafficPolicy"],
    `${policy} gives the pods the nodes' addresses instead of the players': set Local, or have the balancer ` +
      `send PROXY headers and name it with ${PROXY_OPTION} in the container's args (new-event ${PROXY_OPTION})`,
  );
}

function checkService(service, templates, fault) {
  const selector = service.spec?.selector;
  if (!isObject(selector) || service.spec?.type === "ExternalName") return;
  const selected = templates.filter((t) => selects({ matchLabels: selector }, podLabels(t)));
  if (selected.length === 0) return fault(service, ["spec", "selector"], "selects no pod template in the set");
  checkPlayersAddresses(service, selected, fault);
  list(service.spec.ports).forEach((port, i) => {
    const target = port?.targetPort ?? port?.port;
    const protocol = port?.protocol ?? "TCP";
    for (const entry of selected) {
      const ports = containersOf(entry).flatMap(({ container }) => list(container.ports));
      if (!portMatches(target, ports, protocol)) {
        fault(service, ["spec", "ports", i, "targetPort"], `${JSON.stringify(target)} is not a container port of ${describe(entry.owner)}`);
      }
    }
  });
}

function checkNetworkPolicy(policy, templates, fault) {
  const selected = templates.filter((t) => selects(policy.spec?.podSelector ?? {}, podLabels(t)));
  if (selected.length === 0) return fault(policy, ["spec", "podSelector"], "selects no pod template in the set");
  list(policy.spec?.ingress).forEach((rule, i) => {
    list(rule?.ports).forEach((port, j) => {
      if (port?.port === undefined || port.endPort !== undefined) return;
      for (const entry of selected) {
        const ports = containersOf(entry).flatMap(({ container }) => list(container.ports));
        if (!portMatches(port.port, ports, port.protocol ?? "TCP")) {
          fault(policy, ["spec", "ingress", i, "ports", j, "port"], `${JSON.stringify(port.port)} is not a container port of ${describe(entry.owner)}`);
        }
      }
    });
  });
}

// The metrics port is for the operator's scrapers alone: a rule that
// reaches it names them, by a selector that picks something (an empty one
// picks every namespace or pod) or by an address block narrower than all.
function namesItsSources(peer) {
  const picks = (selector) => isObject(selector) && (Object.keys(selector.matchLabels ?? {}).length > 0 || list(selector.matchExpressions).length > 0);
  if (isObject(peer?.ipBlock)) return !/\/0$/.test(String(peer.ipBlock.cidr ?? ""));
  return picks(peer?.namespaceSelector) || picks(peer?.podSelector);
}

function checkMetricsSources(policy, templates, fault) {
  const metrics = templates.flatMap((entry) => containersOf(entry).flatMap(({ container }) => list(container.ports)))
    .filter((p) => p?.name === "metrics");
  if (metrics.length === 0) return;
  list(policy.spec?.ingress).forEach((rule, i) => {
    const ports = list(rule?.ports);
    const reaches = ports.length === 0 || ports.some((p) => p?.port === undefined || portMatches(p.port, metrics, p.protocol ?? "TCP"));
    if (!reaches) return;
    const sources = list(rule?.from);
    if (sources.length === 0) {
      return fault(policy, ["spec", "ingress", i], "opens the metrics port to every source: name the scrapers in from (a namespaceSelector or podSelector)");
    }
    sources.forEach((peer, j) => {
      if (!namesItsSources(peer)) {
        fault(policy, ["spec", "ingress", i, "from", j], "opens the metrics port to every namespace, pod or address: name the scrapers by labels");
      }
    });
  });
}

function checkDisruptionBudget(budget, templates, fault) {
  if (!templates.some((t) => selects(budget.spec?.selector, podLabels(t)))) {
    fault(budget, ["spec", "selector"], "selects no pod template in the set");
  }
}

function checkAutoscaler(autoscaler, documents, fault) {
  const bounds = autoscaler.spec ?? {};
  const least = bounds.minReplicas ?? 1;
  if (Number.isInteger(bounds.maxReplicas) && least > bounds.maxReplicas) {
    fault(autoscaler, ["spec", "minReplicas"], `${least} is more than maxReplicas ${bounds.maxReplicas}`);
  }
  const target = bounds.scaleTargetRef ?? {};
  const found = documents.find((d) => d.kind === target.kind && d.apiVersion === target.apiVersion && d.metadata?.name === target.name);
  if (!found) fault(autoscaler, ["spec", "scaleTargetRef"], `no ${target.apiVersion} ${target.kind} ${target.name} in the set`);
  else if (found.spec?.replicas !== undefined) {
    fault(found, ["spec", "replicas"], `is set while ${describe(autoscaler)} owns the count: every apply would reset it; leave it out`);
  }
}

function checkDuplicates(documents, fault) {
  const seen = new Set();
  for (const object of documents) {
    const key = `${object.apiVersion}/${object.kind}/${object.metadata?.namespace ?? ""}/${object.metadata?.name}`;
    if (seen.has(key)) fault(object, ["metadata", "name"], "names a second object of the same kind");
    seen.add(key);
  }
}

// What the pods will do: serve and the listener take their arguments, and
// serve a flag players can submit.
function checkPods(documents, context, fault) {
  const templates = podTemplates(documents);
  checkNamespaces(documents, fault);
  for (const entry of templates) checkArguments(entry, context.build, context.serve, fault);
  checkTeamKeys(documents, templates, fault);
  checkPreviousFlags(documents, templates, context.build, fault);
  return checkSetFlags(documents, templates, context, fault);
}

function checkReferences(documents, options, fault) {
  const templates = podTemplates(documents);
  const secrets = new Set(documents.filter((d) => d.kind === "Secret").map((d) => d.metadata?.name));
  const profilesDir = join(options.k8sDir, "seccomp");
  checkDuplicates(documents, fault);
  for (const entry of templates) {
    checkPlaceholderImage(entry, fault);
    checkSelector(entry, fault);
    checkProbePorts(entry, fault);
    checkSecretReferences(entry, secrets, options.external, fault);
    checkSecretSubPaths(entry, fault);
    checkSeccompProfiles(entry, profilesDir, fault);
  }
  for (const object of documents) {
    if (object.kind === "Service") checkService(object, templates, fault);
    if (object.kind === "NetworkPolicy") checkNetworkPolicy(object, templates, fault);
    if (object.kind === "NetworkPolicy") checkMetricsSources(object, templates, fault);
    if (object.kind === "PodDisruptionBudget") checkDisruptionBudget(object, templates, fault);
    if (object.kind === "HorizontalPodAutoscaler") checkAutoscaler(object, documents, fault);
  }
}

// The flag as the example's placeholder file holds it: an event that serves
// it serves a flag anyone can read in this repository.
function placeholderFlag(options) {
  let text;
  return () => {
    text ??= flagOfFile(options.build, join(options.k8sDir, "example", "flag")).text;
    return text;
  };
}

// The flag's other copies, when named: the deployment's and CTFd's.
function outsideCopies(options, faults) {
  const copies = [];
  if (options.deployment) copies.push(deploymentCopy(options.deployment, options.build, faults));
  if (options.ctfd) copies.push(ctfdCopy(options.ctfd, faults));
  return copies.filter((copy) => copy !== null);
}

async function main() {
  const options = parseArguments(process.argv.slice(2));
  const context = { build: options.build, serve: join(options.k8sDir, "..", "serve"), placeholder: placeholderFlag(options) };
  const faults = [];
  const outside = outsideCopies(options, faults);
  const overlays = [];
  let checked = 0;
  for (const set of loadSets(options.paths)) {
    const fault = (object, at, message) => faults.push(`${object.source}: ${describe(object)}: ${fieldPath(at) || "(top)"}: ${message}`);
    for (const object of set.documents) {
      await checkFields(object, (at, message) => fault(object, at, message));
    }
    checkReferences(set.documents, options, fault);
    overlays.push(...checkPods(set.documents, context, fault));
    checked += set.documents.length;
  }
  const patternOf = (text) => teamFlagPattern(options.build, text);
  if (overlays.length === 0) compareCopies(outside, faults, patternOf);
  for (const copy of overlays) compareCopies([copy, ...outside], faults, patternOf);
  for (const line of faults) console.error(line);
  if (faults.length > 0) {
    console.error(`k8s: ${faults.length} fault${faults.length === 1 ? "" : "s"}`);
    process.exit(1);
  }
  console.log(`k8s: ${checked} objects valid (${options.paths.join(", ")})`);
}

main().catch((error) => {
  if (!(error instanceof Refusal)) throw error;
  console.error(`validate: ${error.message}`);
  process.exit(1);
});
