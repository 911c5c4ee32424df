#!/usr/bin/python3
"""The Kubernetes manifests: an event's overlay written by new-event, outside
the tree, renders and passes deploy/k8s/validate; every rule of validate
fires on a manifest broken for it, with its message, and so does every way
an event goes out broken (its flag, its arguments, its namespace, its
copies of the flag); podman-args turns the rendered Deployment into the
podman arguments that reproduce its confinement, and refuses what it cannot
translate.

Each broken manifest is a small kustomize overlay of that event made in a
temporary directory, one change each. Needs node and npm (validate installs
its pinned packages into build-k8s/ the first time), kubectl for kustomize,
and the build's fano and fano-server (BUILD_DIR), which validate checks the
flag and the listener's arguments with.
"""
import base64
import json
import os
import resource
import shutil
import subprocess
import tempfile
import unittest

import yaml

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("BUILD_DIR", os.path.join(ROOT, "build"))
K8S = os.path.join(ROOT, "deploy", "k8s")
EXAMPLE = os.path.join(K8S, "example")
VALIDATE = os.path.join(K8S, "validate")
NEW_EVENT = os.path.join(K8S, "new-event")
PODMAN_ARGS = os.path.join(K8S, "podman-args")
DEPLOYMENT = "spec.template.spec"
CONTAINER = "spec.template.spec.containers[0]"

# The first run may install the pinned packages.
TIMEOUT = 600


# The event every broken overlay starts from, and its flag.
EVENT_FLAG = b"flag{k8s-test-event}\n"
EVENT_SETTINGS = {"--image": "registry.example.org/ctf/fano-challenge", "--tag": "1.0.0",
                  "--namespace": "fano", "--port": "31337", "--pow": "20"}


def run(*command, **options):
    return subprocess.run(command, capture_output=True, text=True, timeout=TIMEOUT, check=False,
                          **options)


def as_a_host_with(open_files, processes):
    """Lowers a child's hard limits to these, as a host that has them would."""

    def lower():
        resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))
        resource.setrlimit(resource.RLIMIT_NPROC, (processes, processes))

    return lower


def validate(*arguments):
    return run(VALIDATE, "--build", BUILD, *arguments)


def new_event(directory, flag_file, **changed):
    settings = {**EVENT_SETTINGS, **changed, "--flag": flag_file, "--build": BUILD}
    return run(NEW_EVENT, directory, *(item for pair in settings.items() for item in pair))


def write(path, data):
    with open(path, "wb") as file:
        file.write(data)
    return path


def make_overlay(parent, name, patches, resources=None, flag=None, namespace=None, secrets=None):
    """A kustomize overlay of the event: patches are (kind, name, JSON patch
    operations); flag, bytes that replace the event's flag; secrets, new
    Secrets as {name: {key: bytes}}."""
    directory = os.path.join(parent, name)
    os.mkdir(directory)
    lines = ["resources:"]
    for resource in resources or [EVENT]:
        lines.append(f"  - {os.path.relpath(resource, directory)}")
    if namespace is not None:
        lines.append(f"namespace: {namespace}")
    if flag is not None or secrets:
        lines.append("secretGenerator:")
    if flag is not None:
        write(os.path.join(directory, "flag"), flag)
        lines += ["  - name: fano-flag", "    behavior: replace", "    files: [flag]",
                  "    options: {disableNameSuffixHash: true}"]
    for secret, files in (secrets or {}).items():
        for key, data in files.items():
            write(os.path.join(directory, f"{secret}-{key}"), data)
        listed = ", ".join(f"{key}={secret}-{key}" for key in files)
        lines += [f"  - name: {secret}", f"    files: [{listed}]", "    options: {disableNameSuffixHash: true}"]
    if patches:
        lines.append("patches:")
    for kind, target, operations in patches:
        lines.append(f"  - target: {{kind: {kind}, name: {target}}}")
        lines.append(f"    patch: {json.dumps(json.dumps(operations))}")
    with open(os.path.join(directory, "kustomization.yaml"), "w", encoding="utf-8") as file:
        file.write("\n".join(lines) + "\n")
    return directory


def faults_by_source(stderr, sources):
    """validate's fault lines, grouped by the directory they name."""
    grouped = {source: [] for source in sources}
    for line in stderr.splitlines():
        for source in sources:
            if line.startswith(source + ": "):
                grouped[source].append(line[len(source) + 2 :])
    return grouped


EVENT = None
EVENT_PARENT = None


def setUpModule():
    global EVENT, EVENT_PARENT
    if shutil.which("kubectl") is None:
        raise RuntimeError("kubectl is needed: it renders the kustomize directories")
    for program in ("fano", "fano-server"):
        if not os.path.exists(os.path.join(BUILD, program)):
            raise RuntimeError(f"{BUILD}/{program} is needed (set BUILD_DIR to a build)")
    # Outside the tree, as an operator keeps an event's overlay.
    EVENT_PARENT = tempfile.mkdtemp(prefix="k8s-test-event-")
    EVENT = os.path.join(EVENT_PARENT, "event")
    made = new_event(EVENT, write(os.path.join(EVENT_PARENT, "flag"), EVENT_FLAG))
    if made.returncode != 0:
        raise RuntimeError("new-event fails on the test's event: " + made.stderr)


def tearDownModule():
    shutil.rmtree(EVENT_PARENT)


LOST_ADDRESSES = ("%s gives the pods the nodes' addresses instead of the players': set Local, or have the "
                  "balancer send PROXY headers and name it with --proxy-from in the container's args "
                  "(new-event --proxy-from)")


def argument(value):
    return {"op": "add", "path": "/spec/template/spec/containers/0/args/-", "value": value}


# (case, patches, the one fault validate must report). Every patch targets the
# example's objects, all named fano-challenge.
BROKEN = [
    (
        "unknown field in a container",
        [("Deployment", [{"op": "add", "path": "/spec/template/spec/containers/0/imagee", "value": "x"}])],
        f"Deployment fano-challenge: {CONTAINER}.imagee: unknown field (did you mean image?)",
    ),
    (
        "a field's case is wrong",
        [("Deployment", [{"op": "move", "from": "/spec/template/spec/containers/0/securityContext/readOnlyRootFilesystem",
                          "path": "/spec/template/spec/containers/0/securityContext/readOnlyRootFileSystem"}])],
        f"Deployment fano-challenge: {CONTAINER}.securityContext.readOnlyRootFileSystem: "
        "unknown field (did you mean readOnlyRootFilesystem?)",
    ),
    (
        "unknown field deep in a Service",
        [("Service", [{"op": "add", "path": "/spec/ports/0/nodePorts", "value": 30000}])],
        "Service fano-challenge: spec.ports[0].nodePorts: unknown field (did you mean nodePort?)",
    ),
    (
        "a string where a boolean goes",
        [("Deployment", [{"op": "replace", "path": "/spec/template/spec/hostUsers", "value": "false"}])],
        f"Deployment fano-challenge: {DEPLOYMENT}.hostUsers: must be true or false",
    ),
    (
        "a mapping where a list goes",
        [("Deployment", [{"op": "replace", "path": "/spec/template/spec/containers/0/args", "value": {"bind": "::"}}])],
        f"Deployment fano-challenge: {CONTAINER}.args: must be a list",
    ),
    (
        "a word where an integer goes",
        [("Deployment", [{"op": "replace", "path": "/spec/template/spec/containers/0/readinessProbe/periodSeconds",
                          "value": "ten"}])],
        f"Deployment fano-challenge: {CONTAINER}.readinessProbe.periodSeconds: must be a number",
    ),
    (
        "a value outside an enum",
        [("Deployment", [{"op": "replace", "path": "/spec/template/spec/securityContext/seccompProfile/type",
                          "value": "LocalHost"}])],
        f"Deployment fano-challenge: {DEPLOYMENT}.securityContext.seccompProfile.type: "
        "must be one of Localhost, RuntimeDefault, Unconfined",
    ),
    (
        "a required field missing",
        [("HorizontalPodAutoscaler", [{"op": "remove", "path": "/spec/maxReplicas"}])],
        "HorizontalPodAutoscaler fano-challenge: spec.maxReplicas: required, missing",
    ),
    (
        "autoscaler's least above its most",
        [("HorizontalPodAutoscaler", [{"op": "replace", "path": "/spec/maxReplicas", "value": 1}])],
        "HorizontalPodAutoscaler fano-challenge: spec.minReplicas: 2 is more than maxReplicas 1",
    ),
    (
        "autoscaler aims at no Deployment",
        [("HorizontalPodAutoscaler", [{"op": "replace", "path": "/spec/scaleTargetRef/name", "value": "fano"}])],
        "HorizontalPodAutoscaler fano-challenge: spec.scaleTargetRef: no apps/v1 Deployment fano in the set",
    ),
    (
        "Deployment's selector misses its pods",
        [("Deployment", [{"op": "replace", "path": "/spec/selector/matchLabels",
                          "value": {"app.kubernetes.io/name": "fano"}}])],
        "Deployment fano-challenge: spec.selector: does not select the pod template's labels "
        '{"app.kubernetes.io/name":"fano-challenge"}',
    ),
    (
        "Service targets a port no container has",
        [("Service", [{"op": "replace", "path": "/spec/ports/0/targetPort", "value": 1338}])],
        "Service fano-challenge: spec.ports[0].targetPort: 1338 is not a container port of Deployment fano-challenge",
    ),
    (
        "Service hands the pods the nodes' addresses",
        [("Service", [{"op": "replace", "path": "/spec/externalTrafficPolicy", "value": "Cluster"}])],
        f"Service fano-challenge: spec.externalTrafficPolicy: {LOST_ADDRESSES % 'Cluster'}",
    ),
    (
        "Service's traffic policy left to the API's default",
        [("Service", [{"op": "remove", "path": "/spec/externalTrafficPolicy"}])],
        f"Service fano-challenge: spec.externalTrafficPolicy: {LOST_ADDRESSES % 'Cluster'}",
    ),
    (
        "Service selects no pods",
        [("Service", [{"op": "replace", "path": "/spec/selector", "value": {"app": "fano-challenge"}}])],
        "Service fano-challenge: spec.selector: selects no pod template in the set",
    ),
    (
        "probe on a port the container does not name",
        [("Deployment", [{"op": "replace", "path": "/spec/template/spec/containers/0/livenessProbe",
                          "value": {"tcpSocket": {"port": "probe"}}}])],
        f'Deployment fano-challenge: {CONTAINER}.livenessProbe.tcpSocket.port: "probe" is not a port of container challenge',
    ),
    (
        "network policy opens a port the pods lack",
        [("NetworkPolicy", [{"op": "replace", "path": "/spec/ingress/0/ports/0/port", "value": 1338}])],
        "NetworkPolicy fano-challenge: spec.ingress[0].ports[0].port: 1338 is not a container port of Deployment fano-challenge",
    ),
    (
        "metrics port open to every source",
        [("NetworkPolicy", [{"op": "remove", "path": "/spec/ingress/1/from"}])],
        "NetworkPolicy fano-challenge: spec.ingress[1]: opens the metrics port to every source: "
        "name the scrapers in from (a namespaceSelector or podSelector)",
    ),
    (
        "metrics port open to every namespace",
        [("NetworkPolicy", [{"op": "replace", "path": "/spec/ingress/1/from", "value": [{"namespaceSelector": {}}]}])],
        "NetworkPolicy fano-challenge: spec.ingress[1].from[0]: opens the metrics port to every namespace, "
        "pod or address: name the scrapers by labels",
    ),
    (
        "disruption budget selects no pods",
        [("PodDisruptionBudget", [{"op": "replace", "path": "/spec/selector/matchLabels",
                                   "value": {"app.kubernetes.io/name": "fano"}}])],
        "PodDisruptionBudget fano-challenge: spec.selector: selects no pod template in the set",
    ),
    (
        "volume names a Secret not in the set",
        [("Deployment", [{"op": "replace", "path": "/spec/template/spec/volumes/0/secret/secretName",
                          "value": "fano-flags"}])],
        f"Deployment fano-challenge: {DEPLOYMENT}.volumes[0].secret.secretName: Secret fano-flags is not in the set "
        "(make it there, or name it with --external-secret)",
    ),
    (
        "the flag mounted by subPath",
        [("Deployment", [{"op": "add", "path": "/spec/template/spec/containers/0/volumeMounts/0/subPath",
                          "value": "flag"}])],
        f"Deployment fano-challenge: {CONTAINER}.volumeMounts[0].subPath: mounts Secret volume flag by subPath: "
        "mount its directory, or rotations never reach the pod",
    ),
    (
        "seccomp profile not shipped",
        [("Deployment", [{"op": "replace", "path": "/spec/template/spec/securityContext/seccompProfile/localhostProfile",
                          "value": "fano.json"}])],
        f"Deployment fano-challenge: {DEPLOYMENT}.securityContext.seccompProfile.localhostProfile: "
        "no profile fano.json in deploy/k8s/seccomp to copy to the nodes",
    ),
    (
        "the image left at the placeholder",
        [("Deployment", [{"op": "replace", "path": "/spec/template/spec/containers/0/image",
                          "value": "fano-challenge-image-unset:latest"}])],
        f"Deployment fano-challenge: {CONTAINER}.image: is the placeholder fano-challenge-image-unset: "
        "an overlay names the image (images: newName, newTag)",
    ),
]


class Validate(unittest.TestCase):
    def test_event_overlay_is_valid(self):
        result = validate(EVENT)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("k8s: 6 objects valid", result.stdout)

    def test_example_is_refused_for_its_placeholder_flag_alone(self):
        result = validate(EXAMPLE)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(
            faults_by_source(result.stderr, [EXAMPLE])[EXAMPLE],
            ["Secret fano-flag: data.flag: is the example's placeholder flag: put the event's own flag in the "
             "overlay's file flag"],
        )

    def test_rendered_file_is_valid_as_a_file(self):
        with tempfile.TemporaryDirectory() as tmp:
            rendered = os.path.join(tmp, "rendered.yaml")
            with open(rendered, "w", encoding="utf-8") as file:
                file.write(run("kubectl", "kustomize", EVENT).stdout)
            result = validate(rendered)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_a_path_is_needed(self):
        result = validate()
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.splitlines()[0], "validate: no PATH to check")

    def test_a_missing_build_says_how_to_make_one(self):
        with tempfile.TemporaryDirectory() as tmp:
            result = run(VALIDATE, "--build", tmp, EVENT)
        self.assertEqual(result.returncode, 1)
        self.assertIn(f"no {tmp}/fano-server: build it (cmake -S . -B build && cmake --build build", result.stderr)

    def test_base_alone_has_a_placeholder_image_and_no_secret(self):
        base = os.path.join(K8S, "base")
        result = validate(base)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(
            faults_by_source(result.stderr, [base])[base],
            [
                f"Deployment fano-challenge: {CONTAINER}.image: is the placeholder fano-challenge-image-unset: "
                "an overlay names the image (images: newName, newTag)",
                f"Deployment fano-challenge: {DEPLOYMENT}.volumes[0].secret.secretName: Secret fano-flag is not in "
                "the set (make it there, or name it with --external-secret)",
            ],
        )

    def test_a_secret_made_elsewhere_may_be_named(self):
        with tempfile.TemporaryDirectory() as tmp:
            overlay = make_overlay(tmp, "external", [], resources=[os.path.join(K8S, "base")])
            with open(os.path.join(overlay, "kustomization.yaml"), "a", encoding="utf-8") as file:
                file.write("images:\n  - name: fano-challenge-image-unset\n    newName: registry.example.org/fano\n")
            refused = validate(overlay)
            named = validate("--external-secret", "fano-flag", overlay)
        self.assertEqual(refused.returncode, 1)
        self.assertIn("Secret fano-flag is not in the set", refused.stderr)
        self.assertEqual(named.returncode, 0, named.stderr)

    def test_each_rule_fires_alone_with_its_message(self):
        with tempfile.TemporaryDirectory() as tmp:
            overlays = {}
            for index, (case, patches, _) in enumerate(BROKEN):
                named = [(kind, "fano-challenge", operations) for kind, operations in patches]
                overlays[case] = make_overlay(tmp, f"case{index}", named)
            result = validate(*overlays.values())
        self.assertEqual(result.returncode, 1)
        found = faults_by_source(result.stderr, list(overlays.values()))
        for case, _, expected in BROKEN:
            with self.subTest(case):
                self.assertEqual(found[overlays[case]], [expected])

    def test_services_that_keep_players_addresses_pass(self):
        cluster = ("Service", [{"op": "replace", "path": "/spec/externalTrafficPolicy", "value": "Cluster"}])
        cases = {
            "a balancer that speaks PROXY, named": [
                cluster, ("Deployment", [argument("--proxy-from"), argument("10.0.0.0/8")])],
            "inside the cluster alone": [
                ("Service", [{"op": "remove", "path": "/spec/externalTrafficPolicy"},
                             {"op": "replace", "path": "/spec/type", "value": "ClusterIP"}])],
        }
        with tempfile.TemporaryDirectory() as tmp:
            for index, (case, patches) in enumerate(cases.items()):
                named = [(kind, "fano-challenge", operations) for kind, operations in patches]
                with self.subTest(case):
                    result = validate(make_overlay(tmp, f"case{index}", named))
                    self.assertEqual(result.returncode, 0, result.stderr)

    def test_not_yaml_and_unknown_kinds_are_refused(self):
        with tempfile.TemporaryDirectory() as tmp:
            cases = {
                "not yaml": ("kind: [", "not YAML"),
                "unknown kind": ("apiVersion: apps/v1\nkind: Service\nmetadata: {name: x}\n",
                                 "Service x: apiVersion: no Service in apps/v1"),
            }
            for case, (text, expected) in cases.items():
                with self.subTest(case):
                    path = os.path.join(tmp, "manifest.yaml")
                    with open(path, "w", encoding="utf-8") as file:
                        file.write(text)
                    result = validate(path)
                    self.assertEqual(result.returncode, 1)
                    self.assertIn(expected, result.stderr)


# (case, the overlay's change, the copies named beside it, the one fault
# validate must report). Lines name {overlay}, {deployment} and {ctfd}.
with open(os.path.join(EXAMPLE, "flag"), "rb") as placeholder_file:
    PLACEHOLDER = placeholder_file.read()
ARGS = "/spec/template/spec/containers/0/args/-"
# The value of the base's --probe-bind, the eighth of its args.
PROBE_BIND_VALUE = "/spec/template/spec/containers/0/args/7"
# The value of the metrics component's --metrics, which follows the base's
# ten args.
METRICS_VALUE = "/spec/template/spec/containers/0/args/11"
EVENT_TEXT = EVENT_FLAG.decode().rstrip("\n")
OTHER_TEXT = "flag{another-event}"
FLAG_AT = "{overlay}: Secret fano-flag: data.flag: "
ARGS_AT = "{overlay}: Deployment fano-challenge: spec.template.spec.containers[0].args: "
BROKEN_EVENTS = [
    ("the example's placeholder flag", {"flag": PLACEHOLDER}, {},
     FLAG_AT + "is the example's placeholder flag: put the event's own flag in the overlay's file flag"),
    ("the placeholder without its line end", {"flag": PLACEHOLDER.rstrip(b"\n")}, {},
     FLAG_AT + "is the example's placeholder flag: put the event's own flag in the overlay's file flag"),
    ("an empty flag", {"flag": b""}, {}, FLAG_AT + "the flag is empty"),
    ("a flag of whitespace", {"flag": b" \t\n"}, {}, FLAG_AT + "the flag is only whitespace"),
    ("a CR in the flag", {"flag": b"flag{x}\r\n"}, {},
     FLAG_AT + "the flag holds a carriage return at offset 7; write the flag with a plain line feed at most"),
    ("a flag of two lines", {"flag": b"flag{a}\nflag{b}\n"}, {},
     FLAG_AT + "the flag is more than one line (a line feed at offset 7); only one trailing line feed is allowed"),
    ("--pow above the listener's range",
     {"patches": [("Deployment", "fano-challenge", [{"op": "add", "path": ARGS, "value": v} for v in ("--pow", "5000")])]},
     {}, ARGS_AT + "fano-server: --pow: Value 5000 not in range 0 to 1000 (--help lists the options)"),
    ("--per-peer below the listener's range",
     {"patches": [("Deployment", "fano-challenge", [{"op": "add", "path": ARGS, "value": v} for v in ("--per-peer", "0")])]},
     {}, ARGS_AT + "fano-server: --per-peer: Value 0 not in range 1 to 1048576 (--help lists the options)"),
    ("an option the listener does not have",
     {"patches": [("Deployment", "fano-challenge", [{"op": "add", "path": ARGS, "value": "--powe"}])]},
     {}, ARGS_AT + "fano-server: The following argument was not expected: --powe (--help lists the options)"),
    # Addresses the start would refuse, refused by --check-args in the
    # start's own words.
    *[(f"--bind {value}",
       {"patches": [("Deployment", "fano-challenge", [{"op": "add", "path": ARGS, "value": v} for v in ("--bind", value)])]},
       {}, ARGS_AT + f"fano-server: not an IP address: {value}")
      for value in ("0.0.0.0.0", "not-an-ip", "999.1.1.1", "::zz")],
    ("--metrics garbage",
     {"patches": [("Deployment", "fano-challenge", [{"op": "replace", "path": METRICS_VALUE, "value": "garbage"}])]},
     {}, ARGS_AT + "fano-server: not ADDRESS:PORT: garbage"),
    *[(f"--probe-bind {value}",
       {"patches": [("Deployment", "fano-challenge", [{"op": "replace", "path": PROBE_BIND_VALUE, "value": value}])]},
       {}, ARGS_AT + f"fano-server: --probe-bind must be a loopback address: {value}")
      for value in ("0.0.0.0:1338", "10.0.0.1:1338")],
    ("serve's own option with a bad value",
     {"patches": [("Deployment", "fano-challenge", [{"op": "add", "path": ARGS, "value": v} for v in ("--user", "Fano")])]},
     {}, ARGS_AT + "serve: not a user name: Fano"),
    ("a namespace that is no Kubernetes name", {"namespace": "CTF_mpl"}, {},
     '{overlay}: Secret fano-flag: metadata.namespace: "CTF_mpl" is not a namespace name (lower-case letters, '
     "digits and '-', at most 63, starting and ending with a letter or digit); 6 objects name it"),
    ("replicas on the autoscaler's Deployment",
     {"patches": [("Deployment", "fano-challenge", [{"op": "add", "path": "/spec/replicas", "value": 3}])]}, {},
     "{overlay}: Deployment fano-challenge: spec.replicas: is set while HorizontalPodAutoscaler fano-challenge "
     "owns the count: every apply would reset it; leave it out"),
    ("challenge.yml holds another flag", {}, {"deployment": EVENT_FLAG, "ctfd": [OTHER_TEXT]},
     "{ctfd}: flags: differs from the overlay's Secret fano-flag ({overlay}) and the deployment's flag "
     "({deployment}/flag)"),
    ("the deployment holds another flag", {}, {"deployment": OTHER_TEXT.encode() + b"\n", "ctfd": [EVENT_TEXT]},
     "{deployment}/flag: differs from the overlay's Secret fano-flag ({overlay}) and challenge.yml's flags ({ctfd})"),
    ("the overlay holds another flag", {"flag": OTHER_TEXT.encode()}, {"deployment": EVENT_FLAG, "ctfd": [EVENT_TEXT]},
     FLAG_AT + "differs from the deployment's flag ({deployment}/flag) and challenge.yml's flags ({ctfd})"),
    ("challenge.yml's flag keeps a CR the service never sends", {}, {"ctfd": [EVENT_TEXT + "\r"]},
     "{overlay}: Secret fano-flag: data.flag: differs from challenge.yml's flags ({ctfd})"),
    ("the deployment's flag is empty", {}, {"deployment": b"\n"}, "{deployment}/flag: the flag is empty"),
    ("challenge.yml's team flags are another flag's",
     {}, {"deployment": EVENT_FLAG, "ctfd": [{"type": "regex", "content": "team flags of OTHER"}]},
     "{ctfd}: flags: differs from the overlay's Secret fano-flag ({overlay}) and the deployment's flag "
     "({deployment}/flag)"),
]


def team_flag_pattern(text):
    """The pattern ctfd-challenge --tickets writes for the team flags of
    the flag `text`."""
    with tempfile.TemporaryDirectory() as tmp:
        flag = write(os.path.join(tmp, "flag"), text.encode() + b"\n")
        return run(os.path.join(BUILD, "fano"), "team-flag", "--flag", flag,
                   "--regex").stdout.strip()


def outside_copies(tmp, copies):
    """validate's options naming the deployment's and CTFd's copies."""
    options, paths = [], {"deployment": os.path.join(tmp, "deployment"), "ctfd": os.path.join(tmp, "challenge.yml")}
    if "deployment" in copies:
        os.mkdir(paths["deployment"])
        write(os.path.join(paths["deployment"], "flag"), copies["deployment"])
        options += ["--deployment", paths["deployment"]]
    if "ctfd" in copies:
        text = "name: fano\nflags:\n" + "".join(f"  - {json.dumps(flag)}\n" for flag in copies["ctfd"])
        write(paths["ctfd"], text.encode())
        options += ["--ctfd", paths["ctfd"]]
    return options, paths


def with_patterns(copies):
    """`copies` with each regex flag's "team flags of OTHER" made the real
    pattern of OTHER_TEXT's team flags."""
    flags = [dict(flag, content=team_flag_pattern(OTHER_TEXT))
             if isinstance(flag, dict) and flag["content"] == "team flags of OTHER" else flag
             for flag in copies.get("ctfd", [])]
    return {**copies, "ctfd": flags} if "ctfd" in copies else copies


def fault_lines(stderr):
    return [line for line in stderr.splitlines() if not line.startswith("k8s: ")]


class BrokenEvents(unittest.TestCase):
    """Every way an event goes out broken, refused before anything is
    applied, each with the one fault that names it."""

    def test_each_is_refused_alone_with_its_fault(self):
        for index, (case, change, copies, expected) in enumerate(BROKEN_EVENTS):
            with self.subTest(case), tempfile.TemporaryDirectory() as tmp:
                overlay = make_overlay(tmp, f"case{index}", change.get("patches", []),
                                       flag=change.get("flag"), namespace=change.get("namespace"))
                options, paths = outside_copies(tmp, with_patterns(copies))
                result = validate(*options, overlay)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertEqual(fault_lines(result.stderr), [expected.format(overlay=overlay, **paths)])

    def test_copies_that_agree_pass_with_an_old_flag_beside_the_new_in_ctfd(self):
        with tempfile.TemporaryDirectory() as tmp:
            options, _ = outside_copies(tmp, {"deployment": EVENT_FLAG, "ctfd": [OTHER_TEXT, EVENT_TEXT]})
            with open(os.path.join(tmp, "challenge.yml"), "a", encoding="utf-8") as file:
                file.write(f"  - {{type: static, content: {json.dumps(OTHER_TEXT)}}}\n")
            result = validate(*options, EVENT)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_team_flags_patterns_agree_with_their_flag(self):
        """challenge.yml from ctfd-challenge --tickets holds team flags'
        patterns, not the flag: the pattern of the flag agrees, an old
        flag's beside it too."""
        with tempfile.TemporaryDirectory() as tmp:
            ctfd = [{"type": "regex", "content": team_flag_pattern(text)}
                    for text in (OTHER_TEXT, EVENT_TEXT)]
            options, _ = outside_copies(tmp, {"deployment": EVENT_FLAG, "ctfd": ctfd})
            result = validate(*options, EVENT)
        self.assertEqual(result.returncode, 0, result.stderr)


class NewEvent(unittest.TestCase):
    SETTINGS = {"--image": "registry.example.org/ctf/other", "--tag": "2.5", "--namespace": "ctf-one",
                "--port": "40000", "--pow": "7", "--public-address": "challs.example.org:40000"}

    def test_written_outside_the_tree_renders_and_validates_wherever_it_is_moved(self):
        with tempfile.TemporaryDirectory() as tmp:
            written = os.path.join(tmp, "events", "one")
            made = new_event(written, write(os.path.join(tmp, "flag"), b"flag{one}\n"), **self.SETTINGS)
            self.assertEqual(made.returncode, 0, made.stderr)
            self.assertEqual(os.stat(os.path.join(written, "flag")).st_mode & 0o777, 0o600)
            moved = os.path.join(tmp, "elsewhere", "deeper", "one")
            os.makedirs(os.path.dirname(moved))
            os.rename(written, moved)
            rendered = run("kubectl", "kustomize", moved)
            self.assertEqual(rendered.returncode, 0, rendered.stderr)
            self.assertEqual(validate(moved).returncode, 0)
        objects = {o["kind"]: o for o in yaml.safe_load_all(rendered.stdout) if o}
        self.assertEqual({o["metadata"]["namespace"] for o in objects.values()}, {"ctf-one"})
        container = objects["Deployment"]["spec"]["template"]["spec"]["containers"][0]
        self.assertEqual(container["image"], "registry.example.org/ctf/other:2.5")
        self.assertEqual(container["args"][-4:], ["--pow", "7", "--public-address",
                                                   "challs.example.org:40000"])
        self.assertEqual(objects["Service"]["spec"]["ports"][0]["port"], 40000)
        self.assertEqual(base64.b64decode(objects["Secret"]["data"]["flag"]), b"flag{one}\n")

    def test_a_balancer_that_speaks_proxy_is_named_in_the_args(self):
        with tempfile.TemporaryDirectory() as tmp:
            written = os.path.join(tmp, "event")
            made = new_event(written, write(os.path.join(tmp, "flag"), b"flag{one}\n"),
                             **{"--proxy-from": "10.8.0.0/16"})
            self.assertEqual(made.returncode, 0, made.stderr)
            rendered = run("kubectl", "kustomize", written)
        objects = {o["kind"]: o for o in yaml.safe_load_all(rendered.stdout) if o}
        container = objects["Deployment"]["spec"]["template"]["spec"]["containers"][0]
        self.assertEqual(container["args"][-2:], ["--proxy-from", "10.8.0.0/16"])

    def test_never_writes_over_an_overlay(self):
        with tempfile.TemporaryDirectory() as tmp:
            existing = os.path.join(tmp, "event")
            os.mkdir(existing)
            kept = write(os.path.join(existing, "kustomization.yaml"), b"resources: []\n")
            result = new_event(existing, write(os.path.join(tmp, "flag"), b"flag{one}\n"))
            self.assertEqual(os.listdir(existing), ["kustomization.yaml"])
            with open(kept, "rb") as file:
                self.assertEqual(file.read(), b"resources: []\n")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.strip(), f"new-event: {existing} is not empty: new-event never writes over "
                                                "an overlay; name a new directory")

    def test_an_overlay_that_does_not_validate_is_not_kept(self):
        cases = {
            "a bad namespace": ({"--namespace": "CTF_mpl"}, b"flag{one}\n", "is not a namespace name"),
            "the placeholder flag": ({}, PLACEHOLDER, "is the example's placeholder flag"),
            "--pow out of range": ({"--pow": "5000"}, b"flag{one}\n", "--pow: Value 5000 not in range"),
            "a public address without a port": ({"--public-address": "challs.example.org"}, b"flag{one}\n",
                                                 "--public-address: not HOST:PORT"),
            "a balancer's prefix with host bits": ({"--proxy-from": "10.0.0.1/8"}, b"flag{one}\n",
                                                   "--proxy-from: bits set past the prefix length: 10.0.0.1/8"),
        }
        for case, (changed, flag, fault) in cases.items():
            with self.subTest(case), tempfile.TemporaryDirectory() as tmp:
                target = os.path.join(tmp, "event")
                result = new_event(target, write(os.path.join(tmp, "flag"), flag), **changed)
                self.assertEqual(result.returncode, 1)
                self.assertIn(fault, result.stderr)
                self.assertIn(f"new-event: the overlay does not validate (above), so {target} was not kept",
                              result.stderr)
                self.assertFalse(os.path.exists(target))

    def test_values_it_cannot_write_are_refused_first(self):
        cases = {
            "a port out of range": ({"--port": "70000"}, "new-event: --port 70000: a TCP port is 1 to 65535"),
            "a tag in the image": ({"--image": "registry.example.org/fano:1"},
                                   "new-event: --image registry.example.org/fano:1: an image name without a tag "
                                   "or digest (the tag is --tag)"),
        }
        for case, (changed, expected) in cases.items():
            with self.subTest(case), tempfile.TemporaryDirectory() as tmp:
                target = os.path.join(tmp, "event")
                result = new_event(target, write(os.path.join(tmp, "flag"), b"flag{one}\n"), **changed)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr.strip(), expected)
                self.assertFalse(os.path.exists(target))


def auditor_settings(tmp, **changed):
    """The auditor's options, with a token and a team key of the test's."""
    token = write(os.path.join(tmp, "admin.token"), b"ctfd_" + b"ab" * 32 + b"\n")
    key = write(os.path.join(tmp, "team.key"), b"k" * 32)
    return {"--ctfd": "https://ctf.example.org:8443", "--ctfd-challenge-id": "7", "--ctfd-token": token,
            "--team-key": key, **changed}


class NewEventWithTheAuditor(unittest.TestCase):
    def test_the_auditor_runs_from_the_image_with_its_secrets_and_reaches_ctfd_only(self):
        with tempfile.TemporaryDirectory() as tmp:
            written = os.path.join(tmp, "event")
            made = new_event(written, write(os.path.join(tmp, "flag"), b"flag{one}\n"), **auditor_settings(tmp))
            self.assertEqual(made.returncode, 0, made.stderr)
            for name in ("flag", "ctfd-token", "team.key", "previous-flag"):
                self.assertEqual(os.stat(os.path.join(written, name)).st_mode & 0o777, 0o600, name)
            with open(os.path.join(written, ".gitignore"), encoding="utf-8") as ignored:
                self.assertEqual(ignored.read(), "/flag\n/team.key\n/ctfd-token\n/previous-flag\n")
            rendered = run("kubectl", "kustomize", written)
            self.assertEqual(rendered.returncode, 0, rendered.stderr)
        objects = {(o["kind"], o["metadata"]["name"]): o for o in yaml.safe_load_all(rendered.stdout) if o}
        pod = objects[("Deployment", "fano-ctfd-auditor")]["spec"]["template"]["spec"]
        challenge = objects[("Deployment", "fano-challenge")]["spec"]["template"]["spec"]["containers"][0]
        auditor = pod["containers"][0]
        self.assertEqual(auditor["image"], challenge["image"])
        self.assertEqual(auditor["command"], ["/opt/fano/deploy/ctfd/auditor"])
        self.assertEqual(auditor["args"][-4:], ["--ctfd", "https://ctf.example.org:8443", "--challenge-id", "7"])
        mounted = {volume["name"]: volume["secret"]["secretName"] for volume in pod["volumes"]}
        self.assertEqual(mounted, {"token": "fano-ctfd-token", "team-key": "fano-team-key", "flag": "fano-flag",
                                   "previous-flag": "fano-previous-flag"})
        self.assertEqual(option_values(auditor["args"], "--flag", "--previous-flag", "--team-key"),
                         {"--flag": "/run/secrets/fano/flag", "--previous-flag": "/run/secrets/fano-previous/flag",
                          "--team-key": "/run/secrets/fano-team/team.key"})
        secrets = {name: {key: base64.b64decode(value) for key, value in o["data"].items()}
                   for (kind, name), o in objects.items() if kind == "Secret"}
        self.assertEqual(secrets["fano-ctfd-token"], {"token": b"ctfd_" + b"ab" * 32 + b"\n"})
        self.assertEqual(secrets["fano-team-key"], {"team.key": b"k" * 32})
        # Empty until a rotation puts the old flag there.
        self.assertEqual(secrets["fano-previous-flag"], {"flag": b""})
        # The auditor's team key is the challenge's: tickets are on there.
        self.assertIn("--team-key", challenge["args"])
        policy = objects[("NetworkPolicy", "fano-ctfd-auditor")]["spec"]
        self.assertEqual(policy["ingress"], [])
        ports = sorted(port["port"] for rule in policy["egress"] for port in rule["ports"])
        self.assertEqual(ports, [53, 53, 80, 443, 8443])

    def test_its_options_come_all_or_none_and_are_checked_first(self):
        cases = {
            "one option alone": (lambda tmp: {"--ctfd": "https://ctf.example.org"},
                                 "new-event: the auditor needs --ctfd-challenge-id, --ctfd-token, --team-key too "
                                 "(or none of its options)"),
            "not an address": (lambda tmp: auditor_settings(tmp, **{"--ctfd": "ctf.example.org"}),
                               "new-event: --ctfd ctf.example.org: not an http:// or https:// address"),
            "no challenge id": (lambda tmp: auditor_settings(tmp, **{"--ctfd-challenge-id": "0"}),
                                "new-event: --ctfd-challenge-id 0: a CTFd id is a positive whole number"),
            "a short team key": (lambda tmp: auditor_settings(tmp, **{"--team-key": write(
                os.path.join(tmp, "short.key"), b"k" * 31)}), "new-event: --team-key {tmp}/short.key: shorter "
                                                              "than 32 bytes"),
        }
        for case, (settings, expected) in cases.items():
            with self.subTest(case), tempfile.TemporaryDirectory() as tmp:
                target = os.path.join(tmp, "event")
                result = new_event(target, write(os.path.join(tmp, "flag"), b"flag{one}\n"), **settings(tmp))
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr.strip(), expected.format(tmp=tmp))
                self.assertFalse(os.path.exists(target))


def option_values(args, *options):
    """The value each option is last given in a container's args."""
    return {option: args[len(args) - 1 - args[::-1].index(option) + 1] for option in options if option in args}


# Tickets turned on in an overlay of the event, as new-event writes them: the
# key's Secret mounted as a directory, and the listener's option.
KEY_PATH = "/run/secrets/fano-team/team.key"
KEY_VOLUME = [{"op": "add", "path": "/spec/template/spec/volumes/-",
               "value": {"name": "team-key", "secret": {"secretName": "fano-team-key", "defaultMode": 0o400}}},
              {"op": "add", "path": "/spec/template/spec/containers/0/volumeMounts/-",
               "value": {"name": "team-key", "mountPath": "/run/secrets/fano-team", "readOnly": True}}]
KEY_OPTION = [argument("--team-key"), argument(KEY_PATH)]
A_KEY = bytes(range(32))
# A flag long enough to pass for a key.
LONG_FLAG = b"flag{" + b"x" * 40 + b"}\n"
KEY_AT = '{overlay}: Secret fano-team-key: data["team.key"]: '
# (case, patches of the Deployment, the key's Secret or None, the overlay's
# flag or None, the one fault validate must report).
BROKEN_TICKETS = [
    ("--team-key with no Secret mounted", KEY_OPTION, {"team.key": A_KEY}, None,
     ARGS_AT + f"--team-key {KEY_PATH}: tickets are on but the key is no Secret's: mount the Secret that holds "
     "it as a directory (new-event --team-key makes fano-team-key)"),
    ("the key's Secret missing", KEY_VOLUME + KEY_OPTION, None, None,
     f"{{overlay}}: Deployment fano-challenge: {DEPLOYMENT}.volumes[2].secret.secretName: Secret fano-team-key "
     "is not in the set (make it there, or name it with --external-secret)"),
    ("the Secret without the key's file", KEY_VOLUME + KEY_OPTION, {"other": A_KEY}, None,
     "{overlay}: Secret fano-team-key: data: has no key team.key, which container challenge reads as "
     f"--team-key {KEY_PATH}"),
    ("a key of 31 bytes", KEY_VOLUME + KEY_OPTION, {"team.key": A_KEY[:31]}, None,
     KEY_AT + "the team key is 31 bytes: at least 32 (head -c 32 /dev/urandom > team.key)"),
    ("an empty key", KEY_VOLUME + KEY_OPTION, {"team.key": b""}, None,
     KEY_AT + "the team key is 0 bytes: at least 32 (head -c 32 /dev/urandom > team.key)"),
    ("a key of 1025 bytes", KEY_VOLUME + KEY_OPTION, {"team.key": b"k" * 1025}, None,
     KEY_AT + "the team key is 1025 bytes: at most 1024"),
    ("the key is the flag", KEY_VOLUME + KEY_OPTION, {"team.key": LONG_FLAG}, LONG_FLAG,
     KEY_AT + "the team key is the flag: the sandboxes read the flag, so make a key of its own "
     "(head -c 32 /dev/urandom > team.key)"),
    ("the key is the flag without its line end", KEY_VOLUME + KEY_OPTION, {"team.key": LONG_FLAG.rstrip(b"\n")},
     LONG_FLAG, KEY_AT + "the team key is the flag: the sandboxes read the flag, so make a key of its own "
     "(head -c 32 /dev/urandom > team.key)"),
]


def ticket_settings(tmp, key=A_KEY, **changed):
    return {"--team-key": write(os.path.join(tmp, "given.key"), key), **changed}


class Tickets(unittest.TestCase):
    """Team tickets in an event: new-event writes the key's Secret, its mount
    and the listener's options; validate refuses an overlay that turns them
    on with no key, or a key fano-server would refuse, or the flag as key."""

    def test_each_broken_key_is_refused_alone_with_its_fault(self):
        for index, (case, patches, secret, flag, expected) in enumerate(BROKEN_TICKETS):
            with self.subTest(case), tempfile.TemporaryDirectory() as tmp:
                overlay = make_overlay(tmp, f"case{index}", [("Deployment", "fano-challenge", patches)], flag=flag,
                                       secrets={"fano-team-key": secret} if secret is not None else None)
                result = validate(overlay)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertEqual(fault_lines(result.stderr), [expected.format(overlay=overlay)])
                for data in (secret or {}).values():
                    if data:
                        self.assertNotIn(data.decode("latin-1"), result.stderr)

    def test_a_key_made_elsewhere_may_be_named(self):
        with tempfile.TemporaryDirectory() as tmp:
            overlay = make_overlay(tmp, "external", [("Deployment", "fano-challenge", KEY_VOLUME + KEY_OPTION)])
            result = validate("--external-secret", "fano-team-key", overlay)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_the_rendered_manifests_hold_the_keys_only_in_their_secrets(self):
        # Printable, so that the key's own text is looked for too.
        key = os.urandom(24).hex().encode()
        with tempfile.TemporaryDirectory() as tmp:
            written = os.path.join(tmp, "event")
            gzctf = write(os.path.join(tmp, "gzctf"), b"MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n")
            made = new_event(written, write(os.path.join(tmp, "flag"), b"flag{one}\n"),
                             **{**auditor_settings(tmp), **ticket_settings(tmp, key), "--challenge": "fano-hard",
                                "--per-team": "4", "--gzctf-key": gzctf})
            self.assertEqual(made.returncode, 0, made.stderr)
            self.assertNotIn(key.decode(), made.stdout + made.stderr)
            rendered = run("kubectl", "kustomize", written)
            self.assertEqual(rendered.returncode, 0, rendered.stderr)
        documents = [o for o in yaml.safe_load_all(rendered.stdout) if o]
        objects = {(o["kind"], o["metadata"]["name"]): o for o in documents}
        holders = {name for (kind, name), o in objects.items()
                   if any(text in json.dumps(o) for text in (key.decode(), base64.b64encode(key).decode()))}
        self.assertEqual(holders, {"fano-team-key"})
        self.assertEqual(base64.b64decode(objects[("Secret", "fano-team-key")]["data"]["team.key"]), key)
        pod = objects[("Deployment", "fano-challenge")]["spec"]["template"]["spec"]
        container = pod["containers"][0]
        self.assertEqual(option_values(container["args"], "--team-key", "--gzctf-key", "--challenge", "--per-team"),
                         {"--team-key": KEY_PATH, "--gzctf-key": "/run/secrets/fano-gzctf/gzctf.key",
                          "--challenge": "fano-hard", "--per-team": "4"})
        volumes = {v["name"]: v["secret"] for v in pod["volumes"] if "secret" in v}
        self.assertEqual(volumes["team-key"], {"secretName": "fano-team-key", "defaultMode": 0o400})
        self.assertEqual(volumes["gzctf-key"], {"secretName": "fano-gzctf-key", "defaultMode": 0o400})
        mounts = {m["name"]: m for m in container["volumeMounts"]}
        self.assertNotIn("subPath", mounts["team-key"])
        auditor = objects[("Deployment", "fano-ctfd-auditor")]["spec"]["template"]["spec"]["containers"][0]
        self.assertEqual(option_values(auditor["args"], "--challenge"), {"--challenge": "fano-hard"})

    def test_its_options_are_checked_before_anything_is_written(self):
        cases = {
            "--challenge without a key": (lambda tmp: {"--challenge": "fano2"},
                                          "new-event: --challenge is for tickets: give --team-key too"),
            "--per-team without a key": (lambda tmp: {"--per-team": "3"},
                                         "new-event: --per-team is for tickets: give --team-key too"),
            "a short key": (lambda tmp: ticket_settings(tmp, A_KEY[:31]),
                            "new-event: --team-key {tmp}/given.key: shorter than 32 bytes"),
            "a long key": (lambda tmp: ticket_settings(tmp, b"k" * 1025),
                           "new-event: --team-key {tmp}/given.key: longer than 1024 bytes"),
            "the flag as key": (lambda tmp: ticket_settings(tmp, LONG_FLAG),
                                "new-event: --team-key {tmp}/given.key: holds the flag: make a key of its own "
                                "(head -c 32 /dev/urandom > team.key)"),
            "no such key": (lambda tmp: {"--team-key": os.path.join(tmp, "none")},
                            "new-event: --team-key {tmp}/none: no such file"),
            "no such GZCTF key": (lambda tmp: {"--gzctf-key": os.path.join(tmp, "none")},
                                  "new-event: --gzctf-key {tmp}/none: no such file"),
        }
        for case, (settings, expected) in cases.items():
            with self.subTest(case), tempfile.TemporaryDirectory() as tmp:
                target = os.path.join(tmp, "event")
                result = new_event(target, write(os.path.join(tmp, "flag"), LONG_FLAG), **settings(tmp))
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr.strip(), expected.format(tmp=tmp))
                self.assertFalse(os.path.exists(target))

    def test_values_the_listener_refuses_leave_no_overlay(self):
        cases = {
            "a challenge's name with a colon": ({"--challenge": "fano:2"},
                                                "fano-server: --challenge: the challenge's name holds the byte 0x3A"),
            "--per-team 0": ({"--per-team": "0"}, "fano-server: --per-team: Value 0 not in range 1 to 1048576"),
        }
        for case, (changed, fault) in cases.items():
            with self.subTest(case), tempfile.TemporaryDirectory() as tmp:
                target = os.path.join(tmp, "event")
                result = new_event(target, write(os.path.join(tmp, "flag"), b"flag{one}\n"),
                                   **ticket_settings(tmp), **changed)
                self.assertEqual(result.returncode, 1)
                self.assertIn(fault, result.stderr)
                self.assertFalse(os.path.exists(target))

    def test_a_previous_flag_is_empty_or_a_flag(self):
        with tempfile.TemporaryDirectory() as tmp:
            written = os.path.join(tmp, "event")
            made = new_event(written, write(os.path.join(tmp, "flag"), b"flag{two}\n"), **auditor_settings(tmp))
            self.assertEqual(made.returncode, 0, made.stderr)
            cases = [(b"flag{one}\n", []),
                     (b"flag{a}\nflag{b}\n", [f"{written}: Secret fano-previous-flag: data.flag: the flag is more "
                                              "than one line (a line feed at offset 7); only one trailing line feed "
                                              "is allowed (a previous flag, or empty for none)"]),
                     (b"", [])]
            for previous, faults in cases:
                with self.subTest(previous=previous):
                    write(os.path.join(written, "previous-flag"), previous)
                    result = validate(written)
                    self.assertEqual((result.returncode, fault_lines(result.stderr)), (1 if faults else 0, faults))


SIX_CAPABILITIES = {"--cap-add=" + c for c in ("SETUID", "SETGID", "CHOWN", "FOWNER", "DAC_OVERRIDE", "KILL")}

# (case, patches, what podman-args must say): fields it cannot translate.
UNTRANSLATABLE = [
    (
        "procMount",
        [{"op": "add", "path": "/spec/template/spec/containers/0/securityContext/procMount", "value": "Unmasked"}],
        f"{CONTAINER}.securityContext.procMount: podman-args does not translate this field",
    ),
    (
        "a hostPath volume, even unmounted",
        [{"op": "add", "path": "/spec/template/spec/volumes/-", "value": {"name": "host", "hostPath": {"path": "/"}}}],
        f"{DEPLOYMENT}.volumes[2].hostPath: podman-args translates emptyDir and secret volumes, not this one",
    ),
    (
        "a mount by subPath",
        [{"op": "add", "path": "/spec/template/spec/containers/0/volumeMounts/1/subPath", "value": "run"}],
        f"{CONTAINER}.volumeMounts[1].subPath: podman-args does not translate this field",
    ),
    (
        "capabilities added to the engine's defaults",
        [{"op": "remove", "path": "/spec/template/spec/containers/0/securityContext/capabilities/drop"}],
        f'{CONTAINER}.securityContext.capabilities.drop: drop ["ALL"]: the default set differs between engines',
    ),
    (
        "an fsGroup",
        [{"op": "add", "path": "/spec/template/spec/securityContext/fsGroup", "value": 1000}],
        f"{DEPLOYMENT}.securityContext.fsGroup: podman-args does not translate this field",
    ),
    (
        "SELinux options",
        [{"op": "add", "path": "/spec/template/spec/containers/0/securityContext/seLinuxOptions",
          "value": {"level": "s0:c1"}}],
        f"{CONTAINER}.securityContext.seLinuxOptions: podman-args does not translate this field",
    ),
    (
        "a service-account token",
        [{"op": "remove", "path": "/spec/template/spec/automountServiceAccountToken"}],
        f"{DEPLOYMENT}.automountServiceAccountToken: unset: a service-account token would be mounted; set it false",
    ),
    (
        "a disk emptyDir with a size",
        [{"op": "remove", "path": "/spec/template/spec/volumes/1/emptyDir/medium"}],
        f"{DEPLOYMENT}.volumes[1].emptyDir.sizeLimit: podman volumes have no size limit; use medium: Memory",
    ),
]

# (case, the host's hard limits on open files and processes, --ulimit values
# asked for, the --ulimit options printed). runc cannot raise a limit above
# the host's in the pod's user namespace: the runtime's own (1024:524288
# files, no process limit) are lowered to it.
ULIMITS_WITHIN_THE_HOST = [
    ("the runtime's limits, lowered to the host's", (8000, 5000), [],
     ["--ulimit=nofile=1024:8000", "--ulimit=nproc=5000:5000"]),
    ("the soft limit too, on a host below it", (500, 5000), [],
     ["--ulimit=nofile=500:500", "--ulimit=nproc=5000:5000"]),
    ("limits asked for within the host's, kept", (8000, 5000),
     ["nofile=2048:4096", "nproc=100:200"],
     ["--ulimit=nofile=2048:4096", "--ulimit=nproc=100:200"]),
    ("one asked for, the other the runtime's", (8000, 5000), ["nproc=100:200"],
     ["--ulimit=nofile=1024:8000", "--ulimit=nproc=100:200"]),
]

# (case, the host's hard limits, --ulimit values asked for, the one line of
# refusal): nothing is printed that would fail in runc.
ULIMITS_REFUSED = [
    ("open files above the host's", (8000, 5000), ["nofile=1024:524288"],
     "--ulimit nofile=1024:524288: above this host's limit of 8000 (ulimit -Hn); "
     "ask for at most that, or raise the host's limit"),
    ("no process limit on a host that has one", (8000, 5000), ["nproc=-1:-1"],
     "--ulimit nproc=-1:-1: above this host's limit of 5000 (ulimit -Hu); "
     "ask for at most that, or raise the host's limit"),
    ("a soft limit above its hard one", (8000, 5000), ["nofile=4096:2048"],
     "--ulimit nofile=4096:2048: the soft limit is above the hard one"),
]


class PodmanArgs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="k8s-test-")
        # The Secret as the kubelet makes it: mode 0400, owned by the pod's
        # root, which podman maps to the base ID.
        cls.base = 100000 if os.getuid() == 0 else os.getuid()
        cls.secret = os.path.join(cls.tmp, "secret")
        os.mkdir(cls.secret)
        flag = os.path.join(cls.secret, "flag")
        with open(flag, "w", encoding="utf-8") as file:
            file.write("flag{k8s-test}\n")
        os.chmod(flag, 0o400)
        if os.getuid() == 0:
            os.chown(flag, cls.base, cls.base)
        cls.rendered = os.path.join(cls.tmp, "rendered.yaml")
        with open(cls.rendered, "w", encoding="utf-8") as file:
            file.write(run("kubectl", "kustomize", EXAMPLE).stdout)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def podman_args(self, manifest, *extra, host=as_a_host_with(8000, 5000)):
        return run(PODMAN_ARGS, manifest, "--secret", f"fano-flag={self.secret}",
                   "--userns-base", str(self.base), *extra, preexec_fn=host)

    def test_example_becomes_the_pods_confinement(self):
        result = self.podman_args(self.rendered)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        image = lines.index("registry.example.org/ctf/fano-challenge:1.0.0")
        options, arguments = lines[:image], lines[image + 1 :]
        expected = {
            f"--uidmap=0:{self.base}:65536",
            f"--gidmap=0:{self.base}:65536",
            "--cap-drop=all",
            *SIX_CAPABILITIES,
            f"--security-opt=seccomp={K8S}/seccomp/fano-challenge.json",
            "--security-opt=apparmor=unconfined",
            "--security-opt=no-new-privileges",
            "--read-only",
            "--read-only-tmpfs=false",
            "--user=0:0",
            f"--cpus={min(2, len(os.sched_getaffinity(0)))}",
            "--memory=1073741824",
            "--stop-timeout=30",
        }
        self.assertLessEqual(expected, set(options))
        self.assertEqual({o for o in options if o.startswith("--cap-add=")}, SIX_CAPABILITIES)
        # Writable: the emptyDir alone; the Secret read-only.
        mounts = [o for o in options if o.startswith(("--tmpfs", "--mount", "--volume", "-v"))]
        self.assertEqual(
            mounts,
            [f"--volume={self.secret}:/run/secrets/fano:ro", "--tmpfs=/tmp:rw,exec,nosuid,nodev,size=67108864,mode=0777"],
        )
        self.assertEqual(
            arguments,
            ["--bind", "0.0.0.0", "--bind", "::", "--port", "1337", "--probe-bind", "127.0.0.1:1338",
             "--flag", "/run/secrets/fano/flag", "--metrics", "0.0.0.0:9100", "--pow", "20"],
        )

    def test_tickets_mount_the_keys_secret_beside_the_flags(self):
        key_dir = os.path.join(self.tmp, "team-key")
        os.mkdir(key_dir)
        key = write(os.path.join(key_dir, "team.key"), A_KEY)
        os.chmod(key, 0o400)
        if os.getuid() == 0:
            os.chown(key, self.base, self.base)
        overlay = make_overlay(self.tmp, "tickets", [("Deployment", "fano-challenge", KEY_VOLUME + KEY_OPTION)],
                               resources=[EXAMPLE], secrets={"fano-team-key": {"team.key": A_KEY}})
        rendered = write(os.path.join(self.tmp, "tickets.yaml"), run("kubectl", "kustomize", overlay).stdout.encode())
        without = self.podman_args(rendered)
        self.assertEqual((without.returncode, without.stderr.strip()),
                         (1, f"podman-args: {DEPLOYMENT}.volumes[2].secret.secretName: no host directory for "
                             "Secret fano-team-key: --secret fano-team-key=HOSTDIR"))
        result = self.podman_args(rendered, "--secret", f"fano-team-key={key_dir}")
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertIn(f"--volume={key_dir}:/run/secrets/fano-team:ro", lines)
        self.assertEqual(lines[-2:], ["--team-key", KEY_PATH])

    def test_options_only(self):
        result = self.podman_args(self.rendered, "--options-only")
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertIn("--cap-drop=all", lines)
        self.assertFalse(any(line.startswith("registry.example.org") or line == "--pow" for line in lines))

    def test_limits_stay_within_the_hosts(self):
        for case, host, asked, expected in ULIMITS_WITHIN_THE_HOST:
            with self.subTest(case):
                options = [option for value in asked for option in ("--ulimit", value)]
                result = self.podman_args(self.rendered, "--options-only", *options,
                                          host=as_a_host_with(*host))
                self.assertEqual(result.returncode, 0, result.stderr)
                lines = result.stdout.splitlines()
                self.assertEqual([line for line in lines if line.startswith("--ulimit")], expected)

    def test_limits_above_the_hosts_are_refused_in_one_line(self):
        for case, host, asked, expected in ULIMITS_REFUSED:
            with self.subTest(case):
                options = [option for value in asked for option in ("--ulimit", value)]
                result = self.podman_args(self.rendered, *options, host=as_a_host_with(*host))
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertEqual(result.stdout, "")
                self.assertEqual(result.stderr, f"podman-args: {expected}\n")

    def test_a_lowered_limit_is_noted(self):
        result = self.podman_args(self.rendered, "--ulimit", "nproc=100:200")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "podman-args: nofile lowered to this host's limit of 8000 "
                                        "(ulimit -Hn; a pod's: 524288)\n")

    def test_processes_stay_within_the_kernels_pids(self):
        # podman lowers its own process limit to kernel.pid_max before it
        # starts runc, so runc can set no more.
        with open("/proc/sys/kernel/pid_max", encoding="utf-8") as file:
            pid_max = int(file.read())
        hard = resource.getrlimit(resource.RLIMIT_NPROC)[1]
        if hard != resource.RLIM_INFINITY and hard <= pid_max:
            self.skipTest(f"this host's process limit {hard} is within kernel.pid_max {pid_max}")
        kept = self.podman_args(self.rendered, "--options-only", host=None)
        refused = self.podman_args(self.rendered, "--ulimit", f"nproc=1:{pid_max + 1}",
                                   host=None)
        self.assertIn(f"--ulimit=nproc={pid_max}:{pid_max}", kept.stdout.splitlines(), kept.stderr)
        self.assertEqual(refused.returncode, 1)
        self.assertEqual(refused.stderr,
                         f"podman-args: --ulimit nproc=1:{pid_max + 1}: above this host's limit of "
                         f"{pid_max} (kernel.pid_max, podman's own process limit); ask for at most "
                         "that, or raise the host's limit\n")

    def test_cpus_within_the_hosts(self):
        def one_cpu():
            os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})

        result = self.podman_args(self.rendered, "--options-only", host=one_cpu)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("--cpus=1", result.stdout.splitlines())

    def test_untranslatable_fields_are_refused_by_path(self):
        with tempfile.TemporaryDirectory() as tmp:
            for index, (case, operations, expected) in enumerate(UNTRANSLATABLE):
                with self.subTest(case):
                    overlay = make_overlay(tmp, f"case{index}", [("Deployment", "fano-challenge", operations)])
                    result = self.podman_args(overlay)
                    self.assertEqual(result.returncode, 1, result.stdout)
                    self.assertEqual(result.stderr.strip(), f"podman-args: {expected}")

    def test_secret_directory_must_be_as_the_kubelet_makes_it(self):
        with tempfile.TemporaryDirectory() as tmp:
            loose = os.path.join(tmp, "flag")
            with open(loose, "w", encoding="utf-8") as file:
                file.write("flag{k8s-test}\n")
            os.chmod(loose, 0o644)
            wrong_mode = run(PODMAN_ARGS, self.rendered, "--secret", f"fano-flag={tmp}", "--userns-base", str(self.base))
            missing = run(PODMAN_ARGS, self.rendered)
        self.assertEqual(wrong_mode.returncode, 1)
        self.assertIn(f"{loose}: the kubelet makes it mode 0400 owned by {self.base}; it is 0644", wrong_mode.stderr)
        self.assertEqual(missing.returncode, 1)
        self.assertIn(
            f"{DEPLOYMENT}.volumes[0].secret.secretName: no host directory for Secret fano-flag: --secret fano-flag=HOSTDIR",
            missing.stderr,
        )


class SeccompProfile(unittest.TestCase):
    """The shipped profile in the form containerd reads, with bubblewrap's
    four calls and none of what the pod must never do."""

    @classmethod
    def setUpClass(cls):
        with open(os.path.join(K8S, "seccomp", "fano-challenge.json"), encoding="utf-8") as file:
            cls.profile = json.load(file)

    def allowed(self):
        return {n for r in self.profile["syscalls"] if r["action"] == "SCMP_ACT_ALLOW" and not r.get("args")
                for n in r["names"]}

    def test_plain_oci_form_without_conditions_containerd_would_ignore(self):
        self.assertEqual(set(self.profile), {"defaultAction", "defaultErrnoRet", "architectures", "syscalls"})
        for rule in self.profile["syscalls"]:
            self.assertLessEqual(set(rule), {"names", "action", "args", "errnoRet"}, rule)

    def test_bubblewrap_calls_allowed_and_the_rest_refused(self):
        allowed = self.allowed()
        self.assertLessEqual({"clone", "mount", "pivot_root", "umount2"}, allowed)
        for name in ("unshare", "setns", "keyctl", "bpf", "ptrace", "init_module", "open_tree", "fsopen", "chroot"):
            with self.subTest(name):
                self.assertNotIn(name, allowed)

    def test_no_call_both_allowed_and_refused(self):
        refused = {n for r in self.profile["syscalls"] if r["action"] == "SCMP_ACT_ERRNO" for n in r["names"]}
        self.assertEqual(self.allowed() & refused, set())


if __name__ == "__main__":
    unittest.main()
