#!/usr/bin/env bash
# Installs Debian's npm where the npm command is missing. A Node.js that
# bundles npm conflicts with Debian's npm package, so a machine that has one
# is left as it is.
set -euo pipefail
command -v npm >/dev/null && exit 0
sudo_cmd=(); [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends npm
