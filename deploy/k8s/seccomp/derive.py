#!/usr/bin/env python3
"""Derives fano-challenge.json from podman's default seccomp profile.

    derive.py PODMAN_PROFILE --caps CAP,CAP,... > fano-challenge.json

PODMAN_PROFILE is /usr/share/containers/seccomp.json of Debian's
golang-github-containers-common; --caps, the capabilities the container adds
(podman-args prints them). The result is in the plain form of the OCI runtime
configuration, the one containerd reads for a Localhost profile: containerd
ignores the capability and architecture conditions of podman's own format,
so they are resolved here, for this container. README.md beside this file
says what differs from podman's profile and why.
"""
import argparse
import json
import sys

EPERM = 1

# What the pod runs on: amd64 and arm64 nodes, with their 32-bit modes.
ARCHITECTURES = ["SCMP_ARCH_X86_64", "SCMP_ARCH_X86", "SCMP_ARCH_X32", "SCMP_ARCH_AARCH64", "SCMP_ARCH_ARM"]
PODMAN_ARCHES = {"amd64", "x32", "x86", "arm", "arm64"}

# Allowed by podman to any container, refused here (EPERM) as containerd's
# RuntimeDefault refuses them to a container without the capability named.
REFUSED = {
    "clone": "namespace flags need CAP_SYS_ADMIN; allowed again below, for bubblewrap",
    "unshare": "CAP_SYS_ADMIN; bubblewrap makes its namespaces with clone",
    "mount": "CAP_SYS_ADMIN; allowed again below, for bubblewrap",
    "umount2": "CAP_SYS_ADMIN; allowed again below, for bubblewrap",
    "pivot_root": "CAP_SYS_ADMIN; allowed again below, for bubblewrap",
    "umount": "CAP_SYS_ADMIN",
    "setns": "CAP_SYS_ADMIN; bubblewrap joins no namespace",
    "fsconfig": "CAP_SYS_ADMIN: the new mount API, which bubblewrap does not use",
    "fsmount": "CAP_SYS_ADMIN: the new mount API",
    "fsopen": "CAP_SYS_ADMIN: the new mount API",
    "fspick": "CAP_SYS_ADMIN: the new mount API",
    "mount_setattr": "CAP_SYS_ADMIN: the new mount API",
    "move_mount": "CAP_SYS_ADMIN: the new mount API",
    "open_tree": "CAP_SYS_ADMIN: the new mount API",
    "keyctl": "kernel keyrings are not namespaced; containerd allows none",
    "reboot": "CAP_SYS_BOOT",
    "syslog": "CAP_SYSLOG",
    "get_mempolicy": "CAP_SYS_NICE",
    "set_mempolicy": "CAP_SYS_NICE",
    "mbind": "CAP_SYS_NICE",
    "pidfd_getfd": "CAP_SYS_PTRACE",
    "ptrace": "nothing in the pod traces another process",
    "process_vm_readv": "nothing in the pod reads another process's memory",
    "process_vm_writev": "nothing in the pod writes another process's memory",
}

# Newer than podman's list; containerd's RuntimeDefault allows them.
ADDED = [
    "cachestat", "fchmodat2", "futex_requeue", "futex_wait", "futex_waitv", "futex_wake",
    "getxattrat", "listmount", "listxattrat", "lsm_get_self_attr", "lsm_list_modules",
    "lsm_set_self_attr", "map_shadow_stack", "mseal", "removexattrat", "setxattrat",
    "statmount", "uretprobe",
]

# What bubblewrap needs to build a sandbox without CAP_SYS_ADMIN of the pod:
# clone with the namespace flags (user, mount, PID, network, IPC, UTS,
# cgroup), then, as root of its new user namespace, mount (a tmpfs root, bind
# mounts, the read-only remount), pivot_root into it and umount2 the old root.
BUBBLEWRAP = ["clone", "mount", "pivot_root", "umount2"]

# socket(2) for every family but AF_ALG (38) and AF_VSOCK (40), as containerd
# allows it. Each rule has one condition: runc joins conditions on the same
# argument with OR.
SOCKET_RULES = [
    {"names": ["socket"], "action": "SCMP_ACT_ALLOW", "args": [{"index": 0, "value": 38, "op": "SCMP_CMP_LT"}]},
    {"names": ["socket"], "action": "SCMP_ACT_ALLOW", "args": [{"index": 0, "value": 39, "op": "SCMP_CMP_EQ"}]},
    {"names": ["socket"], "action": "SCMP_ACT_ALLOW", "args": [{"index": 0, "value": 40, "op": "SCMP_CMP_GT"}]},
]


def applies(rule, caps):
    """Whether a rule of podman's applies to a container holding caps, on the
    architectures above."""
    includes, excludes = rule.get("includes") or {}, rule.get("excludes") or {}
    if set(includes) - {"arches", "caps"} or set(excludes) - {"caps"}:
        sys.exit(f"derive: a condition this script does not resolve: {json.dumps(rule)}")
    if includes.get("arches") and not PODMAN_ARCHES & set(includes["arches"]):
        return False
    if includes.get("caps") and not set(includes["caps"]) <= caps:
        return False
    return not set(excludes.get("caps") or []) & caps


def plain_args(rule):
    return [{"index": a["index"], "value": a["value"], "op": a["op"]} | ({"valueTwo": a["valueTwo"]} if a.get("valueTwo") else {})
            for a in rule["args"]]


def derive(podman, caps):
    allowed, refused, conditional = set(ADDED), set(REFUSED), []
    for rule in podman["syscalls"]:
        names = set(rule["names"])
        if names == {"socket"} or not applies(rule, caps):
            continue
        if rule["action"] == "SCMP_ACT_ALLOW" and not rule.get("args"):
            allowed |= names
        elif rule["action"] == "SCMP_ACT_ALLOW":
            conditional.append({"names": sorted(names), "action": "SCMP_ACT_ALLOW", "args": plain_args(rule)})
        elif rule["action"] == "SCMP_ACT_ERRNO" and rule.get("errnoRet", EPERM) == EPERM and not rule.get("args"):
            refused |= names
        else:
            sys.exit(f"derive: a rule this script does not know how to carry over: {json.dumps(rule)}")
    allowed -= refused
    refused -= set(BUBBLEWRAP)
    return {
        "defaultAction": podman["defaultAction"],
        "defaultErrnoRet": podman["defaultErrnoRet"],
        "architectures": ARCHITECTURES,
        "syscalls": [
            {"names": sorted(allowed), "action": "SCMP_ACT_ALLOW"},
            *conditional,
            *SOCKET_RULES,
            {"names": sorted(refused), "action": "SCMP_ACT_ERRNO", "errnoRet": EPERM},
            {"names": BUBBLEWRAP, "action": "SCMP_ACT_ALLOW"},
        ],
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("podman_profile")
    parser.add_argument("--caps", required=True, help="comma-separated, as SETUID or CAP_SETUID")
    options = parser.parse_args()
    caps = {"CAP_" + c.upper().removeprefix("CAP_") for c in options.caps.split(",") if c}
    with open(options.podman_profile, encoding="utf-8") as file:
        podman = json.load(file)
    json.dump(derive(podman, caps), sys.stdout, indent=2)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
