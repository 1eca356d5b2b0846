#!/usr/bin/env bash
# docs/openapi.yaml checked as a whole OpenAPI 3.1 document by a real validator and by the two
# leading linters, Redocly CLI (its recommended rules) and Spectral (its oas rules): the npm
# packages pinned in tests/openapi/package-lock.json, installed into the build tree with Debian's
# node and npm. Each must refuse a broken copy, so that no check can pass for nothing.
# Needs: nodejs, npm and the npm registry (the pinned validator and linters); about 20 s.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"

command -v npm >/dev/null || ensure_packages nodejs npm
ensure_packages ca-certificates
validator_dir=$build_dir/openapi-validator
mkdir -p "$validator_dir"
cp "$top/tests/openapi/package.json" "$top/tests/openapi/package-lock.json" "$validator_dir/"
# Debian's node trusts only the certificate authorities built into it; the system's store also
# holds those the machine's administrator added (a proxy's, for one), as every other tool uses.
# No package's install script runs: the tools need none, and one of them would report the
# install to an analytics service.
(cd "$validator_dir" && npm ci --cafile=/etc/ssl/certs/ca-certificates.crt --no-audit \
    --no-fund --loglevel=error --ignore-scripts >/dev/null)
bin=$validator_dir/node_modules/.bin
# Each tool's configuration stays beside the package list, where its ignore file and overrides
# name the document relative to it. Neither tool may phone home from a test.
export REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true
# Each check takes the root of a tree laid out as this repository is (docs/, tests/openapi/).
validate() { node "$bin/validate-api" "$1/docs/openapi.yaml"; }
redocly() {
    node "$bin/redocly" lint --config "$1/tests/openapi/redocly.yaml" "$1/docs/openapi.yaml"
}
spectral() {
    node "$bin/spectral" lint --fail-severity=warn \
        --ruleset "$1/tests/openapi/oas-lint-rules.yaml" "$1/docs/openapi.yaml"
}

say "validating docs/openapi.yaml"
validate "$top"
say "linting docs/openapi.yaml with Redocly CLI's recommended rules"
redocly "$top"
say "linting docs/openapi.yaml with Spectral's oas rules"
spectral "$top"

# Broken copies go into a tree of their own with the same configuration, so that the linters'
# exemptions, which name the document by its path, apply to them exactly as to the original.
copy=$build_dir/openapi-broken
rm -rf "$copy"
mkdir -p "$copy/docs" "$copy/tests"
cp -r "$top/tests/openapi" "$copy/tests/"

# Checks that `$1` refuses the copy of docs/openapi.yaml that sed script `$2` makes, as `$3`
# explains; the unchanged copy must pass, so that the tree itself is not what is refused.
expect_refused() {
    local check=$1 script=$2 why=$3
    cp "$top/docs/openapi.yaml" "$copy/docs/openapi.yaml"
    "$check" "$copy" >/dev/null
    sed -i "$script" "$copy/docs/openapi.yaml"
    if cmp -s "$copy/docs/openapi.yaml" "$top/docs/openapi.yaml"; then
        echo "the sed script '$script' no longer changes docs/openapi.yaml" >&2
        exit 1
    fi
    if "$check" "$copy" >/dev/null 2>&1; then
        echo "$check accepted a document $why" >&2
        exit 1
    fi
}
expect_refused validate 's/^paths:$/paths:\n  not-a-path: {}/' "with a path that does not begin with /"
for linter in redocly spectral; do
    expect_refused "$linter" '/operationId: refuseGet$/d' "whose GET has no operationId"
    # The 2xx rule is off for the refused methods only, not for the method that is served.
    expect_refused "$linter" 's/^        "200":$/        "418":/' "whose POST has no 2xx answer"
done
rm -rf "$copy"
echo "docs/openapi.yaml is a valid OpenAPI 3.1 document, clean under Redocly's and Spectral's rules"
