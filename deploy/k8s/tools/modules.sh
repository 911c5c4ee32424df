# shellcheck shell=sh
# Sourced by validate and podman-args: makes sure node, npm and the pinned
# packages of tools/package-lock.json are in build-k8s/, and copies the tools
# there, where node finds those packages. Sets $modules.
k8s_dir=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$k8s_dir/../.." && pwd)
modules="$root/build-k8s"
# Node and npm come with the machine; Debian's own where they do not.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq
    $sudo apt-get install -y -qq --no-install-recommends nodejs npm >&2
fi
mkdir -p "$modules"
# One install at a time, when runs start together.
exec 9>"$modules/.lock"
flock 9
# The lock file copied last marks a whole install.
if ! cmp -s "$k8s_dir/tools/package-lock.json" "$modules/installed-lock.json"; then
    cp "$k8s_dir/tools/package.json" "$k8s_dir/tools/package-lock.json" "$modules/"
    npm ci --silent --no-audit --no-fund --prefix "$modules" >&2
    cp "$k8s_dir/tools/package-lock.json" "$modules/installed-lock.json"
fi
flock -u 9
# Each copy lands whole: another run may be reading the last one.
for tool in "$k8s_dir"/tools/*.mjs; do
    cp "$tool" "$modules/.copy.$$" && mv -f "$modules/.copy.$$" "$modules/${tool##*/}"
done
