#!/usr/bin/env bash
# docs/openapi.yaml checked as a whole OpenAPI 3.1 document by a real validator: the npm
# package pinned in tests/openapi/package-lock.json, installed into the build tree with Debian's
# node and npm. A broken copy must be refused, so the check cannot pass for nothing.
# Needs: nodejs, npm and the npm registry (the pinned validator); about 10 s.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"

command -v npm >/dev/null || ensure_packages nodejs npm
ensure_packages ca-certificates
validator_dir=$build_dir/openapi-validator
mkdir -p "$validator_dir"
cp "$top/tests/openapi/package.json" "$top/tests/openapi/package-lock.json" "$validator_dir/"
# Debian's node trusts only the certificate authorities built into it; the system's store also
# holds those the machine's administrator added (a proxy's, for one), as every other tool uses.
(cd "$validator_dir" && npm ci --cafile=/etc/ssl/certs/ca-certificates.crt --no-audit \
    --no-fund --loglevel=error >/dev/null)
validate=$validator_dir/node_modules/.bin/validate-api

say "validating docs/openapi.yaml"
node "$validate" "$top/docs/openapi.yaml"

broken=$validator_dir/broken.yaml
sed 's/^paths:$/paths:\n  not-a-path: {}/' "$top/docs/openapi.yaml" >"$broken"
if node "$validate" "$broken" >/dev/null; then
    echo "the validator accepted a document with a path that does not begin with /" >&2
    exit 1
fi
echo "docs/openapi.yaml is a valid OpenAPI 3.1 document"
