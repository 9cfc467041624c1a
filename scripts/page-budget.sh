#!/usr/bin/env bash
# The pages as the device keeps them in flash (each file of web/ minified by
# the pinned terser and csso of packaging/web-minify, then compressed, as the
# cross build does) must stay within their budget. Prints the figure.
#
#   scripts/page-budget.sh [BUDGET_BYTES]   (default 49152, 48 KiB)
set -euo pipefail
cd "$(dirname "$0")/.."
budget="${1:-49152}"
tools=build/page-budget
mkdir -p "$tools"
if [ ! -x "$tools/node_modules/.bin/terser" ] || ! cmp -s packaging/web-minify/package-lock.json "$tools/package-lock.json"; then
  cp packaging/web-minify/package.json packaging/web-minify/package-lock.json "$tools/"
  (cd "$tools" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
compress() { if command -v zopfli >/dev/null; then zopfli -c "$1"; else gzip -9 -n -c "$1"; fi; }
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
total=0 raw=0
while IFS= read -r -d '' file; do
  page="${file#web/}" minified="$out/$page"
  mkdir -p "$(dirname "$minified")"
  case "$page" in
    *.js) "$tools/node_modules/.bin/terser" "$file" --module --compress --mangle --comments false -o "$minified" ;;
    *.css) "$tools/node_modules/.bin/csso" "$file" -o "$minified" ;;
    *) cp "$file" "$minified" ;;
  esac
  total=$((total + $(compress "$minified" | wc -c)))
  raw=$((raw + $(wc -c <"$file")))
done < <(find web -type f -print0 | sort -z)
echo "pages as the device keeps them: ${total} bytes (budget ${budget}; web/ as written: ${raw} bytes)"
if [ "$total" -gt "$budget" ]; then
  echo "the pages are ${total} bytes minified and compressed, over the ${budget} allowed" >&2
  exit 1
fi
