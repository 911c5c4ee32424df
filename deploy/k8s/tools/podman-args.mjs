// The `podman run` arguments that reproduce a rendered Deployment's container
// (see ../podman-args). Every field of the pod's and the container's security
// contexts, of the volumes and of their mounts is either translated or
// refused, so that a test run with these arguments is the pod the manifests
// describe, and cannot drift from it quietly.
import { readFileSync, readdirSync, statSync } from "node:fs";
import { availableParallelism } from "node:os";
import { join } from "node:path";
import { Refusal, fieldPath, isObject, list, loadSets } from "./manifests.mjs";

// Kubernetes gives each pod of hostUsers: false a range of this many IDs.
const POD_ID_RANGE = 65536;

// The limits a pod has no field for, as the runtime sets them: containerd
// 2's open files, and no process limit (-1). Each as this host names it, for
// the message that says how to raise it.
const RUNTIME_ULIMITS = {
  nofile: { soft: 1024, hard: 524288, row: "Max open files", shell: "ulimit -Hn" },
  nproc: { soft: -1, hard: -1, row: "Max processes", shell: "ulimit -Hu" },
};

function usage() {
  return [
    "Usage: deploy/k8s/podman-args RENDERED.yaml --secret NAME=HOSTDIR... [OPTIONS]",
    "",
    "Prints `podman run` arguments, one a line: the options, then the image and",
    "the container's arguments.",
    "",
    "  --secret NAME=HOSTDIR   the host directory that stands for Secret NAME; its",
    "                          files must have the volume's mode and, in a user",
    "                          namespace, belong to the pod's root (--userns-base)",
    "  --deployment NAME       which Deployment, when the file has several",
    "  --container NAME        which container (default: the first)",
    "  --userns-base N         the host ID the pod's root maps to (default 100000)",
    "  --ulimit NAME=SOFT:HARD a limit no pod field sets, the runtime's; defaults",
    "                          nofile=1024:524288 (containerd 2's) and nproc=-1:-1,",
    "                          each lowered to this host's hard limit (and nproc to",
    "                          kernel.pid_max): runc cannot raise one above them",
    "  --seccomp-dir DIR       where Localhost profiles are (default: deploy/k8s/seccomp)",
    "  --options-only          print the options alone, for another image and command",
  ].join("\n");
}

function parseArguments(argv) {
  const options = {
    secrets: new Map(),
    base: 100000,
    ulimits: new Map(),
    optionsOnly: false,
    files: [],
  };
  const value = (i) => {
    if (argv[i + 1] === undefined) throw new Refusal(`${argv[i]} needs a value`);
    return argv[i + 1];
  };
  for (let i = 0; i < argv.length; i += 1) {
    const argument = argv[i];
    if (argument === "--k8s-dir") options.seccompDir ??= join(value(i++), "seccomp");
    else if (argument === "--seccomp-dir") options.seccompDir = value(i++);
    else if (argument === "--secret") {
      const [name, dir] = value(i++).split(/=(.*)/s);
      if (!name || !dir) throw new Refusal("--secret takes NAME=HOSTDIR");
      options.secrets.set(name, dir);
    } else if (argument === "--deployment") options.deployment = value(i++);
    else if (argument === "--container") options.container = value(i++);
    else if (argument === "--userns-base") options.base = Number(value(i++));
    else if (argument === "--ulimit") {
      const match = /^(nofile|nproc)=(-1|\d+):(-1|\d+)$/.exec(value(i++));
      if (!match) throw new Refusal("--ulimit takes nofile=SOFT:HARD or nproc=SOFT:HARD");
      options.ulimits.set(match[1], { soft: Number(match[2]), hard: Number(match[3]) });
    }
    else if (argument === "--options-only") options.optionsOnly = true;
    else if (argument === "-h" || argument === "--help") {
      console.log(usage());
      process.exit(0);
    } else if (argument.startsWith("-")) throw new Refusal(`unknown option ${argument}\n${usage()}`);
    else options.files.push(argument);
  }
  if (options.files.length !== 1) throw new Refusal(`one rendered file, please\n${usage()}`);
  if (!Number.isInteger(options.base) || options.base <= 0) throw new Refusal("--userns-base takes a positive integer");
  return options;
}

// Refuses a field at a path of the Deployment.
function refuse(at, why) {
  throw new Refusal(`${fieldPath(at)}: ${why}`);
}

// Calls the handler of each field present; a field with no handler is
// refused, so a new field in the manifests fails here until it is taught.
function translateFields(object, at, handlers) {
  for (const [key, value] of Object.entries(object ?? {})) {
    if (value === null || value === undefined) continue;
    const handler = handlers[key];
    if (!handler) refuse([...at, key], "podman-args does not translate this field");
    handler(value, [...at, key]);
  }
}

const ignore = () => {};

function quantityBytes(text, at) {
  const match = /^(\d+)(Ki|Mi|Gi|Ti|k|M|G|T)?$/.exec(String(text));
  if (!match) refuse(at, `a size podman-args does not read: ${text}`);
  const scale = { Ki: 2 ** 10, Mi: 2 ** 20, Gi: 2 ** 30, Ti: 2 ** 40, k: 1e3, M: 1e6, G: 1e9, T: 1e12 }[match[2]] ?? 1;
  return Number(match[1]) * scale;
}

function cpus(text, at) {
  const match = /^(\d+(?:\.\d+)?)(m)?$/.exec(String(text));
  if (!match) refuse(at, `a CPU amount podman-args does not read: ${text}`);
  return match[2] ? Number(match[1]) / 1000 : Number(match[1]);
}

// The state one translation builds up.
class Run {
  constructor(options) {
    this.options = options;
    this.args = [];
    this.user = {};
    this.seccomp = null;
    this.apparmor = null;
    this.image = null;
    this.containerArgs = [];
    this.notes = [];
  }

  add(...args) {
    this.args.push(...args);
  }
}

// The fields a pod's and a container's security context both have.
function sharedSecurityFields(run) {
  return {
    seccompProfile: (profile, where) => translateSeccomp(run, profile, where),
    appArmorProfile: (profile, where) => translateAppArmor(run, profile, where),
    runAsUser: (uid) => (run.user.uid = uid),
    runAsGroup: (gid) => (run.user.gid = gid),
    runAsNonRoot: (yes) => (run.user.nonRoot = yes),
  };
}

function translatePodSecurityContext(run, context, at) {
  translateFields(context, at, {
    ...sharedSecurityFields(run),
    supplementalGroups: (groups) => groups.forEach((g) => run.add(`--group-add=${g}`)),
    sysctls: (sysctls) => sysctls.forEach((s) => run.add(`--sysctl=${s.name}=${s.value}`)),
  });
}

function translateContainerSecurityContext(run, context, at) {
  translateFields(context, at, {
    ...sharedSecurityFields(run),
    privileged: (yes) => yes && run.add("--privileged"),
    allowPrivilegeEscalation: (yes) => !yes && run.add("--security-opt=no-new-privileges"),
    readOnlyRootFilesystem: (yes) => yes && run.add("--read-only", "--read-only-tmpfs=false"),
    capabilities: (capabilities, where) => translateCapabilities(run, capabilities, where),
  });
}

// The container's context comes after the pod's, and overrides it.
// Engines differ in the capabilities they grant by default: only a set that
// starts from none means the same under podman as under the kubelet.
function translateCapabilities(run, capabilities, at) {
  translateFields(capabilities, at, { drop: ignore, add: ignore });
  if (!list(capabilities.drop).includes("ALL")) refuse([...at, "drop"], 'drop ["ALL"]: the default set differs between engines');
  run.add("--cap-drop=all");
  for (const capability of list(capabilities.add)) run.add(`--cap-add=${capability}`);
}

function translateSeccomp(run, profile, at) {
  translateFields(profile, at, { type: ignore, localhostProfile: ignore });
  const option = {
    RuntimeDefault: null,
    Unconfined: "--security-opt=seccomp=unconfined",
    Localhost: `--security-opt=seccomp=${join(run.options.seccompDir, String(profile.localhostProfile))}`,
  }[profile.type];
  if (option === undefined) refuse([...at, "type"], `a seccomp profile type podman-args does not know: ${profile.type}`);
  if (profile.type === "Localhost") {
    try {
      statSync(join(run.options.seccompDir, String(profile.localhostProfile)));
    } catch {
      refuse([...at, "localhostProfile"], `no profile ${profile.localhostProfile} in ${run.options.seccompDir}`);
    }
  }
  run.seccomp = { option };
}

function translateAppArmor(run, profile, at) {
  translateFields(profile, at, { type: ignore, localhostProfile: ignore });
  const option = {
    RuntimeDefault: null,
    Unconfined: "--security-opt=apparmor=unconfined",
    Localhost: `--security-opt=apparmor=${profile.localhostProfile}`,
  }[profile.type];
  if (option === undefined) refuse([...at, "type"], `an AppArmor profile type podman-args does not know: ${profile.type}`);
  run.apparmor = { option };
}

// The volumes the container mounts, each as podman would make it. Every
// volume must be of a kind podman-args knows, mounted or not.
function translateVolumes(run, volumes, mounts, at, mountsAt) {
  const byName = new Map(volumes.map((v, i) => [v?.name, { volume: v, at: [...at, i], source: volumeSource(v, [...at, i]) }]));
  mounts.forEach((mount, i) => {
    const where = [...mountsAt, i];
    translateFields(mount, where, { name: ignore, mountPath: ignore, readOnly: ignore });
    const found = byName.get(mount.name);
    if (!found) refuse([...where, "name"], `no volume ${mount.name}`);
    const at = [...found.at, found.source];
    if (found.source === "emptyDir") translateEmptyDir(run, found.volume.emptyDir, at, mount);
    else translateSecret(run, found.volume.secret, at, mount);
  });
}

function volumeSource(volume, at) {
  const sources = Object.keys(volume ?? {}).filter((k) => k !== "name");
  if (sources.length !== 1) refuse(at, "a volume of one source, please");
  if (!["emptyDir", "secret"].includes(sources[0])) {
    refuse([...at, sources[0]], "podman-args translates emptyDir and secret volumes, not this one");
  }
  return sources[0];
}

// A memory-backed emptyDir is the kubelet's tmpfs: sized, writable by all,
// executable (the service runs copies from it).
function translateEmptyDir(run, emptyDir, at, mount) {
  translateFields(emptyDir, at, { medium: ignore, sizeLimit: ignore });
  const options = mount.readOnly ? "ro" : "rw";
  if (emptyDir.medium === "Memory") {
    const size = emptyDir.sizeLimit === undefined ? "" : `,size=${quantityBytes(emptyDir.sizeLimit, [...at, "sizeLimit"])}`;
    run.add(`--tmpfs=${mount.mountPath}:${options},exec,nosuid,nodev${size},mode=0777`);
  } else if (emptyDir.medium === undefined || emptyDir.medium === "") {
    if (emptyDir.sizeLimit !== undefined) refuse([...at, "sizeLimit"], "podman volumes have no size limit; use medium: Memory");
    run.add(`--mount=type=volume,destination=${mount.mountPath}${mount.readOnly ? ",ro" : ""}`);
  } else refuse([...at, "medium"], `a medium podman-args does not know: ${emptyDir.medium}`);
}

// A Secret volume is the host directory given for it, read-only. The kubelet
// writes its files with defaultMode, owned by the pod's root; a bind mount
// keeps what the host has, so the host directory must already be so.
function translateSecret(run, secret, at, mount) {
  translateFields(secret, at, {
    secretName: ignore,
    defaultMode: ignore,
    optional: (yes) => yes && refuse([...at, "optional"], "an optional Secret: podman-args needs it present"),
  });
  const dir = run.options.secrets.get(secret.secretName);
  if (!dir) refuse([...at, "secretName"], `no host directory for Secret ${secret.secretName}: --secret ${secret.secretName}=HOSTDIR`);
  const mode = secret.defaultMode ?? 0o644;
  const owner = run.options.userns ? run.options.base : 0;
  let entries;
  try {
    entries = readdirSync(dir);
  } catch {
    throw new Refusal(`--secret ${secret.secretName}=${dir}: not a directory`);
  }
  for (const name of entries) {
    const info = statSync(join(dir, name));
    // Only the files: kubelet's own timestamped directories behind ..data
    // keep their usual modes.
    if (info.isFile() && ((info.mode & 0o7777) !== mode || info.uid !== owner)) {
      throw new Refusal(
        `${join(dir, name)}: the kubelet makes it mode ${mode.toString(8).padStart(4, "0")} owned by ${owner}; it is ` +
          `${(info.mode & 0o7777).toString(8).padStart(4, "0")} owned by ${info.uid}`,
      );
    }
  }
  run.add(`--volume=${dir}:${mount.mountPath}:ro`);
}

function translateResources(run, resources, at) {
  translateFields(resources, at, {
    requests: ignore,
    limits: (limits, where) =>
      translateFields(limits, where, {
        // podman refuses more CPUs than the host has; as a quota, the
        // host's count is the same as more.
        cpu: (amount, w) => run.add(`--cpus=${Math.min(cpus(amount, w), availableParallelism())}`),
        memory: (amount, w) => run.add(`--memory=${quantityBytes(amount, w)}`),
      }),
  });
}

function translateContainer(run, container, at) {
  translateFields(container, at, {
    name: ignore,
    image: (image) => (run.image = image),
    imagePullPolicy: ignore,
    command: (command) => run.add(`--entrypoint=${JSON.stringify(command)}`),
    args: (args) => (run.containerArgs = args.map(String)),
    workingDir: (dir) => run.add(`--workdir=${dir}`),
    env: (variables, where) =>
      variables.forEach((variable, i) => {
        translateFields(variable, [...where, i], { name: ignore, value: ignore });
        run.add(`--env=${variable.name}=${variable.value ?? ""}`);
      }),
    // Not the container's confinement: the kubelet's business.
    ports: ignore,
    startupProbe: ignore,
    livenessProbe: ignore,
    readinessProbe: ignore,
    terminationMessagePath: ignore,
    terminationMessagePolicy: ignore,
    resources: (resources, where) => translateResources(run, resources, where),
    securityContext: (context, where) => translateContainerSecurityContext(run, context, where),
    volumeMounts: ignore,
  });
  translateVolumes(run, list(run.pod.volumes), list(container.volumeMounts), [...run.podAt, "volumes"], [...at, "volumeMounts"]);
}

function translatePod(run, pod, at) {
  translateFields(pod, at, {
    hostUsers: (yes) => (run.options.userns = !yes),
    automountServiceAccountToken: (yes, where) => yes && refuse(where, "a service-account token would be mounted; set it false"),
    enableServiceLinks: ignore,
    terminationGracePeriodSeconds: (seconds) => run.add(`--stop-timeout=${seconds}`),
    securityContext: (context, where) => translatePodSecurityContext(run, context, where),
    hostNetwork: (yes, where) => yes && refuse(where, "the host's network: not a sandboxed pod"),
    hostPID: (yes, where) => yes && refuse(where, "the host's PIDs: not a sandboxed pod"),
    hostIPC: (yes, where) => yes && refuse(where, "the host's IPC: not a sandboxed pod"),
    shareProcessNamespace: (yes, where) => yes && refuse(where, "one PID namespace for all containers"),
    containers: ignore,
    volumes: ignore,
    // Where the pod runs, not what confines it.
    affinity: ignore,
    nodeSelector: ignore,
    tolerations: ignore,
    topologySpreadConstraints: ignore,
    priorityClassName: ignore,
    schedulerName: ignore,
    restartPolicy: ignore,
    dnsPolicy: ignore,
    serviceAccountName: ignore,
  });
  if (pod.automountServiceAccountToken === undefined) {
    refuse([...at, "automountServiceAccountToken"], "unset: a service-account token would be mounted; set it false");
  }
}

function chooseDeployment(documents, name) {
  const deployments = documents.filter((d) => d.kind === "Deployment" && (name === undefined || d.metadata?.name === name));
  if (deployments.length !== 1) {
    throw new Refusal(name === undefined ? `${deployments.length} Deployments; name one with --deployment` : `no Deployment ${name}`);
  }
  return deployments[0];
}

// -1 is no limit.
const asNumber = (limit) => (limit < 0 ? Infinity : limit);
const asLimit = (number) => (number === Infinity ? -1 : number);

function readHostFile(path) {
  try {
    return readFileSync(path, "utf8");
  } catch (error) {
    throw new Refusal(`cannot read ${path}: ${error.code ?? error.message}`);
  }
}

// The most runc may set for each limit, and where that comes from: the hard
// limits of this process, which podman, started from the same shell, has
// too; and for processes the kernel's PID count, to which podman lowers its
// own process limit before it starts runc.
function hostCeilings() {
  const text = readHostFile("/proc/self/limits");
  const ceilings = new Map();
  for (const [name, { row, shell }] of Object.entries(RUNTIME_ULIMITS)) {
    const match = new RegExp(`^${row}\\s+\\S+\\s+(\\S+)`, "m").exec(text);
    if (!match) throw new Refusal(`no "${row}" row in /proc/self/limits`);
    ceilings.set(name, { limit: match[1] === "unlimited" ? Infinity : Number(match[1]), source: shell });
  }
  const pidMax = Number(readHostFile("/proc/sys/kernel/pid_max"));
  if (pidMax < ceilings.get("nproc").limit) {
    ceilings.set("nproc", { limit: pidMax, source: "kernel.pid_max, podman's own process limit" });
  }
  return ceilings;
}

// A limit asked for above the host's ceiling is refused: runc would fail
// to set it and leave a created container behind.
function askedUlimit(name, asked, ceiling) {
  const given = `--ulimit ${name}=${asked.soft}:${asked.hard}`;
  if (asNumber(asked.soft) > asNumber(asked.hard)) throw new Refusal(`${given}: the soft limit is above the hard one`);
  if (asNumber(asked.hard) > ceiling.limit) {
    throw new Refusal(
      `${given}: above this host's limit of ${asLimit(ceiling.limit)} (${ceiling.source}); ` +
        "ask for at most that, or raise the host's limit",
    );
  }
  return `${asked.soft}:${asked.hard}`;
}

// The runtime's own limit, lowered to the host's ceiling where that is
// less, with a note saying so.
function runtimeUlimit(name, ceiling, notes) {
  const runtime = RUNTIME_ULIMITS[name];
  const hard = Math.min(asNumber(runtime.hard), ceiling.limit);
  const soft = Math.min(asNumber(runtime.soft), hard);
  if (hard < asNumber(runtime.hard)) {
    const pods = runtime.hard < 0 ? "none" : runtime.hard;
    notes.push(`${name} lowered to this host's limit of ${hard} (${ceiling.source}; a pod's: ${pods})`);
  }
  return `${asLimit(soft)}:${asLimit(hard)}`;
}

function ulimits(asked, notes) {
  const ceilings = hostCeilings();
  return Object.keys(RUNTIME_ULIMITS).map((name) => {
    const limits = asked.has(name)
      ? askedUlimit(name, asked.get(name), ceilings.get(name))
      : runtimeUlimit(name, ceilings.get(name), notes);
    return `--ulimit=${name}=${limits}`;
  });
}

function translate(options) {
  const [set] = loadSets(options.files);
  const deployment = chooseDeployment(set.documents, options.deployment);
  const run = new Run(options);
  run.podAt = ["spec", "template", "spec"];
  run.pod = deployment.spec?.template?.spec;
  if (!isObject(run.pod)) throw new Refusal("the Deployment has no pod template");
  const containers = list(run.pod.containers);
  const index = options.container === undefined ? 0 : containers.findIndex((c) => c?.name === options.container);
  if (index < 0 || !containers[index]) throw new Refusal(`no container ${options.container ?? ""}`);
  if (list(run.pod.initContainers).length > 0) refuse([...run.podAt, "initContainers"], "podman-args runs one container");

  translatePod(run, run.pod, run.podAt);
  if (run.options.userns) {
    run.add(`--uidmap=0:${options.base}:${POD_ID_RANGE}`, `--gidmap=0:${options.base}:${POD_ID_RANGE}`);
  }
  translateContainer(run, containers[index], [...run.podAt, "containers", index]);

  if (run.user.uid !== undefined) run.add(`--user=${run.user.uid}${run.user.gid === undefined ? "" : `:${run.user.gid}`}`);
  if (run.user.nonRoot && run.user.uid === 0) refuse(run.podAt, "runAsNonRoot with runAsUser 0");
  if (run.user.nonRoot && run.user.uid === undefined) refuse(run.podAt, "runAsNonRoot: name the user with runAsUser");
  for (const setting of [run.seccomp, run.apparmor]) if (setting?.option) run.add(setting.option);
  // Both, or podman puts its own defaults in for the one not named.
  run.add(...ulimits(options.ulimits, run.notes));
  return run;
}

try {
  const options = parseArguments(process.argv.slice(2));
  const run = translate(options);
  const printed = options.optionsOnly ? run.args : [...run.args, run.image, ...run.containerArgs];
  for (const argument of printed) console.log(argument);
  for (const note of run.notes) console.error(`podman-args: ${note}`);
} catch (error) {
  if (!(error instanceof Refusal)) throw error;
  console.error(`podman-args: ${error.message}`);
  process.exit(1);
}
