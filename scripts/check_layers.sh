#!/usr/bin/env bash
# Fails when an #include in src/ points up the layers. Each library may include its own
# headers and those of the layers listed for it here, nothing else.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A allowed=(
    [base]=""
    [net]="base"
    [app]="base"
    [archive]="app base"
    [storage]="net app base"
    [screens]="storage archive app base"
)

status=0
for layer in "${!allowed[@]}"; do
    [[ -d "src/$layer" ]] || continue
    while IFS=: read -r file line text; do
        target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^/"]+)\/.*/\1/' <<<"$text")
        [[ -d "src/$target" && "$target" != "$layer" ]] || continue
        if [[ " ${allowed[$layer]} " != *" $target "* ]]; then
            echo "$file:$line: $layer may not include $target (${text//[[:space:]]/ })"
            status=1
        fi
    done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^/"]+/' "src/$layer" || true)
done
if ((status == 0)); then
    echo "layers: every include in src/ points down"
fi
exit $status
